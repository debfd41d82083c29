// QuillmontDXRlpd: the sockets, the port files and the relay threads.
//
// Devices deliver pulled scan data on TCP 3892 (receive-job exchange) and
// send push notices on UDP 3892. Local programs attach on a loopback port
// published in a port file: the push-scan daemon as push client, a backend
// waiting for pulled data as a job. A second loopback port relays kernel
// hot-plug events.
#include "lpd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "dbglog.h"
#include "uevent.h"

#define ERRPOS() myDbgFunc("err: %s:%d\n", __func__, __LINE__)

namespace {

constexpr int kDeviceWaitSec = 70;
constexpr int kLocalWaitSec = 5;
constexpr int kHotplugWaitSec = 10;
// A push client that stops reading must not stall the notice relay and,
// through the shared lock, the registration of pull jobs.
constexpr int kPushSendTimeoutSec = 5;
// How often waiting jobs are checked for clients that went away.
constexpr int kSweepMs = 1000;
constexpr size_t kThreadStack = 256 * 1024;
constexpr int kHotplugBuf = 4096;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct listhead {
    listhead* next;
    listhead* prev;
};

struct JOBID {
    uint32_t dwDevAdr;
    uint32_t dwJobNo;
};

struct job {
    int sock;
    JOBID id;
    uint16_t sequenceId;  // as the two bytes stand in the packet
    in_addr_t addr;
    listhead list;
};

struct thread_data {
    int sock;
    in_addr_t addr;
};

listhead job_list = {&job_list, &job_list};
pthread_mutex_t job_list_lock = PTHREAD_MUTEX_INITIALIZER;

// The push client is replaced (and the old one closed) by the internal-port
// thread while the relay thread sends on it: both hold this lock.
pthread_mutex_t push_lock = PTHREAD_MUTEX_INITIALIZER;
int push_client = -1;

job* jobOf(listhead* l)
{
    return reinterpret_cast<job*>(reinterpret_cast<char*>(l) - offsetof(job, list));
}

void listAddTail(listhead* e, listhead* head)
{
    e->prev = head->prev;
    e->next = head;
    head->prev->next = e;
    head->prev = e;
}

void listDel(listhead* e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

// ---------------------------------------------------------------------------
// Socket helpers
// ---------------------------------------------------------------------------

// >0 readable, 0 time-out, <0 error.
int waitReadable(int fd, int seconds)
{
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, seconds * 1000);
    } while (r < 0 && errno == EINTR);
    return r;
}

// One receive after a wait: bytes received, 0 when the peer closed, -1 on
// an error or time-out.
ssize_t recvOnce(int fd, void* buf, size_t size, int seconds)
{
    if (waitReadable(fd, seconds) <= 0) {
        if (errno == 0)
            errno = ETIMEDOUT;
        return -1;
    }
    ssize_t n;
    do {
        n = recv(fd, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Exactly `size` bytes, each receive after a wait; false otherwise.
bool recvExact(int fd, void* buf, size_t size, int seconds)
{
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < size) {
        ssize_t n = recvOnce(fd, p + got, size - got, seconds);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const void* buf, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendZero(int fd)
{
    uint8_t z = 0;
    return sendAll(fd, &z, 1);
}

void setSendTimeout(int fd, int seconds)
{
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool startDetached(void* (*fn)(void*), void* arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_t t;
    int rc = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        errno = rc;
    return rc == 0;
}

// ---------------------------------------------------------------------------
// Device connection
// ---------------------------------------------------------------------------

enum { kMoveUnsupported = -3, kMoveDeviceFailed = -2 };

// A pipe that carries one piece at a time from the device to the client.
class Pipe {
public:
    Pipe()
    {
        if (pipe2(fd_, O_CLOEXEC) != 0)
            fd_[0] = fd_[1] = -1;
    }
    ~Pipe() { close(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fd_[0] >= 0; }
    void close()
    {
        for (int& f : fd_)
            if (f >= 0) {
                ::close(f);
                f = -1;
            }
    }
    // Bytes taken from the device (at most `want`), 0 when the device
    // closed, or a kMove code. *clientFailed: they did not reach the client.
    int move(int dev, int cli, size_t want, bool* clientFailed)
    {
        ssize_t in;
        for (;;) {
            in = splice(dev, nullptr, fd_[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (in >= 0)
                break;
            if (errno == EAGAIN) {
                if (waitReadable(dev, kDeviceWaitSec) <= 0)
                    return kMoveDeviceFailed;
                continue;
            }
            if (errno == EINTR)
                continue;
            return errno == EINVAL ? kMoveUnsupported : kMoveDeviceFailed;
        }
        if (in == 0)
            return 0;
        size_t left = static_cast<size_t>(in);
        while (left > 0) {
            ssize_t out = splice(fd_[0], nullptr, cli, nullptr, left, SPLICE_F_MOVE);
            if (out < 0 && errno == EINTR)
                continue;
            if (out <= 0) {
                // Whatever is still in the pipe is thrown away with it.
                close();
                *clientFailed = true;
                break;
            }
            left -= static_cast<size_t>(out);
        }
        return static_cast<int>(in);
    }

private:
    int fd_[2];
};

// The terminating zero of a file: taken and acknowledged.
int get_eof(int sock)
{
    uint8_t b;
    if (recvOnce(sock, &b, 1, kDeviceWaitSec) != 1)
        return -1;
    if (!sendZero(sock))
        return -1;
    return 0;
}

// The data file, streamed to the job's client piece by piece.
int get_data(int dev, int cli, uint8_t* buf)
{
    if (get_eof(dev) != 0) {
        ERRPOS();
        return -1;
    }
    ssize_t n = recvOnce(dev, buf, LPD_BUF_SIZE, kDeviceWaitSec);
    if (n <= 0 || buf[0] != 0x03) {
        ERRPOS();
        return -1;
    }
    int count = GetDataLength(reinterpret_cast<const char*>(buf), static_cast<int>(n));
    if (count <= 0 || !sendZero(dev)) {
        ERRPOS();
        return -1;
    }
    // A client that stops reading for this long counts as gone.
    setSendTimeout(cli, kDeviceWaitSec);
    long long total = 0;
    bool forward = true;
    bool deviceClosed = false;
    // Pieces move from socket to socket through a pipe, without a copy
    // through this process; the plain path below is the fallback.
    Pipe pipe;
    while (total < count) {
        size_t want = static_cast<size_t>(count - total < LPD_BUF_SIZE ? count - total : LPD_BUF_SIZE);
        ssize_t r = 0;
        if (forward && !deviceClosed && pipe.ok()) {
            bool clientFailed = false;
            int moved = pipe.move(dev, cli, want, &clientFailed);
            if (clientFailed) {
                myDbgFunc("client failed\n");
                forward = false;
            }
            if (moved > 0) {
                total += moved;
                continue;
            }
            if (moved == kMoveDeviceFailed) {
                ERRPOS();
                return -1;
            }
            if (moved == 0)
                deviceClosed = true;
            // kMoveUnsupported: the plain path from now on.
            if (moved == kMoveUnsupported)
                pipe.close();
        }
        if (!deviceClosed) {
            // Waits only when nothing is there yet: one system call less per
            // piece while the data flows.
            do {
                r = recv(dev, buf, want, MSG_DONTWAIT);
                if (r < 0 && errno == EAGAIN) {
                    if (waitReadable(dev, kDeviceWaitSec) <= 0) {
                        ERRPOS();
                        return -1;
                    }
                    errno = EINTR;
                }
            } while (r < 0 && errno == EINTR);
            if (r < 0) {
                ERRPOS();
                return -1;
            }
            deviceClosed = r == 0;
        }
        // The device hung up early: the rest of the announced size is 0xFF.
        if (deviceClosed) {
            memset(buf, 0xFF, want);
            r = static_cast<ssize_t>(want);
        }
        if (forward && !sendAll(cli, buf, static_cast<size_t>(r))) {
            myDbgFunc("client failed\n");
            forward = false;
        }
        total += r;
    }
    return 0;
}

// A job whose client has closed its connection never gets its data: it is
// dropped rather than kept until the listener ends.
void dropClosedJobsLocked()
{
    for (listhead* e = job_list.next; e != &job_list;) {
        listhead* next = e->next;
        job* j = jobOf(e);
        struct pollfd p = {j->sock, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            DBG("job %u dropped: its client went away\n", static_cast<unsigned>(j->sequenceId));
            listDel(e);
            close(j->sock);
            free(j);
        }
        e = next;
    }
}

void* connection_thread(void* arg)
{
    thread_data* d = static_cast<thread_data*>(arg);
    const int s = d->sock;
    job* j = nullptr;
    uint8_t buf[LPD_BUF_SIZE];
    uint8_t ctrl[LPD_BUF_SIZE];

    do {
        ssize_t n = recvOnce(s, buf, sizeof buf, kDeviceWaitSec);
        if (n <= 0 || buf[0] != 0x02 || !sendZero(s)) {
            ERRPOS();
            break;
        }
        n = recvOnce(s, buf, sizeof buf, kDeviceWaitSec);
        if (n <= 0 || buf[0] != 0x02) {
            ERRPOS();
            break;
        }
        int count = GetDataLength(reinterpret_cast<const char*>(buf), static_cast<int>(n));
        if (count <= 0 || count > LPD_BUF_SIZE) {
            // Larger than the buffer: refused, never received past it.
            DBG("control file of %d bytes refused\n", count);
            ERRPOS();
            break;
        }
        if (!sendZero(s)) {
            ERRPOS();
            break;
        }
        // The file may arrive in several segments; all of it is needed.
        if (!recvExact(s, ctrl, static_cast<size_t>(count), kDeviceWaitSec)) {
            ERRPOS();
            break;
        }
        int off = SearchMfpPacketFromCtrlFile(ctrl, count);
        if (off < 0) {
            ERRPOS();
            break;
        }
        const uint8_t* pkt = ctrl + off;
        size_t pktLen = static_cast<size_t>(count - off);
        DBG("********** Recv MFP Cmd: appCode:0x%x, cmdCode:0x%x ************\n", pkt[14], pkt[15]);

        pthread_mutex_lock(&job_list_lock);
        dropClosedJobsLocked();
        for (listhead* e = job_list.next; e != &job_list; e = e->next) {
            job* c = jobOf(e);
            if (memcmp(&c->sequenceId, pkt + 12, 2) == 0 && c->addr == d->addr) {
                listDel(e);
                j = c;
                break;
            }
        }
        pthread_mutex_unlock(&job_list_lock);

        bool cancel = pkt[14] == 0x32 && pkt[15] == 0xD0;
        if (cancel)
            DBG("Before ********** Recv Cancel Cmd ************\n");
        if (!j) {
            DBG(" ********** e == &job_list ************\n");
        } else if (cancel) {
            DBG("********** Recv Cancel Cmd ************\n");
        } else if (!sendAll(j->sock, pkt, pktLen)) {
            // The client is gone; the device's exchange still completes.
            myDbgFunc("client failed\n");
        } else {
            uint8_t answer = 0;
            if (recvOnce(j->sock, &answer, 1, kDeviceWaitSec) == 1 && answer == 1 &&
                get_data(s, j->sock, buf) != 0)
                break;
        }

        DBG("********** Out 1 ************\n");
        if (get_eof(s) != 0) {
            ERRPOS();
            break;
        }
        if (j) {
            DBG("********** Out 2 ************\n");
            close(j->sock);
            free(j);
        }
        close(s);
        free(d);
        DBG("********** Out 3 ************\n");
        return nullptr;
    } while (false);

    DBG("********** Error  ************\n");
    if (errno)
        myDbgFunc(" data exchange failed: %s\n", strerror(errno));
    else
        myDbgFunc(" data exchange failed\n");
    close(s);
    if (j) {
        close(j->sock);
        free(j);
    }
    free(d);
    return nullptr;
}

void* pull_ext_thread(void* pInt)
{
    const int ls = *static_cast<int*>(pInt);
    for (;;) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        int c = accept4(ls, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR)
                continue;
            myDbgFunc(" connection failed: %s\n", strerror(errno));
            // Out of descriptors: give the running transfers time to end.
            usleep(100 * 1000);
            continue;
        }
        thread_data* d = static_cast<thread_data*>(calloc(1, sizeof(thread_data)));
        if (!d) {
            close(c);
            continue;
        }
        d->sock = c;
        d->addr = peer.sin_addr.s_addr;
        if (!startDetached(connection_thread, d)) {
            myDbgFunc(" thread creation failed: %s\n", strerror(errno));
            close(c);
            free(d);
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Internal client port: push client and pull-job registrations
// ---------------------------------------------------------------------------

void setPushClient(int c)
{
    setSendTimeout(c, kPushSendTimeoutSec);
    pthread_mutex_lock(&push_lock);
    // The replaced daemon learns from the closed connection that it lost.
    if (push_client >= 0) {
        DBG("push client %d replaced by %d\n", push_client, c);
        close(push_client);
    }
    push_client = c;
    pthread_mutex_unlock(&push_lock);
}

void localFailed(int c)
{
    myDbgFunc("local  connection failed: %s\n", strerror(errno));
    close(c);
}

void serveLocal(int c)
{
    uint8_t first;
    if (recvOnce(c, &first, 1, kLocalWaitSec) != 1) {
        ERRPOS();
        localFailed(c);
        return;
    }
    if (first != 0) {
        setPushClient(c);
        return;
    }
    job* j = static_cast<job*>(calloc(1, sizeof(job)));
    if (!j) {
        ERRPOS();
        localFailed(c);
        return;
    }
    uint8_t addr[4], id[8], seq[2];
    if (!recvExact(c, addr, sizeof addr, kLocalWaitSec) || !recvExact(c, id, sizeof id, kLocalWaitSec) ||
        !recvExact(c, seq, sizeof seq, kLocalWaitSec)) {
        ERRPOS();
        free(j);
        localFailed(c);
        return;
    }
    memcpy(&j->addr, addr, sizeof addr);
    memcpy(&j->id, id, sizeof id);
    memcpy(&j->sequenceId, seq, sizeof seq);
    j->sock = c;
    pthread_mutex_lock(&job_list_lock);
    listAddTail(&j->list, &job_list);
    pthread_mutex_unlock(&job_list_lock);
    if (!sendZero(c)) {
        ERRPOS();
        pthread_mutex_lock(&job_list_lock);
        // A delivery may have taken it meanwhile; then that thread owns it.
        bool mine = j->list.next != nullptr;
        if (mine)
            listDel(&j->list);
        pthread_mutex_unlock(&job_list_lock);
        if (mine) {
            free(j);
            localFailed(c);
        }
    }
}

void* pull_int_thread(void* pInt)
{
    const int ls = *static_cast<int*>(pInt);
    for (;;) {
        struct pollfd p = {ls, POLLIN, 0};
        int r = poll(&p, 1, kSweepMs);
        pthread_mutex_lock(&job_list_lock);
        dropClosedJobsLocked();
        pthread_mutex_unlock(&job_list_lock);
        if (r <= 0)
            continue;
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            ERRPOS();
            if (errno != EINTR && errno != EAGAIN)
                usleep(100 * 1000);
            continue;
        }
        serveLocal(c);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Push notices
// ---------------------------------------------------------------------------

int process_cmd(const uint8_t* dgram, size_t len, const struct sockaddr_in* from)
{
    // Shorter than a command header it is no command packet, and the
    // daemon could not tell where the next relay record begins.
    if (len < LPD_CMD_HEADER_SIZE || memcmp(dgram + 8, "ML01", 4) != 0)
        return -1;
    uint8_t rec[16] = {};
    uint16_t family = AF_INET;
    memcpy(rec, &family, 2);
    memcpy(rec + 2, &from->sin_port, 2);
    memcpy(rec + 4, &from->sin_addr.s_addr, 4);
    int rc = -1;
    pthread_mutex_lock(&push_lock);
    if (push_client >= 0) {
        if (sendAll(push_client, rec, sizeof rec) && sendAll(push_client, dgram, len)) {
            rc = 0;
        } else {
            // Half a record may have gone out: the stream is useless now.
            DBG("push client %d lost: %s\n", push_client, strerror(errno));
            close(push_client);
            push_client = -1;
        }
    }
    pthread_mutex_unlock(&push_lock);
    return rc;
}

void* push_ext_thread(void* pInt)
{
    const int s = *static_cast<int*>(pInt);
    uint8_t buf[LPD_DGRAM_SIZE];
    for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        memset(&from, 0, sizeof from);
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno != EINTR)
                myDbgFunc("recvfrom failed: %s\n", strerror(errno));
            continue;
        }
        if (process_cmd(buf, static_cast<size_t>(n), &from) != 0)
            myDbgFunc("process cmd failed\n");
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Hot-plug relay
// ---------------------------------------------------------------------------

void relayHotplug(int c)
{
    // Any port will do when another socket of the namespace has our process id.
    int nl = openUeventSocket(UeventPort::OwnPidElseAny);
    char buf[kHotplugBuf + 1];
    memset(buf, 0, sizeof buf);
    for (;;) {
        ssize_t n = recv(nl, buf, kHotplugBuf, 0);
        if (n < 0) {
            DBG("****LPD******* recv Error(%d:%s)\n", errno, strerror(errno));
            if (errno == EBADF)
                break;
            continue;
        }
        buf[n] = '\0';
        size_t strLen = strlen(buf);
        DBG("****LPD******* usb_plug : %s\n", buf);
        DBG("****LPD******* Data Len = %d, str Len = %d \n", static_cast<int>(n), static_cast<int>(strLen));
        if (strLen > 0 && !sendAll(c, buf, strLen + 1)) {
            DBG("****LPD******* send Error(%d:%s)\n", errno, strerror(errno));
            break;
        }
    }
    close(c);
    if (nl >= 0)
        close(nl);
}

void* usb_hotplug_thread(void* pInt)
{
    const int ls = *static_cast<int*>(pInt);
    for (;;) {
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            ERRPOS();
            if (errno != EINTR)
                usleep(100 * 1000);
            continue;
        }
        DBG("****LPD******* accept\n");
        uint8_t b;
        if (recvOnce(c, &b, 1, kHotplugWaitSec) != 1) {
            ERRPOS();
            close(c);
            continue;
        }
        if (b == 0) {
            close(c);
            DBG("****END ******* LPD : usb_hotplug_thread\n");
            return nullptr;
        }
        relayHotplug(c);
    }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

void broken_pipe(int) { myDbgFunc("broken pipe signal received\n"); }

void terminate(int sig)
{
    myDbgFunc("stopped\n");
    bonjour_unregister(dns_svc);
    _exit(sig);
}

bool installHandler(int sig, void (*fn)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(sig, &sa, nullptr) != 0) {
        DBG("Sigaction installation failed: %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool bindListen(int s, in_addr_t addr, uint16_t port, uint16_t* boundNet)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
        return false;
    if (listen(s, LPD_BACKLOG) != 0)
        return false;
    if (boundNet) {
        socklen_t len = sizeof a;
        if (getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
            return false;
        *boundNet = a.sin_port;
    }
    return true;
}

// Socket descriptors live as long as the threads that use them.
int g_ext = -1, g_int = -1, g_push = -1, g_plug = -1;

int fatal(const char* prog)
{
    (void)prog;
    DBG(" LPD exits with error: %s\n", strerror(errno));
    close(g_ext);
    close(g_int);
    return -1;
}

}  // namespace

int GetDataLength(const char* pcbuf, int nSize)
{
    char digits[24];
    int n = 0;
    for (int i = 1; i < nSize && pcbuf[i] != ' '; ++i) {
        if (n == 23)
            return -1;
        digits[n++] = pcbuf[i];
    }
    if (n == 0)
        return -1;
    long long v = 0;
    for (int i = 0; i < n && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        v = v * 10 + (digits[i] - '0');
        // A count no int can hold is no usable count.
        if (v > INT_MAX)
            return -1;
    }
    return static_cast<int>(v);
}

int SearchMfpPacketFromCtrlFile(const uint8_t* ctrl, int len)
{
    static const char kLetters[] = "CHIJLMNPSTUW1234cdfgklnoprtvz";
    int i = 0;
    while (i < len) {
        uint8_t c = ctrl[i];
        if (c != 0 && strchr(kLetters, c)) {
            const void* nl = memchr(ctrl + i, '\n', static_cast<size_t>(len - i));
            i = nl ? static_cast<int>(static_cast<const uint8_t*>(nl) - ctrl) + 1 : i + 2;
        } else if (c == 0x80) {
            if (i + 1 >= len)
                return -1;
            if (ctrl[i + 1] == 'M') {
                int off = i + 3;
                return len - off >= LPD_CMD_HEADER_SIZE ? off : -1;
            }
            if (i + 2 >= len)
                return -1;
            i += 3 + ctrl[i + 2];
        } else {
            return -1;
        }
    }
    return -1;
}

int lpdMain(int argc, char** argv)
{
    (void)argc;  // arguments are accepted and ignored
    const char* prog = (argv && argv[0]) ? argv[0] : "QuillmontDXRlpd";
    initDebug(prog);
    DBG("QuillmontDXRlpd begin: %s\n", strerror(errno));

    uint16_t running;
    if (bonjour_resolve(LPD_PORT_FILE, LPD_SERVICE_TYPE, &running) == 0) {
        fprintf(stderr, "%s already running\n", prog);
        DBG("%s already running\n", prog);
        return -1;
    }

    DBG("QuillmontDXRlpd 2: %s\n", strerror(errno));
    if (!installHandler(SIGPIPE, broken_pipe))
        return -1;
    DBG("QuillmontDXRlpd 3: %s\n", strerror(errno));
    if (!installHandler(SIGTERM, terminate))
        return -1;
    DBG("QuillmontDXRlpd 4: %s\n", strerror(errno));
    if (!installHandler(SIGINT, terminate))
        return -1;
    DBG("QuillmontDXRlpd 5: %s\n", strerror(errno));

    // The stop signals are taken by main only, which holds no lock while it
    // waits, so that the handler's logging cannot deadlock.
    sigset_t stopSigs;
    sigemptyset(&stopSigs);
    sigaddset(&stopSigs, SIGTERM);
    sigaddset(&stopSigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);

    g_ext = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    DBG("QuillmontDXRlpd 6: %s\n", strerror(errno));
    g_int = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    DBG("QuillmontDXRlpd 7: %s\n", strerror(errno));
    g_push = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    DBG("QuillmontDXRlpd 8: %s\n", strerror(errno));
    g_plug = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    DBG("QuillmontDXRlpd USB HotPlug: %s\n", strerror(errno));
    if (g_ext < 0 || g_int < 0 || g_push < 0 || g_plug < 0)
        return fatal(prog);

    DBG("QuillmontDXRlpd 9: %s\n", strerror(errno));
    int on = 1;
    if (setsockopt(g_ext, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fatal(prog);
    DBG("QuillmontDXRlpd 10: %s\n", strerror(errno));
    // The BSD port-reuse option; Linux refuses it, which does no harm.
    if (setsockopt(g_ext, SOL_SOCKET, 512, &on, sizeof on) != 0)
        DBG("setsockopt SO_REUSEPORT: %s\n", strerror(errno));
    DBG("QuillmontDXRlpd 11: %s\n", strerror(errno));

    if (!bindListen(g_ext, htonl(INADDR_ANY), LPD_PORT, nullptr))
        return fatal(prog);
    DBG("QuillmontDXRlpd 12: %s\n", strerror(errno));
    pthread_t extThread;
    int rc = pthread_create(&extThread, nullptr, pull_ext_thread, &g_ext);
    if (rc != 0) {
        errno = rc;
        DBG(" thread creation failed: %s\n", strerror(errno));
        return fatal(prog);
    }

    uint16_t intPort = 0;
    if (!bindListen(g_int, htonl(INADDR_LOOPBACK), 0, &intPort)) {
        myDbgFunc("err: %s:%d\n", "main", __LINE__);
        return fatal(prog);
    }
    while (bonjour_register(dns_svc, LPD_PORT_FILE, LPD_SERVICE_TYPE, intPort) != 0) {
        DBG("bonjour registration failed, trying one more time\n");
        sleep(1);
    }
    if (!startDetached(pull_int_thread, &g_int)) {
        DBG(" thread creation failed: %s\n", strerror(errno));
        return fatal(prog);
    }

    uint16_t plugPort = 0;
    if (!bindListen(g_plug, htonl(INADDR_LOOPBACK), 0, &plugPort)) {
        myDbgFunc("err: %s:%d\n", "main", __LINE__);
        return fatal(prog);
    }
    while (bonjour_register(dns_svc, LPD_HOTPLUG_PORT_FILE, LPD_SERVICE_TYPE, plugPort) != 0) {
        DBG("usb_hotplug_thread registration failed, trying one more time\n");
        sleep(1);
    }
    if (!startDetached(usb_hotplug_thread, &g_plug)) {
        DBG(" thread creation failed: %s\n", strerror(errno));
        return fatal(prog);
    }

    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(LPD_PORT);
    if (bind(g_push, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        myDbgFunc("err: %s:%d\n", "main", __LINE__);
        return fatal(prog);
    }
    if (!startDetached(push_ext_thread, &g_push)) {
        DBG(" thread creation failed: %s\n", strerror(errno));
        return fatal(prog);
    }

    DBG(" LPD started at %d port\n", ntohs(intPort));
    pthread_sigmask(SIG_UNBLOCK, &stopSigs, nullptr);
    pthread_join(extThread, nullptr);
    bonjour_unregister(dns_svc);
    close(g_ext);
    close(g_int);
    DBG("LPD end: %s\n", strerror(errno));
    return 0;
}
