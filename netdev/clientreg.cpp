// Registration of this PC with one network device, its withdrawal, and the
// broadcast pass that finds the devices. The daemon and the configuration
// tool both use these; the daemon adds its registered-device list on top.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dbglog.h"
#include "sidebyside.h"
#include "snmp_internal.h"

namespace {

// A device that keeps answering busy gets at most three registration sends in all.
constexpr int kMaxSends = 3;
// SIOCGIFCONF fills at most this many entries; addresses beyond them are never considered.
constexpr int kMaxIfs = 16;

// Writes the dotted text of a network-order address; if conversion fails, the text is empty (when
// there is room for the terminator).
void ipText(uint32_t addr, char* out, size_t size)
{
    struct in_addr a;
    a.s_addr = addr;
    if (!inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(size)) && size > 0)
        out[0] = '\0';
}

// A registration or unregistration command carrying this PC's record.
UDPCMD clientRegCommand(int command, CLIENTREGPARAM* param)
{
    UDPCMD cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.command = static_cast<decltype(cmd.command)>(command);
    cmd.appCode = APCODE_CLIENTREG;
    // paramSize is the whole 28-byte record, and param points into the caller's record, so that
    // record must stay alive until the command has been sent.
    cmd.paramSize = sizeof *param;
    cmd.Clipher = 0;
    cmd.param = reinterpret_cast<uint8_t*>(param);
    return cmd;
}

}  // namespace

namespace {

// The local address the kernel would send from to reach `deviceIp`, or 0
// when there is no route. A connected UDP socket sends nothing.
uint32_t routeSource(const char* deviceIp)
{
    struct sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_port = htons(GetUdpCommandPort());
    // A null or non-dotted address gives 0 before any socket is opened.
    if (!deviceIp || inet_pton(AF_INET, deviceIp, &dst.sin_addr) != 1)
        return 0;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    uint32_t src = 0;
    struct sockaddr_in me;
    socklen_t len = sizeof me;
    // connect on a UDP socket only selects the route and binds a local address, which getsockname
    // then reads; if either call fails, src stays 0.
    if (connect(s, reinterpret_cast<struct sockaddr*>(&dst), sizeof dst) == 0 &&
        getsockname(s, reinterpret_cast<struct sockaddr*>(&me), &len) == 0)
        src = me.sin_addr.s_addr;
    close(s);
    return src;
}

// One request on the interface of `name`; an alias label ("eth0:1") names
// its device.
bool ifRequest(int s, unsigned long request, const char* name, struct ifreq* r)
{
    memset(r, 0, sizeof *r);
    // Only the part before ':' is used, so "eth0:1" queries eth0; the name is cut to IFNAMSIZ-1
    // bytes, and the memset supplies the terminator.
    size_t n = strcspn(name, ":");
    memcpy(r->ifr_name, name, n < IFNAMSIZ - 1 ? n : IFNAMSIZ - 1);
    return ioctl(s, request, r) == 0;
}

// Picks from the kernel's list of IPv4 addresses the entry holding `want`,
// or with `want` 0 the first one; loopback and down interfaces are never
// picked. True when one was found; *promisc counts promiscuous interfaces.
bool pickInterface(uint32_t want, uint32_t* if_addr, uint8_t mac[6], int* promisc)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("cpm: socket");
        return false;
    }
    struct ifreq ifs[kMaxIfs];
    struct ifconf ifc;
    memset(ifs, 0, sizeof ifs);
    // ifc_len holds the buffer size on entry and the bytes actually filled on return.
    ifc.ifc_len = sizeof ifs;
    ifc.ifc_req = ifs;
    if (ioctl(s, SIOCGIFCONF, &ifc) != 0) {
        perror("cpm: ioctl");
        close(s);
        return false;
    }
    int num = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    DBG("interface num is intrface=%d\n", num);

    bool found = false;
    // The loop stops at the first match, so interfaces after it are neither checked nor counted as
    // promiscuous.
    for (int i = 0; i < num && !found; ++i) {
        char name[IFNAMSIZ + 1] = {};
        // ifr_name need not be terminated when it is IFNAMSIZ long; the copy into a zeroed buffer
        // one byte larger always is.
        memcpy(name, ifs[i].ifr_name, IFNAMSIZ);
        uint32_t addr = reinterpret_cast<struct sockaddr_in*>(&ifs[i].ifr_addr)->sin_addr.s_addr;
        char text[INET_ADDRSTRLEN];
        ipText(addr, text, sizeof text);
        DBG("net device %s IP address is: %s\n", name, text);

        struct ifreq r;
        // An interface whose flags cannot be read is skipped and does not count toward *promisc.
        if (!ifRequest(s, SIOCGIFFLAGS, name, &r)) {
            char what[IFNAMSIZ + 32];
            snprintf(what, sizeof what, "cpm: ioctl device %s", name);
            perror(what);
            continue;
        }
        // Promiscuous interfaces are counted before the up, loopback and address tests, so down or
        // loopback ones that come before the match count too.
        if (r.ifr_flags & IFF_PROMISC)
            ++*promisc;
        bool up = (r.ifr_flags & IFF_UP) != 0;
        DBG("the interface status is %s\n", up ? "UP" : "DOWN");
        // A name starting with "lo" is skipped even without IFF_LOOPBACK.
        if (!up || (r.ifr_flags & IFF_LOOPBACK) || strncmp(name, "lo", 2) == 0)
            continue;
        if (want != 0 && addr != want)
            continue;
        // If the hardware address cannot be read, the interface is still picked, with an all-zero
        // MAC.
        uint8_t hw[6] = {};
        if (ifRequest(s, SIOCGIFHWADDR, name, &r)) {
            memcpy(hw, r.ifr_hwaddr.sa_data, sizeof hw);
            DBG("HW address is: %02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        }
        *if_addr = addr;
        memcpy(mac, hw, sizeof hw);
        found = true;
    }
    close(s);
    return found;
}

}  // namespace

int get_ip_mac(uint32_t* if_addr, uint8_t mac[6])
{
    int promisc = 0;
    // The found flag is ignored; when nothing qualifies, the outputs keep the caller's values.
    pickInterface(0, if_addr, mac, &promisc);
    return promisc;
}

int get_ip_mac_for(const char* deviceIp, uint32_t* if_addr, uint8_t mac[6])
{
    int promisc = 0;
    uint32_t src = routeSource(deviceIp);
    if (src != 0 && pickInterface(src, if_addr, mac, &promisc))
        return promisc;
    // The failed first pass has already counted promiscuous interfaces, so the count restarts for
    // the fallback pass.
    promisc = 0;
    pickInterface(0, if_addr, mac, &promisc);
    return promisc;
}

int BuildClientRegParam(tagCLIENTREGPARAM* param, const char* hostname, const char* deviceIp)
{
    uint32_t addr = 0;
    uint8_t mac[6] = {};
    // The 16-byte buffer keeps only the first 15 characters of the host name.
    char name[16] = {};
    snprintf(name, sizeof name, "%s", hostname);
    DBG("BuildClientRegParam hostname=(%s) \n", name);
    // Without any usable interface, addr and mac stay zero, and the record carries a zero address
    // and MAC. The function returns 0 in every case.
    get_ip_mac_for(deviceIp, &addr, mac);
    BuildClientRegRecord(param, name, addr, mac);
    char text[INET_ADDRSTRLEN];
    ipText(addr, text, sizeof text);
    DBG("BuildClientRegParam ip=(%s) \n", text);
    char macText[18];
    snprintf(macText, sizeof macText, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    DBG("BuildClientRegParam hostMacAaddress=(%s) \n", macText);
    return 0;
}

int registerPcOutcome(const char* ip, const char* pcname, char sentName[16], int* code)
{
    CLIENTREGPARAM param;
    BuildClientRegParam(&param, pcname, ip);
    if (sentName) {
        // The name is copied as it was stored in the record, and then terminated, whatever the
        // record held.
        memcpy(sentName, param.hostName, sizeof param.hostName);
        sentName[sizeof param.hostName - 1] = '\0';
    }
    *code = 0;

    UDPCMD request = clientRegCommand(CMD_CLRG_REG_REQ, &param);
    uint8_t answer[sizeof(CLIENTREGPARAM)];
    UDPCMD response;
    int sends = 0;
    do {
        // Each send starts from a reset reply, because UdpCommandSendResponse replaces paramSize
        // with the size the device announced.
        memset(&response, 0, sizeof response);
        response.param = answer;
        response.paramSize = sizeof answer;
        int rc = UdpCommandSendResponse(ip, &request, &response);
        ++sends;
        // Any failure of the exchange, even after earlier busy answers, ends the registration as
        // NETDEV_REG_NO_ANSWER.
        if (rc != RET_UDPCMD_OK) {
            DBG("client register command failed\n");
            return NETDEV_REG_NO_ANSWER;
        }
    } while (response.command == CMD_CLRG_REG_BUSY_RES && sends < kMaxSends && !netPassCancelled());
    DBG("cmd_register:response.command=0x%x\n", response.command);
    if (response.command == CMD_CLRG_REG_OK_RES)
        return NETDEV_REG_ACCEPTED;
    *code = response.command;
    return NETDEV_REG_REFUSED;
}

NetRegResult RegisterPcOnDevice(const char* ip, const char* pcname)
{
    NetRegResult r;
    memset(&r, 0, sizeof r);
    // The address is kept for the result, cut to 31 characters. A null address sends nothing and
    // stays NETDEV_REG_NO_ANSWER; a null name is sent as "".
    snprintf(r.ip, sizeof r.ip, "%s", ip ? ip : "");
    r.outcome = NETDEV_REG_NO_ANSWER;
    if (ip)
        r.outcome = registerPcOutcome(ip, pcname ? pcname : "", r.sentName, &r.code);
    return r;
}

int unregisterOneNetDevice(const char* ip, const char* pcname)
{
    CLIENTREGPARAM param;
    BuildClientRegParam(&param, pcname, ip);
    UDPCMD cmd = clientRegCommand(CMD_CLRG_UNREG_REQ, &param);
    // Sequence id 0 lets UdpCommandSend pick a random one; only whether the send went out is
    // reported.
    return UdpCommandSend(ip, 0, &cmd) == RET_UDPCMD_OK ? 0 : -1;
}

int DiscoverNetDevices(uint32_t* addrs, int capacity, int* count, const CancelToken* cancel)
{
    if (!addrs || !count || capacity < 1)
        return RET_SNMP_PARAM_ERR;
    // The request needs one PDU with one binding; the response array has one slot per address the
    // caller can take.
    snmp_simple_pdu* req = get_simple_pdu_memory(1, 1);
    snmp_simple_pdu* rsp = get_simple_pdu_memory(capacity, 1);
    int rc = RET_SNMP_MEMORY_ERR;
    if (req && rsp) {
        req->byCommand = SNMP_GETNEXT_REQ;
        snprintf(req->szComName, sizeof req->szComName, "%s", NETDEV_DISCOVERY_COMMUNITY);
        req->nValNum = 1;
        snprintf(req->lpSnmpSimpleVal[0].szOid, sizeof req->lpSnmpSimpleVal[0].szOid, "%s", SNMP_DISCOVERY_OID);
        // A GetNext with a NULL value asks each device for whatever object follows the discovery
        // object.
        req->lpSnmpSimpleVal[0].byDataType = ASN_NULL;
        req->lpSnmpSimpleVal[0].nValSize = 0;
        int answers = 0;
        rc = RET_SNMP_ERROR;
        // Any nonzero result from the broadcast exchange becomes RET_SNMP_ERROR, and *count is not
        // written.
        if (multi_snmp_request_simple(SNMP_BROADCAST_ADDR, NETDEV_DISCOVERY_TIMEOUT_SEC, req, rsp, capacity,
                                      &answers, cancel) == 0) {
            // At most capacity addresses are copied, but *count receives the full number of
            // answers.
            for (int i = 0; i < answers && i < capacity; ++i)
                addrs[i] = rsp[i].IPAddress.ulAddress;
            *count = answers;
            rc = RET_SNMP_OK;
        }
    }
    // Both frees accept null, so a failed allocation of either array is still released.
    free_snmp_simple_pdu(1, req);
    free_snmp_simple_pdu(capacity, rsp);
    return rc;
}
