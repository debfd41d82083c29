// Network scanners that answer the search: does each supported one accept
// this PC's registration? The daemon's side-by-side passes, cut short at
// the doctor's deadline.
#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "conf.h"
#include "doctor_internal.h"
#include "netdev.h"

namespace doctor {

namespace {

// Left for the lines to be printed after the network check gave up.
constexpr int64_t kMarginMs = 700;

// Sets `cancel` at `deadlineMs` unless ended first; the library's passes
// then stop waiting for silent scanners.
class DeadlineCancel {
public:
    explicit DeadlineCancel(int64_t deadlineMs)
        : timer_([this, deadlineMs] {
              std::unique_lock<std::mutex> g(lock_);
              int64_t waitMs = deadlineMs - nowMs();
              if (waitMs > 0)
                  cv_.wait_for(g, std::chrono::milliseconds(waitMs), [this] { return ended_; });
              __atomic_store_n(&cancel_, 1, __ATOMIC_RELEASE);
          })
    {
    }
    ~DeadlineCancel()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            ended_ = true;
        }
        cv_.notify_all();
        timer_.join();
    }
    const volatile int* flag() const { return &cancel_; }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool ended_ = false;
    volatile int cancel_ = 0;
    std::thread timer_;  // last: starts once the members above exist
};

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

    std::vector<NetDeviceInfo> infos(static_cast<size_t>(count));
    std::vector<NetRegResult> results(static_cast<size_t>(count));
    std::vector<const char*> supported;
    std::vector<int> regIndex(static_cast<size_t>(count), -1);
    bool listUp = c.listUp != 0;
    {
        DeadlineCancel deadline(c.deadlineMs - kMarginMs);
        QueryNetDevices(addrs, count, 0, infos.data(), deadline.flag());
        for (int i = 0; i < count; ++i) {
            const NetDeviceInfo& d = infos[static_cast<size_t>(i)];
            if (d.rc == RET_SNMP_OK && netScannerMatch(d.vendor, d.model) >= 0) {
                regIndex[static_cast<size_t>(i)] = static_cast<int>(supported.size());
                supported.push_back(d.ip);
            }
        }
        if (listUp && !supported.empty())
            RegisterPcOnDevices(supported.data(), static_cast<int>(supported.size()), c.pcName,
                                results.data(), deadline.flag());
    }

    for (int i = 0; i < count; ++i) {
        const NetDeviceInfo& d = infos[static_cast<size_t>(i)];
        std::string what = std::string("network scanner ") + d.ip;
        if (d.rc != RET_SNMP_OK) {
            out.push_back(failLine(what, "answered the search but not the model and vendor questions (SNMP) in time",
                                   "switch the scanner off and on again"));
            continue;
        }
        what += std::string(" (") + d.model + ")";
        int k = regIndex[static_cast<size_t>(i)];
        if (k < 0) {
            out.push_back(okLine(what + ": not a model of quildxr.conf, not used"));
            continue;
        }
        if (!listUp) {
            out.push_back(okLine(what + ": supported; listing this PC on the scanners is switched off in "
                                        "QuillmontDXRTools"));
            continue;
        }
        const NetRegResult& r = results[static_cast<size_t>(k)];
        if (r.outcome == NETDEV_REG_ACCEPTED) {
            out.push_back(okLine(what + " accepts this PC's registration as \"" + r.sentName + "\""));
        } else if (r.outcome == NETDEV_REG_REFUSED) {
            char code[16];
            snprintf(code, sizeof code, "0x%02X", r.code);
            out.push_back(failLine(what, std::string("refuses this PC's registration (code ") + code + ")",
                                   "make room in the scanner's list of PCs on its panel, or check the PC name in "
                                   "QuillmontDXRTools"));
        } else {
            out.push_back(failLine(what, "no answer to this PC's registration (UDP port 3892) in time",
                                   "check that the scanner is switched on and that no firewall between it and this "
                                   "PC blocks port 3892"));
        }
    }
}

}  // namespace doctor
