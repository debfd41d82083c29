// bench_lpd_delivery LPD-PATH: one 200 MB scan-data delivery through the
// listener (device -> listener -> waiting client, all on loopback) next to
// a direct loopback socket copy of the same bytes, best of three each.
// Prints both throughputs and their ratio (goal: at least 0.7).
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

#include "portfile.h"

namespace {

constexpr size_t kTotal = 200u * 1000 * 1000;
constexpr size_t kPiece = 64 * 1024;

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

uint8_t recvByte(int s)
{
    uint8_t b = 0xEE;
    if (recv(s, &b, 1, MSG_WAITALL) != 1) {
        fprintf(stderr, "no acknowledgement\n");
        exit(1);
    }
    return b;
}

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

void sendData(int s, const std::vector<char>& piece)
{
    for (size_t sent = 0; sent < kTotal; sent += kPiece)
        sendAll(s, piece.data(), std::min(kPiece, kTotal - sent));
}

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double throughListener(uint16_t port, uint16_t seq, const std::vector<char>& piece)
{
    int job = connectTo("127.0.0.1", port);
    uint8_t reg[15] = {0, 127, 0, 0, 1, 'b', 'e', 'n', 'c', 'h', 0, 0, 0, uint8_t(seq), uint8_t(seq >> 8)};
    sendAll(job, reg, sizeof reg);
    if (recvByte(job) != 0)
        exit(1);
    auto t0 = std::chrono::steady_clock::now();
    std::thread device([&] {
        int s = connectTo("127.0.0.1", 3892);
        sendAll(s, "\x02lp\n", 4);
        recvByte(s);
        char ctrl[64];
        uint8_t pkt[20] = {'M', 'F', 'P', 'P', '0', '2', '0', '0', 'M', 'L', '0', '1', uint8_t(seq), uint8_t(seq >> 8),
                           0x32, 0x10};
        std::string file = std::string("Hbench\n\x80M\x00", 10) + std::string(reinterpret_cast<char*>(pkt), 20);
        int n = snprintf(ctrl, sizeof ctrl, "\x02%zu cfA001bench\n", file.size());
        sendAll(s, ctrl, size_t(n));
        recvByte(s);
        file.push_back('\0');
        sendAll(s, file.data(), file.size());
        recvByte(s);
        n = snprintf(ctrl, sizeof ctrl, "\x03%zu dfA001bench\n", kTotal);
        sendAll(s, ctrl, size_t(n));
        recvByte(s);
        sendData(s, piece);
        sendAll(s, "", 1);
        recvByte(s);
        close(s);
    });
    char head[20];
    if (recv(job, head, sizeof head, MSG_WAITALL) != 20)
        exit(1);
    uint8_t yes = 1;
    sendAll(job, &yes, 1);
    size_t got = drain(job);
    double t = seconds(t0);
    device.join();
    close(job);
    if (got != kTotal) {
        fprintf(stderr, "listener delivered %zu of %zu bytes\n", got, kTotal);
        exit(1);
    }
    return double(kTotal) / t;
}

double direct(const std::vector<char>& piece)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender([&] {
        int s = connectTo("127.0.0.1", ntohs(a.sin_port));
        sendData(s, piece);
        close(s);
    });
    int c = accept(ls, nullptr, nullptr);
    size_t got = drain(c);
    double t = seconds(t0);
    sender.join();
    close(c);
    close(ls);
    if (got != kTotal)
        exit(1);
    return double(kTotal) / t;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || !getenv("QDXR_SANDBOX")) {
        fprintf(stderr, "usage (inside qdxr-sandbox): bench_lpd_delivery LPD-PATH\n");
        return 2;
    }
    pid_t lpd = fork();
    if (lpd == 0) {
        execl(argv[1], argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    uint16_t portNet = 0;
    for (int i = 0; i < 200 && bonjour_resolve(LPD_PORT_FILE, LPD_SERVICE_TYPE, &portNet) != 0; ++i)
        usleep(20000);
    if (portNet == 0) {
        fprintf(stderr, "listener did not start\n");
        return 1;
    }
    std::vector<char> piece(kPiece);
    for (size_t i = 0; i < kPiece; ++i)
        piece[i] = char(i * 7);
    double best = 0, bestDirect = 0;
    for (int round = 0; round < 3; ++round) {
        best = std::max(best, throughListener(ntohs(portNet), uint16_t(0x100 + round), piece));
        bestDirect = std::max(bestDirect, direct(piece));
    }
    kill(lpd, SIGTERM);
    waitpid(lpd, nullptr, 0);
    printf("200 MB delivery through the listener: %8.1f MB/s\n", best / 1e6);
    printf("200 MB direct loopback copy:          %8.1f MB/s\n", bestDirect / 1e6);
    printf("ratio listener/direct: %.2f (goal >= 0.70)\n", best / bestDirect);
    return 0;
}
