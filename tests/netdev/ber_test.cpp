// The message layer byte for byte: encodings, decodings and conversions.
#include "snmp_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Parses a hex string into bytes, keeping only hex digits so spaces and other separators are
// ignored; digits are taken in pairs, a trailing odd digit is dropped, and an empty string gives
// an empty vector, which is how the cases that must fail are written.
Bytes hex(const std::string& s)
{
    Bytes out;
    std::string h;
    for (char c : s)
        if (isxdigit(static_cast<unsigned char>(c)))
            h += c;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Formats bytes as uppercase hex pairs separated by single spaces, with no leading space; t holds
// a space, two digits and the terminator. Both sides of each comparison pass through here, so
// failures print readable bytes.
std::string toHex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

// Runs an encoder on a 2048-byte buffer and returns what it wrote, after
// checking that the room counter went down by exactly that much.
Bytes encode(const std::function<uint8_t*(uint8_t*, int*)>& f)
{
    uint8_t buf[2048];
    int room = sizeof buf;
    uint8_t* end = f(buf, &room);
    // A null return from the encoder becomes an empty vector, matching the empty expected string
    // of a case that must fail.
    if (!end)
        return {};
    Bytes b(buf, end);
    EXPECT_EQ(int(sizeof buf) - room, int(b.size()));
    return b;
}

// Builds a GetRequest with one binding, arcs 1.3.6.1.2.1.1.5.0 with a NULL value, a six-byte
// community and request ID 0x1234; len goes in as the capacity and comes out as the bytes written.
// Returns an empty vector when snmp_build fails.
Bytes getRequestExample()
{
    snmp_pdu pdu{};
    char com[] = "vorpal";
    uint32_t arcs[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    snmp_val_list v{};
    v.pdwOid = arcs;
    v.nOidLen = 9;
    v.byDataType = ASN_NULL;
    pdu.pComName = com;
    pdu.nComnameLen = 6;
    pdu.byCommand = SNMP_GET_REQ;
    pdu.nReqID = 0x1234;
    pdu.lpSnmpValList = &v;
    uint8_t buf[SNMP_MAX_MSG_LEN];
    int len = sizeof buf;
    if (snmp_build(&pdu, buf, &len) != 0)
        return {};
    return Bytes(buf, buf + len);
}

// A SetRequest of a Gauge with the top bit set, the way a caller's value
// reaches the wire.
Bytes setGaugeExample()
{
    snmp_pdu pdu{};
    char com[] = "vorpal";
    uint32_t arcs[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    // 0x80000000 has the top bit set, so the unsigned encoding needs a leading 00 octet: the
    // expected value bytes are 42 05 00 80 00 00 00.
    uint32_t gauge = 0x80000000u;
    snmp_val_list v{};
    v.pdwOid = arcs;
    v.nOidLen = 9;
    v.byDataType = ASN_GAUGE;
    v.uniVal.pbyData = reinterpret_cast<uint8_t*>(&gauge);
    v.nValSize = 4;
    pdu.pComName = com;
    pdu.nComnameLen = 6;
    pdu.byCommand = SNMP_SET_REQ;
    pdu.nReqID = 0x1234;
    pdu.lpSnmpValList = &v;
    uint8_t buf[SNMP_MAX_MSG_LEN];
    int len = sizeof buf;
    if (snmp_build(&pdu, buf, &len) != 0)
        return {};
    return Bytes(buf, buf + len);
}

// name becomes the gtest parameter name through the lambda closing the instantiation; an empty
// expected string means build must fail.
struct EncodeCase {
    const char* name;
    std::function<uint8_t*(uint8_t*, int*)> build;
    const char* expected;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesExactBytes)
{
    EXPECT_EQ(toHex(encode(GetParam().build)), toHex(hex(GetParam().expected)));
}

int32_t i32(int32_t v) { return v; }

// Arc 258 needs two base-128 octets: 258 = 2*128 + 2, written 82 02 with the continuation bit on
// the first.
const uint32_t kVendorOid[] = {1, 3, 6, 1, 4, 1, 258, 1, 2, 1, 1, 0};
const uint32_t kSysName[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
// Value content for the binding encoders; at namespace scope it is zero-initialized, and its 400
// bytes cover every value length used here.
uint8_t g_filler[400];

// Lengths below 128 take one octet; 200 is 81 C8, one length octet following, and 300 = 0x012C is
// 82 01 2C. asn_build_sequence always writes the two-octet long form, even for 5. Integers use the
// fewest two's-complement octets: 128 needs 00 80 so it does not read as negative, -129 is FF 7F.
// The first two OID arcs share one octet, 40*1 + 3 = 0x2B, and 0xFFFFFFFF takes five base-128
// groups.
INSTANTIATE_TEST_SUITE_P(
    Ber, Encode,
    ::testing::Values(
        EncodeCase{"length_short", [](uint8_t* p, int* r) { return asn_build_length(p, r, 5); }, "05"},
        EncodeCase{"length_127", [](uint8_t* p, int* r) { return asn_build_length(p, r, 127); }, "7F"},
        EncodeCase{"length_one_octet", [](uint8_t* p, int* r) { return asn_build_length(p, r, 200); }, "81 C8"},
        EncodeCase{"length_two_octets", [](uint8_t* p, int* r) { return asn_build_length(p, r, 300); }, "82 01 2C"},
        EncodeCase{"binding_list_200", [](uint8_t* p, int* r) { return asn_build_header(p, r, 0x30, 200); },
                   "30 81 C8"},
        EncodeCase{"pdu_40", [](uint8_t* p, int* r) { return asn_build_header(p, r, 0xA0, 40); }, "A0 28"},
        EncodeCase{"sequence_always_long", [](uint8_t* p, int* r) { return asn_build_sequence(p, r, 0x30, 5); },
                   "30 82 00 05"},
        EncodeCase{"int_0", [](uint8_t* p, int* r) { int32_t v = 0; return asn_build_int(p, r, 2, &v, 4); }, "02 01 00"},
        EncodeCase{"int_minus1", [](uint8_t* p, int* r) { int32_t v = -1; return asn_build_int(p, r, 2, &v, 4); },
                   "02 01 FF"},
        EncodeCase{"int_128", [](uint8_t* p, int* r) { int32_t v = 128; return asn_build_int(p, r, 2, &v, 4); },
                   "02 02 00 80"},
        EncodeCase{"int_minus129", [](uint8_t* p, int* r) { int32_t v = i32(-129); return asn_build_int(p, r, 2, &v, 4); },
                   "02 02 FF 7F"},
        EncodeCase{"int_min", [](uint8_t* p, int* r) { int32_t v = INT32_MIN; return asn_build_int(p, r, 2, &v, 4); },
                   "02 04 80 00 00 00"},
        EncodeCase{"int_wrong_size", [](uint8_t* p, int* r) { int32_t v = 1; return asn_build_int(p, r, 2, &v, 2); }, ""},
        EncodeCase{"unsigned_top_bit",
                   [](uint8_t* p, int* r) { uint32_t v = 0x80000000u; return asn_build_unsigned_int(p, r, 0x41, &v, 4); },
                   "41 05 00 80 00 00 00"},
        EncodeCase{"unsigned_small",
                   [](uint8_t* p, int* r) { uint32_t v = 300; return asn_build_unsigned_int(p, r, 0x43, &v, 4); },
                   "43 02 01 2C"},
        EncodeCase{"null", [](uint8_t* p, int* r) { return asn_build_null(p, r, 5); }, "05 00"},
        EncodeCase{"oid_example",
                   [](uint8_t* p, int* r) { return asn_build_oid(p, r, 6, kVendorOid, 12); },
                   "06 0C 2B 06 01 04 01 82 02 01 02 01 01 00"},
        EncodeCase{"oid_single_arc",
                   [](uint8_t* p, int* r) { uint32_t a = 1; return asn_build_oid(p, r, 6, &a, 1); }, "06 01 00"},
        EncodeCase{"oid_max_arc",
                   [](uint8_t* p, int* r) { uint32_t a[] = {1, 3, 0xFFFFFFFFu}; return asn_build_oid(p, r, 6, a, 3); },
                   "06 06 2B 8F FF FF FF 7F"},
        EncodeCase{"binding_unknown_tag",
                   [](uint8_t* p, int* r) { return snmp_build_var_op(p, r, kSysName, 9, 0x44, g_filler, 4); }, ""},
        EncodeCase{"getrequest_45_octets", [](uint8_t* p, int* r) {
                       // The 45 octets trace as: the binding 30 82 00 0C holds the 10-octet name
                       // and the 2-octet NULL, 12 = 0x0C; the list 30 10 holds that 16-octet
                       // binding; the PDU holds 4 + 3 + 3 + 18 = 28 = 0x1C; the message content is
                       // 3 + 8 + 30 = 41 = 0x29, plus its 4-octet header makes 45.
                       Bytes b = getRequestExample();
                       memcpy(p, b.data(), b.size());
                       *r -= int(b.size());
                       return b.empty() ? nullptr : p + b.size();
                   },
                   "30 82 00 29 02 01 00 04 06 76 6F 72 70 61 6C A0 1C 02 02 12 34 02 01 00 02 01 00 30 10"
                   " 30 82 00 0C 06 08 2B 06 01 02 01 01 05 00 05 00"},
        EncodeCase{"setrequest_gauge_top_bit", [](uint8_t* p, int* r) {
                       // The same request as a SetRequest with a Gauge: the value takes 7 octets
                       // in place of NULL's 2, so every enclosing length grows by 5, 0x0C to 0x11,
                       // 0x10 to 0x15, 0x1C to 0x21 and 0x29 to 0x2E.
                       Bytes b = setGaugeExample();
                       memcpy(p, b.data(), b.size());
                       *r -= int(b.size());
                       return b.empty() ? nullptr : p + b.size();
                   },
                   "30 82 00 2E 02 01 00 04 06 76 6F 72 70 61 6C A3 21 02 02 12 34 02 01 00 02 01 00 30 15"
                   " 30 82 00 11 06 08 2B 06 01 02 01 01 05 00 42 05 00 80 00 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Binding lengths per row: 10 + 2 + 116 = 128 = 0x80; 10 + 4 + 286 = 300 = 0x012C; 10 + 2 + 3 = 15
// = 0x0F, each written in the same four-octet header.
TEST(BerBinding, HeaderIsAlwaysFourOctetsBeforeTheContent)
{
    struct {
        int valueLen;
        const char* header;
    } rows[] = {{116, "30 82 00 80"}, {286, "30 82 01 2C"}, {3, "30 82 00 0F"}};
    // name: 10 octets; string header: 2 octets below 128 bytes, 4 from 256
    for (auto& row : rows) {
        Bytes b = encode([&](uint8_t* p, int* r) { return snmp_build_var_op(p, r, kSysName, 9, 4, g_filler, row.valueLen); });
        ASSERT_GE(b.size(), 4u) << row.valueLen;
        EXPECT_EQ(toHex(Bytes(b.begin(), b.begin() + 4)), row.header) << row.valueLen;
        // Octet 4 is the OID tag of the name, so nothing sits between the four-octet header and
        // the content.
        EXPECT_EQ(b[4], 0x06) << "content follows directly";
    }
}

TEST(BerBuild, FailsWithoutRoomAndLeavesCounter)
{
    uint8_t buf[3];
    int room = 3;
    // A sequence header needs four octets, so three are refused and the room counter stays 3.
    EXPECT_EQ(asn_build_sequence(buf, &room, 0x30, 1), nullptr);
    EXPECT_EQ(room, 3);
    room = 2;
    // Length 300 needs three octets and only two are offered.
    EXPECT_EQ(asn_build_length(buf, &room, 300), nullptr);
    // Every buffer smaller than the message is refused.
    snmp_pdu pdu{};
    char com[] = "vorpal";
    pdu.pComName = com;
    pdu.byCommand = SNMP_GET_REQ;
    uint8_t out[SNMP_MAX_MSG_LEN];
    int full = sizeof out;
    // A request with no bindings, built with ample room, takes 28 octets; every smaller capacity
    // from 1 to 27 must make snmp_build return -1.
    ASSERT_EQ(snmp_build(&pdu, out, &full), 0);
    EXPECT_EQ(full, 28);
    for (int size = 1; size < full; ++size) {
        int len = size;
        EXPECT_EQ(snmp_build(&pdu, out, &len), -1) << size;
    }
}

// ---------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    const char* input;
    bool ok;
    uint32_t value;  // length, integer or unsigned value; or "a.b" arcs as 100*a+b
};

class ParseLength : public ::testing::TestWithParam<ParseCase> {};
TEST_P(ParseLength, Reads)
{
    Bytes in = hex(GetParam().input);
    // rest must reach 0: the parser lowers the counter by exactly the bytes it reads.
    int rest = int(in.size());
    uint32_t len = 0;
    const uint8_t* p = asn_parse_length(in.data(), &rest, &len);
    ASSERT_EQ(p != nullptr, GetParam().ok);
    if (p) {
        EXPECT_EQ(len, GetParam().value);
        EXPECT_EQ(rest, 0);
    }
}
// Up to four length octets are read, so 84 00 00 01 00 gives 256; a fifth length octet, the
// indefinite form 80 and a length cut short are refused.
INSTANTIATE_TEST_SUITE_P(Ber, ParseLength,
                         ::testing::Values(ParseCase{"short", "05", true, 5}, ParseCase{"one", "81 C8", true, 200},
                                           ParseCase{"two", "82 01 2C", true, 300},
                                           ParseCase{"four", "84 00 00 01 00", true, 256},
                                           ParseCase{"five_rejected", "85 00 00 00 01 00", false, 0},
                                           ParseCase{"indefinite_rejected", "80", false, 0},
                                           ParseCase{"truncated", "82 01", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class ParseNumber : public ::testing::TestWithParam<ParseCase> {};
TEST_P(ParseNumber, Reads)
{
    Bytes in = hex(GetParam().input);
    int rest = int(in.size());
    uint8_t type = 0;
    const uint8_t* p;
    uint32_t v = 0;
    // The first byte picks the parser: INTEGER goes through the signed one, every other tag
    // through the unsigned one; the signed result keeps its bit pattern, so -1 compares as
    // 0xFFFFFFFF.
    if (in[0] == ASN_INTEGER) {
        int32_t s = 0;
        p = asn_parse_int(in.data(), &rest, &type, &s, 4);
        v = uint32_t(s);
    } else {
        p = asn_parse_unsigned_int(in.data(), &rest, &type, &v, 4);
    }
    ASSERT_EQ(p != nullptr, GetParam().ok);
    if (p) {
        EXPECT_EQ(v, GetParam().value);
        EXPECT_EQ(type, in[0]);
        EXPECT_EQ(rest, 0);
    }
}
// INTEGER content is one to four octets; unsigned types also take five when the first is the 00
// sign pad, as in 41 05 00 FF FF FF FF, but not with 01 first or with six octets. Content longer
// than the remaining data is refused.
INSTANTIATE_TEST_SUITE_P(
    Ber, ParseNumber,
    ::testing::Values(ParseCase{"int_minus1", "02 01 FF", true, 0xFFFFFFFFu},
                      ParseCase{"int_128", "02 02 00 80", true, 128},
                      ParseCase{"int_four", "02 04 7F FF FF FF", true, 0x7FFFFFFF},
                      ParseCase{"int_five_rejected", "02 05 00 80 00 00 00", false, 0},
                      ParseCase{"int_empty_rejected", "02 00", false, 0},
                      ParseCase{"int_past_datagram", "02 04 01 02", false, 0},
                      ParseCase{"unsigned_five", "41 05 00 FF FF FF FF", true, 0xFFFFFFFFu},
                      ParseCase{"unsigned_five_nonzero_rejected", "41 05 01 FF FF FF FF", false, 0},
                      ParseCase{"unsigned_six_rejected", "42 06 00 00 FF FF FF FF", false, 0},
                      ParseCase{"timeticks", "43 02 01 2C", true, 300}),
    [](const auto& info) { return std::string(info.param.name); });

class ParseOid : public ::testing::TestWithParam<ParseCase> {};
TEST_P(ParseOid, SplitsFirstSubIdentifier)
{
    Bytes in = hex(GetParam().input);
    int rest = int(in.size());
    uint8_t type;
    uint32_t arcs[SNMP_MAX_OID_LEN];
    int n = SNMP_MAX_OID_LEN;
    // n goes in as the capacity of arcs and comes out as the number of arcs decoded.
    const uint8_t* p = asn_parse_oid(in.data(), &rest, &type, arcs, &n);
    ASSERT_EQ(p != nullptr, GetParam().ok);
    if (p) {
        ASSERT_GE(n, 2);
        EXPECT_EQ(arcs[0] * 100 + arcs[1], GetParam().value);
    }
}
// The first octet holds two arcs: 0x2B = 43 = 40*1 + 3, and 0x50 = 80 = 40*2 + 0 gives 2.0. Empty
// content still yields the two arcs 0.0. A last octet with the continuation bit, 81, is refused,
// and 90 80 80 80 80 00 is six 7-bit groups, the value 2^39, past 32 bits.
INSTANTIATE_TEST_SUITE_P(Ber, ParseOid,
                         ::testing::Values(ParseCase{"x2B_is_1_3", "06 01 2B", true, 103},
                                           ParseCase{"x50_is_2_0", "06 01 50", true, 200},
                                           ParseCase{"empty_is_0_0", "06 00", true, 0},
                                           ParseCase{"unterminated_rejected", "06 02 2B 81", false, 0},
                                           ParseCase{"over_32_bits_rejected", "06 07 2B 90 80 80 80 80 00", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BerParse, OidExampleRoundTrip)
{
    Bytes in = hex("06 0C 2B 06 01 04 01 82 02 01 02 01 01 00");
    int rest = int(in.size());
    uint8_t type;
    uint32_t arcs[SNMP_MAX_OID_LEN];
    int n = SNMP_MAX_OID_LEN;
    ASSERT_NE(asn_parse_oid(in.data(), &rest, &type, arcs, &n), nullptr);
    char s[SNMP_MAX_OID_STR];
    // Formatting the decoded arcs must give back the dotted form of kVendorOid.
    ASSERT_EQ(oid_array2string(s, sizeof s, arcs, n), 0);
    EXPECT_STREQ(s, "1.3.6.1.4.1.258.1.2.1.1.0");
}

TEST(BerParse, StringLongerThanCapacityRejected)
{
    Bytes in = hex("04 05 61 62 63 64 65");
    uint8_t out[4];
    int cap = 4, rest = int(in.size());
    uint8_t type;
    // cap goes in as the output capacity and comes out as the string length; five content octets
    // do not fit in four.
    EXPECT_EQ(asn_parse_string(in.data(), &rest, &type, out, &cap), nullptr);
    cap = 5;
    uint8_t out5[5];
    rest = int(in.size());
    ASSERT_NE(asn_parse_string(in.data(), &rest, &type, out5, &cap), nullptr);
    EXPECT_EQ(cap, 5);
}

// ---------------------------------------------------------------------------
// Whole messages

// A GetResponse with the given bindings (already encoded) and version.
Bytes wrap(uint8_t tag, const Bytes& content)
{
    // The tag and length come from asn_build_header, in the same short or long form the encode
    // cases show: A0 28 for 40, 30 81 C8 for 200.
    Bytes out = encode([&](uint8_t* p, int* r) { return asn_build_header(p, r, tag, int(content.size())); });
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes response(const std::string& bindings, int version = 0)
{
    // Request ID 7, error status 0 and error index 0, each a one-octet INTEGER; the message then
    // adds the version, the six-byte community and the 0xA2 tag around this PDU.
    Bytes pdu = hex("02 01 07 02 01 00 02 01 00");
    Bytes list = wrap(0x30, hex(bindings));
    pdu.insert(pdu.end(), list.begin(), list.end());
    Bytes msg = {0x02, 0x01, uint8_t(version), 0x04, 0x06, 'v', 'o', 'r', 'p', 'a', 'l'};
    Bytes pduItem = wrap(0xA2, pdu);
    msg.insert(msg.end(), pduItem.begin(), pduItem.end());
    return wrap(0x30, msg);
}

snmp_pdu* parse(const Bytes& b)
{
    snmp_ip_addr a;
    a.ulAddress = 0x0B0200C0;  // 192.0.2.11
    // The source address passed here is recorded in the parsed pdu, which the caller frees with
    // free_snmp_pdu.
    return snmp_parse(b.data(), int(b.size()), a);
}

TEST(SnmpParse, DecodesEveryValueType)
{
    Bytes msg = response(
        "30 0C 06 08 2B 06 01 02 01 01 05 00 04 00"                      // empty string
        "30 0F 06 08 2B 06 01 02 01 01 05 00 04 03 61 62 63"             // "abc"
        "30 0D 06 08 2B 06 01 02 01 01 05 00 02 01 FF"                   // -1
        "30 11 06 08 2B 06 01 02 01 01 05 00 41 05 00 FF FF FF FF"       // counter
        "30 10 06 08 2B 06 01 02 01 01 05 00 40 04 C0 00 02 0B"          // IpAddress
        "30 0F 06 08 2B 06 01 02 01 01 05 00 06 03 2B 06 01"             // OID
        "30 0C 06 08 2B 06 01 02 01 01 05 00 05 00"                      // NULL
        "30 0C 06 08 2B 06 01 02 01 01 05 00 80 00"                      // noSuchObject
        "30 11 06 08 2B 06 01 02 01 01 05 00 41 05 00 80 00 00 00"       // counter, top bit
        "30 11 06 08 2B 06 01 02 01 01 05 00 42 05 00 80 00 00 00"       // gauge, top bit
        "30 11 06 08 2B 06 01 02 01 01 05 00 42 05 00 FF FF FF FF"       // gauge, all ones
        "30 11 06 08 2B 06 01 02 01 01 05 00 43 05 00 80 00 00 00"       // timeticks, top bit
        "30 11 06 08 2B 06 01 02 01 01 05 00 43 05 00 FF FF FF FF");     // timeticks, all ones
    snmp_pdu* pdu = parse(msg);
    ASSERT_NE(pdu, nullptr);
    EXPECT_EQ(pdu->nReqID, 7);
    EXPECT_EQ(pdu->byCommand, 0xA2);
    EXPECT_EQ(pdu->IPAddress.byAddress[3], 11);
    // One simple record with thirteen value slots, one per binding in the message.
    snmp_simple_pdu* s = get_simple_pdu_memory(1, 13);
    ASSERT_EQ(snmp_standard2simple(pdu, s), 0);
    // The parsed pdu is freed before the values are read, so snmp_standard2simple must have copied
    // what it needs into s.
    free_snmp_pdu(pdu);
    snmp_simple_val* v = s->lpSnmpSimpleVal;
    EXPECT_STREQ(v[0].szOid, "1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(v[0].nValSize, 0);
    EXPECT_EQ(v[1].nValSize, 3);
    EXPECT_STREQ(reinterpret_cast<char*>(v[1].SnmpValBuf), "abc");
    int32_t iv;
    memcpy(&iv, v[2].SnmpValBuf, 4);
    EXPECT_EQ(iv, -1);
    uint32_t uv;
    memcpy(&uv, v[3].SnmpValBuf, 4);
    EXPECT_EQ(uv, 0xFFFFFFFFu);
    EXPECT_EQ(v[4].byDataType, 0x40);
    EXPECT_EQ(v[4].SnmpValBuf[3], 11);
    EXPECT_EQ(v[5].nValSize, 16);  // 1.3.6.1
    EXPECT_EQ(v[6].byDataType, 0x05);
    EXPECT_EQ(v[6].nValSize, 0);
    // NULL gives size 0 and a zero first byte in the value buffer.
    EXPECT_EQ(v[6].SnmpValBuf[0], 0);
    EXPECT_EQ(v[7].byDataType, 0x80);
    EXPECT_EQ(v[7].nValSize, 0);
    // Unsigned types in five octets, as agents send values from 2^31 up.
    const struct {
        int index;
        uint8_t type;
        uint32_t value;
    } unsignedRows[] = {{8, 0x41, 0x80000000u}, {9, 0x42, 0x80000000u}, {10, 0x42, 0xFFFFFFFFu},
                        {11, 0x43, 0x80000000u}, {12, 0x43, 0xFFFFFFFFu}};
    for (auto& row : unsignedRows) {
        const snmp_simple_val& u = v[row.index];
        EXPECT_EQ(u.byDataType, row.type) << row.index;
        EXPECT_EQ(u.nValSize, 4) << row.index;
        memcpy(&uv, u.SnmpValBuf, 4);
        EXPECT_EQ(uv, row.value) << row.index;
    }
    free_snmp_simple_pdu(1, s);
}

TEST(SnmpParse, RejectsWholeMessage)
{
    const struct {
        const char* why;
        Bytes msg;
    } rows[] = {
        {"SNMPv2c version", response("30 0C 06 08 2B 06 01 02 01 01 05 00 05 00", 1)},
        {"INTEGER value of five octets", response("30 11 06 08 2B 06 01 02 01 01 05 00 02 05 00 80 00 00 00")},
        {"unsigned value 01 FF FF FF FF", response("30 11 06 08 2B 06 01 02 01 01 05 00 42 05 01 FF FF FF FF")},
        {"binding not a sequence", response("31 0C 06 08 2B 06 01 02 01 01 05 00 05 00")},
        {"name not an OID", response("30 0C 04 08 2B 06 01 02 01 01 05 00 05 00")},
        {"value past its binding", response("30 0C 06 08 2B 06 01 02 01 01 05 00 04 05")},
        {"not a message", hex("04 02 00 00")},
    };
    // Each row breaks one rule and the whole message is refused; free_snmp_pdu is called on the
    // null result each time, so it has to accept null.
    for (auto& row : rows) {
        snmp_pdu* pdu = parse(row.msg);
        EXPECT_EQ(pdu, nullptr) << row.why;
        free_snmp_pdu(pdu);
    }
}

TEST(SnmpParse, EveryTruncationIsRejected)
{
    Bytes msg = getRequestExample();
    // Every proper prefix of the 45-octet request is refused; the empty prefix is not parsed and
    // counts as null.
    for (size_t n = 0; n < msg.size(); ++n) {
        Bytes cut(msg.begin(), msg.begin() + long(n));
        snmp_pdu* pdu = n ? parse(cut) : nullptr;
        EXPECT_EQ(pdu, nullptr) << n;
        free_snmp_pdu(pdu);
    }
    snmp_pdu* whole = parse(msg);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->nReqID, 0x1234);
    EXPECT_STREQ(whole->pComName, "vorpal");
    free_snmp_pdu(whole);
}

TEST(SnmpParse, TrapFields)
{
    snmp_pdu trap{};
    char com[] = "public";
    uint32_t ent[] = {1, 3, 6, 1, 4, 1, 258};
    trap.pComName = com;
    trap.byCommand = SNMP_TRAP;
    trap.pdwEntOid = ent;
    trap.nEntOidLen = 7;
    trap.AgentAddress.ulAgentAddress = 0x0C0200C0;
    trap.nTrapType = 6;
    trap.nSpecificType = 3;
    // ulTime has the top bit set, so it goes out in the five-octet unsigned form and must come
    // back as the same value.
    trap.ulTime = 0x80000001u;
    uint8_t buf[SNMP_MAX_MSG_LEN];
    int len = sizeof buf;
    ASSERT_EQ(snmp_build(&trap, buf, &len), 0);
    snmp_pdu* p = parse(Bytes(buf, buf + len));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->byCommand, SNMP_TRAP);
    EXPECT_EQ(p->nEntOidLen, 7);
    EXPECT_EQ(p->pdwEntOid[6], 258u);
    // 0x0C0200C0 lies in memory low byte first on a little-endian host, so byte 3 is 0x0C = 12.
    EXPECT_EQ(p->AgentAddress.byAgentAddress[3], 12);
    EXPECT_EQ(p->nSpecificType, 3);
    EXPECT_EQ(p->ulTime, 0x80000001u);
    free_snmp_pdu(p);
}

// ---------------------------------------------------------------------------
// Conversions

TEST(OidString, Parses)
{
    // arcs129 is 1 followed by 128 more .1 parts, 129 arcs in all; substr(2) drops the leading 1.
    // and leaves 128, the most accepted.
    std::string arcs129 = "1";
    for (int i = 1; i < 129; ++i)
        arcs129 += ".1";
    const struct {
        std::string in;
        int arcs;  // -1: refused
    } rows[] = {{"1.3.6.1.2.1.1.5.0", 9}, {"", -1}, {".1.3", -1}, {"1.3.", -1}, {"1..3", -1},
                {arcs129, -1}, {arcs129.substr(2), 128}, {"1.3.4294967295", 3}, {"1.3.4294967296", -1}};
    // Arcs up to 4294967295 = 2^32 - 1 are accepted; 2^32, an empty part and a leading or trailing
    // dot are refused, as is an empty string.
    for (auto& row : rows) {
        uint32_t a[SNMP_MAX_OID_LEN];
        int n = SNMP_MAX_OID_LEN;
        int rc = oid_string2array(row.in.c_str(), nullptr, a, &n);
        EXPECT_EQ(rc == 0 ? n : -1, row.arcs) << row.in;
    }
}

TEST(OidString, FormatsWithinCapacity)
{
    uint32_t a[] = {1, 3, 6, 1};
    char s[8];
    EXPECT_EQ(oid_array2string(s, 8, a, 4), 0);
    EXPECT_STREQ(s, "1.3.6.1");
    EXPECT_EQ(oid_array2string(s, 7, a, 4), -1);  // no room for the terminator
}

TEST(SimpleRecord, EmptyCommunityBecomesDefault)
{
    snmp_simple_pdu* s = get_simple_pdu_memory(1, 1);
    ASSERT_NE(s, nullptr);
    s->byCommand = SNMP_GETNEXT_REQ;
    strcpy(s->lpSnmpSimpleVal[0].szOid, SNMP_DISCOVERY_OID);
    snmp_pdu* pdu = snmp_simple2standard(s);
    ASSERT_NE(pdu, nullptr);
    // An empty community in the record is replaced by vorpal both in the record itself and in the
    // built pdu.
    EXPECT_STREQ(s->szComName, "vorpal");
    EXPECT_STREQ(pdu->pComName, "vorpal");
    EXPECT_EQ(pdu->byCommand, SNMP_GETNEXT_REQ);
    ASSERT_NE(pdu->lpSnmpValList, nullptr);
    // A GETNEXT binding's value is built as NULL, and SNMP_DISCOVERY_OID must parse to 12 arcs.
    EXPECT_EQ(pdu->lpSnmpValList->byDataType, ASN_NULL);
    EXPECT_EQ(pdu->lpSnmpValList->nOidLen, 12);
    free_snmp_pdu(pdu);
    strcpy(s->lpSnmpSimpleVal[0].szOid, "x.1");
    // A non-numeric arc makes the whole conversion fail with null.
    EXPECT_EQ(snmp_simple2standard(s), nullptr);
    free_snmp_simple_pdu(1, s);
}

TEST(SimpleRecord, OnlyCapacityValuesAreFilled)
{
    snmp_pdu* pdu = parse(response("30 0F 06 08 2B 06 01 02 01 01 05 00 04 03 61 62 63"
                                   "30 0F 06 08 2B 06 01 02 01 01 06 00 04 03 64 65 66"));
    ASSERT_NE(pdu, nullptr);
    // One value slot against a message with two bindings: conversion still returns 0 and fills
    // only the first slot.
    snmp_simple_pdu* s = get_simple_pdu_memory(1, 1);
    ASSERT_EQ(snmp_standard2simple(pdu, s), 0);
    free_snmp_pdu(pdu);
    EXPECT_STREQ(reinterpret_cast<char*>(s->lpSnmpSimpleVal[0].SnmpValBuf), "abc");
    free_snmp_simple_pdu(1, s);
}

TEST(DeviceStrings, TrimmedOnTheRightOnly)
{
    const struct {
        Bytes raw;
        const char* out;
    } rows[] = {{{'K', 'e', 's', 't', 'r', 'e', 'l', ' ', ' ', 0, 0}, "Kestrel"},
                {{' ', 'A', 0x01, 0xFF}, " A"},
                {{' ', ' '}, ""},
                {{}, ""}};
    // Trailing spaces, NULs and bytes such as 0x01 and 0xFF are cut; a leading space stays.
    for (auto& row : rows) {
        char buf[32];
        // Prefilling with Z shows the function writes its own terminator where the kept text ends
        // instead of relying on existing zeros; the empty row must still come out as an empty
        // string.
        memset(buf, 'Z', sizeof buf);
        if (!row.raw.empty())
            memcpy(buf, row.raw.data(), row.raw.size());
        snmp2c_str(buf, int(row.raw.size()));
        EXPECT_STREQ(buf, row.out);
    }
}

// ---------------------------------------------------------------------------
// Command packets

TEST(CommandPacket, Layout)
{
    CLIENTREGPARAM rec;
    const uint8_t mac[6] = {0x02, 0, 0, 0x1a, 0x2b, 0x3c};
    // The 20-character name goes into a field that keeps 15 characters and a terminator, at
    // offsets 24 to 39.
    BuildClientRegRecord(&rec, "ABCDEFGHIJKLMNOPQRST", 0x010200C0, mac);
    UDPCMD cmd{CMD_CLRG_REG_REQ, APCODE_CLIENTREG, int(sizeof rec), 0, reinterpret_cast<uint8_t*>(&rec)};
    uint8_t out[64];
    // 48 octets: the 12-character signature, an 8-octet header and the 28-octet record.
    ASSERT_EQ(BuildUdpCommandPacket(out, sizeof out, 0x1234, &cmd), 48);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 12), "MFPP0200ML01");
    // The request ID 0x1234 is written low byte first.
    EXPECT_EQ(toHex(Bytes(out + 12, out + 20)), "34 12 31 03 1C 00 00 00");
    // The address 0x010200C0 is also written low byte first.
    EXPECT_EQ(toHex(Bytes(out + 20, out + 24)), "C0 00 02 01");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 24)), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(out + 24 + 15 - out, 39);
    EXPECT_EQ(out[39], 0);
    EXPECT_EQ(toHex(Bytes(out + 40, out + 48)), "02 00 00 1A 2B 3C 00 01");
    // 47 is one octet short of the 48 needed.
    EXPECT_EQ(BuildUdpCommandPacket(out, 47, 1, &cmd), -1);  // no room
}

TEST(CommandPort, DefaultAndChange)
{
    EXPECT_EQ(GetUdpCommandPort(), 3892);
    EXPECT_EQ(SetUdpCommandPort(5000), 0);
    EXPECT_EQ(GetUdpCommandPort(), 5000);
    // Setting 0 restores the default 3892, and the test ends on the default so later tests see it.
    EXPECT_EQ(SetUdpCommandPort(0), 0);
    EXPECT_EQ(GetUdpCommandPort(), 3892);
}

TEST(SimpleRecord, AllocationAndFree)
{
    snmp_simple_pdu* p = ZEBSNMP_MallocSnmpSimplePdu(256, 1);
    ASSERT_NE(p, nullptr);
    // The last of the 256 records has one value slot, with size 0.
    EXPECT_EQ(p[255].nValNum, 1);
    EXPECT_EQ(p[255].lpSnmpSimpleVal[0].nValSize, 0);
    ZEBSNMP_FreeSnmpSimplePdu(256, p);
    // Freeing null with a count of 1 must be accepted.
    ZEBSNMP_FreeSnmpSimplePdu(1, nullptr);
    MIBNEXTREQ r{};
    // snmp_memory_free reports a parameter error for null, while SnmpMemoryFree accepts a zeroed
    // request and returns 0.
    EXPECT_EQ(snmp_memory_free(nullptr), RET_SNMP_PARAM_ERR);
    EXPECT_EQ(SnmpMemoryFree(&r), 0);
}

}  // namespace
