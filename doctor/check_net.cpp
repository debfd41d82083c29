// Network scanners that answer the search: does each supported one accept
// this PC's registration? The questions and the registrations run through
// the network library's side-by-side passes, which end when the doctor's
// stop token is raised at its deadline.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <string>
#include <vector>

#include "cancel.h"
#include "conf.h"
#include "doctor_internal.h"
#include "netdev.h"

namespace doctor {

namespace {

// A silent scanner holds its exchange for 9 s, longer than the doctor may
// take: every answering scanner is asked at once (the search gives at most
// NETDEV_DISCOVERY_MAX_ANSWERS), or one queued behind silent ones would
// never be asked.
int widthFor(int count) { return std::min(count, NETDEV_DISCOVERY_MAX_ANSWERS); }

const char kNoAnswerTodo[] =
    "check that the scanner is switched on and that no firewall between it and this PC blocks port 3892";

Line registrationLine(const std::string& what, const NetRegResult& r, bool cutShort)
{
    if (r.outcome == NETDEV_REG_ACCEPTED)
        return okLine(what + " accepts this PC's registration as \"" + r.sentName + "\"");
    if (r.outcome == NETDEV_REG_REFUSED) {
        char code[16];
        snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(r.code) & 0xFFu);
        return failLine(what, std::string("refuses this PC's registration (code ") + code + ")",
                        "make room in the scanner's list of PCs on its panel, or check the PC name in "
                        "QuillmontDXRTools");
    }
    return failLine(what,
                    cutShort ? "no answer to this PC's registration (UDP port 3892) in time"
                             : "no answer to this PC's registration (UDP port 3892)",
                    kNoAnswerTodo);
}

}  // namespace

void checkNetwork(const Context& c, std::vector<Line>& out)
{
    std::vector<uint32_t> addrs(NETDEV_DISCOVERY_MAX_ANSWERS);
    int count = 0;
    if (DiscoverNetDevices(addrs.data(), NETDEV_DISCOVERY_MAX_ANSWERS, &count) != RET_SNMP_OK || count <= 0) {
        // Not a failure: many users have USB scanners only.
        out.push_back(okLine("network scanners: none answered the search (a firewall on this PC must let in the "
                             "answers, UDP from port 161)"));
        return;
    }
    count = std::min(count, NETDEV_DISCOVERY_MAX_ANSWERS);
    std::vector<NetDeviceInfo> infos(static_cast<size_t>(count));
    QueryNetDevices(addrs.data(), count, 0, infos.data(), widthFor(count), c.stop);

    std::vector<const char*> supported;
    for (const NetDeviceInfo& d : infos)
        if (d.rc == RET_SNMP_OK && netScannerMatch(d.vendor, d.model) >= 0)
            supported.push_back(d.ip);
    std::vector<NetRegResult> results(supported.size());
    const bool listUp = c.listUp != 0;
    if (listUp && !supported.empty())
        RegisterPcOnDevices(supported.data(), static_cast<int>(supported.size()), c.pcName, results.data(),
                            widthFor(static_cast<int>(supported.size())), c.stop);
    const bool cutShort = c.stop && c.stop->raised();

    size_t reg = 0;
    for (const NetDeviceInfo& d : infos) {
        std::string what = std::string("network scanner ") + d.ip;
        if (d.rc != RET_SNMP_OK) {
            if (cutShort)
                out.push_back(failLine(what,
                                       "answered the search, but with " + std::to_string(count) +
                                           " scanners answering there was no time left to ask it more",
                                       "run the doctor again"));
            else
                out.push_back(failLine(what, "answered the search but not the model and vendor questions (SNMP)",
                                       "switch the scanner off and on again"));
            continue;
        }
        what += std::string(" (") + d.model + ")";
        if (reg >= supported.size() || supported[reg] != d.ip) {
            out.push_back(okLine(what + ": not a model of quildxr.conf, not used"));
            continue;
        }
        const NetRegResult& r = results[reg++];
        if (!listUp)
            out.push_back(okLine(what + ": supported; listing this PC on the scanners is switched off in "
                                        "QuillmontDXRTools"));
        else
            out.push_back(registrationLine(what, r, cutShort));
    }
}

}  // namespace doctor
