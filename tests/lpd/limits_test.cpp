// Bounded work per peer, in the test network: an overall deadline per
// device connection, a cap on connections per peer address and in all, and waiting
// pull clients that keep their jobs through all of it (also when they
// half-close their connection).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "labfixture.h"
#include "states.h"

namespace {

constexpr int kPerPeer = 64;

using Clock = std::chrono::steady_clock;

int connectDevice(const char* ns)
{
    int s = labSocketIn(ns, SOCK_STREAM);
    if (s < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(3892);
    inet_pton(AF_INET, LAB_PC, &a.sin_addr);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool sendText(int s, const std::string& t) { return send(s, t.data(), t.size(), MSG_NOSIGNAL) == ssize_t(t.size()); }

// Seconds until the listener closes `s` while `feed` sends a byte every
// half second; -1 when it is still open after `limitSec`.
double secondsUntilClosed(int s, bool feed, int limitSec)
{
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(limitSec)) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 500) > 0) {
            char b[64];
            ssize_t n = recv(s, b, sizeof b, 0);
            if (n <= 0)
                return std::chrono::duration<double>(Clock::now() - start).count();
        } else if (feed && !sendText(s, "x")) {
            return std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    return -1;
}

bool answer(int fd, uint8_t b) { return send(fd, &b, 1, MSG_NOSIGNAL) == 1; }

// A delivery of `size` bytes for `job` arrives whole.
void expectDelivered(Simulator* sim, int job, uint16_t seq, size_t size)
{
    sim->send("deliver dev1 " LAB_PC " seq=" + std::to_string(seq) + " size=" + std::to_string(size));
    std::vector<uint8_t> pkt = recvBytes(job, 20);
    ASSERT_EQ(pkt.size(), 20u);
    EXPECT_EQ(pkt[12], seq & 0xff);
    ASSERT_TRUE(answer(job, 1));
    bool closed = false;
    std::vector<uint8_t> data = recvToEnd(job, 10000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(data.size(), size);
}

class Limits : public LabFixture {
protected:
    void TearDown() override
    {
        if (HasFailure())
            printf("--- listener log\n%s--- simulator record\n%s", lpd_.log().c_str(), sim_->record().c_str());
    }
};

// 70 s of connection time become 5 s.
class SlowPeers : public Limits {
protected:
    static void SetUpTestSuite()
    {
        setenv("QDXR_LPD_TIME_SCALE", "14", 1);
        LabFixture::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        unsetenv("QDXR_LPD_TIME_SCALE");
        LabFixture::TearDownTestSuite();
    }
};

TEST_F(SlowPeers, AreDroppedAtTheDeadlineWhateverTheyTrickle)
{
    struct Case {
        const char* what;
        std::string prefix;  // sent at once, acknowledged by the listener
        int acks;
        bool trickle;
    } cases[] = {
        {"silent after connecting", "", 0, false},
        {"control file one byte every half second", "\x02q\n", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int s = connectDevice("dev2");
        ASSERT_GE(s, 0);
        if (c.acks) {
            ASSERT_TRUE(sendText(s, c.prefix));
            EXPECT_EQ(recvBytes(s, 1), std::vector<uint8_t>{0});
            ASSERT_TRUE(sendText(s, "\x02" "100 cfA\n"));
            EXPECT_EQ(recvBytes(s, 1), std::vector<uint8_t>{0});
        }
        double t = secondsUntilClosed(s, c.trickle, 30);
        EXPECT_GT(t, 3.0);
        EXPECT_LT(t, 15.0);
        close(s);
    }
}

// A device that goes silent in the middle of its data, never closing (a
// pulled cable): the delivery's deadline ends it, for the device and the
// waiting client alike. 1 MB announced: (70 s + 61 s) / 14, about 9.4 s.
TEST_F(SlowPeers, DeviceSilentInItsDataIsDroppedAtTheDeadline)
{
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x42, 0x00);
    ASSERT_GE(job, 0);
    auto start = Clock::now();
    sim_->send("deliver dev1 " LAB_PC " seq=0x42 size=1000000 stall-after=5000");
    std::vector<uint8_t> pkt = recvBytes(job, 20);
    ASSERT_EQ(pkt.size(), 20u);
    ASSERT_TRUE(answer(job, 1));
    bool closed = false;
    std::vector<uint8_t> data = recvToEnd(job, 30000, &closed);
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(closed);
    EXPECT_LT(data.size(), 1000000u);
    EXPECT_GT(t, 5.0);
    EXPECT_LT(t, 25.0);
    EXPECT_NE(sim_->waitRecord("deliver seq=66 result=stalled-closed", 10000), "") << sim_->record();
    close(job);
}

TEST_F(Limits, DeliverySucceedsWhileAnotherAddressHoldsItsCap)
{
    // Waiting before the crowd comes, and still waiting after it.
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x31, 0x00);
    ASSERT_GE(job, 0);
    std::vector<int> idle;
    for (int i = 0; i < kPerPeer; ++i) {
        int s = connectDevice("dev2");
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    // One more from the same address: refused at once; the others held.
    int extra = connectDevice("dev2");
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedWithoutData(extra, 5000));
    close(extra);
    EXPECT_TRUE(waitUntil([&] { return lpd_.connectionsFrom(LAB_DEV2) == kPerPeer; })) << lpd_.log();

    expectDelivered(sim_, job, 0x31, 50000);
    close(job);
    // The idle ones were held all along.
    for (int s : idle) {
        EXPECT_TRUE(quiet(s, 10));
        close(s);
    }
}

// Deliveries under way when the listener is stopped are cut off, not
// waited for: it ends at once, and every device sees its connection close.
TEST_F(Limits, StopWhileDevicesHoldDeliveriesEndsAtOnce)
{
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        int s = connectDevice("dev2");
        ASSERT_GE(s, 0);
        held.push_back(s);
    }
    // One exchange begun: the listener has answered its first byte. The
    // connections are taken in turn, so every one above is served by now.
    int begun = connectDevice("dev1");
    ASSERT_GE(begun, 0);
    ASSERT_TRUE(sendText(begun, std::string(1, '\x02')));
    ASSERT_EQ(recvBytes(begun, 1), std::vector<uint8_t>{0});
    held.push_back(begun);

    auto start = Clock::now();
    EXPECT_EQ(SIGTERM, lpd_.stop(SIGTERM));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(took, 3.0);
    for (int s : held) {
        EXPECT_TRUE(closedWithoutData(s, 2000));
        close(s);
    }
}

// A delivery waiting on its local client, not on the device, ends at the
// stop as well: the listener joins it at once instead of giving up on it
// after its bounded wait of 2 s.
TEST_F(Limits, StopWhileADeliveryWaitsOnAClientThatReadsNothingEndsAtOnce)
{
    struct Case {
        const char* what;
        bool answers;  // with 1, so that the data follows unread
    } cases[] = {
        {"the client never answers the command packet", false},
        {"the client takes the data but reads none of it", true},
    };
    uint8_t seq = 0x61;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (lpd_.pid() <= 0) {
            ASSERT_TRUE(lpd_.start()) << lpd_.log();
        }
        int job = registerJob(lpd_.port(), LAB_DEV1, seq, 0x00);
        ASSERT_GE(job, 0);
        // Little room at the client: the relay soon waits for it.
        int small = 4096;
        setsockopt(job, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sim_->send("deliver dev1 " LAB_PC " seq=" + std::to_string(seq) + " size=50000000");
        ASSERT_EQ(recvBytes(job, 20).size(), 20u) << lpd_.log();
        if (c.answers) {
            ASSERT_TRUE(answer(job, 1));
            ASSERT_TRUE(waitUntil([&] {
                int queued = 0;
                return ioctl(job, FIONREAD, &queued) == 0 && queued > 0;
            })) << lpd_.log();
        }
        ASSERT_TRUE(hasThread(lpd_.pid(), "lpd-delivery"));

        auto start = Clock::now();
        EXPECT_EQ(SIGTERM, lpd_.stop(SIGTERM));
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(took, 1.5);
        EXPECT_NE(sim_->waitRecord("dev1 deliver seq=" + std::to_string(seq) + " "), "");
        close(job);
        ++seq;
    }
}

// With this open-file limit the listener takes (620 - 64 - 256) / 3 device
// connections in all, fewer than two addresses may hold.
constexpr unsigned kSmallFileLimit = 620;
constexpr int kTotal = 100;

class TotalCap : public Limits {
protected:
    void SetUp() override { ASSERT_TRUE(lpd_.start(kSmallFileLimit)) << lpd_.log(); }
};

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(TotalCap, IsHeldByIdleConnectionsFromSeveralAddresses)
{
    int job = registerJob(lpd_.port(), LAB_DEV1, 0x51, 0x00);
    ASSERT_GE(job, 0);
    // Half from each device: neither comes near its own cap.
    std::vector<int> idle;
    for (int i = 0; i < kTotal; ++i) {
        int s = connectDevice(i % 2 ? "dev1" : "dev2");
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    struct Case {
        const char* what;
        const char* ns;
        const char* addr;
        int held;  // from that address
    } cases[] = {
        {"from an address holding half", "dev2", LAB_DEV2, kTotal / 2},
        {"from the other one", "dev1", LAB_DEV1, kTotal / 2},
        {"from an address holding none", "pc", LAB_PC, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int extra = connectDevice(c.ns);
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(closedWithoutData(extra, 5000));
        close(extra);
        EXPECT_TRUE(waitUntil([&] {
            return lpd_.connectionsFrom(c.addr) == c.held &&
                   lpd_.connectionsFrom(LAB_DEV1) + lpd_.connectionsFrom(LAB_DEV2) == kTotal;
        })) << lpd_.log();
    }
    // A real delivery meanwhile is refused too, and takes no job with it.
    sim_->send("deliver dev1 " LAB_PC " seq=0x51 size=50000");
    std::string refused = sim_->waitRecord("dev1 deliver seq=81 ");
    EXPECT_NE(refused, "");
    EXPECT_EQ(refused.find("result=done"), std::string::npos) << refused;
    EXPECT_TRUE(quiet(job, 10));
    for (int s : idle) {
        EXPECT_TRUE(quiet(s, 10));
        close(s);
    }

    // Each closed connection frees its place once its thread has seen the
    // close; a delivery before that is refused like the one above.
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        size_t before = occurrences(sim_->record(), "dev1 deliver seq=81 ");
        sim_->send("deliver dev1 " LAB_PC " seq=0x51 size=50000");
        for (int i = 0; i < 200 && !served && occurrences(sim_->record(), "dev1 deliver seq=81 ") == before; ++i)
            served = !quiet(job, 50);
    }
    ASSERT_TRUE(served) << "no delivery got through after the connections went";
    std::vector<uint8_t> pkt = recvBytes(job, 20);
    ASSERT_EQ(pkt.size(), 20u);
    EXPECT_EQ(pkt[12], 0x51);
    ASSERT_TRUE(answer(job, 1));
    bool closed = false;
    EXPECT_EQ(recvToEnd(job, 10000, &closed).size(), 50000u);
    EXPECT_TRUE(closed);
    close(job);
    EXPECT_NE(sim_->waitRecord("dev1 deliver seq=81 result=done"), "");
    EXPECT_EQ(lpd_.stop(SIGTERM), SIGTERM) << "the listener did not end cleanly";
}

TEST_F(Limits, HalfClosedClientKeepsItsJobAClosedOneLosesIt)
{
    int half = registerJob(lpd_.port(), LAB_DEV1, 0x41, 0x00);
    int gone = registerJob(lpd_.port(), LAB_DEV1, 0x42, 0x00);
    ASSERT_GE(half, 0);
    ASSERT_GE(gone, 0);
    uint16_t halfPort = localPort(half), gonePort = localPort(gone);
    ASSERT_EQ(0, shutdown(half, SHUT_WR));
    close(gone);
    // Both hang-ups are looked at in one pass over the waiting jobs: the
    // closed one's connection goes, the half-closed one's stays.
    ASSERT_TRUE(waitUntil([&] { return !lpd_.holdsClient(gonePort); })) << lpd_.log();
    EXPECT_TRUE(lpd_.holdsClient(halfPort));

    sim_->send("deliver dev1 " LAB_PC " seq=0x42 size=1000");
    EXPECT_NE(sim_->waitRecord("dev1 deliver seq=66 result=no-data"), "");
    // The half-closed client still gets its command packet; having no way
    // left to ask for the data, it gets none.
    sim_->send("deliver dev1 " LAB_PC " seq=0x41 size=1000");
    std::vector<uint8_t> pkt = recvBytes(half, 20);
    ASSERT_EQ(pkt.size(), 20u);
    EXPECT_EQ(pkt[12], 0x41);
    EXPECT_TRUE(closedWithoutData(half, 10000));
    EXPECT_NE(sim_->waitRecord("dev1 deliver seq=65 result=no-data"), "");
    close(half);
}

}  // namespace
