// Internals of the network device client: the BER/SNMPv1 message layer,
// the request transport and the raw command datagrams. Used by the
// library's own files, its tests and the device simulator.
#pragma once

#include <sys/socket.h>

#include "netdev.h"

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
// Requests
// ---------------------------------------------------------------------------

// Errors of the SNMP client go to standard error for levels 0 and 1.
void LogToConsole(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int net_start();
int net_socket(int* sock);
void net_close(int sock);
int net_select(int sock, int seconds);
packet_data_list* snmp_send_rev(const char* host, int seconds, const uint8_t* msg, int len,
                                const CancelToken* cancel = nullptr);
packet_data_list* net_send_rev(const char* host, int seconds, const uint8_t* msg, int len);
// The broadcast forms stop taking answers once `cancel` is raised.
packet_data_list* multi_snmp_send_rev(const char* address, int seconds, const uint8_t* msg, int len,
                                      const CancelToken* cancel = nullptr);
packet_data_list* multi_net_send_rev(const char* address, int seconds, const uint8_t* msg, int len);

snmp_pdu* snmp_request(const char* host, int seconds, const snmp_pdu* pdu, const CancelToken* cancel = nullptr);
int snmp_request_simple(const char* host, int seconds, snmp_simple_pdu* req, snmp_simple_pdu* rsp,
                        const CancelToken* cancel = nullptr);
snmp_pdu_list* multi_snmp_request(const char* address, int seconds, const snmp_pdu* pdu,
                                  const CancelToken* cancel = nullptr);
// *count receives the number of answers, which may exceed `capacity`;
// only the first `capacity` records are filled.
int multi_snmp_request_simple(const char* address, int seconds, snmp_simple_pdu* req, snmp_simple_pdu* rsp,
                              int capacity, int* count, const CancelToken* cancel = nullptr);

void snmp2c_str(char* str, int sz);

int udp_send(const char* host, int seconds, const uint8_t* packet, int len);
// *buflen: in capacity, out bytes received. 0, -1, or -3 (time-out).
int udp_send_rev(const char* host, int seconds, const uint8_t* packet, int len, uint8_t* buf, int* buflen);
int recvfrom_timeo(int sock, void* buf, size_t size, int flags, struct sockaddr* from, socklen_t* fromlen,
                   int seconds);
int readable_timeo(int sock, int seconds);

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// One registration exchange (busy answers sent again, at most 3 sends):
// NETDEV_REG_ACCEPTED, NETDEV_REG_REFUSED with the answer byte in *code, or
// NETDEV_REG_NO_ANSWER. `sentName` (16 bytes, may be null) receives the name
// as sent.
int registerPcOutcome(const char* ip, const char* pcname, char sentName[16], int* code);
