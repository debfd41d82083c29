// The listener in the test network: namespaces "pc" (192.0.2.1), "dev1"
// (192.0.2.11) and "dev2" (192.0.2.12) made with netlab.sh inside the
// sandbox, QuillmontDXRlpd running in "pc", the device simulator playing
// dev1 and dev2. The test process itself lives in "pc" and plays the local
// programs (push client, waiting pull jobs).
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#define LAB_PC "192.0.2.1"
#define LAB_DEV1 "192.0.2.11"
#define LAB_DEV2 "192.0.2.12"

// Builds the network and moves this process into "pc" (once per process).
void labUp();
// A socket opened in another namespace of the test network.
int labSocketIn(const std::string& ns, int type);

class Listener {
public:
    ~Listener();
    // Started: both ports published and the device ports taken.
    // `openFiles`: the listener's open-file limit (0: inherited).
    bool start(unsigned openFiles = 0);
    // Sends `sig` and returns the exit status (128 + n for a signal death).
    int stop(int sig = SIGTERM);
    // Its log, shown when a test fails; tests wait on what it does instead.
    std::string log() const;
    // Device connections the listener holds from `addr` ("192.0.2.12").
    int connectionsFrom(const char* addr) const;
    // True while the listener holds the connection of the local program
    // whose socket is `client` (also after that end was closed).
    bool holdsClient(uint16_t clientPort) const;
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }  // internal client port, host order

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string logPath_;
};

class Simulator {
public:
    ~Simulator();
    bool start();
    void stop();
    // One control line (see netsim_push.cpp).
    void send(const std::string& line);
    std::string record() const;
    // Waits for a record line containing `text`; returns it ("" on time-out).
    std::string waitRecord(const std::string& text, int timeoutMs = 10000) const;

private:
    pid_t pid_ = -1;
    std::string dir_;
};

// Local programs on the internal client port.
int connectLocal(uint16_t port);
int pushClient(uint16_t port);
// A waiting pull job for device `devAddr`, sequence bytes as in the packet.
// -1 unless the listener answered 0.
int registerJob(uint16_t port, const char* devAddr, uint8_t seqLow, uint8_t seqHigh);

// The local port of a connected socket (host order).
uint16_t localPort(int fd);
// Datagrams taken off the UDP sockets of this network namespace: in "pc",
// what the listener has read of the devices' notices.
unsigned long datagramsRead();

// Exactly n bytes, or fewer when the peer closed or nothing came in time.
std::vector<uint8_t> recvBytes(int fd, size_t n, int timeoutMs = 10000);
// Everything up to the peer's close; `closed` tells whether it closed in time.
std::vector<uint8_t> recvToEnd(int fd, int timeoutMs, bool* closed);
// True when the peer closed (or reset) within the time, with nothing sent.
bool closedWithoutData(int fd, int timeoutMs = 5000);
// Nothing readable within the time and still open.
bool quiet(int fd, int timeoutMs);
std::vector<uint8_t> fromHex(const std::string& hex);
