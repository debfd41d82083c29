// Registration of this PC with the network devices: discovery pass, one
// device, the registered-device list, unregistration at stop, and the two
// threads that repeat the pass.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dbglog.h"
#include "netdev.h"
#include "clock.h"
#include "conf.h"
#include "netreg.h"

namespace {

constexpr const char* kCommunity = "vorpal";
constexpr int kDiscoveryTimeoutSec = 1;
constexpr int kMaxAnswers = 256;
constexpr int kMaxSends = 3;
constexpr unsigned kRegPeriodSec = 900;
constexpr unsigned kAddrChangeDelaySec = 2;
constexpr size_t kNetlinkBuf = 1024;
constexpr int kMaxIfs = 16;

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

int get_ip_mac(uint32_t* if_addr, uint8_t mac[6])
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("cpm: socket");
        return 0;
    }
    struct ifreq ifs[kMaxIfs];
    struct ifconf ifc;
    memset(ifs, 0, sizeof ifs);
    ifc.ifc_len = sizeof ifs;
    ifc.ifc_req = ifs;
    if (ioctl(s, SIOCGIFCONF, &ifc) != 0) {
        perror("cpm: ioctl");
        close(s);
        return 0;
    }
    int num = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    DBG("interface num is intrface=%d\n", num);

    int promisc = 0;
    // Backwards, so that the first non-loopback interface of the list wins.
    for (int i = num - 1; i >= 0; --i) {
        char name[IFNAMSIZ + 1] = {};
        memcpy(name, ifs[i].ifr_name, IFNAMSIZ);
        DBG("net device %s\n", name);

        struct ifreq r;
        memset(&r, 0, sizeof r);
        memcpy(r.ifr_name, ifs[i].ifr_name, IFNAMSIZ);
        if (ioctl(s, SIOCGIFFLAGS, &r) == 0) {
            if (r.ifr_flags & IFF_PROMISC) {
                ++promisc;
                printf("the interface is PROMISC");
            }
            if (r.ifr_flags & IFF_UP)
                DBG("the interface status is UP\n");
            else
                DBG("the interface status is DOWN\n");
        }

        char what[IFNAMSIZ + 32];
        snprintf(what, sizeof what, "cpm: ioctl device %s", name);
        uint32_t addr = 0;
        memset(&r, 0, sizeof r);
        memcpy(r.ifr_name, ifs[i].ifr_name, IFNAMSIZ);
        if (ioctl(s, SIOCGIFADDR, &r) == 0) {
            addr = reinterpret_cast<struct sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr;
            char text[INET_ADDRSTRLEN];
            ipText(addr, text, sizeof text);
            DBG("IP address is: %s\n", text);
        } else {
            perror(what);
        }
        uint8_t hw[6] = {};
        memset(&r, 0, sizeof r);
        memcpy(r.ifr_name, ifs[i].ifr_name, IFNAMSIZ);
        if (ioctl(s, SIOCGIFHWADDR, &r) == 0) {
            memcpy(hw, r.ifr_hwaddr.sa_data, sizeof hw);
            DBG("HW address is: %02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        } else {
            perror(what);
        }
        if (strncmp(name, "lo", 2) != 0) {
            *if_addr = addr;
            memcpy(mac, hw, sizeof hw);
        }
    }
    close(s);
    return promisc;
}

int BuildClientRegParam(tagCLIENTREGPARAM* param, const char* hostname)
{
    uint32_t addr = 0;
    uint8_t mac[6] = {};
    char name[16] = {};
    snprintf(name, sizeof name, "%s", hostname);
    DBG("BuildClientRegParam hostname=(%s) \n", name);
    get_ip_mac(&addr, mac);
    BuildClientRegRecord(param, name, addr, mac);
    char text[INET_ADDRSTRLEN];
    ipText(addr, text, sizeof text);
    DBG("BuildClientRegParam ip=(%s) \n", text);
    char macText[18];
    snprintf(macText, sizeof macText, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    DBG("BuildClientRegParam hostMacAaddress=(%s) \n", macText);
    return 0;
}

// A registration or unregistration command carrying this PC's record.
static UDPCMD clientRegCommand(int command, CLIENTREGPARAM* param)
{
    UDPCMD cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.command = static_cast<decltype(cmd.command)>(command);
    cmd.appCode = APCODE_CLIENTREG;
    cmd.paramSize = sizeof *param;
    cmd.Clipher = 0;
    cmd.param = reinterpret_cast<uint8_t*>(param);
    return cmd;
}

int cmd_register(const char* serv_addr, const char* hostname)
{
    CLIENTREGPARAM param;
    BuildClientRegParam(&param, hostname);

    UDPCMD request = clientRegCommand(CMD_CLRG_REG_REQ, &param);

    uint8_t answer[sizeof(CLIENTREGPARAM)];
    UDPCMD response;
    int sends = 0;
    do {
        memset(&response, 0, sizeof response);
        response.param = answer;
        response.paramSize = sizeof answer;
        int rc = UdpCommandSendResponse(serv_addr, &request, &response);
        ++sends;
        if (rc != RET_UDPCMD_OK) {
            DBG("client register command failed\n");
            return -1;
        }
    } while (response.command == CMD_CLRG_REG_BUSY_RES && sends < kMaxSends);
    DBG("cmd_register:response.command=0x%x (%s)\n", response.command, strerror(errno));
    if (response.command != CMD_CLRG_REG_OK_RES)
        return response.command;

    char sent[sizeof param.hostName + 1] = {};
    memcpy(sent, param.hostName, sizeof param.hostName);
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

    snmp_simple_pdu* req = get_simple_pdu_memory(1, 1);
    snmp_simple_pdu* rsp = get_simple_pdu_memory(kMaxAnswers, 1);
    if (!req || !rsp) {
        DBG("registerAllNetDevices memory alloc failed!\n");
        if (req)
            free_snmp_simple_pdu(1, req);
        if (rsp)
            free_snmp_simple_pdu(kMaxAnswers, rsp);
        return 1;
    }
    req->byCommand = SNMP_GETNEXT_REQ;
    snprintf(req->szComName, sizeof req->szComName, "%s", kCommunity);
    req->nValNum = 1;
    snprintf(req->lpSnmpSimpleVal[0].szOid, sizeof req->lpSnmpSimpleVal[0].szOid, "%s", SNMP_DISCOVERY_OID);
    req->lpSnmpSimpleVal[0].byDataType = ASN_NULL;
    req->lpSnmpSimpleVal[0].nValSize = 0;

    int count = 0;
    if (multi_snmp_request_simple(SNMP_BROADCAST_ADDR, kDiscoveryTimeoutSec, req, rsp, kMaxAnswers, &count) != 0) {
        DBG("registerAllNetDevices do not find net scaner!\n");
        free_snmp_simple_pdu(1, req);
        free_snmp_simple_pdu(kMaxAnswers, rsp);
        return 0;
    }
    DBG("registerAllNetDevices num=(%d)\n", count);
    if (count > kMaxAnswers)
        count = kMaxAnswers;
    for (int i = 0; i < count; ++i) {
        char ip[INET_ADDRSTRLEN];
        ipText(rsp[i].IPAddress.ulAddress, ip, sizeof ip);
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
    free_snmp_simple_pdu(1, req);
    free_snmp_simple_pdu(kMaxAnswers, rsp);
    return 0;
}

int unregisterOneNetDevice(const char* ip, const char* pcname)
{
    CLIENTREGPARAM param;
    BuildClientRegParam(&param, pcname);
    UDPCMD cmd = clientRegCommand(CMD_CLRG_UNREG_REQ, &param);
    return UdpCommandSend(ip, 0, &cmd) == RET_UDPCMD_OK ? 0 : -1;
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
        size_t left = static_cast<size_t>(n);
        const char* at = buf;
        while (left >= sizeof(struct nlmsghdr)) {
            const struct nlmsghdr* h = reinterpret_cast<const struct nlmsghdr*>(at);
            if (h->nlmsg_len < sizeof(struct nlmsghdr) || h->nlmsg_len > left)
                break;
            if (h->nlmsg_type == RTM_NEWADDR) {
                DBG("NEWADDR message type :\n ");
                pushdSleep(kAddrChangeDelaySec);
                registerAllNetDevices();
                break;
            }
            DBG("Unknown netlink message type : %d \n", h->nlmsg_type);
            size_t step = NLMSG_ALIGN(h->nlmsg_len);
            if (step >= left)
                break;
            at += step;
            left -= step;
        }
    }
    close(s);
    return nullptr;
}
