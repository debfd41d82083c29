// The side-by-side passes over many devices (registration, its withdrawal,
// the search's queries) against simulated scanners on loopback addresses
// 127.0.0.K of the sandbox's own network namespace.
#include "cancel.h"
#include "netdev.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kBuild = QDXR_BUILD_DIR;
// One silent device: three attempts of three seconds.
constexpr double kSilentSec = UDPCMD_ATTEMPTS * UDPCMD_TIMEOUT_SEC;

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string addr(int k) { return "127.0.0." + std::to_string(10 + k); }

// A device of the simulator with its command script; `community` other
// than "vorpal" leaves the device's SNMP silent for the library's queries
// (they use the default community, which the simulator takes as vorpal).
std::string device(int k, const std::string& script, const std::string& extra = "")
{
    std::ostringstream s;
    s << "device d" << k << "\naddress " << addr(k) << "\n"
      << "object 1.3.6.1.2.1.1.5.0 string Name" << k << "\n"
      << "object 1.3.6.1.4.1.258.1.2.1.1.0 string QUILLMONT\n"
      << "object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-" << 400 + k << "N\n"
      << "cmd-script " << script << "\n"
      << extra;
    return s.str();
}

// A pass run in a thread of its own. Whatever the test asserts, the pass is
// cancelled and joined when this goes out of scope: a failed assertion
// returns early, and an unjoined std::thread would end the whole binary.
class PassThread {
public:
    explicit PassThread(std::function<void(const CancelToken*)> pass)
        : thread_([this, pass = std::move(pass)] { pass(&cancel_); })
    {
    }
    ~PassThread() { cancelAndJoin(); }
    PassThread(const PassThread&) = delete;
    PassThread& operator=(const PassThread&) = delete;

    void cancelAndJoin()
    {
        cancel_.raise();
        if (thread_.joinable())
            thread_.join();
    }

private:
    CancelToken cancel_;
    std::thread thread_;
};

// Threads of this process.
size_t threadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct Packet {
    std::string device;
    std::string hex;
};

class Pass : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/regpass-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        SetUdpCommandPort(0);
    }
    void TearDown() override
    {
        if (sim_ > 0) {
            kill(sim_, SIGTERM);
            waitpid(sim_, nullptr, 0);
        }
        system(("rm -rf " + dir_).c_str());
    }

    void startSim(const std::string& devices)
    {
        std::string conf = dir_ + "/netsim.conf";
        std::ofstream(conf) << "record " << dir_ << "/record\nready " << dir_ << "/ready\n" << devices;
        sim_ = fork();
        if (sim_ == 0) {
            std::string prog = kBuild + "/sim/netdev/qdxr-netsim";
            execl(prog.c_str(), prog.c_str(), conf.c_str(), nullptr);
            _exit(127);
        }
        ASSERT_TRUE(waitFor([&] { return access((dir_ + "/ready").c_str(), F_OK) == 0; }))
            << "simulator did not start";
    }

    // Polls `state` every 20 ms for at most 20 s.
    template <class F>
    static bool waitFor(F state)
    {
        auto t0 = std::chrono::steady_clock::now();
        while (!state()) {
            if (since(t0) > 20)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Starts the simulator with devices 1..n, each running `script`: their
    // addresses.
    std::vector<std::string> startDevices(int n, const std::string& script)
    {
        std::string conf;
        std::vector<std::string> ips;
        for (int k = 1; k <= n; ++k) {
            conf += device(k, script);
            ips.push_back(addr(k));
        }
        startSim(conf);
        return ips;
    }
    static std::vector<const char*> cstrs(const std::vector<std::string>& v)
    {
        std::vector<const char*> out;
        for (const std::string& s : v)
            out.push_back(s.c_str());
        return out;
    }

    // Packets of one service received so far, in arrival order.
    std::vector<Packet> packets(const std::string& service)
    {
        std::vector<Packet> out;
        std::ifstream f(dir_ + "/record");
        std::string dev, svc, from, hex;
        while (f >> dev >> svc >> from >> hex)
            if (svc == service)
                out.push_back({dev, hex});
        return out;
    }
    std::vector<Packet> commands() { return packets("cmd"); }

    std::string dir_;
    pid_t sim_ = -1;
};

// Every kind of device in one pass: each gets its own result, and the pass
// lasts about one silent device's time, not the sum of them.
TEST_F(Pass, RegistrationGivesEachDeviceItsResult)
{
    struct Row {
        const char* what;
        const char* script;
        int outcome;
        int code;
        size_t sends;  // registration packets the device receives
    } rows[] = {
        {"accepts", "accept", NETDEV_REG_ACCEPTED, 0, 1},
        {"silent", "silent", NETDEV_REG_NO_ANSWER, 0, 3},
        {"busy twice, then accepts", "busy*2, accept", NETDEV_REG_ACCEPTED, 0, 3},
        {"refuses", "reply 0x90", NETDEV_REG_REFUSED, 0x90, 1},
        {"silent", "silent", NETDEV_REG_NO_ANSWER, 0, 3},
        {"always busy", "busy", NETDEV_REG_REFUSED, CMD_CLRG_REG_BUSY_RES, 3},
        {"refuses with code 0", "reply 0x00", NETDEV_REG_REFUSED, 0, 1},
        {"silent", "silent", NETDEV_REG_NO_ANSWER, 0, 3},
        {"stale answer, then accepts", "stale, accept", NETDEV_REG_ACCEPTED, 0, 2},
        {"silent once, then accepts", "silent, accept", NETDEV_REG_ACCEPTED, 0, 2},
        {"silent", "silent", NETDEV_REG_NO_ANSWER, 0, 3},
        {"accepts", "accept", NETDEV_REG_ACCEPTED, 0, 1},
    };
    const int n = int(std::size(rows));
    std::string conf;
    std::vector<std::string> ips;
    int silent = 0;
    for (int k = 0; k < n; ++k) {
        conf += device(k + 1, rows[k].script);
        ips.push_back(addr(k + 1));
        silent += rows[k].outcome == NETDEV_REG_NO_ANSWER;
    }
    startSim(conf);
    std::vector<const char*> list;
    for (auto& s : ips)
        list.push_back(s.c_str());
    std::vector<NetRegResult> results(static_cast<size_t>(n));

    auto t0 = std::chrono::steady_clock::now();
    int accepted = RegisterPcOnDevices(list.data(), n, "WORKSTATION-0001-LONG", results.data(), 0, nullptr);
    double took = since(t0);

    int expectAccepted = 0;
    std::map<std::string, size_t> sends;
    for (const Packet& p : commands())
        ++sends[p.device];
    for (int k = 0; k < n; ++k) {
        const Row& r = rows[k];
        const NetRegResult& got = results[size_t(k)];
        SCOPED_TRACE(std::string("device ") + std::to_string(k + 1) + ": " + r.what);
        EXPECT_EQ(got.ip, ips[size_t(k)]);
        EXPECT_EQ(got.outcome, r.outcome);
        EXPECT_EQ(got.code, r.code);
        EXPECT_STREQ(got.sentName, "WORKSTATION-000");
        EXPECT_EQ(sends["d" + std::to_string(k + 1)], r.sends);
        expectAccepted += r.outcome == NETDEV_REG_ACCEPTED;
    }
    EXPECT_EQ(accepted, expectAccepted);
    ASSERT_GE(silent, 3);
    EXPECT_GE(took, kSilentSec - 0.5);
    EXPECT_LT(took, 2 * kSilentSec) << "the silent devices were waited for one after the other";
}

// Each result reaches the caller when its exchange ends, while silent
// devices are still being waited for.
TEST_F(Pass, AcceptedDeviceIsToldBeforeThePassEnds)
{
    startSim(device(1, "silent") + device(2, "accept") + device(3, "reply 0x91"));
    std::string a1 = addr(1), a2 = addr(2), a3 = addr(3);
    const char* list[] = {a1.c_str(), a2.c_str(), a3.c_str()};
    NetRegResult results[3];
    struct Seen {
        std::mutex m;
        std::vector<std::pair<int, int>> told;  // index, outcome
        std::vector<double> at;
        std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    } seen;
    auto notify = [](int index, const NetRegResult* r, void* ctx) {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard<std::mutex> lock(s->m);
        s->told.push_back({index, r->outcome});
        s->at.push_back(since(s->t0));
    };
    EXPECT_EQ(RegisterPcOnDevicesNotify(list, 3, "desk", results, 0, nullptr, notify, &seen), 1);
    double end = since(seen.t0);
    ASSERT_EQ(seen.told.size(), 3u);
    // The silent device is told last; the others well before the end.
    EXPECT_EQ(seen.told[2], std::make_pair(0, int(NETDEV_REG_NO_ANSWER)));
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(seen.told[size_t(i)].first, 0);
        EXPECT_LT(seen.at[size_t(i)], end - UDPCMD_TIMEOUT_SEC);
    }
}

// No more than 32 exchanges at once, started in list order; a cancel
// starts no new one and ends the waits at once.
TEST_F(Pass, AtMostThirtyTwoAtOnceInListOrderAndCancel)
{
    const int n = NETDEV_PASS_WIDTH + 2;
    std::string conf;
    std::vector<std::string> ips;
    for (int k = 1; k <= n; ++k) {
        conf += device(k, k <= NETDEV_PASS_WIDTH + 1 ? "silent" : "accept");
        ips.push_back(addr(k));
    }
    startSim(conf);
    std::vector<const char*> list;
    for (auto& s : ips)
        list.push_back(s.c_str());
    std::vector<NetRegResult> results(static_cast<size_t>(n));
    PassThread pass([&](const CancelToken* cancel) {
        RegisterPcOnDevices(list.data(), n, "desk", results.data(), 0, cancel);
    });
    ASSERT_TRUE(waitFor([&] { return commands().size() >= size_t(NETDEV_PASS_WIDTH); }));
    // A slot frees only when a silent exchange ends, seconds from now.
    auto t0 = std::chrono::steady_clock::now();
    pass.cancelAndJoin();
    double took = since(t0);
    EXPECT_LT(took, UDPCMD_TIMEOUT_SEC) << "the cancel did not end the waits";

    std::map<std::string, size_t> sends;
    for (const Packet& p : commands())
        ++sends[p.device];
    EXPECT_EQ(sends.size(), size_t(NETDEV_PASS_WIDTH));
    for (int k = 1; k <= NETDEV_PASS_WIDTH; ++k)
        EXPECT_EQ(sends.count("d" + std::to_string(k)), 1u) << "device " << k << " was not among the first";
    for (int k = 0; k < n; ++k)
        EXPECT_EQ(results[size_t(k)].outcome, NETDEV_REG_NO_ANSWER) << "device " << k + 1;
}

// A failed assertion while a pass waits on silent devices: the test still
// ends its pass and joins every thread, and the rows after it run.
TEST_F(Pass, FailedAssertionStillJoinsThePass)
{
    const int n = 4;
    const std::vector<std::string> ips = startDevices(n, "silent");
    const std::vector<const char*> list = cstrs(ips);
    std::vector<NetRegResult> results(static_cast<size_t>(n));
    // A sanitizer's own thread comes with the first one the process makes.
    std::thread([] {}).join();
    const size_t before = threadCount();
    auto t0 = std::chrono::steady_clock::now();
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        [&] {
            PassThread pass([&](const CancelToken* cancel) {
                RegisterPcOnDevices(list.data(), n, "desk", results.data(), 0, cancel);
            });
            ASSERT_TRUE(waitFor([&] { return commands().size() >= size_t(n); }));
            ASSERT_TRUE(false) << "the assertion that fails";
        }();
    }
    ASSERT_EQ(1, failures.size());
    EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
    EXPECT_LT(since(t0), UDPCMD_TIMEOUT_SEC) << "the pass ran on after the failure";
    EXPECT_EQ(before, threadCount()) << "a thread of the pass is still running";
}

TEST_F(Pass, UnregistrationReachesEveryDeviceAtOnce)
{
    const int n = 40;
    const std::vector<std::string> ips = startDevices(n, "silent");
    const std::vector<const char*> list = cstrs(ips);
    auto t0 = std::chrono::steady_clock::now();
    UnregisterPcOnDevices(list.data(), n, "old-name");
    EXPECT_LT(since(t0), 3.0);
    ASSERT_TRUE(waitFor([&] { return commands().size() >= size_t(n); }));
    std::map<std::string, size_t> sends;
    for (const Packet& p : commands()) {
        ++sends[p.device];
        // Command 5 carrying the name.
        EXPECT_EQ(p.hex.substr(30, 2), "05");
        EXPECT_EQ(p.hex.substr(48, 16), "6f6c642d6e616d65");
    }
    EXPECT_EQ(sends.size(), size_t(n));
}

// The search's queries: every device in the order of the answers, the
// silent ones marked, in about one time-out.
TEST_F(Pass, QueriesKeepTheOrderOfTheAnswers)
{
    struct Row {
        int k;
        bool answers;
    } rows[] = {{3, true}, {1, false}, {4, true}, {2, true}, {5, false}, {6, false}};
    std::string conf;
    std::vector<uint32_t> addrs;
    for (const Row& r : rows) {
        conf += device(r.k, "accept", r.answers ? "" : "community other\n");
        addrs.push_back(inet_addr(addr(r.k).c_str()));
    }
    startSim(conf);
    const int n = int(std::size(rows));
    std::vector<NetDeviceInfo> infos(static_cast<size_t>(n));
    auto t0 = std::chrono::steady_clock::now();
    int answered = QueryNetDevices(addrs.data(), n, 1, infos.data(), 0, nullptr);
    double took = since(t0);
    EXPECT_EQ(answered, 3);
    for (int i = 0; i < n; ++i) {
        const Row& r = rows[i];
        const NetDeviceInfo& d = infos[size_t(i)];
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(d.ip, addr(r.k));
        if (!r.answers) {
            EXPECT_NE(d.rc, RET_SNMP_OK);
            continue;
        }
        EXPECT_EQ(d.rc, RET_SNMP_OK);
        EXPECT_STREQ(d.vendor, "QUILLMONT");
        EXPECT_EQ(d.model, "DXR-" + std::to_string(400 + r.k) + "N");
        EXPECT_EQ(d.name, "Name" + std::to_string(r.k));
    }
    EXPECT_LT(took, 2 * 3.0) << "the silent devices were waited for one after the other";

    // Without the name: none asked.
    QueryNetDevices(addrs.data(), 1, 0, infos.data(), 0, nullptr);
    EXPECT_EQ(infos[0].rc, RET_SNMP_OK);
    EXPECT_STREQ(infos[0].name, "");
}

TEST_F(Pass, CancelledQueriesEndAtOnce)
{
    std::string conf;
    std::vector<uint32_t> addrs;
    for (int k = 1; k <= 3; ++k) {
        conf += device(k, "accept", "community other\n");
        addrs.push_back(inet_addr(addr(k).c_str()));
    }
    startSim(conf);
    std::vector<NetDeviceInfo> infos(addrs.size());
    PassThread query(
        [&](const CancelToken* cancel) { QueryNetDevices(addrs.data(), int(addrs.size()), 1, infos.data(), 0, cancel); });
    ASSERT_TRUE(waitFor([&] { return packets("snmp").size() >= addrs.size(); }));
    auto t0 = std::chrono::steady_clock::now();
    query.cancelAndJoin();
    EXPECT_LT(since(t0), 1.0);
    for (const NetDeviceInfo& d : infos)
        EXPECT_NE(d.rc, RET_SNMP_OK) << d.ip;
}

}  // namespace
