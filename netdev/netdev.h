// Network device client: SNMPv1 over UDP (BER encoder and decoder, unicast
// and broadcast requests, device queries) and the UDP command protocol that
// registers this PC with the scanners.
//
// Plain records and functions; nothing throws. Results are integers:
// 0 success, negative RET_SNMP_* / RET_UDPCMD_* codes on failure.
// Every call is self-contained (own socket, own buffers); the only
// process-wide state is the command port and the rand() state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// ---------------------------------------------------------------------------
// BER / SNMPv1 message layer
// ---------------------------------------------------------------------------

// ASN.1 tags (single byte).
#define ASN_INTEGER 0x02
#define ASN_OCTET_STR 0x04
#define ASN_NULL 0x05
#define ASN_OBJECT_ID 0x06
#define ASN_SEQUENCE 0x30
#define ASN_IPADDRESS 0x40
#define ASN_COUNTER 0x41
#define ASN_GAUGE 0x42
#define ASN_TIMETICKS 0x43

#define SNMP_GET_REQ 0xA0
#define SNMP_GETNEXT_REQ 0xA1
#define SNMP_GET_RSP 0xA2
#define SNMP_SET_REQ 0xA3
#define SNMP_TRAP 0xA4

#define SNMP_VERSION_1 0

#define SNMP_MAX_MSG_LEN 1536   // built message, datagram buffers
#define SNMP_MAX_OID_LEN 128    // arcs in one OID
#define SNMP_MAX_OID_STR 256    // dotted OID with its terminator
#define SNMP_MAX_COMNAME 128    // community field, with terminator
#define SNMP_MAX_VAL_LEN 1535   // value bytes in a simple record

#define SNMP_PORT 161

// Sent whenever a simple request leaves its community empty.
extern const char SNMP_DEFAULT_COMNAME[];

// IPv4 address in network byte order.
union snmp_ip_addr {
    uint32_t ulAddress;
    uint8_t byAddress[4];
};

union snmp_agent_addr {
    uint32_t ulAgentAddress;
    uint8_t byAgentAddress[4];
};

struct snmp_counter64 {
    uint32_t ulHigh;
    uint32_t ulLow;
};

union snmp_value {
    int32_t* pnInt;
    uint32_t* pdwOid;
    uint8_t* pbyData;
    uint8_t* pbyBitString;
    snmp_counter64* counter64;
};

// One variable binding; nodes and their arrays live on the heap.
struct snmp_val_list {
    snmp_val_list* lpNextSnmpValList;
    char strNama[64];
    uint8_t byAttribute;
    uint32_t* pdwOid;
    int nOidLen;
    uint8_t byDataType;
    snmp_value uniVal;
    int nValSize;
};

// Standard record: what the encoder and decoder work on.
struct snmp_pdu {
    int nVersion;
    snmp_ip_addr IPAddress;
    uint32_t* pdwOidSrc;
    int nOidSrcLen;
    uint32_t* pdwOidDst;
    int nOidDstLen;
    uint32_t* pdwOidContext;
    int nOidContextLen;
    char* pComName;
    int nComnameLen;
    uint8_t byCommand;
    int nReqID;
    int nErrStat;
    int nErrIndex;
    snmp_agent_addr AgentAddress;
    uint32_t* pdwEntOid;
    int nEntOidLen;
    int nTrapType;
    int nSpecificType;
    uint32_t ulTime;
    snmp_val_list* lpSnmpValList;
};

struct snmp_pdu_list {
    snmp_pdu_list* lpSnmpPduListNext;
    snmp_pdu* lpSnmpPdu;
};

struct packet_data {
    snmp_ip_addr IPAddress;
    uint8_t buf[SNMP_MAX_MSG_LEN];
    int nLen;
};

struct packet_data_list {
    packet_data_list* lpPacketDataListNext;
    packet_data* lpPacketData;
};

// Simple value: what callers fill in and read back. Value bytes: integers
// as a 4-byte host-order number, strings and IpAddress raw, OIDs as 4-byte
// arcs; always followed by a zero byte.
struct snmp_simple_val {
    char szOid[SNMP_MAX_OID_STR];
    uint8_t byDataType;  // 0 in a request means NULL
    uint8_t SnmpValBuf[SNMP_MAX_MSG_LEN];
    int nValSize;
};

struct snmp_simple_pdu {
    snmp_ip_addr IPAddress;  // responder (responses)
    uint8_t byCommand;
    char szComName[SNMP_MAX_COMNAME];  // empty: the default community
    int nErrStat;
    int nErrIndex;
    int nValNum;  // entries in lpSnmpSimpleVal
    snmp_simple_val* lpSnmpSimpleVal;
};

// Encoders: write at `data`, `datalength` is the room left and is reduced
// by what was written; return the position after it, or null.
uint8_t* asn_build_length(uint8_t* data, int* datalength, int length);
uint8_t* asn_build_header(uint8_t* data, int* datalength, uint8_t type, int length);
uint8_t* asn_build_sequence(uint8_t* data, int* datalength, uint8_t type, int length);
uint8_t* asn_build_int(uint8_t* data, int* datalength, uint8_t type, const int32_t* intp, int intsize);
uint8_t* asn_build_unsigned_int(uint8_t* data, int* datalength, uint8_t type, const uint32_t* intp, int intsize);
uint8_t* asn_build_string(uint8_t* data, int* datalength, uint8_t type, const uint8_t* string, int strlength);
uint8_t* asn_build_null(uint8_t* data, int* datalength, uint8_t type);
uint8_t* asn_build_oid(uint8_t* data, int* datalength, uint8_t type, const uint32_t* objid, int objidlength);
uint8_t* snmp_build_var_op(uint8_t* data, int* listlength, const uint32_t* var_name, int var_name_len,
                           uint8_t var_val_type, const uint8_t* var_val, int var_val_len);
uint8_t* snmp_auth_build(uint8_t* data, int* length, const char* community, int community_len, int version,
                         int messagelen);
// 0, or -1. In: *length is the buffer size; out: the message length.
int snmp_build(const snmp_pdu* pdu, uint8_t* packet, int* length);

// Decoders: read at `data`, `datalength` is what remains. asn_parse_header
// sets it to the content length; the others subtract what they consumed.
const uint8_t* asn_parse_length(const uint8_t* data, int* datalength, uint32_t* length);
const uint8_t* asn_parse_header(const uint8_t* data, int* datalength, uint8_t* type);
const uint8_t* asn_parse_int(const uint8_t* data, int* datalength, uint8_t* type, int32_t* intp, int intsize);
const uint8_t* asn_parse_unsigned_int(const uint8_t* data, int* datalength, uint8_t* type, uint32_t* intp,
                                      int intsize);
// *strlength: in capacity, out content length.
const uint8_t* asn_parse_string(const uint8_t* data, int* datalength, uint8_t* type, uint8_t* string,
                                int* strlength);
const uint8_t* asn_parse_null(const uint8_t* data, int* datalength, uint8_t* type);
// *objidlength: in capacity (arcs), out arc count.
const uint8_t* asn_parse_oid(const uint8_t* data, int* datalength, uint8_t* type, uint32_t* objid,
                             int* objidlength);
// *var_name_len: in capacity, out arcs. *var_val points into the datagram.
const uint8_t* snmp_parse_var_op(const uint8_t* data, uint32_t* var_name, int* var_name_len,
                                 uint8_t* var_val_type, int* var_val_len, const uint8_t** var_val,
                                 int* listlength);
// *community_len: in capacity, out length.
const uint8_t* snmp_auth_parse(const uint8_t* data, int* length, uint8_t* community, int* community_len,
                               int* version);
// New record (free with free_snmp_pdu), or null.
snmp_pdu* snmp_parse(const uint8_t* data, int length, snmp_ip_addr from);

// Records and conversion.
snmp_pdu* get_pdu_memory();
void free_snmp_pdu(snmp_pdu* pdu);
void free_snmp_pdu_list(snmp_pdu_list* list);
snmp_simple_pdu* get_simple_pdu_memory(int pduNum, int valNum);
void free_snmp_simple_pdu(int pduNum, snmp_simple_pdu* pdus);
snmp_simple_pdu* ZEBSNMP_MallocSnmpSimplePdu(int pduNum, int valNum);
void ZEBSNMP_FreeSnmpSimplePdu(int pduNum, snmp_simple_pdu* pdus);
snmp_pdu* snmp_simple2standard(snmp_simple_pdu* simple);
// 0, or -1 (the standard record is then freed).
int snmp_standard2simple(snmp_pdu* pdu, snmp_simple_pdu* simple);
// *strLen: in string length (or -1: up to the terminator); *arrLen: in
// capacity, out arcs.
int oid_string2array(const char* str, int* strLen, uint32_t* arr, int* arrLen);
int oid_array2string(char* str, int strSize, const uint32_t* arr, int arrLen);
void shift_array(uint8_t* begin, int length, int shift);

packet_data_list* get_packet_data_list_mem();
void free_packet_data_list(packet_data_list* list);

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

// Errors of the SNMP client go to standard error for levels 0 and 1.
void LogToConsole(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int net_start();
int net_socket(int* sock);
void net_close(int sock);
int net_select(int sock, int seconds);
packet_data_list* snmp_send_rev(const char* host, int seconds, const uint8_t* msg, int len);
packet_data_list* net_send_rev(const char* host, int seconds, const uint8_t* msg, int len);
packet_data_list* multi_snmp_send_rev(const char* address, int seconds, const uint8_t* msg, int len);
packet_data_list* multi_net_send_rev(const char* address, int seconds, const uint8_t* msg, int len);

snmp_pdu* snmp_request(const char* host, int seconds, const snmp_pdu* pdu);
int snmp_request_simple(const char* host, int seconds, snmp_simple_pdu* req, snmp_simple_pdu* rsp);
snmp_pdu_list* multi_snmp_request(const char* address, int seconds, const snmp_pdu* pdu);
// *count receives the number of answers, which may exceed `capacity`;
// only the first `capacity` records are filled.
int multi_snmp_request_simple(const char* address, int seconds, snmp_simple_pdu* req, snmp_simple_pdu* rsp,
                              int capacity, int* count);

int snmp_get(const char* host, const char* community, MIBREQ* req);
int snmp_get_next(const char* host, const char* community, MIBNEXTREQ* req);
int snmp_memory_free(MIBNEXTREQ* req);
// Daemon entry layer: the same without messages.
int SnmpGet(const char* host, const char* community, MIBREQ* req);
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
void snmp2c_str(char* str, int sz);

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

// seqId 0: choose one from rand() seeded with the time.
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

int udp_send(const char* host, int seconds, const uint8_t* packet, int len);
// *buflen: in capacity, out bytes received. 0, -1, or -3 (time-out).
int udp_send_rev(const char* host, int seconds, const uint8_t* packet, int len, uint8_t* buf, int* buflen);
int recvfrom_timeo(int sock, void* buf, size_t size, int flags, struct sockaddr* from, socklen_t* fromlen,
                   int seconds);
int readable_timeo(int sock, int seconds);

// ---------------------------------------------------------------------------
// Registration of this PC and device discovery
// (shared by the push-scan daemon and the configuration tool)
// ---------------------------------------------------------------------------

#define NETDEV_DISCOVERY_COMMUNITY "vorpal"
#define NETDEV_DISCOVERY_TIMEOUT_SEC 1
#define NETDEV_DISCOVERY_MAX_ANSWERS 256

// This PC's IPv4 address (network order) and hardware address: those of the
// first non-loopback interface in the kernel's list; the outputs are left
// alone when there is none. Returns the number of promiscuous interfaces.
int get_ip_mac(uint32_t* if_addr, uint8_t mac[6]);
// The 28-byte record for `hostname` (first 15 characters) with this PC's
// addresses.
int BuildClientRegParam(tagCLIENTREGPARAM* param, const char* hostname);
// Registers this PC under `pcname` with the device at `ip`, sending again
// while the device answers busy (at most 3 sends). 0 registered, -1 the
// command failed, else the device's refusal code. `sentName` (16 bytes, may
// be null) receives the name as sent.
int RegisterPcOnDevice(const char* ip, const char* pcname, char sentName[16]);
// Withdraws the registration of `pcname`; no answer is awaited. 0 sent, -1 not.
int unregisterOneNetDevice(const char* ip, const char* pcname);
// One broadcast discovery pass (GetNext of the discovery object, community
// "vorpal", to 255.255.255.255, 1-second quiet interval). The answering
// addresses (network order, arrival order) go to `addrs`, at most
// `capacity` of them; *count receives the number of answers, which may be
// larger. RET_SNMP_OK, RET_SNMP_ERROR when no device answered (*count is
// then untouched), RET_SNMP_MEMORY_ERR, RET_SNMP_PARAM_ERR.
int DiscoverNetDevices(uint32_t* addrs, int capacity, int* count);
