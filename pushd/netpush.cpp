// Network push listener of the daemon (thread udp_server).
#include "netpush.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dbglog.h"
#include "netdev.h"
#include "portfile.h"
#include "clock.h"
#include "joblaunch.h"
#include "lpdlink.h"
#include "netreg.h"
#include "sysio.h"

namespace {

constexpr size_t kHeader = sizeof(UDPCMDPACKHEADER);
constexpr size_t kRecordOffset = kHeader;
constexpr size_t kNoticeMin = kRecordOffset + PUSHSCAN_RECORD_SIZE;
constexpr int kHelloWaitMs = 5000;

// As much of a relay record's address part as `n` bytes show: family 2 in
// host order, eight zero bytes at the end.
bool plausibleAddr(const uint8_t* a, size_t n)
{
    uint16_t family = AF_INET;
    uint8_t fam[2];
    memcpy(fam, &family, 2);
    for (size_t i = 0; i < n && i < NETPUSH_ADDR_SIZE; ++i) {
        if (i < 2 && a[i] != fam[i])
            return false;
        if (i >= 8 && a[i] != 0)
            return false;
    }
    return true;
}

// A datagram longer than its header announces leaves its tail in the
// stream, already there with the rest of it: skip to the next record.
void skipTrailing(int s)
{
    uint8_t buf[NETPUSH_PACKET_MAX + NETPUSH_ADDR_SIZE];
    ssize_t n = recv(s, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0)
        return;
    size_t k = 0;
    while (k < static_cast<size_t>(n) && !plausibleAddr(buf + k, static_cast<size_t>(n) - k))
        ++k;
    if (k > 0) {
        DBG("%d bytes after the packet skipped\n", static_cast<int>(k));
        ssize_t ignored = recv(s, buf, k, MSG_DONTWAIT);
        (void)ignored;
    }
}

}  // namespace

int get_mac(const char* ip, char* mac)
{
    uint8_t val[256];
    MIBREQ req;
    memset(&req, 0, sizeof req);
    snprintf(req.oid, sizeof req.oid, "%s", SNMP_MAC_OID);
    req.dataSize = sizeof val;
    req.data = val;
    if (SnmpGet(ip, "", &req) != RET_SNMP_OK || req.dataSize < 6)
        return -1;
    snprintf(mac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", val[0], val[1], val[2], val[3], val[4], val[5]);
    return 0;
}

int net_process_cmd(const uint8_t* addr, const uint8_t* pkt, size_t len)
{
    char ip[INET_ADDRSTRLEN] = "";
    struct in_addr in;
    memcpy(&in.s_addr, addr + 4, 4);
    inet_ntop(AF_INET, &in, ip, sizeof ip);
    DBG(" net_process_cmd Scan ip=(%s) \n", ip);
    if (len < kHeader)
        return -1;
    uint8_t app = pkt[14];
    uint8_t cmd = pkt[15];
    if (app == APCODE_CLIENTREG) {
        if (cmd == CMD_CLRG_DEVICE_NOTE) {
            DBG(" CMD_CLRG_DEVICE_NOTE \n");
            registerOneNetDevice(ip);
            return 0;
        }
        // Costs this notice only; later scans still arrive.
        DBG(" No Reg Scan\n");
        return -1;
    }
    if (app != APCODE_KEYSTATUS)
        return 1;
    if (len < kNoticeMin) {
        DBG("scan notice from %s without its parameters (%d bytes), dropped\n", ip, static_cast<int>(len));
        return -1;
    }
    char mac[18];
    if (get_mac(ip, mac) != 0) {
        DBG("device %s does not answer, scan notice dropped\n", ip);
        return -1;
    }
    DBG("Scan ip=(%s)\n", ip);
    int pid = launchPushscan(pkt + kRecordOffset, "network", ip);
    if (pid < 0) {
        DBG(" Failed to create pid\n");
        return -1;
    }
    DBG("pid=%d\n", pid);
    return 0;
}

void netpushServe(int s)
{
    for (;;) {
        uint8_t addr[NETPUSH_ADDR_SIZE];
        uint8_t pkt[NETPUSH_PACKET_MAX];
        if (!recvExact(s, addr, sizeof addr, kNoDeadline))
            return;
        // Records carry no length: framing follows the packet header, and a
        // stream that no longer lines up is given up and attached afresh.
        if (!plausibleAddr(addr, sizeof addr)) {
            DBG("relay stream out of step\n");
            return;
        }
        if (!recvExact(s, pkt, kHeader, NETPUSH_PACKET_WAIT_SEC * 1000))
            return;
        if (memcmp(pkt + 8, "ML01", 4) != 0) {
            DBG("relay stream out of step\n");
            return;
        }
        size_t len = kHeader + pkt[16];
        if (!recvExact(s, pkt + kHeader, len - kHeader, NETPUSH_PACKET_WAIT_SEC * 1000))
            return;
        skipTrailing(s);
        net_process_cmd(addr, pkt, len);
    }
}

void* udp_server(void*)
{
    DBG("udp_server SERVICE_NAME=(%s)\n", LPD_PORT_FILE);
    for (;;) {
        uint16_t port = 0;
        Fd s = attachListener(LPD_PORT_FILE, "udp_server", NETPUSH_RETRY_SEC, &port);
        const uint8_t hello = 1;
        if (!s.ok() || !sendAll(s.get(), &hello, 1, kHelloWaitMs)) {
            DBG(" End udp server failed: %s\n", strerror(errno));
        } else {
            DBG("net push scan listener started. Listening lpd at %d port\n", ntohs(port));
            netpushServe(s.get());
            DBG(" connection failed: %s\n", strerror(errno));
        }
        s.reset();
        // Network push handling goes on: attach again.
        DBG(" End udp server: %s\n", strerror(errno));
        pushdSleep(NETPUSH_RETRY_SEC);
    }
    return nullptr;
}
