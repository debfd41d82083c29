// bench_lpd_delivery LPD-PATH: 200 MB of scan data through the listener
// (device -> listener -> waiting client, all on loopback) next to direct
// loopback socket copies of the same bytes, in the same run: as one
// delivery (goal: at least 0.8 of the direct copy's throughput), and split
// over 10 and over 50 deliveries at once (goal: at least 0.6 of as many
// direct copies at once). Median of kRuns runs each, alternating.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "portfile.h"

namespace {

// Total bytes per measured case. 200,000,000 divides evenly by 1, 10 and 50, so the per-delivery
// shares (200,000,000, 20,000,000 and 4,000,000) always add back to exactly this amount.
constexpr size_t kTotal = 200u * 1000 * 1000;
// Size of the one reusable send buffer. Every stream, through the listener or direct, is this
// buffer sent over and over.
constexpr size_t kPiece = 64 * 1024;
// Runs per side per case. The median of 7 is the 4th smallest.
constexpr int kRuns = 7;

// Opens a TCP connection to ip:port and ends the whole process on failure, so callers never get
// back a socket that failed to connect.
int connectTo(const char* ip, uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("connect");
        exit(1);
    }
    return s;
}

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes a closed peer show up as
// an error return, which exits, instead of raising SIGPIPE.
void sendAll(int s, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = send(s, c, n, MSG_NOSIGNAL);
        if (w <= 0) {
            perror("send");
            exit(1);
        }
        c += w;
        n -= size_t(w);
    }
}

// Reads exactly one byte. The 0xEE start value is never returned, because anything other than a
// 1-byte read exits.
uint8_t recvByte(int s)
{
    uint8_t b = 0xEE;
    if (recv(s, &b, 1, MSG_WAITALL) != 1) {
        fprintf(stderr, "no acknowledgement\n");
        exit(1);
    }
    return b;
}

// Counts bytes until the peer closes (recv returns 0) or an error occurs. The data itself is
// discarded.
size_t drain(int s)
{
    static char buf[1 << 17];
    size_t total = 0;
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return total;
        total += size_t(n);
    }
}

// Repeats the buffer until total is reached, with a short last send. For example, 4,000,000 bytes
// go as 61 full buffers (3,997,696 bytes) plus 2,304.
void sendData(int s, const std::vector<char>& piece, size_t total)
{
    for (size_t sent = 0; sent < total; sent += kPiece)
        sendAll(s, piece.data(), std::min(kPiece, total - sent));
}

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One device's delivery of `size` bytes for job `seq`.
void deliver(uint16_t seq, size_t size, const std::vector<char>& piece)
{
    // The device side always connects to the fixed port 3892, while jobs register on the port
    // resolved in main.
    int s = connectTo("127.0.0.1", 3892);
    sendAll(s, "\x02lp\n", 4);
    // Every step below is answered by one acknowledgement byte. deliver reads it without checking
    // its value, which keeps each send in step with the listener.
    recvByte(s);
    char ctrl[64];
    // The 20-byte packet carries seq low byte first at offsets 12 and 13. receiveJob expects
    // exactly 20 bytes of head.
    uint8_t pkt[20] = {'M', 'F', 'P', 'P', '0', '2', '0', '0', 'M', 'L', '0', '1', uint8_t(seq), uint8_t(seq >> 8),
                       0x32, 0x10};
    std::string file = std::string("Hbench\n\x80M\x00", 10) + std::string(reinterpret_cast<char*>(pkt), 20);
    // The announced count is the file size before the zero byte appended below, so that zero is
    // sent after the counted bytes.
    int n = snprintf(ctrl, sizeof ctrl, "\x02%zu cfA001bench\n", file.size());
    sendAll(s, ctrl, size_t(n));
    recvByte(s);
    file.push_back('\0');
    sendAll(s, file.data(), file.size());
    recvByte(s);
    n = snprintf(ctrl, sizeof ctrl, "\x03%zu dfA001bench\n", size);
    sendAll(s, ctrl, size_t(n));
    recvByte(s);
    sendData(s, piece, size);
    // The empty string literal's terminator is sent as one zero byte, ending the data file before
    // the last acknowledgement.
    sendAll(s, "", 1);
    recvByte(s);
    close(s);
}

// A job registered for sequence number `seq`: its client connection.
int registerJob(uint16_t port, uint16_t seq)
{
    int job = connectTo("127.0.0.1", port);
    // The last two bytes carry seq low byte first, matching the packet deliver sends for the same
    // job. Any acknowledgement other than 0 exits.
    uint8_t reg[15] = {0, 127, 0, 0, 1, 'b', 'e', 'n', 'c', 'h', 0, 0, 0, uint8_t(seq), uint8_t(seq >> 8)};
    sendAll(job, reg, sizeof reg);
    if (recvByte(job) != 0)
        exit(1);
    return job;
}

// The job's side: the command packet, the answer "send it", the data.
size_t receiveJob(int job)
{
    char head[20];
    if (recv(job, head, sizeof head, MSG_WAITALL) != 20)
        exit(1);
    // Answers 1, then counts the data until the listener closes the connection.
    uint8_t yes = 1;
    sendAll(job, &yes, 1);
    size_t got = drain(job);
    close(job);
    return got;
}

// kTotal bytes through the listener as `n` deliveries at once; bytes/s.
double throughListener(uint16_t port, uint16_t seqBase, int n, const std::vector<char>& piece)
{
    size_t each = kTotal / size_t(n);
    std::vector<int> jobs;
    // Jobs are registered before t0, so only the deliveries themselves are timed.
    for (int i = 0; i < n; ++i)
        jobs.push_back(registerJob(port, uint16_t(seqBase + i)));
    std::vector<size_t> got(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        // Two threads per delivery, one receiving and one sending. got is sized beforehand, so
        // each receiver writes only its own slot.
        threads.emplace_back([&, i] { got[size_t(i)] = receiveJob(jobs[size_t(i)]); });
        threads.emplace_back([&, i] { deliver(uint16_t(seqBase + i), each, piece); });
    }
    for (std::thread& t : threads)
        t.join();
    double t = seconds(t0);
    for (size_t g : got) {
        if (g != each) {
            fprintf(stderr, "listener delivered %zu of %zu bytes\n", g, each);
            exit(1);
        }
    }
    // For example, 10 deliveries of 20,000,000 bytes in 0.5 s give 400,000,000 bytes/s.
    return double(each) * n / t;
}

// The same bytes as `n` direct loopback copies at once; bytes/s.
double direct(int n, const std::vector<char>& piece)
{
    size_t each = kTotal / size_t(n);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address has port 0, so the kernel picks a free port; getsockname reads it back
    // for the senders.
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A backlog of 128 covers all 50 connections of the largest case if every sender connects
    // before any accept runs.
    listen(ls, 128);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<size_t> got(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            int s = connectTo("127.0.0.1", ntohs(a.sin_port));
            sendData(s, piece, each);
            close(s);
        });
        // Acceptors take connections in any order, so got[i] may come from any sender. Since all
        // senders carry each bytes, the check below still holds.
        threads.emplace_back([&, i] {
            int c = accept(ls, nullptr, nullptr);
            got[size_t(i)] = drain(c);
            close(c);
        });
    }
    for (std::thread& t : threads)
        t.join();
    double t = seconds(t0);
    close(ls);
    for (size_t g : got)
        if (g != each)
            exit(1);
    return double(each) * n / t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Returns the element at size/2. With kRuns of 7 that is index 3, the true middle.
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    // Runs only with exactly one path argument and QDXR_SANDBOX set.
    if (argc != 2 || !getenv("QDXR_SANDBOX")) {
        fprintf(stderr, "usage (inside qdxr-sandbox): bench_lpd_delivery LPD-PATH\n");
        return 2;
    }
    pid_t lpd = fork();
    if (lpd == 0) {
        // Starts the listener with no arguments. If exec fails, _exit(127) is called and main then
        // never finds a port.
        execl(argv[1], argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    uint16_t portNet = 0;
    // Polls the port file up to 200 times 20 ms, about 4 s. portNet stays in network byte order
    // until ntohs at each use.
    for (int i = 0; i < 200 && bonjour_resolve(LPD_PORT_FILE, LPD_SERVICE_TYPE, &portNet) != 0; ++i)
        usleep(20000);
    if (portNet == 0) {
        fprintf(stderr, "listener did not start\n");
        return 1;
    }
    std::vector<char> piece(kPiece);
    // i*7 truncated to char gives varied byte values instead of one repeated byte.
    for (size_t i = 0; i < kPiece; ++i)
        piece[i] = char(i * 7);
    struct Case {
        int deliveries;
        double goal;
    } cases[] = {{1, 0.8}, {10, 0.6}, {50, 0.6}};
    uint16_t seq = 0x100;
    for (const Case& c : cases) {
        std::vector<double> viaListener, plain;
        for (int round = 0; round < kRuns; ++round) {
            viaListener.push_back(throughListener(ntohs(portNet), seq, c.deliveries, piece));
            // seq advances by the deliveries just used, so no two jobs in one run share a sequence
            // number.
            seq = uint16_t(seq + c.deliveries);
            // Listener and direct runs alternate within each round, so a change in machine load
            // affects both sides alike.
            plain.push_back(direct(c.deliveries, piece));
        }
        double l = median(viaListener), d = median(plain);
        printf("200 MB as %2d deliveries: listener %8.1f MB/s, direct %8.1f MB/s, ratio %.2f (goal >= %.1f) %s\n",
               c.deliveries, l / 1e6, d / 1e6, l / d, c.goal, l / d >= c.goal ? "met" : "MISSED");
        fflush(stdout);
    }
    kill(lpd, SIGTERM);
    // Reaps the listener after SIGTERM so no zombie is left.
    waitpid(lpd, nullptr, 0);
    return 0;
}
