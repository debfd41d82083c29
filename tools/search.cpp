// The device search (the wait dialog's work) and the browser launch.
#include "dbglog.h"
#include "dxrtools_int.h"
#include "netdev.h"
#include "xguard.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace {

void copyField(char* out, size_t size, const std::string& s)
{
    size_t n = std::min(s.size(), size - 1);
    memcpy(out, s.data(), n);
    out[n] = '\0';
}

}  // namespace

void BuildModelText(char* out, size_t size, const char* vendor, const char* model)
{
    // "_x" suffixes go with the character after the underscore; a final
    // underscore goes alone.
    std::string m;
    for (const char* p = model; *p; ++p) {
        if (*p == '_') {
            if (p[1])
                ++p;
            continue;
        }
        m += *p;
    }
    DBG("Delete Suffix from Model Name.\n");
    copyField(out, size, std::string(vendor) + " " + m);
}

std::vector<_MACHINEINFO> searchMachine(const CancelToken* cancel)
{
    std::vector<_MACHINEINFO> found;
    std::vector<uint32_t> addrs(NETDEV_DISCOVERY_MAX_ANSWERS);
    int count = 0;
    if (DiscoverNetDevices(addrs.data(), int(addrs.size()), &count, cancel) != RET_SNMP_OK) {
        DBG("searchMachine do not find net scaner!\n");
        return found;
    }
    DBG("searchMachine %d answers\n", count);
    count = std::min(count, int(addrs.size()));
    if (cancel && cancel->raised())
        return {};
    // The answering devices are asked side by side; the list keeps the
    // order of their answers.
    std::vector<NetDeviceInfo> infos(static_cast<size_t>(count));
    QueryNetDevices(addrs.data(), count, 1, infos.data(), NETDEV_PASS_WIDTH, cancel);
    if (cancel && cancel->raised())
        return {};
    for (const NetDeviceInfo& d : infos) {
        DBG("device answered: %s\n", d.ip);
        if (d.rc != RET_SNMP_OK) {
            DBG("searchMachine: %s does not answer the queries\n", d.ip);
            continue;
        }
        _MACHINEINFO info{};
        BuildModelText(info.szModel, sizeof info.szModel, d.vendor, d.model);
        copyField(info.szMachine, sizeof info.szMachine, d.name);
        copyField(info.szIP, sizeof info.szIP, d.ip);
        found.push_back(info);
    }
    return found;
}

// ---------------------------------------------------------------------------

std::function<void(const CancelToken&)> SearchWork(std::vector<_MACHINEINFO>* found)
{
    return [found](const CancelToken& cancel) {
        std::vector<_MACHINEINFO> result = searchMachine(&cancel);
        DBG("search_thread bCancel=%d\n", int(cancel.raised()));
        // The dialog stays a moment even when nothing answers.
        if (cancel.sleepFor(1000))
            *found = std::move(result);
        DBG("search_thread End\n");
    };
}

bool LaunchDetached(const char* program, const char* arg)
{
    const char* name = strrchr(program, '/');
    name = name ? name + 1 : program;
    pid_t pid = fork();
    if (pid < 0) {
        DBG("fork failed for %s\n", program);
        return false;
    }
    if (pid == 0) {
        execl(program, name, arg, static_cast<char*>(nullptr));
        _exit(1);
    }
    // The main loop reaps it whenever it ends: no zombie, no waiting here.
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return true;
}
