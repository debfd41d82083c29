// Registration of this PC with the network devices: the daemon's pass over
// the discovered devices, its registered-device list, unregistration at stop,
// and the two threads that repeat the pass.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <new>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "dbglog.h"
#include "kernelmsg.h"
#include "netdev.h"
#include "clock.h"
#include "conf.h"
#include "netreg.h"
#include "fd.h"
#include "deadline.h"
#include "usernotice.h"

namespace {

constexpr unsigned kRegPeriodSec = 900;
constexpr unsigned kAddrChangeDelaySec = 2;
constexpr size_t kNetlinkBuf = 1024;

// Written by the registration threads and the network listener, emptied at
// stop.
pthread_mutex_t g_regLock = PTHREAD_MUTEX_INITIALIZER;
Registered_PC* regPcs = nullptr;
int iRegPCNum = 0;
// Set once the list was unregistered at stop: nothing is recorded after.
bool g_regClosed = false;

// False when the daemon is stopping and the device was not recorded.
bool addRegPc(const char* ip, const char* name)
{
    pthread_mutex_lock(&g_regLock);
    if (g_regClosed) {
        pthread_mutex_unlock(&g_regLock);
        return false;
    }
    int i = 0;
    while (i < iRegPCNum && strcmp(regPcs[i].ip, ip) != 0)
        ++i;
    if (i == iRegPCNum) {
        Registered_PC* grown =
            static_cast<Registered_PC*>(realloc(regPcs, sizeof(Registered_PC) * static_cast<size_t>(iRegPCNum + 1)));
        if (!grown) {
            pthread_mutex_unlock(&g_regLock);
            DBG("addRegPc: no memory, %s not recorded\n", ip);
            return true;
        }
        regPcs = grown;
        memset(&regPcs[i], 0, sizeof regPcs[i]);
        snprintf(regPcs[i].ip, sizeof regPcs[i].ip, "%s", ip);
        ++iRegPCNum;
    }
    snprintf(regPcs[i].name, sizeof regPcs[i].name, "%s", name);
    pthread_mutex_unlock(&g_regLock);
    return true;
}

// Passes still running; the stop waits for them (briefly: their waits end
// once the daemon's stop token is raised) so that their withdrawals are sent
// before the process ends.
// Plain pthread objects: the other threads still run while the process
// ends, and these have no destructor to race with them.
pthread_mutex_t g_passMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_passDone = PTHREAD_COND_INITIALIZER;
int g_passesRunning = 0;
constexpr long kPassEndWaitNs = 500L * 1000 * 1000;

bool stopping() { return pushdStopToken().raised(); }

// Called by the pass for each device as soon as its exchange ended, so that
// an accepted device is in the list while silent ones are still waited for.
void recordResult(int, const NetRegResult* r, void*)
{
    switch (r->outcome) {
    case NETDEV_REG_ACCEPTED:
        // A registration that completes while the daemon stops is withdrawn
        // at once, or the device would list a PC that no longer answers.
        if (!addRegPc(r->ip, r->sentName))
            unregisterOneNetDevice(r->ip, r->sentName);
        return;
    case NETDEV_REG_REFUSED:
        DBG("%s refused the registration (0x%x)\n", r->ip, unsigned(r->code));
        break;
    default:
        DBG("%s did not answer the registration\n", r->ip);
        break;
    }
    // Cut short by the stop, the device may still have taken the request;
    // that is no failure to tell the user of.
    if (stopping()) {
        unregisterOneNetDevice(r->ip, r->sentName);
        return;
    }
    tellRegistration(*r);
}

// One side-by-side pass over the `count` devices of `ips`; the accepted
// devices are recorded as they answer. Returns the number accepted.
int registerDevices(const char* const* ips, int count, const char* hostname, NetRegResult* results)
{
    pthread_mutex_lock(&g_passMutex);
    ++g_passesRunning;
    pthread_mutex_unlock(&g_passMutex);
    int accepted =
        RegisterPcOnDevicesNotify(ips, count, hostname, results, NETDEV_PASS_WIDTH, &pushdStopToken(), recordResult,
                                  nullptr);
    pthread_mutex_lock(&g_passMutex);
    --g_passesRunning;
    pthread_cond_broadcast(&g_passDone);
    pthread_mutex_unlock(&g_passMutex);
    DBG("registered on %d of %d devices\n", accepted, count);
    return accepted;
}

}  // namespace

void tellRegistration(const NetRegResult& r)
{
    if (r.outcome == NETDEV_REG_REFUSED)
        userNotice("scanner %s refused this PC's registration (code 0x%02X)", r.ip, static_cast<unsigned>(r.code));
    else if (r.outcome == NETDEV_REG_NO_ANSWER)
        userNotice("scanner %s did not answer this PC's registration (UDP port 3892)", r.ip);
}

NetRegResult cmd_register(const char* serv_addr, const char* hostname)
{
    const char* ips[1] = {serv_addr};
    NetRegResult r;
    registerDevices(ips, 1, hostname, &r);
    return r;
}

void registerOneNetDevice(const char* ip)
{
    DBG("registerOneNetDevice ip=(%s)\n", ip);
    char hostname[PUSHD_HOSTNAME_SIZE] = {};
    if (ReadSettingData(hostname) == 0) {
        DBG("Not register PC Name by Settings\n");
        return;
    }
    cmd_register(ip, hostname);
}

int registerAllNetDevices()
{
    ReadConf();
    try {
        std::vector<uint32_t> addrs(NETDEV_DISCOVERY_MAX_ANSWERS);
        int count = 0;
        int rc = DiscoverNetDevices(addrs.data(), static_cast<int>(addrs.size()), &count, &pushdStopToken());
        if (rc == RET_SNMP_MEMORY_ERR) {
            DBG("registerAllNetDevices memory alloc failed!\n");
            return 1;
        }
        if (rc != RET_SNMP_OK) {
            DBG("registerAllNetDevices do not find net scaner!\n");
            return 0;
        }
        DBG("registerAllNetDevices num=(%d)\n", count);
        count = std::min(count, NETDEV_DISCOVERY_MAX_ANSWERS);
        std::vector<NetDeviceInfo> infos(static_cast<size_t>(count));
        QueryNetDevices(addrs.data(), count, 0, infos.data(), NETDEV_PASS_WIDTH, &pushdStopToken());
        std::vector<const char*> supported;
        for (const NetDeviceInfo& d : infos) {
            DBG("registerAllNetDevices ip=(%s)\n", d.ip);
            if (d.rc == RET_SNMP_OK && netScannerMatch(d.vendor, d.model) >= 0)
                supported.push_back(d.ip);
        }
        if (supported.empty())
            return 0;
        char hostname[PUSHD_HOSTNAME_SIZE] = {};
        if (ReadSettingData(hostname) == 0) {
            DBG("Not register PC Name by Settings\n");
            return 0;
        }
        std::vector<NetRegResult> results(supported.size());
        registerDevices(supported.data(), static_cast<int>(supported.size()), hostname, results.data());
    } catch (const std::bad_alloc&) {
        DBG("registerAllNetDevices memory alloc failed!\n");
        return 1;
    }
    return 0;
}

int unregisterAllNetDevices()
{
    pushdStopToken().raise();
    pthread_mutex_lock(&g_regLock);
    Registered_PC* list = regPcs;
    int n = iRegPCNum;
    regPcs = nullptr;
    iRegPCNum = 0;
    g_regClosed = true;
    pthread_mutex_unlock(&g_regLock);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += kPassEndWaitNs;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    pthread_mutex_lock(&g_passMutex);
    int rc = 0;
    while (g_passesRunning > 0 && rc != ETIMEDOUT)
        rc = pthread_cond_clockwait(&g_passDone, &g_passMutex, CLOCK_MONOTONIC, &until);
    if (g_passesRunning > 0)
        DBG("a registration pass is still running at stop\n");
    pthread_mutex_unlock(&g_passMutex);
    // From here on a late registration withdraws itself (addRegPc), so the
    // sending needs no lock.
    try {
        std::vector<const char*> ips(static_cast<size_t>(n)), names(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            ips[static_cast<size_t>(i)] = list[i].ip;
            names[static_cast<size_t>(i)] = list[i].name;
        }
        UnregisterPcOnDevicesNamed(ips.data(), names.data(), n);
    } catch (const std::bad_alloc&) {
        for (int i = 0; i < n; ++i)
            unregisterOneNetDevice(list[i].ip, list[i].name);
    }
    free(list);
    return 0;
}

int regPcSnapshot(Registered_PC* out, int cap)
{
    pthread_mutex_lock(&g_regLock);
    int n = iRegPCNum;
    for (int i = 0; i < n && i < cap; ++i)
        out[i] = regPcs[i];
    pthread_mutex_unlock(&g_regLock);
    return n;
}

void* times_reg(void*)
{
    while (pushdSleep(kRegPeriodSec))
        registerAllNetDevices();
    return nullptr;
}

void* ip_change_reg(void*)
{
    Fd s(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof sa);
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR;
    if (!s.ok() || bind(s.get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        // Scans still arrive; only a new address goes unnoticed until the
        // next periodic pass.
        DBG("netlink socket failed: %s\n", strerror(errno));
        userNotice("address changes are not followed (%s); this PC registers again every %u minutes",
                   strerror(errno), kRegPeriodSec / 60);
        return nullptr;
    }
    for (;;) {
        if (pushdStopToken().waitReadable(s.get(), -1) < 0) {
            if (errno != ECANCELED)
                DBG("netlink wait ended: %s\n", strerror(errno));
            break;
        }
        alignas(struct nlmsghdr) char buf[kNetlinkBuf];
        struct sockaddr_nl from;
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(s.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from),
                             &fromLen);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0 && errno == ENOBUFS) {
            // Messages were lost, an address change among them perhaps.
            DBG("netlink overrun, registering again\n");
            if (pushdSleep(kAddrChangeDelaySec))
                registerAllNetDevices();
            continue;
        }
        if (n <= 0) {
            DBG("netlink receive ended: %s\n", strerror(errno));
            break;
        }
        // Only the kernel speaks for the routing tables.
        if (from.nl_pid != 0)
            continue;
        if (routeHasNewAddr(buf, static_cast<size_t>(n))) {
            DBG("NEWADDR message type :\n ");
            if (pushdSleep(kAddrChangeDelaySec))
                registerAllNetDevices();
        }
    }
    return nullptr;
}
