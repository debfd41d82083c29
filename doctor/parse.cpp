// The doctor's readings of texts made by others: the kernel's lock and TCP
// table, and ufw's status output and saved rules. Each line that does not
// parse is skipped whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <strings.h>

#include "doctor_internal.h"

namespace doctor {

namespace {

// The port that the firewall readings look for in allowing rules and in port lists.
constexpr long kPort = 3892;

// True when a port list ("3892", "80,3892", "3000:4000") holds the port.
bool portListHas(const std::string& list)
{
    // Each comma-separated item is a single port ("80") or a "lo:hi" range ("3000:4000"); an item
    // that does not start with a number is skipped. For "80,3892": "80" gives lo = hi = 80 and
    // misses, then "3892" hits.
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t colon = item.find(':');
        char* end;
        long lo = strtol(item.c_str(), &end, 10);
        if (end == item.c_str())
            continue;
        long hi = colon == std::string::npos ? lo : strtol(item.c_str() + colon + 1, nullptr, 10);
        if (lo <= kPort && kPort <= hi)
            return true;
    }
    return false;
}

}  // namespace

bool parseTcpLine(const char* line, TcpEntry* out)
{
    // "  0: 0100007F:9C40 0100007F:8A1E 01 00000000:00000000 00:00000000 00000000  1000 0 12345 ..."
    unsigned local, lport, remote, rport, state;
    unsigned long inode;
    // Exactly six values must be read, so the table's header line, whose first field is no number,
    // is skipped. The fields passed over are the slot number, the queues, the timers, the
    // retransmit count, the uid and the timeout before the inode.
    if (sscanf(line, " %*d: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local, &lport, &remote, &rport,
               &state, &inode) != 6)
        return false;
    out->localAddr = local;
    // Ports are hexadecimal in host order: "9C40" becomes 40000.
    out->localPort = static_cast<uint16_t>(lport);
    out->remoteAddr = remote;
    out->remotePort = static_cast<uint16_t>(rport);
    out->state = static_cast<int>(state);
    out->inode = inode;
    return true;
}

FirewallVerdict ufwStatusVerdict(const std::string& out)
{
    std::stringstream in(out);
    std::string line;
    bool active = false, seen = false, tcp = false, udp = false;
    while (std::getline(in, line)) {
        // "inactive" contains "active", so it is ruled out first. Any Status line marks the text
        // as ufw's status output.
        if (line.rfind("Status:", 0) == 0) {
            seen = true;
            active = line.find("inactive") == std::string::npos && line.find("active") != std::string::npos;
            continue;
        }
        // The first word is the To column; the first action word found decides the rule. Header
        // lines, rulers and DENY, REJECT or LIMIT rules go no further.
        std::stringstream words(line);
        std::string to, word, action;
        words >> to;
        while (words >> word) {
            if (word == "ALLOW" || word == "DENY" || word == "REJECT" || word == "LIMIT") {
                action = word;
                break;
            }
        }
        if (action != "ALLOW")
            continue;
        // "3892/tcp" splits into the ports "3892" and the protocol "tcp". A bare "3892" leaves the
        // protocol empty, which counts for both.
        std::string ports = to, proto;
        size_t slash = to.find('/');
        if (slash != std::string::npos) {
            ports = to.substr(0, slash);
            proto = to.substr(slash + 1);
        }
        // The package's application profile opens both protocols.
        if (to == QDXR_UFW_PROFILE) {
            tcp = udp = true;
            continue;
        }
        // A To of "Anywhere" covers every port.
        if (to != "Anywhere" && !portListHas(ports))
            continue;
        if (proto.empty() || proto == "tcp")
            tcp = true;
        if (proto.empty() || proto == "udp")
            udp = true;
    }
    // Without a Status line the text is Unknown, whatever rules it holds. An inactive firewall
    // wins over any rule.
    if (!seen)
        return FirewallVerdict::Unknown;
    if (!active)
        return FirewallVerdict::Inactive;
    // Both protocols may come from separate rules, such as "3892/tcp" and "3000:4000/udp".
    return tcp && udp ? FirewallVerdict::Open : FirewallVerdict::Closed;
}

FirewallVerdict ufwRulesVerdict(const std::string& rules)
{
    std::stringstream in(rules);
    std::string line;
    bool tcp = false, udp = false;
    while (std::getline(in, line)) {
        // Only ACCEPT rules appended to the ufw-user-input chain count. This reading never yields
        // Inactive or Unknown.
        if (line.rfind("-A ufw-user-input", 0) != 0 || line.find("-j ACCEPT") == std::string::npos)
            continue;
        std::stringstream words(line);
        std::string w, proto, ports;
        bool anyPort = true;
        // "-p" gives the protocol and "--dport" or "--dports" the port list; a rule naming no port
        // accepts every port.
        while (words >> w) {
            if (w == "-p")
                words >> proto;
            else if (w == "--dport" || w == "--dports") {
                words >> ports;
                anyPort = false;
            }
        }
        if (!anyPort && !portListHas(ports))
            continue;
        if (proto.empty() || proto == "tcp")
            tcp = true;
        if (proto.empty() || proto == "udp")
            udp = true;
    }
    return tcp && udp ? FirewallVerdict::Open : FirewallVerdict::Closed;
}

namespace {

// Longest line of ufw.conf looked at; a longer one is no setting of ours.
constexpr size_t kConfLineMax = 1024;

std::string trimmed(const std::string& s)
{
    // Strips spaces, tabs and carriage returns at both ends, but not newlines; an all-blank string
    // gives "".
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The value of one "KEY=value" line as a shell reads it: quoted with " or '
// (the quotes taken off), or bare up to white space or a comment. False
// when the quotes are not closed.
bool shellValue(const std::string& raw, std::string* value)
{
    // A quoted value ends at the next quote of the same kind; after it only white space or a
    // comment may follow. So `"yes" # on` gives yes, but `"yes"x` fails.
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
        size_t close = raw.find(raw[0], 1);
        if (close == std::string::npos)
            return false;
        std::string rest = trimmed(raw.substr(close + 1));
        if (!rest.empty() && rest[0] != '#')
            return false;
        *value = raw.substr(1, close - 1);
        return true;
    }
    size_t end = raw.find_first_of(" \t#");
    std::string v = raw.substr(0, end);
    std::string rest = end == std::string::npos ? "" : trimmed(raw.substr(end));
    // A bare value is refused when text other than a comment follows it, or when it holds a quote,
    // as in ye"s".
    if ((!rest.empty() && rest[0] != '#') || v.find_first_of("\"'") != std::string::npos)
        return false;
    *value = v;
    return true;
}

Answer yesNo(const std::string& word, const char* yes, const char* no)
{
    // Compared without regard to case, so "YES" also counts.
    if (strcasecmp(word.c_str(), yes) == 0)
        return Answer::Yes;
    if (strcasecmp(word.c_str(), no) == 0)
        return Answer::No;
    return Answer::Unknown;
}

}  // namespace

Answer ufwConfEnabled(const std::string& text)
{
    Answer found = Answer::Unknown;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        // Lines longer than the limit are skipped whole. The last line counts even without a
        // newline.
        if (nl - start <= kConfLineMax) {
            std::string line = trimmed(text.substr(start, nl - start));
            static const char kKey[] = "ENABLED=";
            std::string value;
            // The last assignment wins, as when the file is sourced.
            if (line.compare(0, sizeof kKey - 1, kKey) == 0 && shellValue(line.substr(sizeof kKey - 1), &value))
                found = yesNo(value, "yes", "no");
        }
        start = nl + 1;
    }
    return found;
}

Answer firewallCmdAnswer(const std::string& out)
{
    // One word (or "not running") on the first line, nothing else.
    std::string text = trimmed(out);
    size_t nl = text.find('\n');
    // Any non-blank text after the first line makes the answer Unknown.
    if (nl != std::string::npos && !trimmed(text.substr(nl + 1)).empty())
        return Answer::Unknown;
    text = trimmed(text.substr(0, nl));
    Answer a = yesNo(text, "yes", "no");
    // yes and no are tried first, then running and not running: "not running" gives No.
    return a != Answer::Unknown ? a : yesNo(text, "running", "not running");
}

}  // namespace doctor
