// SNMP requests over UDP: one device, or every device answering a
// broadcast; get, get-next, set and the device queries built on them.
#include "snmp_internal.h"
#include "cancel.h"
#include "resolve.h"
#include "sidebyside.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <unistd.h>

// Sends SNMP requests over UDP and gathers the answers. snmp_build encodes a request record, which
// is sent to SNMP_PORT of one resolved host or of a dotted broadcast address. Each datagram that
// comes back becomes a packet_data_list node carrying the sender's address. The request layers
// parse those nodes into snmp_pdu records and, for the simple form, convert them into
// caller-supplied snmp_simple_pdu slots. Get, get-next and set each wrap one simple request with a
// fixed three-second wait, and the name, vendor, model and MAC queries are gets of fixed OIDs.
// Each exchange opens and closes its own socket, and LogToConsole prints only levels 0 and 1, to
// stderr.
void LogToConsole(int level, const char* fmt, ...)
{
    if (level > 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Needs no set-up here and always reports success.
int net_start() { return 0; }

int net_socket(int* sock)
{
    // SOCK_CLOEXEC keeps the descriptor out of any program the process later executes.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    *sock = s;
    return 0;
}

void net_close(int sock)
{
    if (sock > 0)
        close(sock);
}

int net_select(int sock, int seconds)
{
    // Converts seconds into netWaitReadable's milliseconds. It returns 0 only when a datagram is
    // ready, and -1 on both timeout and error, so callers cannot tell those two apart.
    return netWaitReadable(sock, seconds * 1000) > 0 ? 0 : -1;
}

namespace {

// The whole collection of broadcast answers may last at most this many times the per-answer wait:
// with seconds = 3 it ends after 15 s, however steadily answers keep arriving.
constexpr int kBroadcastTimeFactor = 5;
// Upper bound on the broadcast answers kept, which bounds the memory one call can hold.
constexpr int kMaxBroadcastAnswers = 1024;

// Receives one datagram into a new list node; null on failure.
packet_data_list* receiveOne(int sock)
{
    packet_data_list* node = get_packet_data_list_mem();
    if (!node)
        return nullptr;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // recvfrom cuts a datagram longer than buf down to the buffer's size, so nLen never exceeds
    // it.
    ssize_t n = recvfrom(sock, node->lpPacketData->buf, sizeof node->lpPacketData->buf, 0,
                         reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
        free_packet_data_list(node);
        return nullptr;
    }
    // The sender's address travels with the bytes, so the parser and the broadcast loop can tell
    // answering devices apart.
    node->lpPacketData->IPAddress.ulAddress = from.sin_addr.s_addr;
    node->lpPacketData->nLen = int(n);
    return node;
}

packet_data_list* sendReceive(const char* host, int seconds, const uint8_t* msg, int len, bool broadcast,
                              const CancelToken* cancel = nullptr)
{
    // A missing or empty message is refused before any socket is opened.
    if (!msg || len <= 0)
        return nullptr;
    int sock;
    if (net_socket(&sock) != 0)
        return nullptr;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(SNMP_PORT);
    if (broadcast) {
        int on = 1;
        // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
        setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // No name look-up here: the limited broadcast address stays itself.
        to.sin_addr.s_addr = host ? inet_addr(host) : INADDR_NONE;
        if (!host) {
            net_close(sock);
            return nullptr;
        }
    } else if (!netResolveHost(host, &to.sin_addr.s_addr)) {
        net_close(sock);
        return nullptr;
    }
    sendto(sock, msg, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    packet_data_list* head = nullptr;
    // tail always points at the link to fill next, so nodes stay in arrival order without walking
    // the list.
    packet_data_list** tail = &head;
    // Answers to a broadcast are taken until the network is quiet, but a
    // host that never stops sending gets neither more time nor memory.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) * kBroadcastTimeFactor;
    int taken = 0;
    // Inside a pass the pass's own token ends the wait (net_select).
    auto answerWaits = [&] {
        // Each wait lasts up to `seconds`, so the loop ends after one quiet period, on a wait
        // error, or when the cancel token ends the wait.
        return cancel ? waitReadableOrCancel(cancel, sock, seconds * 1000) > 0 : net_select(sock, seconds) == 0;
    };
    while (answerWaits()) {
        packet_data_list* node = receiveOne(sock);
        if (!node)
            break;
        *tail = node;
        tail = &node->lpPacketDataListNext;
        // Unicast keeps only the first datagram. A broadcast also stops at an answer from the very
        // address it was sent to, as happens when that address names one device rather than a
        // network.
        if (!broadcast || node->lpPacketData->IPAddress.ulAddress == to.sin_addr.s_addr)
            break;
        // Once 1024 answers are kept, or once the 5 × seconds deadline has passed, no further
        // datagram is read even if more are queued.
        if (++taken >= kMaxBroadcastAnswers || std::chrono::steady_clock::now() >= end)
            break;
    }
    // The caller owns the returned list and releases it with free_packet_data_list; null means
    // nothing was received.
    net_close(sock);
    return head;
}

// The message layer's record, sent and decoded.
uint8_t* buildMessage(const snmp_pdu* pdu, int* len)
{
    // The buffer is zero-filled. *len carries its capacity into snmp_build, and afterwards it is
    // the length the caller sends. The caller frees the result with free().
    uint8_t* buf = static_cast<uint8_t*>(calloc(1, SNMP_MAX_MSG_LEN));
    if (!buf)
        return nullptr;
    *len = SNMP_MAX_MSG_LEN;
    if (snmp_build(pdu, buf, len) != 0) {
        free(buf);
        return nullptr;
    }
    return buf;
}

}  // namespace

// snmp_ forms accept a cancel token, while net_ forms wait on the clock alone; multi_ forms
// broadcast and collect many answers.
packet_data_list* snmp_send_rev(const char* host, int seconds, const uint8_t* msg, int len,
                                const CancelToken* cancel)
{
    return sendReceive(host, seconds, msg, len, false, cancel);
}

packet_data_list* net_send_rev(const char* host, int seconds, const uint8_t* msg, int len)
{
    return sendReceive(host, seconds, msg, len, false);
}

packet_data_list* multi_snmp_send_rev(const char* address, int seconds, const uint8_t* msg, int len,
                                      const CancelToken* cancel)
{
    return sendReceive(address, seconds, msg, len, true, cancel);
}

packet_data_list* multi_net_send_rev(const char* address, int seconds, const uint8_t* msg, int len)
{
    return sendReceive(address, seconds, msg, len, true);
}

// Only the first datagram is parsed. Returns null when encoding fails, nothing answers or the
// answer does not parse; the caller frees the result with free_snmp_pdu.
snmp_pdu* snmp_request(const char* host, int seconds, const snmp_pdu* pdu, const CancelToken* cancel)
{
    int len;
    uint8_t* msg = buildMessage(pdu, &len);
    if (!msg)
        return nullptr;
    packet_data_list* answers = snmp_send_rev(host, seconds, msg, len, cancel);
    free(msg);
    if (!answers)
        return nullptr;
    packet_data* d = answers->lpPacketData;
    snmp_pdu* rsp = snmp_parse(d->buf, d->nLen, d->IPAddress);
    free_packet_data_list(answers);
    return rsp;
}

// Returns 0 with *rsp filled. Returns -1 for missing arguments, a request that cannot be
// converted, no answer, or an answer whose conversion fails.
int snmp_request_simple(const char* host, int seconds, snmp_simple_pdu* req, snmp_simple_pdu* rsp,
                        const CancelToken* cancel)
{
    if (!req || !rsp)
        return -1;
    snmp_pdu* pdu = snmp_simple2standard(req);
    if (!pdu)
        return -1;
    snmp_pdu* answer = snmp_request(host, seconds, pdu, cancel);
    free_snmp_pdu(pdu);
    if (!answer)
        return -1;
    if (snmp_standard2simple(answer, rsp) != 0)
        return -1;  // already released by the conversion
    free_snmp_pdu(answer);
    return 0;
}

// Datagrams that do not parse, or whose list node cannot be allocated, are dropped, so the list
// may be shorter than the number of answers. It keeps arrival order and is null when nothing
// remains.
snmp_pdu_list* multi_snmp_request(const char* address, int seconds, const snmp_pdu* pdu, const CancelToken* cancel)
{
    int len;
    uint8_t* msg = buildMessage(pdu, &len);
    if (!msg) {
        LogToConsole(0, "ERROR: %s: snmp_build\n", "multi_snmp_request");
        return nullptr;
    }
    packet_data_list* answers = multi_snmp_send_rev(address, seconds, msg, len, cancel);
    free(msg);
    snmp_pdu_list* head = nullptr;
    snmp_pdu_list** tail = &head;
    for (packet_data_list* a = answers; a; a = a->lpPacketDataListNext) {
        packet_data* d = a->lpPacketData;
        snmp_pdu* rsp = snmp_parse(d->buf, d->nLen, d->IPAddress);
        if (!rsp)
            continue;
        auto* node = static_cast<snmp_pdu_list*>(calloc(1, sizeof(snmp_pdu_list)));
        if (!node) {
            free_snmp_pdu(rsp);
            continue;
        }
        node->lpSnmpPdu = rsp;
        *tail = node;
        tail = &node->lpSnmpPduListNext;
    }
    free_packet_data_list(answers);
    return head;
}

// rsp is an array of capacity slots. *count receives the answers converted within capacity plus
// every parsed answer beyond it, so the caller sees how many slots it lacked: with capacity 2 and
// four parsable answers, two slots are filled and *count is 4. A null rsp only counts. Returns -1
// when no parsable answer came back.
int multi_snmp_request_simple(const char* address, int seconds, snmp_simple_pdu* req, snmp_simple_pdu* rsp,
                              int capacity, int* count, const CancelToken* cancel)
{
    snmp_pdu* pdu = req ? snmp_simple2standard(req) : nullptr;
    if (!pdu) {
        LogToConsole(0, "ERROR: %s: snmp_simple2standard\n", "multi_snmp_request_simple");
        return -1;
    }
    snmp_pdu_list* answers = multi_snmp_request(address, seconds, pdu, cancel);
    free_snmp_pdu(pdu);
    if (!answers)
        return -1;
    int n = 0;
    for (snmp_pdu_list* a = answers; a; a = a->lpSnmpPduListNext) {
        if (n < capacity && rsp) {
            // A failed conversion releases the record itself.
            snmp_pdu* one = a->lpSnmpPdu;
            // The record is detached first, so the list release at the end cannot free it again,
            // whether the conversion succeeds or releases it on failure.
            a->lpSnmpPdu = nullptr;
            if (snmp_standard2simple(one, &rsp[n]) == 0) {
                free_snmp_pdu(one);
                ++n;
            }
        } else {
            // Beyond capacity, or with no rsp array, answers are only counted.
            ++n;
        }
    }
    if (count)
        *count = n;
    free_snmp_pdu_list(answers);
    return 0;
}

namespace {

// Owns one request and one response record for a single-value exchange. The destructor releases
// both on every return path of the get, get-next and set helpers.
struct SimplePair {
    snmp_simple_pdu* req = nullptr;
    snmp_simple_pdu* rsp = nullptr;
    ~SimplePair()
    {
        free_snmp_simple_pdu(1, req);
        free_snmp_simple_pdu(1, rsp);
    }
    bool alloc()
    {
        req = get_simple_pdu_memory(1, 1);
        rsp = get_simple_pdu_memory(1, 1);
        return req && rsp;
    }
};

// A null community leaves szComName as allocated. The OID is cut to fit its field. ASN_NULL is the
// value type a get carries, and SnmpSet overwrites it afterwards.
void prepare(snmp_simple_pdu* req, uint8_t command, const char* community, const char* oid)
{
    req->byCommand = command;
    if (community)
        snprintf(req->szComName, sizeof req->szComName, "%s", community);
    snprintf(req->lpSnmpSimpleVal[0].szOid, sizeof req->lpSnmpSimpleVal[0].szOid, "%s", oid);
    req->lpSnmpSimpleVal[0].byDataType = ASN_NULL;
}

// req->dataSize goes in as the capacity of req->data and comes back as the value's length. The
// wait is fixed at 3 s whatever the caller needs.
int doGet(const char* host, const char* community, MIBREQ* req, bool verbose, const CancelToken* cancel = nullptr)
{
    if (!req)
        return RET_SNMP_PARAM_ERR;
    SimplePair p;
    if (!p.alloc()) {
        if (verbose)
            LogToConsole(0, "ERROR: %s: RET_SNMP_MEMORY_ERR\n", "snmp_get");
        return RET_SNMP_MEMORY_ERR;
    }
    // Terminates the caller's OID in place in case it filled the whole field.
    req->oid[sizeof req->oid - 1] = 0;
    prepare(p.req, SNMP_GET_REQ, community, req->oid);
    if (snmp_request_simple(host, 3, p.req, p.rsp, cancel) != 0)
        return RET_SNMP_ERROR;
    // A non-zero error status from the device fails the get without touching req's data.
    if (p.rsp->nErrStat != 0)
        return RET_SNMP_ERROR;
    const snmp_simple_val& v = p.rsp->lpSnmpSimpleVal[0];
    // A value longer than the capacity is rejected: capacity 31 and a 32-byte value give
    // RET_SNMP_PARAM_ERR, with req->data untouched. A null data pointer is accepted only when the
    // value is empty.
    if (req->dataSize < v.nValSize || (v.nValSize > 0 && !req->data)) {
        if (verbose)
            LogToConsole(0, "ERROR: %s: RET_SNMP_PARAM_ERR\n", "snmp_get");
        return RET_SNMP_PARAM_ERR;
    }
    if (v.nValSize > 0)
        memcpy(req->data, v.SnmpValBuf, size_t(v.nValSize));
    req->dataSize = v.nValSize;
    return RET_SNMP_OK;
}

// On success req->data is a new block that the caller releases with snmp_memory_free. req->noid
// names the OID that answered, ready to become the next request's oid during a walk. No cancel
// token reaches this request.
int doGetNext(const char* host, const char* community, MIBNEXTREQ* req, bool verbose)
{
    if (!req)
        return RET_SNMP_PARAM_ERR;
    SimplePair p;
    if (!p.alloc()) {
        if (verbose)
            LogToConsole(0, "ERROR: %s: RET_SNMP_MEMORY_ERR\n", "snmp_get_next");
        return RET_SNMP_MEMORY_ERR;
    }
    req->oid[sizeof req->oid - 1] = 0;
    prepare(p.req, SNMP_GETNEXT_REQ, community, req->oid);
    if (snmp_request_simple(host, 3, p.req, p.rsp) != 0)
        return RET_SNMP_ERROR;
    if (p.rsp->nErrStat != 0) {
        if (verbose)
            LogToConsole(0, "ERROR: %s: RET_SNMP_ERROR\n", "snmp_get_next");
        return RET_SNMP_ERROR;
    }
    const snmp_simple_val& v = p.rsp->lpSnmpSimpleVal[0];
    // nValSize + 1 bytes are allocated and copied, so the block holds the value plus the byte that
    // follows it in SnmpValBuf.
    void* data = malloc(size_t(v.nValSize) + 1);
    if (!data) {
        if (verbose)
            LogToConsole(0, "ERROR: %s: RET_SNMP_MEMORY_ERR\n", "snmp_get_next");
        return RET_SNMP_MEMORY_ERR;
    }
    memcpy(data, v.SnmpValBuf, size_t(v.nValSize) + 1);
    req->data = data;
    req->dataSize = v.nValSize;
    snprintf(req->noid, sizeof req->noid, "%s", v.szOid);
    return RET_SNMP_OK;
}

}  // namespace

// The snmp_ forms log failures to the console, while the Snmp forms stay quiet; only SnmpGet
// passes a cancel token on.
int snmp_get(const char* host, const char* community, MIBREQ* req) { return doGet(host, community, req, true); }
int SnmpGet(const char* host, const char* community, MIBREQ* req, const CancelToken* cancel)
{
    return doGet(host, community, req, false, cancel);
}

int snmp_get_next(const char* host, const char* community, MIBNEXTREQ* req)
{
    return doGetNext(host, community, req, true);
}
int SnmpGetNext(const char* host, const char* community, MIBNEXTREQ* req)
{
    return doGetNext(host, community, req, false);
}

// The pointer is nulled after freeing, so a second call frees nothing.
int snmp_memory_free(MIBNEXTREQ* req)
{
    if (!req)
        return RET_SNMP_PARAM_ERR;
    free(req->data);
    req->data = nullptr;
    return 0;
}
int SnmpMemoryFree(MIBNEXTREQ* req) { return snmp_memory_free(req); }

int SnmpSet(const char* host, const char* community, MIBREQ* req)
{
    // dataSize is checked against 0..SNMP_MAX_VAL_LEN before the copy into the request's fixed
    // value buffer. data may be null only for an empty value.
    if (!req || req->dataSize < 0 || req->dataSize > SNMP_MAX_VAL_LEN || (req->dataSize && !req->data))
        return RET_SNMP_PARAM_ERR;
    SimplePair p;
    if (!p.alloc())
        return RET_SNMP_MEMORY_ERR;
    req->oid[sizeof req->oid - 1] = 0;
    prepare(p.req, SNMP_SET_REQ, community, req->oid);
    snmp_simple_val& v = p.req->lpSnmpSimpleVal[0];
    v.byDataType = req->dataType;
    if (req->dataSize)
        memcpy(v.SnmpValBuf, req->data, size_t(req->dataSize));
    v.nValSize = req->dataSize;
    if (snmp_request_simple(host, 3, p.req, p.rsp) != 0)
        return RET_SNMP_ERROR;
    // Success needs both the error status and the error index to be zero.
    return p.rsp->nErrStat == 0 && p.rsp->nErrIndex == 0 ? RET_SNMP_OK : RET_SNMP_ERROR;
}

// Writes a terminator at str[sz], so str must hold sz + 1 bytes, then clears trailing characters
// that are not visible: "Printer" followed by a space, CR and LF (sz 10) becomes "Printer".
void snmp2c_str(char* str, int sz)
{
    if (!str || sz < 0)
        return;
    str[sz] = 0;
    for (int i = sz - 1; i >= 0 && !isgraph(static_cast<unsigned char>(str[i])); --i)
        str[i] = 0;
}

// Reads a text value into buf and trims it. The null community is passed on, so the request keeps
// whatever szComName held after allocation. Returns snmp_get's code.
int net_get_string(const char* host, const char* oid, char* buf, int size)
{
    if (!buf || size < 1 || !oid)
        return RET_SNMP_PARAM_ERR;
    MIBREQ req{};
    snprintf(req.oid, sizeof req.oid, "%s", oid);
    // One byte stays free for the terminator: a value that fills the whole
    // buffer is refused as too large.
    req.dataSize = size - 1;
    req.data = buf;
    int rc = snmp_get(host, nullptr, &req);
    if (rc == RET_SNMP_OK)
        snmp2c_str(buf, req.dataSize);
    return rc;
}

// Text queries of fixed OIDs, each following net_get_string's size rules.
int net_get_name(const char* host, char* buf, int size) { return net_get_string(host, SNMP_SYSNAME_OID, buf, size); }
int net_get_vendor(const char* host, char* buf, int size) { return net_get_string(host, SNMP_VENDOR_OID, buf, size); }
int net_get_model(const char* host, char* buf, int size) { return net_get_string(host, SNMP_MODEL_OID, buf, size); }

// buf must hold 18 bytes: six two-digit lowercase hex pairs, five colons and the terminator.
int net_get_mac(const char* host, char* buf)
{
    if (!buf)
        return RET_SNMP_PARAM_ERR;
    uint8_t val[256];
    MIBREQ req{};
    snprintf(req.oid, sizeof req.oid, "%s", SNMP_MAC_OID);
    // Any value of up to 256 bytes is accepted, but only its first six bytes are used.
    req.dataSize = sizeof val;
    req.data = val;
    int rc = snmp_get(host, nullptr, &req);
    if (rc != RET_SNMP_OK)
        return rc;
    if (req.dataSize < 6)
        return RET_SNMP_ERROR;  // not a hardware address
    snprintf(buf, 18, "%02x:%02x:%02x:%02x:%02x:%02x", val[0], val[1], val[2], val[3], val[4], val[5]);
    return RET_SNMP_OK;
}
