// Internals of the listener, shared by its source files only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <vector>

#include "lpd.h"
#include "fd.h"
#include "cancel.h"
#include "deadline.h"

#define ERRPOS() myDbgFunc("err: %s:%d\n", __func__, __LINE__)

constexpr int kDeviceWaitMs = 70000;
constexpr int kLocalWaitMs = 5000;
constexpr int kHotplugWaitMs = 10000;
// A push client that stops reading must not stall the notice relay.
constexpr int kPushSendWaitMs = 5000;

// The time a device connection may take in all, apart from the data of a
// matched job: a peer that trickles bytes cannot hold a thread longer.
constexpr int kConnectionMs = 70000;
// The data of a matched job gets this much more time per announced byte
// (a floor of 16 KiB/s), on top of the 70 s each wait may take.
constexpr int kDataBytesPerSec = 16 * 1024;
// Concurrent device connections: per peer address, and in all (further
// bounded by the open-file limit, so that waiting jobs and local clients
// always find a descriptor).
constexpr int kMaxPerPeer = 64;
constexpr int kMaxConnections = 256;
// Waiting pull jobs.
constexpr size_t kMaxJobs = 256;

// QDXR_LPD_TIME_SCALE=N (1..3600) makes the connection deadlines N times
// shorter; read once, meant for tests.
long long lpdScaledMs(long long ms);
// The scale that text stands for: 1 unless it is a plain number in range.
int lpdTimeScale(const char* text);

// A device connection runs within one overall Deadline (deadline.h). What one
// wait on the device may take: the rest, at most the 70 s of a single wait.
int deviceWaitMs(const Deadline& dl);

// Device I/O within the connection's deadline (ETIMEDOUT once it passed),
// every wait beside `stop` (ECANCELED once raised).
ssize_t devRecvSome(const Deadline& dl, const CancelToken& stop, int fd, void* buf, size_t n);
bool devRecvExact(const Deadline& dl, const CancelToken& stop, int fd, void* buf, size_t n);
bool devSendZero(const Deadline& dl, const CancelToken& stop, int fd);
// The terminating zero of a file: taken and acknowledged. 0, or -1.
int get_eof(const Deadline& dl, const CancelToken& stop, int sock);
// The data file announced in the subcommand the device sends next (read
// into `sub`, LPD_BUF_SIZE bytes), streamed to client `cli` (made
// non-blocking); extends the deadline by the time its size may take. 0, or
// -1 when the device failed or `stop` was raised.
int get_data(Deadline& dl, const CancelToken& stop, int dev, int cli, uint8_t* sub);

// A single zero byte, the protocol's acknowledgement.
bool sendZero(int fd, int timeoutMs);

// A pull job: a local client waiting on its connection for the device's
// delivery of one scan.
struct Job {
    Fd sock;
    in_addr_t addr;          // the device, network byte order
    uint8_t id[8];           // job id, as the client sent it
    uint8_t sequenceId[2];   // as the two bytes stand in the packet
    bool halfClosed = false; // the client shut down its sending side only
};

// The waiting jobs, under one lock. The internal-port thread adds them and
// watches their clients; delivery threads take them out.
class JobRegistry {
public:
    JobRegistry();
    // Under the lock: `ack` answers the client, and only when it succeeds
    // is the job recorded, so that no delivery can look for it in between.
    bool add(std::unique_ptr<Job> job, const std::function<bool(int sock)>& ack);
    // The job for this device and sequence number, taken out; null if none.
    std::unique_ptr<Job> take(const uint8_t sequenceId[2], in_addr_t addr);
    // Drops the jobs whose client closed its connection.
    void dropClosed();
    // Appends a hang-up watch for every waiting client to `fds`, and first
    // the descriptor that turns readable whenever a job is taken.
    void watches(std::vector<struct pollfd>& fds);
    // Call after the descriptor of watches() turned readable.
    void clearChanged();
    // True while some client is half-closed: its later close raises no
    // event here, so the waiting jobs must be looked at now and then.
    bool recheck();

private:
    void dropClosedLocked();
    void signalChanged();

    std::mutex lock_;
    std::vector<std::unique_ptr<Job>> jobs_;
    Fd changed_;
};

// The listener's one registry; it lives as long as the process.
JobRegistry& jobRegistry();

// Every listening thread polls this eventfd and ends when it turns readable.
struct ThreadArg {
    int sock;
    int stop;
};

// Thread bodies, one per listening socket.
void* pull_ext_thread(void* arg);
void* pull_int_thread(void* arg);
void* push_ext_thread(void* arg);
void* usb_hotplug_thread(void* arg);

// Waits until `fd` has `events` or `stop` is readable: true for `fd`.
bool waitOrStop(int fd, short events, int stop);
// Accepts on listening socket `ls` until `stop` turns readable: the
// connection, or not ok() when stopping.
Fd acceptOrStop(int ls, int stop, struct sockaddr_in* peer);

// Device connections running, per peer address and in all: false (logged)
// when the peer or the listener is at its limit; else leave() follows.
bool connectionEnter(in_addr_t addr);
void connectionLeave(in_addr_t addr);

// The internal port's push client, replacing any earlier one.
void pushClientAttach(Fd c);
