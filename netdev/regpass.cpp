// The passes over many devices: registration, its withdrawal, and the
// queries of the device search, each device's exchange on its own thread of
// a bounded set.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <vector>

#include "dbglog.h"
#include "sidebyside.h"
#include "snmp_internal.h"

namespace {

// The unregistration at stop must be over within 3 s; a device whose send
// could not start by then is left out.
constexpr auto kUnregisterBudget = std::chrono::milliseconds(2500);

// A null source gives an empty string; longer text is cut to fit size, which includes the
// terminator.
void copyText(char* out, size_t size, const char* in)
{
    snprintf(out, size, "%s", in ? in : "");
}

// Zero or a negative width means the default NETDEV_PASS_WIDTH.
int passWidth(int width) { return width > 0 ? width : NETDEV_PASS_WIDTH; }

}  // namespace

int RegisterPcOnDevicesNotify(const char* const* ips, int count, const char* pcname, NetRegResult* results,
                              int width, const CancelToken* cancel, NetRegNotify notify, void* ctx)
{
    // With no input nothing is written to results, and 0 is returned.
    if (!ips || !results || count <= 0)
        return 0;
    char name[16] = {};
    copyText(name, sizeof name, pcname);
    // Every entry is filled in advance, so devices that are never reached (cancel, null address)
    // already read as NETDEV_REG_NO_ANSWER and carry the 15-character name.
    for (int i = 0; i < count; ++i) {
        NetRegResult& r = results[i];
        memset(&r, 0, sizeof r);
        copyText(r.ip, sizeof r.ip, ips[i]);
        r.outcome = NETDEV_REG_NO_ANSWER;
        copyText(r.sentName, sizeof r.sentName, name);
    }
    // Each job writes only results[i], so the threads need no lock; notify runs on whichever
    // worker thread finished that device.
    runSideBySide(count, passWidth(width), cancel, [&](int i) {
        NetRegResult& r = results[i];
        // A null address keeps its prefilled entry, but notify is still told about it.
        if (ips[i])
            r = RegisterPcOnDevice(ips[i], name);
        DBG("register %s: outcome %d code 0x%x\n", r.ip, r.outcome, unsigned(r.code));
        if (notify)
            notify(i, &r, ctx);
    });
    // The count is taken only after runSideBySide has joined every thread, so every result is
    // final.
    int accepted = 0;
    for (int i = 0; i < count; ++i)
        accepted += results[i].outcome == NETDEV_REG_ACCEPTED;
    return accepted;
}

int RegisterPcOnDevices(const char* const* ips, int count, const char* pcname, NetRegResult* results, int width,
                        const CancelToken* cancel)
{
    return RegisterPcOnDevicesNotify(ips, count, pcname, results, width, cancel, nullptr, nullptr);
}

void UnregisterPcOnDevicesNamed(const char* const* ips, const char* const* names, int count)
{
    if (!ips || !names || count <= 0)
        return;
    // The deadline is 2.5 s from the start of the pass; jobs picked up after it do nothing, but
    // their indices are still consumed.
    const auto end = std::chrono::steady_clock::now() + kUnregisterBudget;
    // No cancel token: every index is taken, and the deadline alone limits the sends.
    runSideBySide(count, NETDEV_PASS_WIDTH, nullptr, [&](int i) {
        if (ips[i] && std::chrono::steady_clock::now() < end)
            unregisterOneNetDevice(ips[i], names[i] ? names[i] : "");
    });
}

void UnregisterPcOnDevices(const char* const* ips, int count, const char* pcname)
{
    if (!ips || count <= 0)
        return;
    const char* name = pcname ? pcname : "";
    // If the per-device name list cannot be allocated, the sends go out one after another, without
    // the deadline.
    try {
        std::vector<const char*> names(static_cast<size_t>(count), name);
        UnregisterPcOnDevicesNamed(ips, names.data(), count);
    } catch (const std::bad_alloc&) {
        for (int i = 0; i < count; ++i)
            if (ips[i])
                unregisterOneNetDevice(ips[i], name);
    }
}

int QueryNetDevices(const uint32_t* addrs, int count, int wantName, NetDeviceInfo* infos, int width,
                    const CancelToken* cancel)
{
    if (!addrs || !infos || count <= 0)
        return 0;
    // Each entry gets the dotted text of its address and starts as RET_SNMP_ERROR, which is what a
    // device never asked keeps.
    for (int i = 0; i < count; ++i) {
        NetDeviceInfo& d = infos[i];
        memset(&d, 0, sizeof d);
        struct in_addr a;
        a.s_addr = addrs[i];
        if (!inet_ntop(AF_INET, &a, d.ip, sizeof d.ip))
            d.ip[0] = '\0';
        d.rc = RET_SNMP_ERROR;
    }
    runSideBySide(count, passWidth(width), cancel, [&](int i) {
        NetDeviceInfo& d = infos[i];
        // The queries are chained: the first one that fails stops the rest, and its code becomes
        // rc.
        int rc = net_get_model(d.ip, d.model, sizeof d.model);
        if (rc == RET_SNMP_OK)
            rc = net_get_vendor(d.ip, d.vendor, sizeof d.vendor);
        if (rc == RET_SNMP_OK && wantName)
            rc = net_get_name(d.ip, d.name, sizeof d.name);
        // A cancelled query's wait ended early: not an answer.
        d.rc = netPassCancelled() ? RET_SNMP_ERROR : rc;
    });
    // Counted after every thread has been joined.
    int answered = 0;
    for (int i = 0; i < count; ++i)
        answered += infos[i].rc == RET_SNMP_OK;
    return answered;
}
