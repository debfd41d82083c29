// Network device client: device queries over SNMPv1, the UDP command
// protocol, and the registration of this PC with the scanners and their
// discovery. The message layer underneath is private (snmp_internal.h).
//
// Plain records and functions; nothing throws. Results are integers:
// 0 success, negative RET_SNMP_* / RET_UDPCMD_* codes on failure.
// Every call is self-contained (own socket, own buffers) and may run on
// several threads at once; the only process-wide state is the command port
// (atomic); sequence numbers come from getrandom.
#pragma once

#include <cstddef>
#include <cstdint>

class CancelToken;

#define SNMP_MAX_OID_STR 256  // dotted OID with its terminator

// ---------------------------------------------------------------------------
// SNMP requests, broadcast discovery, device queries
// ---------------------------------------------------------------------------

enum {
    RET_SNMP_OK = 0,
    RET_SNMP_ERROR = -1,
    RET_SNMP_MEMORY_ERR = -2,
    RET_SNMP_PARAM_ERR = -3,
    RET_SNMP_NORESPONSE_ERR = -101,
    RET_SNMP_OID_ERR = -102,
    RET_SNMP_WRITEPERMIT_ERR = -103,
    RET_SNMP_LAST = 1,
};

typedef struct _tagMIBREQ {
    char oid[SNMP_MAX_OID_STR];
    uint8_t dataType;  // value tag for a set
    int dataSize;      // get: in capacity, out value size; set: value size
    void* data;
} MIBREQ;

typedef struct _tagMIBNEXTREQ {
    char oid[SNMP_MAX_OID_STR];
    char noid[SNMP_MAX_OID_STR];  // out: OID of the answer
    int dataSize;                 // out: value size
    void* data;                   // out: heap copy; free with snmp_memory_free
} MIBNEXTREQ;

// Discovery object and the device objects.
#define SNMP_DISCOVERY_OID "1.3.6.1.4.1.258.405.1.1.1.3"
#define SNMP_SYSNAME_OID "1.3.6.1.2.1.1.5.0"
#define SNMP_VENDOR_OID "1.3.6.1.4.1.258.1.2.1.1.0"
#define SNMP_MODEL_OID "1.3.6.1.4.1.258.1.2.1.2.0"
#define SNMP_MAC_OID "1.3.6.1.2.1.2.2.1.6.1"
#define SNMP_BROADCAST_ADDR "255.255.255.255"

int snmp_get(const char* host, const char* community, MIBREQ* req);
int snmp_get_next(const char* host, const char* community, MIBNEXTREQ* req);
int snmp_memory_free(MIBNEXTREQ* req);
// Daemon entry layer: the same without messages. A raised `cancel` ends the
// get's wait for the answer (RET_SNMP_ERROR).
int SnmpGet(const char* host, const char* community, MIBREQ* req, const CancelToken* cancel = nullptr);
int SnmpGetNext(const char* host, const char* community, MIBNEXTREQ* req);
int SnmpSet(const char* host, const char* community, MIBREQ* req);
int SnmpMemoryFree(MIBNEXTREQ* req);

// Device queries (default community, 3 s). A value that would fill the
// buffer completely is refused with RET_SNMP_PARAM_ERR.
int net_get_string(const char* host, const char* oid, char* buf, int size);
int net_get_name(const char* host, char* buf, int size);
int net_get_vendor(const char* host, char* buf, int size);
int net_get_model(const char* host, char* buf, int size);
// buf: at least 18 bytes. A value shorter than six bytes gives RET_SNMP_ERROR.
int net_get_mac(const char* host, char* buf);

// ---------------------------------------------------------------------------
// UDP device command protocol
// ---------------------------------------------------------------------------

#define UDPCMD_DEFAULT_PORT 3892
#define UDPCMD_TIMEOUT_SEC 3
#define UDPCMD_ATTEMPTS 3
#define UDPCMD_RECV_BUF 1536

#define APCODE_CLIENTREG 49
#define APCODE_PULLSCAN 50
#define APCODE_PUSHSCAN 51
#define APCODE_REMOTECTL 52
#define APCODE_PCFAXRECV 53
#define APCODE_PCFAXSEND 54
#define APCODE_KEYSTATUS 55

#define CMD_CLRG_REG_REQ 3
#define CMD_CLRG_UNREG_REQ 5
#define CMD_CLRG_REG_OK_RES 0xC4
#define CMD_CLRG_REG_BUSY_RES 0xD4
#define CMD_CLRG_DEVICE_NOTE 0x81

enum {
    RET_UDPCMD_OK = 0,
    RET_UDPCMD_ERROR = -1,
    RET_UDPCMD_MEMORY_ERR = -2,
    RET_UDPCMD_PARAM_ERR = -3,
    RET_UDPCMD_NORESPONSE_ERR = -101,
    RET_UDPCMD_LAST = 1,
};

#pragma pack(push, 1)
// Wire layout of a command packet header; parameters follow.
typedef struct tagUDPCMDPACKHEADER {
    char packetCode[4];    // "MFPP"
    char majorVersion[2];  // "02"
    char minorVersion[2];  // "00"
    char modelCode[4];     // "ML01"
    uint16_t sequenceId;   // little-endian on the wire
    uint8_t appCode;
    uint8_t cmdCode;
    uint8_t paramSize;
    uint8_t Clipher;
    uint8_t Reserve[2];
} UDPCMDPACKHEADER;

// Client registration record, the parameter block of commands 3 and 5.
typedef struct tagCLIENTREGPARAM {
    uint8_t hostAddress[4];  // network byte order
    char hostName[16];       // at most 15 characters, zero-padded
    uint8_t hostMacAaddress[6];
    uint8_t regiTime;    // 0
    uint8_t appSupport;  // 1
} CLIENTREGPARAM;
#pragma pack(pop)

static_assert(sizeof(UDPCMDPACKHEADER) == 20, "command header is 20 bytes on the wire");
static_assert(sizeof(CLIENTREGPARAM) == 28, "registration record is 28 bytes on the wire");

// A command or a reply in memory. For a reply, `param` is the caller's
// buffer and `paramSize` its capacity on entry (0 with a non-null `param`
// means 28 bytes, one registration record). On return `paramSize` is the
// size the reply announced; at most the capacity is copied into `param`.
typedef struct _tagUDPCMD {
    uint8_t command;
    uint8_t appCode;
    int paramSize;
    uint8_t Clipher;
    uint8_t* param;
} UDPCMD;

// seqId 0: choose a random one (getrandom).
int UdpCommandSend(const char* ipAddress, uint16_t seqId, const UDPCMD* cmd);
int UdpCommandSendResponse(const char* ipAddress, const UDPCMD* cmd, UDPCMD* rsp);
// Checks one received datagram against the sequence number sent and fills
// the reply record: 1 when it is not the awaited reply, else a result code.
int UdpCommandParseReply(const uint8_t* reply, int len, uint16_t seqId, UDPCMD* rsp);
// 0 restores the default port 3892.
int SetUdpCommandPort(uint16_t port);
uint16_t GetUdpCommandPort();

// Fills the registration record for `hostName` (at most 15 characters),
// with the given address (network order) and MAC address.
void BuildClientRegRecord(CLIENTREGPARAM* rec, const char* hostName, uint32_t hostAddress, const uint8_t mac[6]);
// Assembles a packet into `out` (room for 20 + paramSize bytes); returns its length.
int BuildUdpCommandPacket(uint8_t* out, int outSize, uint16_t seqId, const UDPCMD* cmd);

// ---------------------------------------------------------------------------
// Registration of this PC and device discovery
// (shared by the push-scan daemon and the configuration tool)
// ---------------------------------------------------------------------------

#define NETDEV_DISCOVERY_COMMUNITY "vorpal"
#define NETDEV_DISCOVERY_TIMEOUT_SEC 1
#define NETDEV_DISCOVERY_MAX_ANSWERS 256

// This PC's IPv4 address (network order) and hardware address: those of the
// first interface in the kernel's list that is up and not the loopback; the
// outputs are left alone when there is none. Returns the number of
// promiscuous interfaces.
int get_ip_mac(uint32_t* if_addr, uint8_t mac[6]);
// The same as the device at `deviceIp` should know this PC: the addresses of
// the interface whose route reaches the device; without a route (or with
// one over the loopback), those of get_ip_mac. A down interface is never
// chosen.
int get_ip_mac_for(const char* deviceIp, uint32_t* if_addr, uint8_t mac[6]);
// The 28-byte record for `hostname` (first 15 characters) with this PC's
// addresses as seen from `deviceIp`.
int BuildClientRegParam(tagCLIENTREGPARAM* param, const char* hostname, const char* deviceIp);
// Registers this PC under `pcname` with the device at `ip`, sending again
// while the device answers busy (at most 3 sends); the result as a pass
// gives it (NetRegResult below).
struct NetRegResult;
NetRegResult RegisterPcOnDevice(const char* ip, const char* pcname);
// Withdraws the registration of `pcname`; no answer is awaited. 0 sent, -1 not.
int unregisterOneNetDevice(const char* ip, const char* pcname);
// One broadcast discovery pass (GetNext of the discovery object, community
// "vorpal", to 255.255.255.255, 1-second quiet interval). The answering
// addresses (network order, arrival order) go to `addrs`, at most
// `capacity` of them; *count receives the number of answers, which may be
// larger. RET_SNMP_OK, RET_SNMP_ERROR when no device answered (*count is
// then untouched), RET_SNMP_MEMORY_ERR, RET_SNMP_PARAM_ERR. A raised
// `cancel` ends the wait for answers at once.
int DiscoverNetDevices(uint32_t* addrs, int capacity, int* count, const CancelToken* cancel = nullptr);

// ---------------------------------------------------------------------------
// Side-by-side passes over many devices: at most `width` exchanges at once
// (NETDEV_PASS_WIDTH when 0 or less; 256 at most), started in list order,
// each with the same tries and time-outs as the one-device calls above.
// `cancel` (may be null) is watched, also while waiting for an answer: once
// it is raised no new exchange starts and the call returns at once. Every
// thread the pass starts has been joined when it returns.
// ---------------------------------------------------------------------------

#define NETDEV_PASS_WIDTH 32

// What became of one registration. A refusal keeps its answer byte, which
// may be any value, 0 included; only a device that sent nothing is
// NETDEV_REG_NO_ANSWER.
enum { NETDEV_REG_ACCEPTED = 0, NETDEV_REG_REFUSED = 1, NETDEV_REG_NO_ANSWER = 2 };

struct NetRegResult {
    char ip[32];
    int outcome;        // NETDEV_REG_*
    int code;           // the device's answer byte when refused, else 0
    char sentName[16];  // the name as sent (at most 15 characters)
};

// Called from the pass's threads as soon as one device's exchange ended,
// before the others are done; must be thread-safe.
typedef void (*NetRegNotify)(int index, const NetRegResult* result, void* ctx);

// Registers `pcname` on each of the `count` devices side by side. results[i]
// belongs to ips[i]; devices not reached (cancelled, or an address that is
// not one) come back as NETDEV_REG_NO_ANSWER. Returns the number of accepted
// devices.
int RegisterPcOnDevices(const char* const* ips, int count, const char* pcname, NetRegResult* results, int width,
                        const CancelToken* cancel);
// The same, telling `notify` (may be null) of each result as it comes.
int RegisterPcOnDevicesNotify(const char* const* ips, int count, const char* pcname, NetRegResult* results,
                              int width, const CancelToken* cancel, NetRegNotify notify, void* ctx);
// Sends the unregistration of `pcname` to every device side by side; no
// answer is awaited; returns within 3 s.
void UnregisterPcOnDevices(const char* const* ips, int count, const char* pcname);
// The same with a name per device: names[i] goes to ips[i].
void UnregisterPcOnDevicesNamed(const char* const* ips, const char* const* names, int count);

// What the device search and the daemon's pass ask of each answering device.
typedef struct {
    char ip[32];
    int rc;  // RET_SNMP_OK when every asked object answered
    char model[256];
    char vendor[256];
    char name[256];  // empty unless asked for
} NetDeviceInfo;

// Asks model and vendor (and the name when `wantName`) of each of the
// `count` devices (addresses in network order, as DiscoverNetDevices gives
// them) side by side; infos[i] belongs to addrs[i], so the list keeps the
// order of the answers. A device cancelled before it was asked has rc
// RET_SNMP_ERROR. Returns the number of devices with rc RET_SNMP_OK.
int QueryNetDevices(const uint32_t* addrs, int count, int wantName, NetDeviceInfo* infos, int width,
                    const CancelToken* cancel);
