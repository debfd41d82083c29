// Network scanners that answer the search: does each supported one accept
// this PC's registration? The exchanges run side by side, each bounded by
// the doctor's deadline.
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "conf.h"
#include "doctor_internal.h"
#include "netdev.h"

namespace doctor {

namespace {

// A silent scanner holds its worker for 9 s, longer than the doctor may
// take: every answering scanner gets a worker of its own at once (the search
// gives at most NETDEV_DISCOVERY_MAX_ANSWERS), or one queued behind silent
// ones would never be asked.
constexpr int kMaxAtOnce = NETDEV_DISCOVERY_MAX_ANSWERS;
// Left for the lines to be printed after the network check gave up.
constexpr int64_t kMarginMs = 700;

struct Device {
    std::string ip;
    bool started = false;  // a worker took it up
    bool done = false;
    bool queried = false;  // model and vendor answered
    std::string model;
    bool supported = false;
    int result = -1;  // RegisterPcOnDevice's
    std::string sentName;
};

struct Pass {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Device> devices;
    std::atomic<size_t> next{0};
    size_t finished = 0;
    bool listUp = true;
    std::string pcName;
};

void probe(Pass& p, size_t i)
{
    std::string ip;
    {
        std::lock_guard<std::mutex> g(p.lock);
        ip = p.devices[i].ip;
        p.devices[i].started = true;
    }
    char model[256] = {}, vendor[256] = {};
    bool queried = net_get_model(ip.c_str(), model, sizeof model) == 0 &&
                   net_get_vendor(ip.c_str(), vendor, sizeof vendor) == 0;
    bool supported = queried && netScannerMatch(vendor, model) >= 0;
    {
        // Known before the registration, which may never end.
        std::lock_guard<std::mutex> g(p.lock);
        p.devices[i].queried = queried;
        p.devices[i].model = model;
    }
    int result = -1;
    char sent[16] = {};
    if (supported && p.listUp)
        result = RegisterPcOnDevice(ip.c_str(), p.pcName.c_str(), sent);
    std::lock_guard<std::mutex> g(p.lock);
    Device& d = p.devices[i];
    d.supported = supported;
    d.result = result;
    d.sentName = sent;
    d.done = true;
    ++p.finished;
    p.cv.notify_all();
}

void worker(std::shared_ptr<Pass> p)
{
    for (;;) {
        size_t i = p->next.fetch_add(1);
        if (i >= p->devices.size())
            return;
        probe(*p, i);
    }
}

}  // namespace

void checkNetwork(const Context& c, std::vector<Line>& out)
{
    uint32_t addrs[NETDEV_DISCOVERY_MAX_ANSWERS];
    int count = 0;
    if (DiscoverNetDevices(addrs, NETDEV_DISCOVERY_MAX_ANSWERS, &count) != RET_SNMP_OK || count <= 0) {
        // Not a failure: many users have USB scanners only.
        out.push_back(okLine("network scanners: none answered the search (a firewall on this PC must let in the "
                             "answers, UDP from port 161)"));
        return;
    }
    if (count > NETDEV_DISCOVERY_MAX_ANSWERS)
        count = NETDEV_DISCOVERY_MAX_ANSWERS;

    auto pass = std::make_shared<Pass>();
    pass->listUp = c.listUp != 0;
    pass->pcName = c.pcName;
    for (int i = 0; i < count; ++i) {
        char text[INET_ADDRSTRLEN] = {};
        struct in_addr a;
        a.s_addr = addrs[i];
        inet_ntop(AF_INET, &a, text, sizeof text);
        Device d;
        d.ip = text;
        pass->devices.push_back(d);
    }
    // Workers still waiting on a silent device when the deadline comes are
    // left to end with the process; they own a share of the pass.
    int workers = count < kMaxAtOnce ? count : kMaxAtOnce;
    for (int i = 0; i < workers; ++i) {
        try {
            std::thread(worker, pass).detach();
        } catch (const std::system_error&) {
            if (i == 0)
                worker(pass);  // no thread at all: one after the other
            break;
        }
    }
    std::unique_lock<std::mutex> g(pass->lock);
    int64_t waitMs = c.deadlineMs - kMarginMs - nowMs();
    if (waitMs > 0)
        pass->cv.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return pass->finished == pass->devices.size(); });

    for (const Device& d : pass->devices) {
        std::string what = "network scanner " + d.ip;
        if (d.queried)
            what += " (" + d.model + ")";
        if (!d.started) {
            out.push_back(failLine(what,
                                   "answered the search, but with " + std::to_string(pass->devices.size()) +
                                       " scanners answering there was no time left to ask it more",
                                   "run the doctor again"));
            continue;
        }
        if (!d.queried) {
            out.push_back(failLine(what, "answered the search but not the model and vendor questions (SNMP)",
                                   "switch the scanner off and on again"));
            continue;
        }
        if (!d.done) {
            out.push_back(failLine(what, "no answer to this PC's registration (UDP port 3892) in time",
                                   "check that the scanner is switched on and that no firewall between it and this "
                                   "PC blocks port 3892"));
            continue;
        }
        if (!d.supported) {
            out.push_back(okLine(what + ": not a model of quildxr.conf, not used"));
        } else if (!pass->listUp) {
            out.push_back(okLine(what + ": supported; listing this PC on the scanners is switched off in "
                                        "QuillmontDXRTools"));
        } else if (d.result == 0) {
            out.push_back(okLine(what + " accepts this PC's registration as \"" + d.sentName + "\""));
        } else if (d.result > 0) {
            char code[16];
            snprintf(code, sizeof code, "0x%02X", d.result);
            out.push_back(failLine(what, std::string("refuses this PC's registration (code ") + code + ")",
                                   "make room in the scanner's list of PCs on its panel, or check the PC name in "
                                   "QuillmontDXRTools"));
        } else {
            out.push_back(failLine(what, "no answer to this PC's registration (UDP port 3892)",
                                   "check that the scanner is switched on and that no firewall between it and this "
                                   "PC blocks port 3892"));
        }
    }
}

}  // namespace doctor
