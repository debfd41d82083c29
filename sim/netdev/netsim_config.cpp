// Configuration file of the device simulator.
//
//   record FILE                 packets received, one line each
//   record-times                each record line ends with the time in ms
//   ready FILE                  written when every socket is bound
//   control FIFO                key presses and deliveries (netsim_push.cpp)
//   device NAME                 starts a device; the lines below belong to it
//   netns NS                    open its sockets in /run/netns/NS (bound to 0.0.0.0)
//   address A.B.C.D             its address (bound when there is no netns)
//   community TEXT              accepted community (default vorpal)
//   snmp-port N / cmd-port N    ports (161, 3892; cmd-port 0 disables)
//   snmp-delay MS               every SNMP answer of the device leaves MS late
//   object OID TYPE VALUE       TYPE: string TEXT | hex HEX | integer N | counter N |
//                               gauge N | timeticks N | ipaddress A.B.C.D | oid OID | null
//   cmd-script STEP,...         accept | busy | stale | silent | reply CODE HEX;
//                               "STEP*N" repeats, the last step repeats forever
#include "netsim.h"

#include "snmp_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <sstream>

namespace netsim {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so lines from CRLF files compare
// cleanly. A string of only such characters gives "".
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Spaces, colons and dashes are dropped anywhere, so "de:ad be-ef" and "deadbeef" give the same
// four bytes. An odd digit count fails before `out` is touched. A bad pair fails with `out` partly
// filled. An empty string succeeds with `out` empty.
bool parseHex(const std::string& s, std::vector<uint8_t>& out)
{
    std::string h;
    for (char c : s)
        if (!strchr(" :-", c))
            h += c;
    if (h.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        char* end;
        std::string byte = h.substr(i, 2);
        unsigned long v = strtoul(byte.c_str(), &end, 16);
        if (*end)
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

// Base 0 lets strtoll take decimal, 0x-hex or leading-0 octal. Empty input is refused first
// because strtoll would read "" as 0 with `end` at the terminator. A negative value (at least
// -2^31) is kept in two's complement, so -1 becomes 0xFFFFFFFF.
bool parseU32(const std::string& s, uint32_t& v, bool allowNegative)
{
    if (s.empty())
        return false;
    char* end;
    long long x = strtoll(s.c_str(), &end, 0);
    if (*end || x > 0xFFFFFFFFll || x < (allowNegative ? -0x80000000ll : 0))
        return false;
    v = uint32_t(x);
    return true;
}

// The first two words are the OID and the TYPE. The trimmed remainder of the line is the value, so
// string values may contain spaces.
bool parseObject(const std::string& rest, Object& obj, std::string& err)
{
    std::istringstream in(rest);
    std::string oid, type;
    in >> oid >> type;
    std::string value;
    std::getline(in, value);
    value = trim(value);
    if (!parseOid(oid, obj.oid)) {
        err = "bad OID " + oid;
        return false;
    }
    // The 32-bit value goes into `obj.value` as four bytes in host byte order.
    auto putU32 = [&](uint8_t tag, bool neg) {
        uint32_t v;
        if (!parseU32(value, v, neg))
            return false;
        obj.type = tag;
        obj.value.resize(4);
        memcpy(obj.value.data(), &v, 4);
        return true;
    };
    bool ok = true;
    if (type == "string") {
        // Quotes are removed only as a matched pair around at least two characters. A lone `"`
        // stays as a one-byte string.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        obj.type = ASN_OCTET_STR;
        obj.value.assign(value.begin(), value.end());
    } else if (type == "hex") {
        obj.type = ASN_OCTET_STR;
        ok = parseHex(value, obj.value);
    } else if (type == "integer") {
        ok = putU32(ASN_INTEGER, true);
    } else if (type == "counter") {
        ok = putU32(ASN_COUNTER, false);
    } else if (type == "gauge") {
        ok = putU32(ASN_GAUGE, false);
    } else if (type == "timeticks") {
        ok = putU32(ASN_TIMETICKS, false);
    } else if (type == "ipaddress") {
        // inet_pton yields the four address bytes in network order. The type is set even when
        // parsing fails, but `ok` then makes the whole object fail.
        in_addr a;
        ok = inet_pton(AF_INET, value.c_str(), &a) == 1;
        obj.type = ASN_IPADDRESS;
        obj.value.resize(4);
        memcpy(obj.value.data(), &a, 4);
    } else if (type == "oid") {
        std::vector<uint32_t> arcs;
        ok = parseOid(value, arcs);
        obj.type = ASN_OBJECT_ID;
        obj.value.resize(arcs.size() * 4);
        if (!arcs.empty())
            memcpy(obj.value.data(), arcs.data(), obj.value.size());
    } else if (type == "null") {
        // A null object keeps an empty value.
        obj.type = ASN_NULL;
    } else {
        ok = false;
    }
    if (!ok)
        err = "bad object value: " + rest;
    return ok;
}

// Steps are appended, so several cmd-script lines of one device join into one script. "busy*3"
// pushes three Busy steps. atoi gives 0 for a non-numeric count, which the 1..1000 check rejects.
// An empty item between commas has no kind and fails as unknown.
bool parseScript(const std::string& rest, std::vector<Step>& script, std::string& err)
{
    std::istringstream in(rest);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = trim(item);
        int times = 1;
        size_t star = item.find('*');
        if (star != std::string::npos) {
            times = atoi(item.c_str() + star + 1);
            item = trim(item.substr(0, star));
            if (times < 1 || times > 1000) {
                err = "bad repeat count";
                return false;
            }
        }
        Step st;
        std::istringstream words(item);
        std::string kind;
        words >> kind;
        if (kind == "accept")
            st.kind = Step::Accept;
        else if (kind == "busy")
            st.kind = Step::Busy;
        else if (kind == "stale")
            st.kind = Step::Stale;
        else if (kind == "silent")
            st.kind = Step::Silent;
        else if (kind == "reply") {
            st.kind = Step::Reply;
            std::string code, hex;
            words >> code;
            std::getline(words, hex);
            uint32_t c;
            // The code may be written in any base parseU32 accepts. A reply without hex has empty
            // params, because parseHex accepts "".
            if (!parseU32(code, c, false) || c > 255 || !parseHex(trim(hex), st.params) || st.params.size() > 255) {
                err = "bad reply step: " + item;
                return false;
            }
            st.code = uint8_t(c);
        } else {
            err = "unknown script step: " + item;
            return false;
        }
        for (int i = 0; i < times; ++i)
            script.push_back(st);
    }
    return true;
}

}  // namespace

// `n` goes in as the buffer's capacity and is read back as the number of arcs copied into `out`.
bool parseOid(const std::string& s, std::vector<uint32_t>& out)
{
    uint32_t arcs[SNMP_MAX_OID_LEN];
    int n = SNMP_MAX_OID_LEN;
    if (oid_string2array(s.c_str(), nullptr, arcs, &n) != 0)
        return false;
    out.assign(arcs, arcs + n);
    return true;
}

// Global keywords may appear anywhere, even between devices. Every device keyword applies to the
// most recent `device` line.
bool parseConfig(const std::string& text, Config& cfg, std::string& err)
{
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    DeviceConfig* dev = nullptr;
    while (std::getline(in, line)) {
        ++lineNo;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.find_first_of(" \t");
        std::string key = line.substr(0, sp);
        // A keyword standing alone gets an empty `rest`.
        std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp));
        auto fail = [&](const std::string& what) {
            err = "line " + std::to_string(lineNo) + ": " + what;
            return false;
        };
        if (key == "record") {
            cfg.recordPath = rest;
        } else if (key == "record-times") {
            cfg.recordTimes = true;
        } else if (key == "ready") {
            cfg.readyPath = rest;
        } else if (key == "control") {
            cfg.controlPath = rest;
        } else if (key == "device") {
            // `dev` is taken anew after each push_back, since growing the vector can move the
            // earlier devices.
            cfg.devices.push_back(DeviceConfig{});
            dev = &cfg.devices.back();
            dev->name = rest;
        } else if (!dev) {
            return fail("'" + key + "' outside a device");
        } else if (key == "netns") {
            dev->netns = rest;
        } else if (key == "address") {
            dev->address = rest;
        } else if (key == "community") {
            dev->community = rest;
        } else if (key == "snmp-port" || key == "cmd-port") {
            uint32_t v;
            if (!parseU32(rest, v, false) || v > 65535)
                return fail("bad port");
            (key == "snmp-port" ? dev->snmpPort : dev->cmdPort) = uint16_t(v);
        } else if (key == "snmp-delay") {
            uint32_t v;
            if (!parseU32(rest, v, false) || v > 60000)
                return fail("bad delay");
            dev->snmpDelayMs = int(v);
        } else if (key == "object") {
            Object o;
            std::string e;
            if (!parseObject(rest, o, e))
                return fail(e);
            dev->objects.push_back(std::move(o));
        } else if (key == "cmd-script") {
            std::string e;
            if (!parseScript(rest, dev->script, e))
                return fail(e);
        } else {
            return fail("unknown keyword " + key);
        }
    }
    // Vector comparison orders arc by arc numerically, so 1.3.6.1.2 sorts before 1.3.6.1.10. The
    // stable sort keeps duplicate OIDs in file order.
    for (auto& d : cfg.devices)
        std::stable_sort(d.objects.begin(), d.objects.end(),
                         [](const Object& a, const Object& b) { return a.oid < b.oid; });
    // A file with no device fails even when every line parsed, leaving `cfg` partly filled.
    if (cfg.devices.empty()) {
        err = "no device configured";
        return false;
    }
    return true;
}

}  // namespace netsim
