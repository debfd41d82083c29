// Registration of this PC with the network devices: the daemon's pass over
// the discovered devices, its registered-device list, unregistration at stop,
// and the two threads that repeat the pass.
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
#include <unistd.h>
#include <vector>

#include "dbglog.h"
#include "kernelmsg.h"
#include "netdev.h"
#include "clock.h"
#include "conf.h"
#include "netreg.h"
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

void ipText(uint32_t addr, char* out, size_t size)
{
    struct in_addr a;
    a.s_addr = addr;
    if (!inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(size)) && size > 0)
        out[0] = '\0';
}

}  // namespace

void tellRegistration(const char* ip, int rc)
{
    if (rc > 0)
        userNotice("scanner %s refused this PC's registration (code 0x%02X)", ip, static_cast<unsigned>(rc));
    else if (rc < 0)
        userNotice("scanner %s did not answer this PC's registration (UDP port 3892)", ip);
}

int cmd_register(const char* serv_addr, const char* hostname)
{
    char sent[16] = {};
    int rc = RegisterPcOnDevice(serv_addr, hostname, sent);
    if (rc != 0) {
        tellRegistration(serv_addr, rc);
        return rc;
    }
    // A registration that completes while the daemon stops is withdrawn at
    // once, or the device would list a PC that no longer answers.
    if (!addRegPc(serv_addr, sent))
        unregisterOneNetDevice(serv_addr, sent);
    return 0;
}

int registerOneNetDevice(const char* ip)
{
    DBG("registerOneNetDevice ip=(%s)\n", ip);
    char hostname[PUSHD_HOSTNAME_SIZE] = {};
    if (ReadSettingData(hostname) == 0) {
        DBG("Not register PC Name by Settings\n");
        return 0;
    }
    return cmd_register(ip, hostname);
}

int registerAllNetDevices()
{
    ReadConf();

    std::vector<uint32_t> addrs;
    try {
        addrs.resize(NETDEV_DISCOVERY_MAX_ANSWERS);
    } catch (const std::bad_alloc&) {
        DBG("registerAllNetDevices memory alloc failed!\n");
        return 1;
    }
    int count = 0;
    int rc = DiscoverNetDevices(addrs.data(), static_cast<int>(addrs.size()), &count);
    if (rc == RET_SNMP_MEMORY_ERR) {
        DBG("registerAllNetDevices memory alloc failed!\n");
        return 1;
    }
    if (rc != RET_SNMP_OK) {
        DBG("registerAllNetDevices do not find net scaner!\n");
        return 0;
    }
    DBG("registerAllNetDevices num=(%d)\n", count);
    if (count > NETDEV_DISCOVERY_MAX_ANSWERS)
        count = NETDEV_DISCOVERY_MAX_ANSWERS;
    for (int i = 0; i < count; ++i) {
        char ip[INET_ADDRSTRLEN];
        ipText(addrs[static_cast<size_t>(i)], ip, sizeof ip);
        DBG("registerAllNetDevices ip=(%s)\n", ip);
        char model[256] = {};
        char vendor[256] = {};
        if (net_get_model(ip, model, sizeof model) != RET_SNMP_OK)
            continue;
        if (net_get_vendor(ip, vendor, sizeof vendor) != RET_SNMP_OK)
            continue;
        if (netScannerMatch(vendor, model) < 0)
            continue;
        if (registerOneNetDevice(ip) != 0) {
            pushdSleep(1);
            DBG("registerAllNetDevices j=(%d)\n", 0);
        }
    }
    return 0;
}

int unregisterAllNetDevices()
{
    pthread_mutex_lock(&g_regLock);
    for (int i = 0; i < iRegPCNum; ++i)
        unregisterOneNetDevice(regPcs[i].ip, regPcs[i].name);
    free(regPcs);
    regPcs = nullptr;
    iRegPCNum = 0;
    g_regClosed = true;
    pthread_mutex_unlock(&g_regLock);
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
    for (;;) {
        pushdSleep(kRegPeriodSec);
        registerAllNetDevices();
    }
    return nullptr;
}

void* ip_change_reg(void*)
{
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) {
        DBG("netlink socket failed: %s\n", strerror(errno));
        exit(1);
    }
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof sa);
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        DBG("netlink bind failed: %s\n", strerror(errno));
        exit(1);
    }
    for (;;) {
        alignas(struct nlmsghdr) char buf[kNetlinkBuf];
        struct sockaddr_nl from;
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            // Messages were lost, an address change among them perhaps.
            DBG("netlink overrun, registering again\n");
            pushdSleep(kAddrChangeDelaySec);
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
            pushdSleep(kAddrChangeDelaySec);
            registerAllNetDevices();
        }
    }
    close(s);
    return nullptr;
}
