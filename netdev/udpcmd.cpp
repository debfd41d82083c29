// The devices' UDP command protocol: "MFPP0200ML01" packets, matched by
// sequence number, three attempts of three seconds each.
#include "snmp_internal.h"
#include "resolve.h"
#include "sidebyside.h"

#include "dbglog.h"
#include "fd.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace {

// Destination port of every command packet. It is atomic because SetUdpCommandPort may run while
// other threads send, and sendPacket reads it at send time.
std::atomic<uint16_t> g_cmdPort{UDPCMD_DEFAULT_PORT};

// Twelve bytes that open every packet, with no terminator; they are copied whole into the header's
// packetCode.
constexpr char kPacketMagic[12] = {'M', 'F', 'P', 'P', '0', '2', '0', '0', 'M', 'L', '0', '1'};

// A reply is recognised by its sequence number alone, so the number is one
// that others on the network cannot guess; getrandom is thread-safe. Without
// it, a process-wide counter started from the clock.
uint16_t nextSequence()
{
    uint16_t v;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == ssize_t(sizeof v))
        return v;
    // The fallback counter is seeded once, from the time mixed with the process id, and then steps
    // by one per call.
    static std::atomic<uint16_t> seq{uint16_t(unsigned(time(nullptr)) ^ (unsigned(getpid()) << 5))};
    return seq.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int SetUdpCommandPort(uint16_t port)
{
    // Zero restores the default port rather than leaving the port unset.
    g_cmdPort = port ? port : uint16_t(UDPCMD_DEFAULT_PORT);
    return 0;
}

uint16_t GetUdpCommandPort() { return g_cmdPort; }

// hostAddress is copied in its in-memory byte order, exactly as given. The name is cut one byte
// short of its field, so the zeroed record keeps it terminated. A null name or MAC leaves those
// fields zero.
void BuildClientRegRecord(CLIENTREGPARAM* rec, const char* hostName, uint32_t hostAddress, const uint8_t mac[6])
{
    memset(rec, 0, sizeof *rec);
    memcpy(rec->hostAddress, &hostAddress, 4);
    if (hostName)
        memcpy(rec->hostName, hostName, strnlen(hostName, sizeof rec->hostName - 1));
    if (mac)
        memcpy(rec->hostMacAaddress, mac, 6);
    rec->regiTime = 0;
    rec->appSupport = 1;
}

int BuildUdpCommandPacket(uint8_t* out, int outSize, uint16_t seqId, const UDPCMD* cmd)
{
    // paramSize travels in one header byte, hence the 0..255 range; param may be null only when
    // the size is zero.
    if (!out || !cmd || cmd->paramSize < 0 || cmd->paramSize > 255 || (cmd->paramSize && !cmd->param))
        return -1;
    int total = int(sizeof(UDPCMDPACKHEADER)) + cmd->paramSize;
    if (outSize < total)
        return -1;
    UDPCMDPACKHEADER h;
    memcpy(h.packetCode, kPacketMagic, sizeof kPacketMagic);
    h.sequenceId = 0;
    // The sequence number is written low byte first whatever the host order: 0x1234 goes out as
    // 0x34, 0x12, which UdpCommandParseReply compares at reply bytes 12 and 13.
    uint8_t* seq = reinterpret_cast<uint8_t*>(&h.sequenceId);
    seq[0] = uint8_t(seqId);
    seq[1] = uint8_t(seqId >> 8);
    h.appCode = cmd->appCode;
    h.cmdCode = cmd->command;
    h.paramSize = uint8_t(cmd->paramSize);
    h.Clipher = cmd->Clipher;
    h.Reserve[0] = h.Reserve[1] = 0;
    memcpy(out, &h, sizeof h);
    if (cmd->paramSize)
        memcpy(out + sizeof h, cmd->param, size_t(cmd->paramSize));
    // Returns the header size plus paramSize, or -1 when the arguments or outSize do not allow it.
    return total;
}

int readable_timeo(int sock, int seconds)
{
    return netWaitReadable(sock, seconds * 1000);
}

// Returns -1 on a wait error, -3 when nothing arrived in time, and otherwise whatever recvfrom
// returns.
int recvfrom_timeo(int sock, void* buf, size_t size, int flags, sockaddr* from, socklen_t* fromlen, int seconds)
{
    int r = readable_timeo(sock, seconds);
    if (r < 0)
        return -1;
    if (r == 0)
        return -3;
    return int(recvfrom(sock, buf, size, flags, from, fromlen));
}

namespace {

// A fresh socket that has sent `packet` to the host's command port; not
// ok() when the host has no address.
Fd sendPacket(const char* host, const uint8_t* packet, int len)
{
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(g_cmdPort);
    // The port is read here for each packet. Any failure returns a default-constructed value,
    // which callers test with ok().
    if (!s.ok() || !packet || len < 0 || !netResolveHost(host, &to.sin_addr.s_addr))
        return Fd();
    sendto(s.get(), packet, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return s;
}

}  // namespace

// The seconds argument is unused. The result is 0 once the socket opened and the host resolved.
int udp_send(const char* host, int /*seconds*/, const uint8_t* packet, int len)
{
    return sendPacket(host, packet, len).ok() ? 0 : -1;
}

// *buflen goes in as buf's capacity and comes back as the reply's length. Returns 0 on success, -3
// on timeout and -1 otherwise. Each call uses a new socket, so only replies sent to that socket's
// port are seen.
int udp_send_rev(const char* host, int seconds, const uint8_t* packet, int len, uint8_t* buf, int* buflen)
{
    if (!buf || !buflen || *buflen < 1)
        return -1;
    Fd s = sendPacket(host, packet, len);
    if (!s.ok())
        return -1;

    uint8_t rx[UDPCMD_RECV_BUF];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // MSG_TRUNC reports the datagram's real length, so an oversized reply
    // is recognised instead of being cut silently.
    int n = recvfrom_timeo(s.get(), rx, sizeof rx, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen, seconds);
    // buf is cleared before every outcome, so a timeout or a refused reply leaves it zeroed.
    memset(buf, 0, size_t(*buflen));
    if (n == -3)
        return -3;
    // With *buflen 64, a 100-byte reply is refused whole rather than cut to 64 bytes.
    if (n < 0 || n > int(sizeof rx) || n > *buflen)
        return -1;
    memcpy(buf, rx, size_t(n));
    *buflen = n;
    return 0;
}

int UdpCommandSend(const char* ipAddress, uint16_t seqId, const UDPCMD* cmd)
{
    if (!cmd || cmd->paramSize < 0 || cmd->paramSize > 255)
        return RET_UDPCMD_ERROR;
    std::vector<uint8_t> pkt(sizeof(UDPCMDPACKHEADER) + size_t(cmd->paramSize));
    // Zero asks for a fresh sequence number.
    if (seqId == 0)
        seqId = nextSequence();
    int len = BuildUdpCommandPacket(pkt.data(), int(pkt.size()), seqId, cmd);
    if (len < 0)
        return RET_UDPCMD_ERROR;
    return udp_send(ipAddress, UDPCMD_TIMEOUT_SEC, pkt.data(), len) == 0 ? RET_UDPCMD_OK : RET_UDPCMD_ERROR;
}

int UdpCommandSendResponse(const char* ipAddress, const UDPCMD* cmd, UDPCMD* rsp)
{
    DBG("UdpCommandSendResponse (ipAddress=%s) \n", ipAddress ? ipAddress : "(null)");
    if (!cmd || !rsp || cmd->paramSize < 0 || cmd->paramSize > 255)
        return RET_UDPCMD_ERROR;
    std::vector<uint8_t> pkt(sizeof(UDPCMDPACKHEADER) + size_t(cmd->paramSize));
    // One number serves every attempt, so a late reply to an earlier send still matches.
    uint16_t seqId = nextSequence();
    int len = BuildUdpCommandPacket(pkt.data(), int(pkt.size()), seqId, cmd);
    if (len < 0)
        return RET_UDPCMD_ERROR;

    uint8_t reply[UDPCMD_RECV_BUF];
    // netPassCancelled is consulted before each attempt, so a cancelled pass sends nothing
    // further.
    for (int attempt = 0; attempt < UDPCMD_ATTEMPTS && !netPassCancelled(); ++attempt) {
        int replyLen = sizeof reply;
        int r = udp_send_rev(ipAddress, UDPCMD_TIMEOUT_SEC, pkt.data(), len, reply, &replyLen);
        // A timeout triggers another send; any other send or receive failure ends the exchange at
        // once.
        if (r == -3)
            continue;
        if (r != 0)
            return RET_UDPCMD_ERROR;
        int rc = UdpCommandParseReply(reply, replyLen, seqId, rsp);
        // 1 means the datagram was not the awaited reply, so another attempt follows; every other
        // result, success or parameter error, is final.
        if (rc != 1)
            return rc;
    }
    return RET_UDPCMD_NORESPONSE_ERR;
}

int UdpCommandParseReply(const uint8_t* reply, int replyLen, uint16_t seqId, UDPCMD* rsp)
{
    // Too short to carry a header, or another sequence number: not the
    // answer we wait for.
    if (!reply || !rsp || replyLen < int(sizeof(UDPCMDPACKHEADER)))
        return 1;
    if (reply[12] != uint8_t(seqId) || reply[13] != uint8_t(seqId >> 8))
        return 1;
    // A positive rsp->paramSize on entry is the capacity of rsp->param; zero means that buffer is
    // taken to be one CLIENTREGPARAM.
    int capacity = rsp->paramSize > 0 ? rsp->paramSize : int(sizeof(CLIENTREGPARAM));
    // Header bytes of the reply: appCode at 14, command at 15, declared parameter size at 16 and
    // Clipher at 17.
    rsp->command = reply[15];
    rsp->appCode = reply[14];
    rsp->paramSize = reply[16];
    rsp->Clipher = reply[17];
    if (rsp->paramSize == 0)
        return RET_UDPCMD_OK;
    if (!rsp->param)
        return RET_UDPCMD_PARAM_ERR;
    // Never more than the datagram holds, nor more than the caller's buffer.
    int avail = replyLen - int(sizeof(UDPCMDPACKHEADER));
    int n = rsp->paramSize;
    if (n > avail)
        n = avail;
    if (n > capacity)
        n = capacity;
    // rsp->paramSize keeps the declared size even when fewer bytes are copied: with capacity 16, a
    // reply declaring 40 bytes but carrying 30 copies 16 bytes and reports 40.
    memcpy(rsp->param, reply + sizeof(UDPCMDPACKHEADER), size_t(n));
    return RET_UDPCMD_OK;
}
