// Load and abuse in the test network: many large deliveries at once, and a
// stream of malformed traffic; bounded in count and time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "labfixture.h"
#include "netsim_lpd.h"
#include "run.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The limit is in kB, like VmHWM, the peak resident set that peakKb reads.
constexpr long kPeakLimitKb = 400 * 1024;  // the sanitizer's own bookkeeping
#else
constexpr long kPeakLimitKb = 96 * 1024;
#endif

long peakKb(pid_t pid)
{
    // Reads the VmHWM line from /proc/<pid>/status. strtol skips the blanks after the label, and a
    // missing line gives -1.
    std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmHWM:");
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 6, nullptr, 10);
}

class Robust : public LabFixture {};

TEST_F(Robust, FiftyDeliveriesOf20MBAtOnceArriveCompleteWithBoundedMemory)
{
    constexpr int kJobs = 50;
#if defined(__SANITIZE_THREAD__)
    // Under the race detector every byte checked here costs too much for a
    // gigabyte: the same fifty deliveries at once, each smaller.
    constexpr uint64_t kSize = 2'000'000;
#else
    // Fifty deliveries of 20000000 bytes each make one gigabyte through the listener.
    constexpr uint64_t kSize = 20'000'000;
#endif
    constexpr int kFirstSeq = 0x0500;
    struct Job {
        int fd = -1;
        // head collects the 20-byte packet. got counts data bytes after it. good stays true only
        // while every byte checked so far matched.
        std::vector<uint8_t> head;
        uint64_t got = 0;
        bool good = true;
        bool ended = false;
    } jobs[kJobs];
    for (int i = 0; i < kJobs; ++i) {
        int seq = kFirstSeq + i;
        jobs[i].fd = registerJob(lpd_.port(), LAB_DEV1, uint8_t(seq & 0xff), uint8_t(seq >> 8));
        ASSERT_GE(jobs[i].fd, 0) << i;
    }
    sim_->send("deliver dev1 " LAB_PC " seq=" + std::to_string(kFirstSeq) + " count=50 size=" +
               std::to_string(kSize));

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    int open = kJobs;
    std::vector<uint8_t> buf(1 << 16);
    // The poll set is rebuilt each round from the jobs not yet ended. A one-second poll timeout
    // lets the 150 s deadline be checked even when nothing arrives.
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> fds;
        std::vector<int> which;
        for (int i = 0; i < kJobs; ++i)
            if (!jobs[i].ended) {
                fds.push_back({jobs[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Job& j = jobs[which[k]];
            uint16_t seq = uint16_t(kFirstSeq + which[k]);
            // Until the packet is complete, at most the missing header bytes are read, so no data
            // bytes are mixed into head. After 7 header bytes, want is 13.
            size_t want = j.head.size() < 20 ? 20 - j.head.size() : buf.size();
            ssize_t n = recv(j.fd, buf.data(), want, 0);
            // A zero or failed read means the listener closed the job or the connection failed.
            // The job then ends and leaves the poll set.
            if (n <= 0) {
                j.ended = true;
                --open;
                continue;
            }
            if (j.head.size() < 20) {
                j.head.insert(j.head.end(), buf.begin(), buf.begin() + n);
                if (j.head.size() == 20) {
                    uint8_t yes = 1;
                    // The packet's sequence bytes must match this job's number. The answer 1 is
                    // sent either way so the transfer goes on.
                    j.good = j.head[12] == (seq & 0xff) && j.head[13] == (seq >> 8);
                    send(j.fd, &yes, 1, MSG_NOSIGNAL);
                }
                continue;
            }
            // Comparison stops at the first wrong byte, but got keeps counting so the size check
            // still applies.
            for (ssize_t b = 0; b < n && j.good; ++b)
                j.good = buf[size_t(b)] == netsim::deliveryByte(seq, j.got + uint64_t(b));
            j.got += uint64_t(n);
        }
    }
    // The peak is read while the listener is still running, after all transfers.
    long peak = peakKb(lpd_.pid());
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_TRUE(jobs[i].ended) << i;
        EXPECT_TRUE(jobs[i].good) << i;
        EXPECT_EQ(jobs[i].got, kSize) << i;
        close(jobs[i].fd);
    }
    // A gigabyte went through; the listener holds pieces, not files.
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakLimitKb) << "peak resident set in kB";
    printf("listener peak resident set: %ld kB\n", peak);
}

void sendRaw(int s, const std::string& bytes) { send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Opens a socket inside the named simulated host and connects to the listener's address there. It
// returns -1 if the socket or connect fails.
int connectToListener(const char* ns)
{
    int s = labSocketIn(ns, SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3892);
    inet_pton(AF_INET, LAB_PC, &a.sin_addr);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST_F(Robust, MalformedDatagramsTruncatedDeliveriesAndHalfOpenConnectionsLeaveItServing)
{
    // A fixed seed gives the same datagrams on every run.
    std::mt19937 rng(20240601);
    int pc = pushClient(lpd_.port());
    ASSERT_GE(pc, 0);
    auto drain = [&] {
        uint8_t b[65536];
        // Reads without blocking until nothing is left, so relayed records do not pile up unread
        // in the push client's socket.
        while (recv(pc, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
    };

    // Datagrams of every size, some with the model code so they are relayed.
    int u = labSocketIn("dev2", SOCK_DGRAM);
    ASSERT_GE(u, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3892);
    inet_pton(AF_INET, LAB_PC, &to.sin_addr);
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 0 to 1699. Every third datagram of at least 12 bytes gets ML01 at offset
        // 8, which makes it a candidate for relaying.
        std::vector<uint8_t> d(rng() % 1700);
        for (uint8_t& b : d)
            b = uint8_t(rng());
        if (i % 3 == 0 && d.size() >= 12)
            memcpy(d.data() + 8, "ML01", 4);
        sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (i % 20 == 0)
            drain();
    }
    close(u);

    // Deliveries cut short at every step, and garbage.
    static const char kWholeControlFile[] =
        "\x02lp\n\x02" "23 cfA\n\x80M\x00MFPP0200ML01\x00\x00\x32\x10\x00\x00\x00\x00";
    // Each cut stops the exchange at a later point, ending with a whole control file. Its sizeof −
    // 1 leaves out the trailing zero.
    const std::string cuts[] = {
        "",
        "\x02",
        "\x02lp\n",
        std::string("\x02lp\n\x02", 5),
        "\x02lp\n\x02" "100 cfA\n",
        "\x02lp\n\x02" "100 cfA\nHhost\n",
        "\x02lp\n\x02" "-5 cfA\n",
        "\x02lp\n\x02" "99999999999 cfA\n",
        "\x02lp\n\x02 cfA\n",
        std::string(kWholeControlFile, sizeof kWholeControlFile - 1),
        "\x03" "garbage",
    };
    // Three rounds of 11 cuts make 33 connections, each closed right after its bytes are sent.
    for (int round = 0; round < 3; ++round)
        for (const std::string& c : cuts) {
            int s = connectToListener("dev2");
            ASSERT_GE(s, 0);
            sendRaw(s, c);
            close(s);
        }
    // Connections that never say anything.
    std::vector<int> halfOpen;
    // Thirty connections from dev1 stay open and silent until the end of the test.
    for (int i = 0; i < 30; ++i) {
        int s = connectToListener("dev1");
        if (s >= 0)
            halfOpen.push_back(s);
    }
    // A local client that says nothing stalls the internal port for a while only.
    int quietLocal = connectLocal(lpd_.port());

    // Still serving: a job gets its delivery, the push client its notice.
    int job = registerJob(lpd_.port(), LAB_DEV2, 0x77, 0x00);
    ASSERT_GE(job, 0);
    sim_->send("deliver dev2 " LAB_PC " seq=0x77 size=30000");
    // The delivery must arrive whole despite everything sent before it.
    std::vector<uint8_t> pkt = recvBytes(job, 20);
    ASSERT_EQ(pkt.size(), 20u);
    uint8_t yes = 1;
    send(job, &yes, 1, MSG_NOSIGNAL);
    bool closed = false;
    std::vector<uint8_t> data = recvToEnd(job, 10000, &closed);
    EXPECT_EQ(data.size(), 30000u);
    EXPECT_TRUE(closed);

    drain();
    sim_->send("key dev1 " LAB_PC " seq=0x7788");
    // The notice's record is the last thing relayed.
    std::vector<uint8_t> all;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> more = recvToEnd(pc, 100, &closed);
        all.insert(all.end(), more.begin(), more.end());
        if (all.size() >= 60)
            break;
    }
    ASSERT_GE(all.size(), 60u);
    EXPECT_EQ(all[all.size() - 44 + 12], 0x88);
    EXPECT_EQ(all[all.size() - 44 + 13], 0x77);
    // kill with signal 0 only checks that the listener process still exists.
    EXPECT_EQ(kill(lpd_.pid(), 0), 0);

    for (int s : halfOpen)
        close(s);
    if (quietLocal >= 0)
        close(quietLocal);
    close(job);
    close(pc);
}

}  // namespace
