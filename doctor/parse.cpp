// The doctor's readings of texts made by others: the kernel's lock and TCP
// tables, and ufw's status output and saved rules. Each line that does not
// parse is skipped whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "doctor_internal.h"

namespace doctor {

namespace {

constexpr long kPort = 3892;

// True when a port list ("3892", "80,3892", "3000:4000") holds the port.
bool portListHas(const std::string& list)
{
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

bool parseLockLine(const char* line, LockEntry* out)
{
    // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    char kind[16], mode[16], access[16], dev[64];
    long pid;
    if (strstr(line, "->"))
        return false;
    if (sscanf(line, "%*[^:]: %15s %15s %15s %ld %63s", kind, mode, access, &pid, dev) != 5)
        return false;
    unsigned maj, min;
    unsigned long ino;
    char tail;
    if (sscanf(dev, "%x:%x:%lu%c", &maj, &min, &ino, &tail) != 3)
        return false;
    out->pid = static_cast<pid_t>(pid);
    out->major = maj;
    out->minor = min;
    out->inode = ino;
    out->posix = strcmp(kind, "POSIX") == 0;
    return true;
}

bool parseTcpLine(const char* line, TcpEntry* out)
{
    // "  0: 0100007F:9C40 0100007F:8A1E 01 00000000:00000000 00:00000000 00000000  1000 0 12345 ..."
    unsigned local, lport, remote, rport, state;
    unsigned long inode;
    if (sscanf(line, " %*d: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local, &lport, &remote, &rport,
               &state, &inode) != 6)
        return false;
    out->localAddr = local;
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
        if (line.rfind("Status:", 0) == 0) {
            seen = true;
            active = line.find("inactive") == std::string::npos && line.find("active") != std::string::npos;
            continue;
        }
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
        if (to != "Anywhere" && !portListHas(ports))
            continue;
        if (proto.empty() || proto == "tcp")
            tcp = true;
        if (proto.empty() || proto == "udp")
            udp = true;
    }
    if (!seen)
        return FirewallVerdict::Unknown;
    if (!active)
        return FirewallVerdict::Inactive;
    return tcp && udp ? FirewallVerdict::Open : FirewallVerdict::Closed;
}

FirewallVerdict ufwRulesVerdict(const std::string& rules)
{
    std::stringstream in(rules);
    std::string line;
    bool tcp = false, udp = false;
    while (std::getline(in, line)) {
        if (line.rfind("-A ufw-user-input", 0) != 0 || line.find("-j ACCEPT") == std::string::npos)
            continue;
        std::stringstream words(line);
        std::string w, proto, ports;
        bool anyPort = true;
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

}  // namespace doctor
