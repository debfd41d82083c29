// BER subset and SNMPv1 message layout. Every read is bounded by the
// remaining count, every copy by the destination's capacity.
#include "snmp_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The community that snmp_simple2standard uses when the request's community is empty.
const char SNMP_DEFAULT_COMNAME[] = "vorpal";

namespace {

// Octets a definite length takes: the short form below 0x80, 0x81 plus one octet up to 0xFF,
// otherwise 0x82 plus two; for example 200 gives 81 C8 and 300 gives 82 01 2C.
int lengthOctets(int length) { return length < 0x80 ? 1 : length <= 0xFF ? 2 : 3; }

}  // namespace

// Writes the length in its shortest form, returns the position after it and reduces *datalength.
// Negative lengths, lengths above 0xFFFF, or too little room give null and leave *datalength
// unchanged.
uint8_t* asn_build_length(uint8_t* data, int* datalength, int length)
{
    if (!data || !datalength || length < 0 || length > 0xFFFF)
        return nullptr;
    int need = lengthOctets(length);
    if (*datalength < need)
        return nullptr;
    if (need == 1) {
        *data++ = uint8_t(length);
    } else if (need == 2) {
        *data++ = 0x81;
        *data++ = uint8_t(length);
    } else {
        *data++ = 0x82;
        *data++ = uint8_t(length >> 8);
        *data++ = uint8_t(length);
    }
    *datalength -= need;
    return data;
}

uint8_t* asn_build_header(uint8_t* data, int* datalength, uint8_t type, int length)
{
    if (!data || !datalength || *datalength < 1)
        return nullptr;
    // The length goes after the tag octet, so its room excludes that octet; the tag is written
    // only once the length fits.
    int room = *datalength - 1;
    uint8_t* p = asn_build_length(data + 1, &room, length);
    if (!p)
        return nullptr;
    data[0] = type;
    *datalength = room;
    return p;
}

// Always uses the long form with two length octets, so the header is exactly four octets whatever
// the length. snmp_build_var_op relies on this to reserve the header before the content size is
// known.
uint8_t* asn_build_sequence(uint8_t* data, int* datalength, uint8_t type, int length)
{
    if (!data || !datalength || *datalength < 4 || length < 0 || length > 0xFFFF)
        return nullptr;
    data[0] = type;
    data[1] = 0x82;
    data[2] = uint8_t(length >> 8);
    data[3] = uint8_t(length);
    *datalength -= 4;
    return data + 4;
}

namespace {

// Writes `size` big-endian octets of v (taken from the top) after a header.
uint8_t* buildIntegerOctets(uint8_t* data, int* datalength, uint8_t type, uint32_t v, int size, bool leadingZero)
{
    // content counts the optional zero octet as well as the value octets.
    int content = size + (leadingZero ? 1 : 0);
    int room = *datalength;
    uint8_t* p = asn_build_header(data, &room, type, content);
    // When the header fits but the content does not, the result is null and *datalength is left as
    // it was.
    if (!p || room < content)
        return nullptr;
    if (leadingZero)
        *p++ = 0;
    // The top octet is emitted each time and then shifted out, so the caller must pass v with its
    // meaningful octets at the top (as shortestSize leaves it).
    for (int i = 0; i < size; ++i) {
        *p++ = uint8_t(v >> 24);
        v <<= 8;
    }
    *datalength = room - content;
    return p;
}

// Drops leading octets while the top nine bits are all equal.
int shortestSize(uint32_t& v)
{
    // An octet can be dropped while the top nine bits are equal, because the next octet's sign bit
    // still matches. For 128, 0x00000080 shifts twice to 0x00800000, where bit 23 differs, giving
    // size 2 and octets 00 80; -1 shrinks to the single octet FF.
    const uint32_t mask = 0x1FFu << 23;
    int size = 4;
    while (size > 1 && ((v & mask) == 0 || (v & mask) == mask)) {
        --size;
        v <<= 8;
    }
    return size;
}

}  // namespace

uint8_t* asn_build_int(uint8_t* data, int* datalength, uint8_t type, const int32_t* intp, int intsize)
{
    if (!data || !datalength || !intp || intsize != int(sizeof(int32_t)))
        return nullptr;
    // The signed value is taken bit for bit, so negatives keep their two's-complement octets.
    uint32_t v = uint32_t(*intp);
    int size = shortestSize(v);
    return buildIntegerOctets(data, datalength, type, v, size, false);
}

uint8_t* asn_build_unsigned_int(uint8_t* data, int* datalength, uint8_t type, const uint32_t* intp, int intsize)
{
    if (!data || !datalength || !intp || intsize != int(sizeof(uint32_t)))
        return nullptr;
    uint32_t v = *intp;
    // With the top bit set, the value would read back as negative, so a zero octet goes in front:
    // 0x80000000 becomes the content 00 80 00 00 00.
    if (v & 0x80000000u)
        return buildIntegerOctets(data, datalength, type, v, 4, true);
    int size = shortestSize(v);
    return buildIntegerOctets(data, datalength, type, v, size, false);
}

uint8_t* asn_build_string(uint8_t* data, int* datalength, uint8_t type, const uint8_t* string, int strlength)
{
    // A null string is accepted only for zero length.
    if (!data || !datalength || strlength < 0 || (strlength > 0 && !string))
        return nullptr;
    int room = *datalength;
    uint8_t* p = asn_build_header(data, &room, type, strlength);
    if (!p || room < strlength)
        return nullptr;
    if (strlength)
        memcpy(p, string, size_t(strlength));
    *datalength = room - strlength;
    return p + strlength;
}

uint8_t* asn_build_null(uint8_t* data, int* datalength, uint8_t type)
{
    return asn_build_header(data, datalength, type, 0);
}

uint8_t* asn_build_oid(uint8_t* data, int* datalength, uint8_t type, const uint32_t* objid, int objidlength)
{
    if (!data || !datalength || objidlength < 0 || objidlength > SNMP_MAX_OID_LEN ||
        (objidlength > 0 && !objid))
        return nullptr;
    // A 32-bit sub-identifier takes at most five base-128 octets, so this buffer holds every
    // accepted OID.
    uint8_t content[SNMP_MAX_OID_LEN * 5 + 5];
    int n = 0;
    auto putSubId = [&](uint32_t v) {
        uint8_t groups[5];
        int g = 0;
        // do/while ensures a sub-identifier of 0 still yields one octet.
        do {
            groups[g++] = uint8_t(v & 0x7F);
            v >>= 7;
        } while (v);
        // Groups go out most significant first, each but the last with bit 0x80 set; 1079 becomes
        // 88 37.
        while (g > 1)
            content[n++] = uint8_t(groups[--g] | 0x80);
        content[n++] = groups[0];
    };
    // An empty or one-arc OID is sent as the single content octet 0, which reads back as 0.0.
    if (objidlength < 2) {
        content[n++] = 0;
    } else {
        // The first two arcs share one sub-identifier; base 128 keeps it
        // intact when it does not fit one octet (2.x with x >= 48).
        putSubId(uint32_t(uint64_t(objid[0]) * 40 + objid[1]));
        for (int i = 2; i < objidlength; ++i)
            putSubId(objid[i]);
    }
    return asn_build_string(data, datalength, type, content, n);
}

uint8_t* snmp_build_var_op(uint8_t* data, int* listlength, const uint32_t* var_name, int var_name_len,
                           uint8_t var_val_type, const uint8_t* var_val, int var_val_len)
{
    // Four octets are reserved for the binding's SEQUENCE header, whose fixed size
    // asn_build_sequence guarantees.
    if (!data || !listlength || *listlength < 4)
        return nullptr;
    int room = *listlength - 4;
    uint8_t* start = data + 4;
    uint8_t* p = asn_build_oid(start, &room, ASN_OBJECT_ID, var_name, var_name_len);
    if (!p)
        return nullptr;
    switch (var_val_type) {
    // An INTEGER value must be exactly 4 bytes; memcpy reads it because var_val need not be
    // aligned.
    case ASN_INTEGER: {
        if (!var_val || var_val_len != 4)
            return nullptr;
        int32_t v;
        memcpy(&v, var_val, 4);
        p = asn_build_int(p, &room, var_val_type, &v, 4);
        break;
    }
    // Octet strings and IP addresses are copied as given, whatever their length.
    case ASN_OCTET_STR:
    case ASN_IPADDRESS:
        p = asn_build_string(p, &room, var_val_type, var_val, var_val_len);
        break;
    case ASN_NULL:
        p = asn_build_null(p, &room, var_val_type);
        break;
    // An OID value arrives as an array of 32-bit arcs occupying var_val_len bytes: the length must
    // be a multiple of 4 and within the arc limit, and it is copied into aligned storage.
    case ASN_OBJECT_ID: {
        if (var_val_len < 0 || var_val_len % 4 || var_val_len / 4 > SNMP_MAX_OID_LEN || (var_val_len && !var_val))
            return nullptr;
        uint32_t arcs[SNMP_MAX_OID_LEN];
        if (var_val_len)
            memcpy(arcs, var_val, size_t(var_val_len));
        p = asn_build_oid(p, &room, var_val_type, arcs, var_val_len / 4);
        break;
    }
    case ASN_COUNTER:
    case ASN_GAUGE:
    // Counter, gauge and time-tick values are 4-byte unsigned numbers, so large ones get the
    // leading zero octet.
    case ASN_TIMETICKS: {
        if (!var_val || var_val_len != 4)
            return nullptr;
        uint32_t v;
        memcpy(&v, var_val, 4);
        p = asn_build_unsigned_int(p, &room, var_val_type, &v, 4);
        break;
    }
    // Any other value tag makes the whole binding fail.
    default:
        return nullptr;
    }
    if (!p)
        return nullptr;
    // The header written into the reserved four octets covers the OID and the value.
    int content = int(p - start);
    int hdrRoom = 4;
    asn_build_sequence(data, &hdrRoom, ASN_SEQUENCE, content);
    *listlength -= 4 + content;
    return p;
}

uint8_t* snmp_auth_build(uint8_t* data, int* length, const char* community, int community_len, int version,
                         int messagelen)
{
    if (!data || !length || community_len < 0 || (community_len && !community) || messagelen < 0)
        return nullptr;
    // Version 02 01 00 takes three octets; the community header two while
    // the community is shorter than 128 bytes.
    int total = 3 + 1 + lengthOctets(community_len) + community_len + messagelen;
    // Only the message sequence header, version and community are written; the caller copies the
    // messagelen-byte PDU behind the returned pointer, and *length says how much room is left for
    // it.
    int room = *length;
    uint8_t* p = asn_build_sequence(data, &room, ASN_SEQUENCE, total);
    if (!p)
        return nullptr;
    int32_t v = version;
    p = asn_build_int(p, &room, ASN_INTEGER, &v, 4);
    if (!p)
        return nullptr;
    p = asn_build_string(p, &room, ASN_OCTET_STR, reinterpret_cast<const uint8_t*>(community), community_len);
    if (!p)
        return nullptr;
    *length = room;
    return p;
}

// Builds the message from the inside out, moving between packet and a scratch buffer of the same
// size, because each header needs its content's length first. Each step writes a header into one
// buffer and copies the previous result behind it. *length gives the capacity on entry and the
// message length on success; on -1 the buffer holds partial output.
int snmp_build(const snmp_pdu* pdu, uint8_t* packet, int* length)
{
    // Only SNMPv1 messages are built.
    if (!pdu || !packet || !length || *length <= 0 || pdu->nVersion != SNMP_VERSION_1)
        return -1;
    const int size = *length;
    uint8_t* scratch = static_cast<uint8_t*>(malloc(size_t(size)));
    if (!scratch)
        return -1;
    int rc = -1;
    do {
        // 1. bindings into the output buffer
        int room = size;
        uint8_t* p = packet;
        // Encoding stops at the first binding that fails, and the whole build then fails.
        for (const snmp_val_list* v = pdu->lpSnmpValList; v && p; v = v->lpNextSnmpValList) {
            const uint8_t* val = nullptr;
            // OID values are passed as arc arrays and INTEGER values through pnInt; every other
            // type goes as raw bytes.
            switch (v->byDataType) {
            case ASN_OBJECT_ID:
                val = reinterpret_cast<const uint8_t*>(v->uniVal.pdwOid);
                break;
            case ASN_INTEGER:
                val = reinterpret_cast<const uint8_t*>(v->uniVal.pnInt);
                break;
            default:
                val = v->uniVal.pbyData;
                break;
            }
            p = snmp_build_var_op(p, &room, v->pdwOid, v->nOidLen, v->byDataType, val, v->nValSize);
        }
        if (!p)
            break;
        int bindLen = int(p - packet);
        // 2. variable-binding list into the scratch buffer
        int sroom = size;
        // The bindings built in packet are copied behind their SEQUENCE header in scratch.
        uint8_t* s = asn_build_header(scratch, &sroom, ASN_SEQUENCE, bindLen);
        if (!s || sroom < bindLen)
            break;
        memcpy(s, packet, size_t(bindLen));
        int listLen = int(s - scratch) + bindLen;
        // 3. PDU fields and the list into the output buffer
        room = size;
        p = packet;
        // A trap carries enterprise OID, agent address, generic and specific type and time stamp;
        // every other PDU carries request id, error status and error index.
        if (pdu->byCommand == SNMP_TRAP) {
            p = asn_build_oid(p, &room, ASN_OBJECT_ID, pdu->pdwEntOid, pdu->nEntOidLen);
            if (p)
                p = asn_build_string(p, &room, ASN_IPADDRESS, pdu->AgentAddress.byAgentAddress, 4);
            int32_t g = pdu->nTrapType, sp = pdu->nSpecificType;
            uint32_t t = pdu->ulTime;
            if (p)
                p = asn_build_int(p, &room, ASN_INTEGER, &g, 4);
            if (p)
                p = asn_build_int(p, &room, ASN_INTEGER, &sp, 4);
            if (p)
                p = asn_build_unsigned_int(p, &room, ASN_INTEGER, &t, 4);
        } else {
            int32_t id = pdu->nReqID, st = pdu->nErrStat, ix = pdu->nErrIndex;
            p = asn_build_int(p, &room, ASN_INTEGER, &id, 4);
            if (p)
                p = asn_build_int(p, &room, ASN_INTEGER, &st, 4);
            if (p)
                p = asn_build_int(p, &room, ASN_INTEGER, &ix, 4);
        }
        // The fields are now at the start of packet; the list must still fit after them before it
        // is copied back.
        if (!p || room < listLen)
            break;
        memcpy(p, scratch, size_t(listLen));
        int fieldsLen = int(p - packet) + listLen;
        // 4. PDU into the scratch buffer
        sroom = size;
        // The PDU tag is the command itself, wrapped around the fields and the list.
        s = asn_build_header(scratch, &sroom, pdu->byCommand, fieldsLen);
        if (!s || sroom < fieldsLen)
            break;
        memcpy(s, packet, size_t(fieldsLen));
        int pduLen = int(s - scratch) + fieldsLen;
        // 5. message
        int comLen = pdu->pComName ? int(strnlen(pdu->pComName, SNMP_MAX_COMNAME)) : 0;
        if (comLen >= SNMP_MAX_COMNAME)
            break;
        room = size;
        p = snmp_auth_build(packet, &room, pdu->pComName, comLen, pdu->nVersion, pduLen);
        if (!p || room < pduLen)
            break;
        memcpy(p, scratch, size_t(pduLen));
        *length = int(p - packet) + pduLen;
        rc = 0;
    } while (false);
    free(scratch);
    return rc;
}

// ---------------------------------------------------------------------------

const uint8_t* asn_parse_length(const uint8_t* data, int* datalength, uint32_t* length)
{
    // At least one octet is needed; a first octet below 0x80 is the length itself.
    if (!data || !datalength || !length || *datalength < 1)
        return nullptr;
    uint8_t first = data[0];
    if (first < 0x80) {
        *length = first;
        *datalength -= 1;
        return data + 1;
    }
    // The long form takes 1 to 4 length octets; 0x80 (no octets) and more than four are refused.
    // For example 82 01 2C gives 300.
    int n = first & 0x7F;
    if (n < 1 || n > 4 || *datalength < 1 + n)
        return nullptr;
    uint32_t v = 0;
    for (int i = 1; i <= n; ++i)
        v = (v << 8) | data[i];
    *length = v;
    *datalength -= 1 + n;
    return data + 1 + n;
}

// On success *datalength becomes the item's content length, not what remains of the input;
// parseItem works out the remainder.
const uint8_t* asn_parse_header(const uint8_t* data, int* datalength, uint8_t* type)
{
    if (!data || !datalength || !type || *datalength < 2)
        return nullptr;
    // Tags with all five low bits set (the multi-octet tag form) are not supported.
    if ((data[0] & 0x1F) == 0x1F)
        return nullptr;
    int rest = *datalength - 1;
    uint32_t len;
    const uint8_t* p = asn_parse_length(data + 1, &rest, &len);
    // The content must fit in what is left after the header.
    if (!p || len > uint32_t(rest))
        return nullptr;
    *type = data[0];
    *datalength = int(len);
    return p;
}

namespace {

// Header of one item; `content` and `len` describe its content, `next` the
// position after it. Fails if the item does not fit in *datalength.
const uint8_t* parseItem(const uint8_t* data, int* datalength, uint8_t* type, int* len)
{
    int l = *datalength;
    const uint8_t* p = asn_parse_header(data, &l, type);
    if (!p)
        return nullptr;
    *len = l;
    *datalength -= int(p - data) + l;
    return p;
}

// Reads 1 to maxLen octets sign-extended from the first one, so FF 7F gives 0xFFFFFF7F (-129);
// with four octets, the extension bits are shifted out.
bool readSigned(const uint8_t* p, int len, int maxLen, uint32_t* out)
{
    if (len < 1 || len > maxLen)
        return false;
    uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (int i = 0; i < len; ++i)
        v = (v << 8) | p[i];
    *out = v;
    return true;
}

}  // namespace

// Advances past the whole item and sets *datalength to what follows; the tag is returned in *type
// but not checked here.
const uint8_t* asn_parse_int(const uint8_t* data, int* datalength, uint8_t* type, int32_t* intp, int intsize)
{
    if (!datalength || !intp || intsize != int(sizeof(int32_t)))
        return nullptr;
    int rest = *datalength, len;
    const uint8_t* p = parseItem(data, &rest, type, &len);
    uint32_t v;
    if (!p || !readSigned(p, len, 4, &v))
        return nullptr;
    *intp = int32_t(v);
    *datalength = rest;
    return p + len;
}

const uint8_t* asn_parse_unsigned_int(const uint8_t* data, int* datalength, uint8_t* type, uint32_t* intp,
                                      int intsize)
{
    if (!datalength || !intp || intsize != int(sizeof(uint32_t)))
        return nullptr;
    int rest = *datalength, len;
    const uint8_t* p = parseItem(data, &rest, type, &len);
    // Five octets are accepted only with a leading zero, the form asn_build_unsigned_int writes
    // for values from 0x80000000 up.
    if (!p || len < 1 || len > 5 || (len == 5 && p[0] != 0))
        return nullptr;
    uint32_t v;
    if (len == 5)
        v = uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
    else if (!readSigned(p, len, 4, &v))
        return nullptr;
    *intp = v;
    *datalength = rest;
    return p + len;
}

const uint8_t* asn_parse_string(const uint8_t* data, int* datalength, uint8_t* type, uint8_t* string,
                                int* strlength)
{
    // *strlength gives the capacity on entry and receives the copied length.
    if (!datalength || !strlength || *strlength < 0)
        return nullptr;
    int rest = *datalength, len;
    const uint8_t* p = parseItem(data, &rest, type, &len);
    // Content longer than the capacity is refused before anything is copied; empty content needs
    // no buffer.
    if (!p || len > *strlength || (len && !string))
        return nullptr;
    if (len)
        memcpy(string, p, size_t(len));
    *strlength = len;
    *datalength = rest;
    return p + len;
}

const uint8_t* asn_parse_null(const uint8_t* data, int* datalength, uint8_t* type)
{
    if (!datalength)
        return nullptr;
    int rest = *datalength, len;
    const uint8_t* p = parseItem(data, &rest, type, &len);
    if (!p || len != 0)
        return nullptr;
    *datalength = rest;
    return p;
}

const uint8_t* asn_parse_oid(const uint8_t* data, int* datalength, uint8_t* type, uint32_t* objid,
                             int* objidlength)
{
    // *objidlength is the arc capacity; it must be at least 2, because the first sub-identifier
    // yields two arcs.
    if (!datalength || !objid || !objidlength || *objidlength < 2)
        return nullptr;
    int rest = *datalength, len;
    const uint8_t* p = parseItem(data, &rest, type, &len);
    if (!p)
        return nullptr;
    const uint8_t* end = p + len;
    const int cap = *objidlength;
    int n = 0;
    // Empty content reads as 0.0.
    if (len == 0) {
        objid[0] = 0;
        objid[1] = 0;
        n = 2;
    }
    const uint8_t* q = p;
    // Once the capacity is filled, further sub-identifiers are not read, but the whole item still
    // counts as consumed.
    while (q < end && n < cap) {
        uint64_t v = 0;
        bool done = false;
        while (q < end) {
            uint8_t b = *q++;
            v = (v << 7) | (b & 0x7F);
            // A sub-identifier that needs more than 32 bits is refused.
            if (v > 0xFFFFFFFFull)
                return nullptr;
            if (!(b & 0x80)) {
                done = true;
                break;
            }
        }
        if (!done)
            return nullptr;  // last sub-identifier runs past the content
        // The first sub-identifier splits into two arcs: 43 gives 1.3, and 88 gives 2.8.
        if (n == 0) {
            uint32_t first = uint32_t(v);
            if (first < 40) {
                objid[0] = 0;
                objid[1] = first;
            } else if (first < 80) {
                objid[0] = 1;
                objid[1] = first - 40;
            } else {
                objid[0] = 2;
                objid[1] = first - 80;
            }
            n = 2;
        } else {
            objid[n++] = uint32_t(v);
        }
    }
    *objidlength = n;
    *datalength = rest;
    return end;
}

// *var_val is set to the value's tag octet rather than its content, so the caller can decode it
// with the parser for its type; *var_val_len is the content length. *var_name_len is the arc
// capacity on entry. The result is the position after the binding, and *listlength drops by the
// binding's size.
const uint8_t* snmp_parse_var_op(const uint8_t* data, uint32_t* var_name, int* var_name_len,
                                 uint8_t* var_val_type, int* var_val_len, const uint8_t** var_val,
                                 int* listlength)
{
    if (!listlength || !var_val_type || !var_val_len || !var_val)
        return nullptr;
    int rest = *listlength, seqLen;
    uint8_t type;
    const uint8_t* p = parseItem(data, &rest, &type, &seqLen);
    if (!p || type != ASN_SEQUENCE)
        return nullptr;
    const uint8_t* end = p + seqLen;
    int inSeq = seqLen;
    p = asn_parse_oid(p, &inSeq, &type, var_name, var_name_len);
    if (!p || type != ASN_OBJECT_ID)
        return nullptr;
    int valRest = inSeq, valLen;
    // Only the value's header is checked here; its content is decoded by the caller.
    const uint8_t* content = parseItem(p, &valRest, var_val_type, &valLen);
    if (!content)
        return nullptr;
    *var_val = p;
    *var_val_len = valLen;
    *listlength = rest;
    return end;
}

// *community_len gives the capacity on entry and receives the length. *length becomes what remains
// of the message sequence after version and community, which is the PDU. The version is only read
// here.
const uint8_t* snmp_auth_parse(const uint8_t* data, int* length, uint8_t* community, int* community_len,
                               int* version)
{
    if (!length || !version)
        return nullptr;
    int msgLen = *length;
    uint8_t type;
    const uint8_t* p = asn_parse_header(data, &msgLen, &type);
    if (!p || type != ASN_SEQUENCE)
        return nullptr;
    int32_t v;
    p = asn_parse_int(p, &msgLen, &type, &v, 4);
    if (!p || type != ASN_INTEGER)
        return nullptr;
    *version = v;
    p = asn_parse_string(p, &msgLen, &type, community, community_len);
    if (!p || type != ASN_OCTET_STR)
        return nullptr;
    *length = msgLen;
    return p;
}

namespace {

// Freeing uniVal.pbyData also releases OID values, which share that pointer.
void freeValList(snmp_val_list* v)
{
    while (v) {
        snmp_val_list* next = v->lpNextSnmpValList;
        free(v->pdwOid);
        free(v->uniVal.pbyData);
        free(v);
        v = next;
    }
}

// Every node is linked into the list before its fields are filled, so this frees whatever had been
// built so far.
snmp_pdu* parseFail(snmp_pdu* pdu)
{
    free_snmp_pdu(pdu);
    return nullptr;
}

}  // namespace

// The result is a heap PDU for the caller to release with free_snmp_pdu; any malformed part, a
// version other than 1, or an allocation failure gives null. Bytes after the message sequence are
// ignored.
snmp_pdu* snmp_parse(const uint8_t* data, int length, snmp_ip_addr from)
{
    if (!data || length <= 0)
        return nullptr;
    snmp_pdu* pdu = static_cast<snmp_pdu*>(calloc(1, sizeof(snmp_pdu)));
    if (!pdu)
        return nullptr;
    pdu->IPAddress = from;

    // A community longer than this buffer is refused by asn_parse_string.
    uint8_t community[SNMP_MAX_COMNAME];
    int comLen = sizeof community;
    int rest = length;
    int version = -1;
    const uint8_t* p = snmp_auth_parse(data, &rest, community, &comLen, &version);
    if (!p || version != SNMP_VERSION_1)
        return parseFail(pdu);
    pdu->nVersion = version;
    pdu->pComName = static_cast<char*>(malloc(size_t(comLen) + 1));
    if (!pdu->pComName)
        return parseFail(pdu);
    memcpy(pdu->pComName, community, size_t(comLen));
    pdu->pComName[comLen] = 0;
    pdu->nComnameLen = comLen;

    uint8_t type;
    int pduLen;
    // The PDU item's tag becomes the command, and rest is narrowed to its content, so no field can
    // be read past the PDU.
    p = parseItem(p, &rest, &type, &pduLen);
    if (!p)
        return parseFail(pdu);
    pdu->byCommand = type;
    rest = pduLen;
    int32_t iv;
    if (type == SNMP_TRAP) {
        uint32_t arcs[SNMP_MAX_OID_LEN];
        int n = SNMP_MAX_OID_LEN;
        p = asn_parse_oid(p, &rest, &type, arcs, &n);
        if (!p || type != ASN_OBJECT_ID)
            return parseFail(pdu);
        pdu->pdwEntOid = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * size_t(n)));
        if (!pdu->pdwEntOid)
            return parseFail(pdu);
        memcpy(pdu->pdwEntOid, arcs, sizeof(uint32_t) * size_t(n));
        pdu->nEntOidLen = n;
        int alen = 4;
        // The agent address takes at most 4 octets.
        p = asn_parse_string(p, &rest, &type, pdu->AgentAddress.byAgentAddress, &alen);
        if (!p || !(p = asn_parse_int(p, &rest, &type, &iv, 4)))
            return parseFail(pdu);
        pdu->nTrapType = iv;
        if (!(p = asn_parse_int(p, &rest, &type, &iv, 4)))
            return parseFail(pdu);
        pdu->nSpecificType = iv;
        uint32_t t;
        if (!(p = asn_parse_unsigned_int(p, &rest, &type, &t, 4)))
            return parseFail(pdu);
        pdu->ulTime = t;
    } else {
        // Request id, error status and error index must each be INTEGER-tagged.
        int32_t* fields[3] = {&pdu->nReqID, &pdu->nErrStat, &pdu->nErrIndex};
        for (int32_t* f : fields) {
            p = asn_parse_int(p, &rest, &type, &iv, 4);
            if (!p || type != ASN_INTEGER)
                return parseFail(pdu);
            *f = iv;
        }
    }

    int listLen;
    p = parseItem(p, &rest, &type, &listLen);
    if (!p || type != ASN_SEQUENCE)
        return parseFail(pdu);
    snmp_val_list** tail = &pdu->lpSnmpValList;
    // snmp_parse_var_op reduces listLen by each binding's size; the loop ends once the list
    // content is used up.
    while (listLen > 0) {
        uint32_t arcs[SNMP_MAX_OID_LEN];
        int nArcs = SNMP_MAX_OID_LEN;
        uint8_t vtype;
        int vlen;
        const uint8_t* val;
        const uint8_t* next = snmp_parse_var_op(p, arcs, &nArcs, &vtype, &vlen, &val, &listLen);
        if (!next)
            return parseFail(pdu);
        snmp_val_list* node = static_cast<snmp_val_list*>(calloc(1, sizeof(snmp_val_list)));
        if (!node)
            return parseFail(pdu);
        *tail = node;
        tail = &node->lpNextSnmpValList;
        node->pdwOid = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * size_t(nArcs)));
        if (!node->pdwOid)
            return parseFail(pdu);
        memcpy(node->pdwOid, arcs, sizeof(uint32_t) * size_t(nArcs));
        node->nOidLen = nArcs;
        node->byDataType = vtype;
        // valAvail counts from the value's tag octet to the end of the binding.
        int valAvail = int(next - val);
        uint8_t t;
        // Numbers are stored as 4 bytes in host order, whatever their tag.
        switch (vtype) {
        case ASN_INTEGER:
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS: {
            uint32_t u;
            const uint8_t* ok;
            if (vtype == ASN_INTEGER) {
                int32_t s;
                ok = asn_parse_int(val, &valAvail, &t, &s, 4);
                u = uint32_t(s);
            } else {
                ok = asn_parse_unsigned_int(val, &valAvail, &t, &u, 4);
            }
            if (!ok)
                return parseFail(pdu);  // malformed number: the whole message is refused
            node->uniVal.pbyData = static_cast<uint8_t*>(malloc(4));
            if (!node->uniVal.pbyData)
                return parseFail(pdu);
            memcpy(node->uniVal.pbyData, &u, 4);
            node->nValSize = 4;
            break;
        }
        case ASN_OCTET_STR:
        case ASN_IPADDRESS: {
            // Strings get a terminating zero that nValSize does not count.
            node->uniVal.pbyData = static_cast<uint8_t*>(malloc(size_t(vlen) + 1));
            if (!node->uniVal.pbyData)
                return parseFail(pdu);
            int cap = vlen;
            if (!asn_parse_string(val, &valAvail, &t, node->uniVal.pbyData, &cap))
                return parseFail(pdu);
            node->uniVal.pbyData[vlen] = 0;
            node->nValSize = vlen;
            break;
        }
        case ASN_OBJECT_ID: {
            // OID values are stored as arcs, with nValSize 4 bytes per arc.
            uint32_t varcs[SNMP_MAX_OID_LEN];
            int nv = SNMP_MAX_OID_LEN;
            if (!asn_parse_oid(val, &valAvail, &t, varcs, &nv))
                return parseFail(pdu);
            node->uniVal.pdwOid = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * size_t(nv)));
            if (!node->uniVal.pdwOid)
                return parseFail(pdu);
            memcpy(node->uniVal.pdwOid, varcs, sizeof(uint32_t) * size_t(nv));
            node->nValSize = 4 * nv;
            break;
        }
        default:
            node->nValSize = vlen;  // tag and size only (NULL, exceptions, ...)
            break;
        }
        p = next;
    }
    return pdu;
}

// ---------------------------------------------------------------------------

snmp_pdu* get_pdu_memory() { return static_cast<snmp_pdu*>(malloc(sizeof(snmp_pdu))); }

// Null is accepted. Every owned buffer is freed, which assumes unused pointers are null, as they
// are in calloc-made PDUs.
void free_snmp_pdu(snmp_pdu* pdu)
{
    if (!pdu)
        return;
    freeValList(pdu->lpSnmpValList);
    free(pdu->pdwEntOid);
    free(pdu->pComName);
    free(pdu->pdwOidContext);
    free(pdu->pdwOidDst);
    free(pdu->pdwOidSrc);
    free(pdu);
}

void free_snmp_pdu_list(snmp_pdu_list* list)
{
    while (list) {
        snmp_pdu_list* next = list->lpSnmpPduListNext;
        free_snmp_pdu(list->lpSnmpPdu);
        free(list);
        list = next;
    }
}

// Allocates pduNum zeroed PDUs, each with valNum zeroed values (none when valNum is 0); if any
// allocation fails, everything is freed and null is returned.
snmp_simple_pdu* get_simple_pdu_memory(int pduNum, int valNum)
{
    if (pduNum <= 0 || valNum < 0)
        return nullptr;
    auto* pdus = static_cast<snmp_simple_pdu*>(calloc(size_t(pduNum), sizeof(snmp_simple_pdu)));
    if (!pdus)
        return nullptr;
    for (int i = 0; i < pduNum; ++i) {
        pdus[i].nValNum = valNum;
        if (valNum == 0)
            continue;
        pdus[i].lpSnmpSimpleVal = static_cast<snmp_simple_val*>(calloc(size_t(valNum), sizeof(snmp_simple_val)));
        if (!pdus[i].lpSnmpSimpleVal) {
            free_snmp_simple_pdu(pduNum, pdus);
            return nullptr;
        }
    }
    return pdus;
}

// pduNum must be the count used at allocation; null is accepted.
void free_snmp_simple_pdu(int pduNum, snmp_simple_pdu* pdus)
{
    if (!pdus)
        return;
    for (int i = 0; i < pduNum; ++i)
        free(pdus[i].lpSnmpSimpleVal);
    free(pdus);
}

// The same as get_simple_pdu_memory.
snmp_simple_pdu* ZEBSNMP_MallocSnmpSimplePdu(int pduNum, int valNum) { return get_simple_pdu_memory(pduNum, valNum); }
// The same as free_snmp_simple_pdu.
void ZEBSNMP_FreeSnmpSimplePdu(int pduNum, snmp_simple_pdu* pdus) { free_snmp_simple_pdu(pduNum, pdus); }

int oid_string2array(const char* str, int* strLen, uint32_t* arr, int* arrLen)
{
    if (!str || !arr || !arrLen || *arrLen < 0)
        return -1;
    int len = strLen && *strLen >= 0 ? int(strnlen(str, size_t(*strLen))) : int(strlen(str));
    if (len == 0 || str[0] < '0' || str[0] > '9')
        return -1;
    int n = 0, i = 0;
    while (i < len) {
        if (str[i] < '0' || str[i] > '9')
            return -1;
        uint64_t v = 0;
        while (i < len && str[i] >= '0' && str[i] <= '9') {
            v = v * 10 + uint64_t(str[i++] - '0');
            if (v > 0xFFFFFFFFull)
                return -1;
        }
        // One arc more than the capacity fails the whole parse.
        if (n >= *arrLen)
            return -1;
        arr[n++] = uint32_t(v);
        if (i < len) {
            ++i;  // one separator
            if (i == len)
                return -1;  // trailing separator
        }
    }
    *arrLen = n;
    if (strLen)
        *strLen = len;
    return 0;
}

// Writes the arcs as dotted decimal ({1,3,6} gives "1.3.6", 6 bytes with the terminator); no arcs
// give "". If the text does not fit, str is emptied and -1 is returned.
int oid_array2string(char* str, int strSize, const uint32_t* arr, int arrLen)
{
    if (!str || strSize <= 0 || arrLen < 0 || (arrLen && !arr))
        return -1;
    int pos = 0;
    str[0] = 0;
    for (int i = 0; i < arrLen; ++i) {
        int n = snprintf(str + pos, size_t(strSize - pos), i ? ".%u" : "%u", arr[i]);
        if (n < 0 || n >= strSize - pos) {
            str[0] = 0;
            return -1;
        }
        pos += n;
    }
    return 0;
}

// Moves length bytes forward by shift, overlap allowed; the caller must own the room at the
// destination.
void shift_array(uint8_t* begin, int length, int shift)
{
    if (begin && length > 0)
        memmove(begin + shift, begin, size_t(length));
}

// Builds a heap SNMPv1 PDU from the simple form, and writes into simple: terminators for the
// community and each OID, and the default community when it is empty. Null is returned on any bad
// OID, oversized value or allocation failure.
snmp_pdu* snmp_simple2standard(snmp_simple_pdu* simple)
{
    if (!simple || simple->nValNum < 0 || (simple->nValNum && !simple->lpSnmpSimpleVal))
        return nullptr;
    snmp_pdu* pdu = static_cast<snmp_pdu*>(calloc(1, sizeof(snmp_pdu)));
    if (!pdu)
        return nullptr;
    pdu->nVersion = SNMP_VERSION_1;
    pdu->byCommand = simple->byCommand;
    simple->szComName[SNMP_MAX_COMNAME - 1] = 0;
    if (!simple->szComName[0])
        snprintf(simple->szComName, sizeof simple->szComName, "%s", SNMP_DEFAULT_COMNAME);
    size_t comLen = strlen(simple->szComName);
    pdu->pComName = static_cast<char*>(malloc(comLen + 1));
    if (!pdu->pComName)
        return parseFail(pdu);
    memcpy(pdu->pComName, simple->szComName, comLen + 1);
    pdu->nComnameLen = int(comLen);
    // The request id comes from rand(), which is not seeded here.
    pdu->nReqID = rand();

    snmp_val_list** tail = &pdu->lpSnmpValList;
    for (int i = 0; i < simple->nValNum; ++i) {
        snmp_simple_val& sv = simple->lpSnmpSimpleVal[i];
        snmp_val_list* node = static_cast<snmp_val_list*>(calloc(1, sizeof(snmp_val_list)));
        if (!node)
            return parseFail(pdu);
        *tail = node;
        tail = &node->lpNextSnmpValList;
        sv.szOid[SNMP_MAX_OID_STR - 1] = 0;
        uint32_t arcs[SNMP_MAX_OID_LEN];
        int n = SNMP_MAX_OID_LEN;
        if (oid_string2array(sv.szOid, nullptr, arcs, &n) != 0)
            return parseFail(pdu);
        node->pdwOid = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * size_t(n)));
        if (!node->pdwOid)
            return parseFail(pdu);
        memcpy(node->pdwOid, arcs, sizeof(uint32_t) * size_t(n));
        node->nOidLen = n;
        // Type 0 or NULL gives a binding with no value, as a get sends.
        if (sv.byDataType == 0 || sv.byDataType == ASN_NULL) {
            node->byDataType = ASN_NULL;
            continue;
        }
        if (sv.nValSize < 0 || sv.nValSize > SNMP_MAX_VAL_LEN)
            return parseFail(pdu);
        node->byDataType = sv.byDataType;
        node->uniVal.pbyData = static_cast<uint8_t*>(malloc(size_t(sv.nValSize) + 1));
        if (!node->uniVal.pbyData)
            return parseFail(pdu);
        memcpy(node->uniVal.pbyData, sv.SnmpValBuf, size_t(sv.nValSize));
        node->uniVal.pbyData[sv.nValSize] = 0;
        node->nValSize = sv.nValSize;
    }
    return pdu;
}

// Copies address, community, error status and index and up to nValNum bindings into simple; slots
// beyond the bindings are left untouched. On any failure the PDU is freed and -1 is returned; on
// success it remains the caller's.
int snmp_standard2simple(snmp_pdu* pdu, snmp_simple_pdu* simple)
{
    if (!pdu || !simple) {
        free_snmp_pdu(pdu);
        return -1;
    }
    simple->IPAddress = pdu->IPAddress;
    memset(simple->szComName, 0, sizeof simple->szComName);
    // The community is cut to SNMP_MAX_COMNAME-1 bytes, so the zeroed buffer stays terminated.
    if (pdu->pComName)
        memcpy(simple->szComName, pdu->pComName, strnlen(pdu->pComName, SNMP_MAX_COMNAME - 1));
    simple->nErrStat = pdu->nErrStat;
    simple->nErrIndex = pdu->nErrIndex;
    int i = 0;
    for (snmp_val_list* v = pdu->lpSnmpValList; v && i < simple->nValNum && simple->lpSnmpSimpleVal;
         v = v->lpNextSnmpValList, ++i) {
        snmp_simple_val& sv = simple->lpSnmpSimpleVal[i];
        memset(&sv, 0, sizeof sv);
        sv.byDataType = v->byDataType;
        // Nodes that carry only a tag and a size have no bytes to give.
        int size = v->uniVal.pbyData ? v->nValSize : 0;
        if (size < 0 || size > SNMP_MAX_VAL_LEN) {
            free_snmp_pdu(pdu);
            return -1;
        }
        if (size)
            memcpy(sv.SnmpValBuf, v->uniVal.pbyData, size_t(size));
        sv.SnmpValBuf[size] = 0;
        sv.nValSize = size;
        if (oid_array2string(sv.szOid, sizeof sv.szOid, v->pdwOid, v->nOidLen) != 0) {
            free_snmp_pdu(pdu);
            return -1;
        }
    }
    return 0;
}

// Returns a list node that owns one zeroed packet_data; if either allocation fails, nothing is
// left allocated.
packet_data_list* get_packet_data_list_mem()
{
    auto* node = static_cast<packet_data_list*>(calloc(1, sizeof(packet_data_list)));
    if (!node)
        return nullptr;
    node->lpPacketData = static_cast<packet_data*>(calloc(1, sizeof(packet_data)));
    if (!node->lpPacketData) {
        free(node);
        return nullptr;
    }
    return node;
}

// Frees each node together with the packet_data it owns.
void free_packet_data_list(packet_data_list* list)
{
    while (list) {
        packet_data_list* next = list->lpPacketDataListNext;
        free(list->lpPacketData);
        free(list);
        list = next;
    }
}
