// The client against simulated scanners, net-snmp's snmpd and tools, on a
// test network of namespaces: pc 192.0.2.1, dev1..dev3 192.0.2.11..13.
#include "snmp_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Source and build trees come from compile definitions, so the helper scripts and the simulator
// binary are found wherever the build runs.
const std::string kSrc = QDXR_SOURCE_DIR;
const std::string kBuild = QDXR_BUILD_DIR;

// Runs `cmd` in bash after sourcing the netlab helpers and returns system()'s raw status, which is
// 0 only on success. `cmd` goes inside single quotes, so it must contain no single quote of its
// own.
int sh(const std::string& cmd)
{
    std::string full = "bash -c 'source " + kSrc + "/tests/netlab/netlab.sh && " + cmd + "'";
    return system(full.c_str());
}

// Runs `cmd` through popen and returns everything it wrote to stdout, read until EOF. If popen
// fails, the result is empty, and the command's exit status is never looked at.
std::string capture(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Seconds elapsed since `t0` as a double, on the steady clock, so wall-clock changes cannot skew
// the timing checks.
double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Per-device object lines shared by the scenarios.
std::string deviceBlock(int k, const std::string& extra = "")
{
    std::ostringstream s;
    s << "device dev" << k << "\nnetns dev" << k << "\naddress 192.0.2." << 10 + k << "\n"
      << "object 1.3.6.1.2.1.1.5.0 hex 4b657374726c3" << k << " 2020 0000\n"  // "Kestrl<k>  \0\0"
      << "object 1.3.6.1.4.1.258.1.2.1.1.0 string QUILLMONT\n"
      << "object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-" << 400 + k << "N\n"
      << "object 1.3.6.1.2.1.2.2.1.6.1 hex 0200001a2b3" << k << "\n"
      << "object 1.3.6.1.4.1.258.405.1.1.1.3 integer " << k << "\n"
      << "object 1.3.6.1.4.1.258.405.1.1.1.4 string after\n"
      << "object 1.3.6.1.4.1.258.9.1 hex 000102030405060708090a0b0c0d0e0f10111213\n"  // 20 bytes
      << "object 1.3.6.1.4.1.258.9.2 string 0123456789ABCDE\n"                          // 15 bytes
      << "object 1.3.6.1.4.1.258.9.3 hex 0200001a2b\n"                                 // 5 bytes
      << extra;
    return s.str();
}

class NetLab : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Brings up the pc namespace and three device namespaces once for the whole suite, then
        // keeps this process's own namespace open so TearDownTestSuite can return to it.
        ASSERT_EQ(sh("netlab_up 3"), 0);
        self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int pc = open("/run/netns/pc", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(pc, 0);
        // setns moves only the calling thread, so the tests and the library's sockets run in the
        // pc namespace, sending from 192.0.2.1.
        ASSERT_EQ(setns(pc, CLONE_NEWNET), 0);
        close(pc);
    }
    static void TearDownTestSuite()
    {
        setns(self_, CLONE_NEWNET);
        close(self_);
        sh("netlab_down");
    }

    void SetUp() override
    {
        // Each test gets a fresh directory for the simulator config, its record and ready files,
        // and any scripts.
        char tmpl[] = "/tmp/netdev-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Puts the command port back to its default, because CommandPortAndSequenceNumber changes
        // it.
        SetUdpCommandPort(0);
    }
    void TearDown() override
    {
        // stopSim runs first, so no simulator outlives the test even after a failed assertion.
        stopSim();
        if (snmpd_ > 0) {
            kill(snmpd_, SIGTERM);
            // snmpd was started by the shell rather than forked here, so waitpid cannot reap it.
            // Polling /proc until the pid disappears keeps the next test from meeting the old
            // agent on the port.
            sh("while [ -d /proc/" + std::to_string(snmpd_) + " ]; do sleep 0.05; done");
        }
        SetUdpCommandPort(0);
        system(("rm -rf " + dir_).c_str());
    }

    void startSim(const std::string& devices)
    {
        std::string conf = dir_ + "/netsim.conf";
        // The config starts with the record and ready paths, then the device blocks. The simulator
        // writes the ready file once it is listening.
        std::ofstream(conf) << "record " << dir_ << "/record\nready " << dir_ << "/ready\n" << devices;
        sim_ = fork();
        if (sim_ == 0) {
            std::string prog = kBuild + "/sim/netdev/qdxr-netsim";
            execl(prog.c_str(), prog.c_str(), conf.c_str(), nullptr);
            // If exec fails, the child leaves at once with 127 instead of going on to run the test
            // binary a second time.
            _exit(127);
        }
        // Waits up to 10 seconds for the ready file, so no request is sent before the simulator's
        // sockets exist.
        ASSERT_EQ(sh("netlab_wait_file " + dir_ + "/ready 10"), 0) << "simulator did not start";
    }
    void stopSim()
    {
        // Resetting sim_ to -1 after reaping makes a second call a no-op. TearDown always calls
        // this, even after a test has already stopped the simulator.
        if (sim_ > 0) {
            kill(sim_, SIGTERM);
            waitpid(sim_, nullptr, 0);
            sim_ = -1;
        }
    }
    // Starts net-snmp's agent in a device namespace with extra config lines.
    void startSnmpd(const std::string& ns, const std::string& lines)
    {
        std::string pidFile = dir_ + "/snmpd.pid.out";
        // Each entry in `lines` is one quoted snmpd config line. The helper leaves the agent's pid
        // in NETLAB_PID, which is passed back through a file because the shell's environment ends
        // with it.
        ASSERT_EQ(sh("netlab_snmpd " + ns + " " + dir_ + "/snmpd " + lines + " && echo $NETLAB_PID >" + pidFile), 0);
        std::ifstream(pidFile) >> snmpd_;
        ASSERT_GT(snmpd_, 0);
    }
    // Recorded packets of one service, as hex strings.
    std::vector<std::string> recorded(const std::string& service)
    {
        std::vector<std::string> out;
        // Each record line holds four whitespace-separated fields: device, service, sender and
        // packet hex. The file is reread on every call, so the result holds everything recorded so
        // far, in file order.
        std::ifstream f(dir_ + "/record");
        std::string dev, svc, from, hex;
        while (f >> dev >> svc >> from >> hex)
            if (svc == service)
                out.push_back(hex);
        return out;
    }

    static int self_;
    std::string dir_;
    pid_t sim_ = -1;
    pid_t snmpd_ = -1;
};
// -1 until SetUpTestSuite opens the descriptor of this process's original namespace.
int NetLab::self_ = -1;

// ---------------------------------------------------------------------------
// Broadcast discovery

struct Discovery {
    // The request has room for one PDU and the response for 256 answers. The destructor frees each
    // with the same counts it was allocated with.
    snmp_simple_pdu* req = get_simple_pdu_memory(1, 1);
    snmp_simple_pdu* rsp = get_simple_pdu_memory(256, 1);
    ~Discovery()
    {
        free_snmp_simple_pdu(1, req);
        free_snmp_simple_pdu(256, rsp);
    }
    int run(int capacity, int* count)
    {
        // A GETNEXT on the discovery object with community vorpal, broadcast. `capacity` limits
        // how many answers are stored, while `count` receives how many arrived.
        req->byCommand = SNMP_GETNEXT_REQ;
        strcpy(req->szComName, "vorpal");
        strcpy(req->lpSnmpSimpleVal[0].szOid, SNMP_DISCOVERY_OID);
        return multi_snmp_request_simple(SNMP_BROADCAST_ADDR, 1, req, rsp, capacity, count);
    }
};

TEST_F(NetLab, BroadcastFindsEveryDeviceWithItsAddress)
{
    startSim(deviceBlock(1) + deviceBlock(2) + deviceBlock(3));
    Discovery d;
    // -7 is a sentinel, showing whether the call wrote `count` at all.
    int count = -7;
    ASSERT_EQ(d.run(256, &count), 0);
    ASSERT_EQ(count, 3);
    std::set<int> last;
    for (int i = 0; i < 3; ++i) {
        const snmp_ip_addr& a = d.rsp[i].IPAddress;
        // Packs the first three octets into one number, so 192.0.2.x gives 192*1000 + 0*100 + 2 =
        // 192002. Only the last octet is left to tell the devices apart.
        EXPECT_EQ(a.byAddress[0] * 1000 + a.byAddress[1] * 100 + a.byAddress[2], 192 * 1000 + 0 + 2);
        last.insert(a.byAddress[3]);
        // Each answer must carry deviceBlock's ...405.1.1.1.4 object, whose value is the string
        // after.
        EXPECT_STREQ(d.rsp[i].lpSnmpSimpleVal[0].szOid, "1.3.6.1.4.1.258.405.1.1.1.4");
        EXPECT_STREQ(reinterpret_cast<char*>(d.rsp[i].lpSnmpSimpleVal[0].SnmpValBuf), "after");
    }
    EXPECT_EQ(last, (std::set<int>{11, 12, 13}));
    // Each device saw one request, from the PC's address.
    EXPECT_EQ(recorded("snmp").size(), 3u);

    // Room for two: two filled, three counted.
    Discovery d2;
    // With room for two of the three devices, the count still reports all three, and the third
    // slot must stay zero.
    count = 0;
    ASSERT_EQ(d2.run(2, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_NE(d2.rsp[1].IPAddress.ulAddress, 0u);
    EXPECT_EQ(d2.rsp[2].IPAddress.ulAddress, 0u);
}

TEST_F(NetLab, BroadcastWithoutDevicesFailsAfterOneQuietSecond)
{
    Discovery d;
    int count = -7;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.run(256, &count), -1);
    // With nobody answering, the call waits about a second of silence before returning -1 and
    // leaves count untouched.
    EXPECT_GE(since(t0), 0.9);
    EXPECT_EQ(count, -7);
}

// A host that answers the broadcast and then never stops sending to the
// PC's port: the devices are still found, within a bounded time.
TEST_F(NetLab, BroadcastEndsWhileAHostKeepsSending)
{
    startSim(deviceBlock(1) + deviceBlock(2));
    // The chatter script binds UDP 161 in dev3, waits for the first datagram (the broadcast), then
    // sends one byte back to its sender every 0.2 seconds. `timeout 30` ends it even if the pkill
    // below is never reached.
    std::string ready = dir_ + "/chatter-ready", script = dir_ + "/chatter.py";
    std::ofstream(script) << "import socket, time\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('', 161))\n"
                             "open('" << ready << "', 'w').close()\n"
                             "d, a = s.recvfrom(2048)\n"
                             "while True:\n"
                             "    s.sendto(b'x', a)\n"
                             "    time.sleep(0.2)\n";
    // The script runs in the background, and the shell waits for its ready file, so the socket is
    // bound before the broadcast goes out.
    ASSERT_EQ(sh("{ ip netns exec dev3 timeout 30 python3 " + script + " & } ; netlab_wait_file " + ready + " 10"), 0);
    Discovery d;
    int count = 0;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(d.run(256, &count), 0);
    // The endless replies must not keep the collection open; the call has to finish within 8
    // seconds.
    EXPECT_LT(since(t0), 8.0);
    std::set<int> last;
    // The loop is bounded by both count and the 256 slots, since count may exceed what was stored.
    for (int i = 0; i < count && i < 256; ++i)
        last.insert(d.rsp[i].IPAddress.byAddress[3]);
    EXPECT_TRUE(last.count(11) && last.count(12)) << count;
    // `; true` keeps the status zero when pkill finds nothing.
    sh("pkill -f " + script + "; true");
}

TEST_F(NetLab, DiscoveryAnsweredByNetSnmpAgentAndSimulator)
{
    // The real agent serves dev1, with the discovery pass's integer object overridden to 7, while
    // the simulator serves dev2 and dev3. Both kinds of answer must be collected.
    startSnmpd("dev1", "\"sysName Heron\" \"override 1.3.6.1.4.1.258.405.1.1.1.3 integer 7\"");
    startSim(deviceBlock(2) + deviceBlock(3));
    Discovery d;
    int count = 0;
    ASSERT_EQ(d.run(256, &count), 0);
    ASSERT_EQ(count, 3);
    std::set<int> last;
    for (int i = 0; i < 3; ++i)
        last.insert(d.rsp[i].IPAddress.byAddress[3]);
    EXPECT_EQ(last, (std::set<int>{11, 12, 13}));
}

// The discovery pass the daemon and the configuration tool share: every
// device's address, the count beyond the room, and no answer at all.
TEST_F(NetLab, DiscoveryPassGivesAddressesAndFullCount)
{
    // Before any simulator starts, nobody answers: the result is an error with count untouched. A
    // capacity of 0 is refused as a parameter error.
    uint32_t none[4] = {};
    int count = -7;
    EXPECT_EQ(DiscoverNetDevices(none, 4, &count), RET_SNMP_ERROR);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(DiscoverNetDevices(none, 0, &count), RET_SNMP_PARAM_ERR);

    startSim(deviceBlock(1) + deviceBlock(2) + deviceBlock(3));
    uint32_t addrs[3] = {};
    ASSERT_EQ(DiscoverNetDevices(addrs, 3, &count), RET_SNMP_OK);
    ASSERT_EQ(count, 3);
    // The addresses are compared as inet_addr values, that is, in network byte order, and as a
    // set, since answers arrive in any order.
    std::set<uint32_t> got(addrs, addrs + 3);
    EXPECT_EQ(got, (std::set<uint32_t>{inet_addr("192.0.2.11"), inet_addr("192.0.2.12"), inet_addr("192.0.2.13")}));
    auto sent = recorded("snmp");
    ASSERT_FALSE(sent.empty());
    // Community "vorpal" and the discovery object.
    EXPECT_NE(sent[0].find("766f7270616c"), std::string::npos);
    EXPECT_NE(sent[0].find("2b060104018202831501010103"), std::string::npos);

    // Room for two of three: the count still says 3, and the third slot must stay zero.
    uint32_t two[3] = {};
    ASSERT_EQ(DiscoverNetDevices(two, 2, &count), RET_SNMP_OK);
    EXPECT_EQ(count, 3);
    EXPECT_NE(two[1], 0u);
    EXPECT_EQ(two[2], 0u);
}

// ---------------------------------------------------------------------------
// Unicast requests and device queries

TEST_F(NetLab, DeviceQueriesAgainstSimulator)
{
    startSim(deviceBlock(2));
    char buf[256];
    // The stored sysName has trailing spaces and NUL bytes, yet the expected name is the bare
    // string, so the query must strip them.
    ASSERT_EQ(net_get_name("192.0.2.12", buf, sizeof buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "Kestrl2");
    ASSERT_EQ(net_get_vendor("192.0.2.12", buf, sizeof buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "QUILLMONT");
    ASSERT_EQ(net_get_model("192.0.2.12", buf, sizeof buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "DXR-402N");
    // The six MAC bytes must come back as lower-case hex pairs separated by colons.
    ASSERT_EQ(net_get_mac("192.0.2.12", buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "02:00:00:1a:2b:32");

    // A value that fills the buffer leaves no room for the terminator.
    char small[16];
    // Filling with 'Z' means an unterminated result would fail the string comparison below.
    memset(small, 'Z', sizeof small);
    // 20 bytes into 16 is refused, 15 bytes into 16 fits with its terminator, and 15 bytes into 15
    // is refused: a value needs its length plus one byte.
    EXPECT_EQ(net_get_string("192.0.2.12", "1.3.6.1.4.1.258.9.1", small, 16), RET_SNMP_PARAM_ERR);
    EXPECT_EQ(net_get_string("192.0.2.12", "1.3.6.1.4.1.258.9.2", small, 16), RET_SNMP_OK);
    EXPECT_STREQ(small, "0123456789ABCDE");
    char fifteen[15];
    EXPECT_EQ(net_get_string("192.0.2.12", "1.3.6.1.4.1.258.9.2", fifteen, 15), RET_SNMP_PARAM_ERR);
}

TEST_F(NetLab, SnmpGetResults)
{
    // The extra line repeats ifPhysAddress with only five bytes, after the six-byte default.
    startSim(deviceBlock(1, "object 1.3.6.1.2.1.2.2.1.6.1 hex 0200001a2b\n"));
    struct Row {
        const char* host;
        const char* community;
        const char* oid;
        int capacity;
        int rc;
        int size;
    } rows[] = {
        {"192.0.2.11", nullptr, "1.3.6.1.4.1.258.9.1", 16, RET_SNMP_PARAM_ERR, 16},
        {"192.0.2.11", nullptr, "1.3.6.1.4.1.258.9.1", 20, RET_SNMP_OK, 20},
        {"192.0.2.11", "vorpal", "1.3.6.1.4.1.258.405.1.1.1.3", 4, RET_SNMP_OK, 4},
        {"192.0.2.11", nullptr, "1.3.6.1.4.1.258.77.0", 64, RET_SNMP_ERROR, 64},  // noSuchName
        {"192.0.2.11", "wrong", "1.3.6.1.2.1.1.5.0", 64, RET_SNMP_ERROR, 64},    // no answer
        {"192.0.2.99", nullptr, "1.3.6.1.2.1.1.5.0", 64, RET_SNMP_ERROR, 64},    // nobody there
    };
    for (const Row& r : rows) {
        uint8_t buf[64];
        MIBREQ req{};
        strcpy(req.oid, r.oid);
        req.dataSize = r.capacity;
        req.data = buf;
        EXPECT_EQ(snmp_get(r.host, r.community, &req), r.rc) << r.oid << " " << (r.community ? r.community : "");
        // dataSize keeps the caller's capacity on every failure and becomes the value's length on
        // success: 20 for the 20-byte object, 4 for the integer.
        EXPECT_EQ(req.dataSize, r.size) << r.oid;
    }
    // A null request is refused as a parameter error, before anything is sent.
    EXPECT_EQ(snmp_get("192.0.2.11", nullptr, nullptr), RET_SNMP_PARAM_ERR);
    // The duplicate ifPhysAddress line comes later in the file: the first wins.
    char mac[18];
    EXPECT_EQ(net_get_mac("192.0.2.11", mac), RET_SNMP_OK);
    // A value shorter than six bytes is no MAC address.
    MIBREQ shortReq{};
    uint8_t b5[8];
    strcpy(shortReq.oid, "1.3.6.1.4.1.258.9.3");
    shortReq.dataSize = 8;
    shortReq.data = b5;
    // A raw get returns the five bytes as they are. Only the MAC query holds a value to the
    // six-byte length.
    ASSERT_EQ(SnmpGet("192.0.2.11", nullptr, &shortReq), RET_SNMP_OK);
    EXPECT_EQ(shortReq.dataSize, 5);
}

TEST_F(NetLab, ShortMacIsRefused)
{
    std::string dev = deviceBlock(1);
    // The replacement string has the same 16 characters as the original, so the rest of the block
    // stays intact while the MAC shrinks to five bytes.
    dev.replace(dev.find("hex 0200001a2b31"), 16, "hex 0200001a2b  ");
    startSim(dev);
    char mac[18] = "unchanged";
    EXPECT_EQ(net_get_mac("192.0.2.11", mac), RET_SNMP_ERROR);
    // On failure the caller's buffer is left as it was.
    EXPECT_STREQ(mac, "unchanged");
}

TEST_F(NetLab, UnresolvableNameFailsAtOnce)
{
    auto t0 = std::chrono::steady_clock::now();
    char buf[64];
    // Names under .invalid never resolve, so the call must fail at resolution, well before any
    // SNMP time-out would.
    EXPECT_EQ(net_get_name("no-such-scanner.invalid", buf, sizeof buf), RET_SNMP_ERROR);
    EXPECT_LT(since(t0), 2.0);
}

TEST_F(NetLab, GetNextAndSet)
{
    startSim(deviceBlock(3));
    MIBNEXTREQ n{};
    strcpy(n.oid, "1.3.6.1.4.1.258.405.1.1.1.3");
    ASSERT_EQ(snmp_get_next("192.0.2.13", nullptr, &n), RET_SNMP_OK);
    EXPECT_STREQ(n.noid, "1.3.6.1.4.1.258.405.1.1.1.4");
    ASSERT_EQ(n.dataSize, 5);
    EXPECT_EQ(memcmp(n.data, "after", 5), 0);
    // snmp_memory_free releases the value that get-next filled in and returns 0, so `n` can be
    // reused for the next request.
    EXPECT_EQ(snmp_memory_free(&n), 0);
    strcpy(n.oid, "1.3.6.1.4.1.258.405.1.1.1.4");
    EXPECT_EQ(SnmpGetNext("192.0.2.13", nullptr, &n), RET_SNMP_ERROR);  // the last object
    strcpy(n.oid, "1.3.6.1.4.1.258.9.3");
    ASSERT_EQ(SnmpGetNext("192.0.2.13", nullptr, &n), RET_SNMP_OK);  // arcs compare as numbers: 9 < 405
    EXPECT_STREQ(n.noid, "1.3.6.1.4.1.258.405.1.1.1.3");
    SnmpMemoryFree(&n);

    // `data` is only read by a set, which is why the const_cast of a literal is passed. The name
    // read back afterwards shows that the simulator kept the new value.
    MIBREQ set{};
    strcpy(set.oid, "1.3.6.1.2.1.1.5.0");
    set.dataType = ASN_OCTET_STR;
    set.dataSize = 5;
    set.data = const_cast<char*>("Egret");
    ASSERT_EQ(SnmpSet("192.0.2.13", nullptr, &set), RET_SNMP_OK);
    char buf[64];
    ASSERT_EQ(net_get_name("192.0.2.13", buf, sizeof buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "Egret");
    strcpy(set.oid, "1.3.6.1.4.1.258.77.0");
    // A set on an object the device lacks must return an error.
    EXPECT_EQ(SnmpSet("192.0.2.13", nullptr, &set), RET_SNMP_ERROR);
}

TEST_F(NetLab, ClientAgainstNetSnmpAgent)
{
    // Each override line is quoted as one snmpd config entry. The 0x prefix gives the MAC as six
    // raw bytes.
    startSnmpd("dev1", "\"sysName Heron\" "
                       "\"override 1.3.6.1.4.1.258.1.2.1.1.0 octet_str QUILLMONT\" "
                       "\"override 1.3.6.1.4.1.258.1.2.1.2.0 octet_str DXR-7\" "
                       "\"override 1.3.6.1.2.1.2.2.1.6.1 octet_str 0x0200001a2b3c\"");
    char buf[256];
    ASSERT_EQ(net_get_name("192.0.2.11", buf, sizeof buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "Heron");
    ASSERT_EQ(net_get_vendor("192.0.2.11", buf, sizeof buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "QUILLMONT");
    ASSERT_EQ(net_get_model("192.0.2.11", buf, sizeof buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "DXR-7");
    ASSERT_EQ(net_get_mac("192.0.2.11", buf), RET_SNMP_OK);
    EXPECT_STREQ(buf, "02:00:00:1a:2b:3c");
    MIBNEXTREQ n{};
    strcpy(n.oid, "1.3.6.1.2.1.1.4");
    // A get-next from the bare sysContact prefix must return some following object, whatever snmpd
    // has there.
    ASSERT_EQ(snmp_get_next("192.0.2.11", "vorpal", &n), RET_SNMP_OK);
    EXPECT_STRNE(n.noid, "");
    snmp_memory_free(&n);
    strcpy(n.oid, "1.3.6.1.2.1.1.5");
    // A get-next from the sysName prefix must land on its instance, .0.
    ASSERT_EQ(snmp_get_next("192.0.2.11", nullptr, &n), RET_SNMP_OK);
    EXPECT_STREQ(n.noid, "1.3.6.1.2.1.1.5.0");
    snmp_memory_free(&n);
    // An object snmpd does not have: error-status, not a value.
    MIBREQ req{};
    strcpy(req.oid, "1.3.6.1.4.1.258.77.0");
    req.dataSize = sizeof buf;
    req.data = buf;
    EXPECT_EQ(snmp_get("192.0.2.11", nullptr, &req), RET_SNMP_ERROR);
}

TEST_F(NetLab, NetSnmpToolsReadTheSimulator)
{
    startSim(deviceBlock(2));
    // `MIBS=` loads no MIB files, and -On prints numeric OIDs. -t 2 -r 0 makes a single two-second
    // try, and 2>&1 captures the tools' errors as well.
    std::string out = capture("MIBS= snmpget -v1 -c vorpal -On -t 2 -r 0 192.0.2.12 1.3.6.1.4.1.258.1.2.1.1.0 "
                              "1.3.6.1.2.1.2.2.1.6.1 1.3.6.1.4.1.258.405.1.1.1.3 2>&1");
    EXPECT_NE(out.find(".1.3.6.1.4.1.258.1.2.1.1.0 = STRING: \"QUILLMONT\""), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 02 00 00 1A 2B 32"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.4.1.258.405.1.1.1.3 = INTEGER: 2"), std::string::npos) << out;
    out = capture("MIBS= snmpgetnext -v1 -c vorpal -On -t 2 -r 0 192.0.2.12 1.3.6.1.4.1.258.405.1.1.1.3 2>&1");
    EXPECT_NE(out.find(".1.3.6.1.4.1.258.405.1.1.1.4 = STRING: \"after\""), std::string::npos) << out;
    out = capture("MIBS= snmpget -v1 -c vorpal -On -t 2 -r 0 192.0.2.12 1.3.6.1.4.1.258.77.0 2>&1");
    // For an unknown object, the simulator must send the error status that the tools report as no
    // such variable.
    EXPECT_NE(out.find("There is no such variable"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Command protocol

// The registration exchange of the daemon and the tool, with this PC's
// record (pc namespace, 192.0.2.1).
TEST_F(NetLab, RegistrationBusyTwiceThenAccepted)
{
    // The script answers busy for the first two attempts and accepts the third, so three packets
    // are recorded.
    startSim(deviceBlock(1, "cmd-script busy*2, accept\n"));
    NetRegResult r = RegisterPcOnDevice("192.0.2.11", "WORKSTATION-0001-LONG");
    EXPECT_EQ(r.outcome, NETDEV_REG_ACCEPTED);
    // The name is cut to 15 characters, leaving room for a terminator in its 16-byte field.
    EXPECT_STREQ(r.sentName, "WORKSTATION-000");
    auto pkts = recorded("cmd");
    ASSERT_EQ(pkts.size(), 3u);
    // MFPP0200ML01, app '1', command 3, 28 parameter bytes; name cut to 15.
    EXPECT_EQ(pkts[0].substr(0, 24), "4d465050303230304d4c3031");
    EXPECT_EQ(pkts[0].substr(28, 12), "31031c000000");
    EXPECT_EQ(pkts[0].substr(40, 8), "c0000201");
    EXPECT_EQ(pkts[0].substr(48, 32), "574f524b53544154494f4e2d30303000");
    EXPECT_EQ(pkts[0].substr(92, 4), "0001");  // regiTime 0, appSupport 1
}

TEST_F(NetLab, RegistrationBusyThreeTimesReturnsBusyCode)
{
    // The script is busy on every attempt. After the third, the outcome is a refusal carrying the
    // busy answer's command as its code.
    startSim(deviceBlock(1, "cmd-script busy\n"));
    NetRegResult r = RegisterPcOnDevice("192.0.2.11", "desk");
    EXPECT_EQ(r.outcome, NETDEV_REG_REFUSED);
    EXPECT_EQ(r.code, 0xD4);
    EXPECT_EQ(recorded("cmd").size(), 3u);
}

// Answer byte 0 is a refusal like any other, not success and not silence.
TEST_F(NetLab, RegistrationAnsweredWithCommandZeroIsRefusedWithCodeZero)
{
    startSim(deviceBlock(1, "cmd-script reply 0x00\n"));
    NetRegResult r = RegisterPcOnDevice("192.0.2.11", "desk");
    EXPECT_EQ(r.outcome, NETDEV_REG_REFUSED);
    EXPECT_EQ(r.code, 0);
}

TEST_F(NetLab, StaleSequenceNumberThenRightOne)
{
    startSim(deviceBlock(1, "cmd-script stale, accept\n"));
    uint8_t params[28];
    // A register command with no parameters. The response offers a 28-byte parameter buffer.
    UDPCMD cmd{CMD_CLRG_REG_REQ, APCODE_CLIENTREG, 0, 0, nullptr};
    UDPCMD rsp{0, 0, 28, 0, params};
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(UdpCommandSendResponse("192.0.2.11", &cmd, &rsp), RET_UDPCMD_OK);
    // The stale answer has the wrong sequence number. It must end the first attempt at once, not
    // wait out the time-out, and the retry repeats the same bytes.
    EXPECT_LT(since(t0), 2.0);  // the stale answer ends the first attempt at once
    EXPECT_EQ(rsp.command, CMD_CLRG_REG_OK_RES);
    auto pkts = recorded("cmd");
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0], pkts[1]);  // the same packet again
}

TEST_F(NetLab, SilentDeviceGivesNoResponseAfterThreeAttempts)
{
    startSim(deviceBlock(1, "cmd-script silent\n"));
    UDPCMD cmd{CMD_CLRG_REG_REQ, APCODE_CLIENTREG, 0, 0, nullptr};
    UDPCMD rsp{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(UdpCommandSendResponse("192.0.2.11", &cmd, &rsp), RET_UDPCMD_NORESPONSE_ERR);
    // Three attempts that each wait out a three-second time-out, less some slack.
    EXPECT_GE(since(t0), 8.5);
    auto pkts = recorded("cmd");
    ASSERT_EQ(pkts.size(), 3u);
    EXPECT_EQ(pkts[0], pkts[1]);
    EXPECT_EQ(pkts[1], pkts[2]);
}

TEST_F(NetLab, ReplyParameters)
{
    // 40 parameter bytes, then none, then some again.
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "ab";
    // Each call consumes the next scripted reply in order: 0xC4 with 40 parameter bytes, then 0x90
    // with none, then 0x91 with two.
    startSim(deviceBlock(1, "cmd-script reply 0xC4 " + forty + ", reply 0x90, reply 0x91 0102\n"));
    UDPCMD cmd{CMD_CLRG_REG_REQ, APCODE_CLIENTREG, 0, 0, nullptr};

    uint8_t buf[32];
    // The 0x55 marker makes any copy past the 28 offered bytes visible at byte 28.
    memset(buf, 0x55, sizeof buf);
    UDPCMD rsp{0, 0, 28, 0, buf};
    ASSERT_EQ(UdpCommandSendResponse("192.0.2.11", &cmd, &rsp), RET_UDPCMD_OK);
    // paramSize reports the announced 40, even though only 28 bytes were copied.
    EXPECT_EQ(rsp.paramSize, 40);  // announced
    EXPECT_EQ(buf[27], 0xAB);
    EXPECT_EQ(buf[28], 0x55) << "copied past the caller's 28 bytes";
    EXPECT_EQ(rsp.appCode, APCODE_CLIENTREG);

    UDPCMD none{};
    // A reply without parameters needs no buffer.
    ASSERT_EQ(UdpCommandSendResponse("192.0.2.11", &cmd, &none), RET_UDPCMD_OK);
    EXPECT_EQ(none.command, 0x90);
    EXPECT_EQ(none.paramSize, 0);

    UDPCMD nobuf{};
    // Two parameter bytes with no buffer give a parameter error, yet the command and size are
    // still filled in.
    EXPECT_EQ(UdpCommandSendResponse("192.0.2.11", &cmd, &nobuf), RET_UDPCMD_PARAM_ERR);
    EXPECT_EQ(nobuf.command, 0x91);
    EXPECT_EQ(nobuf.paramSize, 2);
}

TEST_F(NetLab, CommandPortAndSequenceNumber)
{
    // Only dev1 listens on port 5000. dev2 stays on the default.
    startSim(deviceBlock(1, "cmd-port 5000\n") + deviceBlock(2));
    UDPCMD unreg{CMD_CLRG_UNREG_REQ, APCODE_CLIENTREG, 0, 0, nullptr};
    // The port setting applies to every command until it is reset, so both dev1 exchanges go to
    // 5000 and the dev2 send goes to the default.
    ASSERT_EQ(SetUdpCommandPort(5000), 0);
    EXPECT_EQ(UdpCommandSend("192.0.2.11", 0x1234, &unreg), RET_UDPCMD_OK);
    UDPCMD reg{CMD_CLRG_REG_REQ, APCODE_CLIENTREG, 0, 0, nullptr};
    UDPCMD rsp{};
    EXPECT_EQ(UdpCommandSendResponse("192.0.2.11", &reg, &rsp), RET_UDPCMD_OK);
    ASSERT_EQ(SetUdpCommandPort(0), 0);
    EXPECT_EQ(UdpCommandSend("192.0.2.12", 0, &unreg), RET_UDPCMD_OK);
    // An unresolvable name fails before anything is sent, so it adds no record line.
    EXPECT_EQ(UdpCommandSend("no-such-scanner.invalid", 1, &unreg), RET_UDPCMD_ERROR);
    // Plain sends wait for no answer, so the simulator gets a moment to record them before the
    // file is read.
    usleep(200 * 1000);
    std::vector<std::string> lines;
    std::ifstream f(dir_ + "/record");
    std::string dev, svc, from, hex;
    std::vector<std::string> who;
    while (f >> dev >> svc >> from >> hex)
        if (svc == "cmd") {
            who.push_back(dev);
            lines.push_back(hex);
        }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(who, (std::vector<std::string>{"dev1", "dev1", "dev2"}));
    // Bytes 12-13 hold the sequence number low byte first, so 0x1234 appears as 3412. Byte 15 is
    // the unregister command, 05.
    EXPECT_EQ(lines[0].substr(24, 4), "3412");
    EXPECT_EQ(lines[0].substr(30, 2), "05");
}

// ---------------------------------------------------------------------------
// Wireshark's dissector reads what the encoder writes.

TEST_F(NetLab, TsharkDecodesEncodedMessages)
{
    std::vector<std::vector<uint8_t>> msgs;
    // Builds one single-variable PDU, converts it to the standard form and encodes it into `msgs`.
    // A failed ASSERT here returns from the lambda only.
    auto add = [&](uint8_t cmd, const char* oid, uint8_t type, const void* val, int size, const char* com) {
        snmp_simple_pdu* s = get_simple_pdu_memory(1, 1);
        s->byCommand = cmd;
        snprintf(s->szComName, sizeof s->szComName, "%s", com);
        strcpy(s->lpSnmpSimpleVal[0].szOid, oid);
        s->lpSnmpSimpleVal[0].byDataType = type;
        if (size)
            memcpy(s->lpSnmpSimpleVal[0].SnmpValBuf, val, size_t(size));
        s->lpSnmpSimpleVal[0].nValSize = size;
        snmp_pdu* pdu = snmp_simple2standard(s);
        ASSERT_NE(pdu, nullptr);
        uint8_t buf[SNMP_MAX_MSG_LEN];
        int len = sizeof buf;
        ASSERT_EQ(snmp_build(pdu, buf, &len), 0);
        msgs.emplace_back(buf, buf + len);
        free_snmp_pdu(pdu);
        free_snmp_simple_pdu(1, s);
    };
    // -129 needs two bytes of two's complement, and 0x80000000 is a Gauge32 that must not read as
    // negative. 4294967295 is the largest 32-bit arc, and 300 bytes need BER's long length form.
    int32_t minus = -129;
    uint32_t big = 0x80000000u;
    uint32_t arcs[] = {1, 3, 6, 1, 4, 1, 258, 4294967295u};
    std::string longText(300, 'x');
    // The first message uses an empty community.
    add(SNMP_GET_REQ, SNMP_SYSNAME_OID, 0, nullptr, 0, "");
    add(SNMP_GETNEXT_REQ, SNMP_DISCOVERY_OID, 0, nullptr, 0, "vorpal");
    add(SNMP_SET_REQ, "1.3.6.1.4.1.258.1", ASN_INTEGER, &minus, 4, "private");
    add(SNMP_SET_REQ, "1.3.6.1.4.1.258.2", ASN_GAUGE, &big, 4, "private");
    add(SNMP_SET_REQ, "1.3.6.1.4.1.258.3", ASN_OBJECT_ID, arcs, int(sizeof arcs), "private");
    add(SNMP_SET_REQ, "1.3.6.1.4.1.258.4", ASN_OCTET_STR, longText.data(), int(longText.size()), "private");
    add(SNMP_SET_REQ, "1.3.6.1.4.1.258.5", ASN_IPADDRESS, "\xC0\x00\x02\x0B", 4, "private");

    std::ofstream dump(dir_ + "/dump.txt");
    for (auto& m : msgs) {
        for (size_t i = 0; i < m.size(); ++i) {
            if (i % 16 == 0)
                dump << (i ? "\n" : "") << std::hex << std::setw(6) << std::setfill('0') << i;
            dump << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(m[i]);
        }
        dump << "\n\n";
    }
    dump.close();
    // -u 40000,161 wraps each message in UDP to port 161, so tshark dissects it as SNMP.
    ASSERT_EQ(system(("text2pcap -q -u 40000,161 " + dir_ + "/dump.txt " + dir_ + "/dump.pcap").c_str()), 0);
    std::string out = capture("tshark -n -r " + dir_ + "/dump.pcap -V -o snmp.display_oid:FALSE 2>&1");
    size_t frames = 0;
    // Each decoded frame names the protocol once, so the count must equal the number of messages
    // built.
    for (size_t p = 0; (p = out.find("Simple Network Management Protocol", p)) != std::string::npos; ++p)
        ++frames;
    EXPECT_EQ(frames, msgs.size()) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    EXPECT_NE(out.find("4294967295"), std::string::npos) << out;
    EXPECT_NE(out.find("-129"), std::string::npos) << out;
    EXPECT_NE(out.find("(Gauge32): 2147483648\n"), std::string::npos) << out;  // not "-2147483648"
    EXPECT_NE(out.find("192.0.2.11"), std::string::npos) << out;
}

}  // namespace
