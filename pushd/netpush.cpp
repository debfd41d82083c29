// Network push listener of the daemon (thread udp_server).
#include "netpush.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <ctime>
#include <unistd.h>

#include "dbglog.h"
#include "netdev.h"
#include "portfile.h"
#include "clock.h"
#include "joblaunch.h"
#include "lpdlink.h"
#include "netreg.h"
#include "deadline.h"
#include "sockio.h"
#include "workerset.h"

namespace {

// Command header size. The scan record's parameter bytes start right after it, so a key notice
// needs at least the header plus PUSHSCAN_RECORD_SIZE bytes.
constexpr size_t kHeader = sizeof(UDPCMDPACKHEADER);
constexpr size_t kRecordOffset = kHeader;
constexpr size_t kNoticeMin = kRecordOffset + PUSHSCAN_RECORD_SIZE;
constexpr int kHelloWaitMs = 5000;

}  // namespace

// Asks the device over SNMP, with the daemon's stop token, for the value at SNMP_MAC_OID, and
// formats at most its first six bytes as hex.
int get_mac(const char* ip, char* mac)
{
    uint8_t val[256];
    MIBREQ req;
    memset(&req, 0, sizeof req);
    snprintf(req.oid, sizeof req.oid, "%s", SNMP_MAC_OID);
    req.dataSize = sizeof val;
    req.data = val;
    if (SnmpGet(ip, "", &req, &pushdStopToken()) != RET_SNMP_OK)
        return -1;
    // A shorter address still names the device: it answered.
    size_t n = req.dataSize < 6 ? req.dataSize : 6;
    char* at = mac;
    *at = '\0';
    // The first byte takes two characters and each later one takes three, so six bytes make 17
    // characters plus the zero; a size of 4 fits ":xx" and its zero.
    for (size_t i = 0; i < n; ++i)
        at += snprintf(at, 4, i ? ":%02x" : "%02x", val[i]);
    return 0;
}

namespace {

// Worker body for a key notice, holding its own copies of the record and the address. The device
// is probed first, so a silent one ties up only this worker; if it does not answer, the "network"
// claim taken in net_process_cmd is released and no job starts.
void checkAndScan(std::array<uint8_t, PUSHSCAN_RECORD_SIZE> rec, std::string ip)
{
    char mac[18];
    if (get_mac(ip.c_str(), mac) != 0) {
        DBG("device %s does not answer, scan notice dropped\n", ip.c_str());
        deviceJobRelease("network", ip.c_str());
        return;
    }
    DBG("Scan ip=(%s)\n", ip.c_str());
    int pid = launchPushscanClaimed(rec.data(), "network", ip.c_str());
    if (pid < 0) {
        DBG(" Failed to create pid\n");
        return;
    }
    DBG("pid=%d\n", pid);
}

// Worker body for a registration request; the "register" claim is released once the registration
// returns, whatever its outcome.
void registerWith(std::string ip)
{
    registerOneNetDevice(ip.c_str());
    deviceJobRelease("register", ip.c_str());
}

// The threads beside the relay; they live until the daemon's end.
WorkerSet& besideWorkers()
{
    static WorkerSet* w = new WorkerSet;
    return *w;
}

// Runs `fn` beside the relay; false (claim given back) when no thread or
// the daemon is ending.
template <typename Fn>
bool beside(const char* what, const char* ip, Fn fn)
{
    // On failure, the claim the caller took under the same name is released.
    if (besideWorkers().run(std::move(fn)))
        return true;
    DBG("no thread for %s of %s\n", what, ip);
    deviceJobRelease(what, ip);
    return false;
}

}  // namespace

void netpushEnd() { besideWorkers().end(); }

// The sender's IPv4 address is bytes 4 to 7 of the address record, already in network order. Byte
// 14 of the packet selects the application and byte 15 the command.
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
            // One registration per device at a time; repeats add nothing.
            if (!deviceJobClaim("register", ip))
                return -1;
            std::string who = ip;
            return beside("register", ip, [who] { registerWith(who); }) ? 0 : -1;
        }
        // Costs this notice only; later scans still arrive.
        DBG(" No Reg Scan\n");
        return -1;
    }
    // A notice for any other application is not this daemon's, so it returns 1 rather than an
    // error.
    if (app != APCODE_KEYSTATUS)
        return 1;
    if (len < kNoticeMin) {
        DBG("scan notice from %s without its parameters (%d bytes), dropped\n", ip, static_cast<int>(len));
        return -1;
    }
    // A second key notice from the same address is dropped while its check or scan still holds the
    // claim.
    if (!deviceJobClaim("network", ip))
        return -1;
    // Copied into the closure because netpushServe shifts the relay buffer as soon as this
    // returns.
    std::array<uint8_t, PUSHSCAN_RECORD_SIZE> rec;
    memcpy(rec.data(), pkt + kRecordOffset, rec.size());
    std::string who = ip;
    return beside("network", ip, [rec, who] { checkAndScan(rec, who); }) ? 0 : -1;
}

void netpushServe(int s)
{
    uint8_t buf[NETPUSH_RECORD_MAX];
    size_t have = 0;
    // A record is relayed whole at once: one that stays incomplete this long
    // means the stream is no longer in step.
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (;;) {
        size_t len = 0;
        RelayFrame f = relayFrame(buf, have, &len);
        if (f == RelayFrame::OutOfStep) {
            // Searching for the next record could take forged bytes for one.
            DBG("relay stream out of step\n");
            return;
        }
        if (f == RelayFrame::Record) {
            net_process_cmd(buf, buf + NETPUSH_ADDR_SIZE, len - NETPUSH_ADDR_SIZE);
            // Bytes after the record move to the front: with have 300 and len 40, 260 remain and
            // the timer restarts for the next record.
            memmove(buf, buf + len, have - len);
            have -= len;
            if (have > 0)
                clock_gettime(CLOCK_MONOTONIC, &started);
            continue;
        }
        // With nothing buffered, the wait has no limit. Otherwise only the rest of the 20 seconds
        // is waited: a record begun 15.2 s ago gets 4800 ms.
        int waitMs = -1;
        if (have > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent = (now.tv_sec - started.tv_sec) * 1000LL + (now.tv_nsec - started.tv_nsec) / 1000000;
            waitMs = static_cast<int>(std::max(0LL, NETPUSH_PACKET_WAIT_SEC * 1000LL - spent));
        }
        int r = pushdStopToken().waitReadable(s, waitMs);
        if (r == 0) {
            DBG("relay record incomplete after %d s: stream out of step\n", NETPUSH_PACKET_WAIT_SEC);
            errno = ETIMEDOUT;
            return;
        }
        if (r < 0)
            return;
        // This never asks for zero bytes. buf holds NETPUSH_RECORD_MAX, the longest record
        // relayFrame can announce (16 + 20 + 255), so a full buffer always frames as Record or
        // OutOfStep.
        ssize_t n = recv(s, buf + have, sizeof buf - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            return;
        }
        if (have == 0)
            clock_gettime(CLOCK_MONOTONIC, &started);
        have += static_cast<size_t>(n);
    }
}

// Each round attaches, sends the one-byte hello within kHelloWaitMs, then serves until the
// connection ends. The loop stops when pushdSleepMs between rounds returns false.
void* udp_server(void*)
{
    DBG("udp_server SERVICE_NAME=(%s)\n", LPD_PORT_FILE);
    do {
        uint16_t port = 0;
        Fd s = attachListener(LPD_PORT_FILE, "udp_server", NETPUSH_RETRY_MS, &port);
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
    } while (pushdSleepMs(NETPUSH_RETRY_MS));
    return nullptr;
}
