// QuillmontDXRlpd start-up: the single-instance check, the signals, the
// four listening sockets, their port files and their threads.
//
// Devices deliver pulled scan data on TCP 3892 (receive-job exchange) and
// send push notices on UDP 3892. Local programs attach on a loopback port
// published in a port file: the push-scan daemon as push client, a backend
// waiting for pulled data as a job. A second loopback port relays kernel
// hot-plug events.
#include "lpd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "dbglog.h"
#include "exitcodes.h"
#include "leftover.h"
#include "lpd_internal.h"
#include "threads.h"
#include "safefile.h"
#include "usernotice.h"

namespace {

void broken_pipe(int) { myDbgFunc("broken pipe signal received\n"); }

// Only until the stop signals are blocked; afterwards main takes them.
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

bool bindTo(int s, in_addr_t addr, uint16_t port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(port);
    return bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
}

bool bindListen(int s, in_addr_t addr, uint16_t port, uint16_t* boundNet)
{
    if (!bindTo(s, addr, port) || listen(s, LPD_BACKLOG) != 0)
        return false;
    if (boundNet) {
        struct sockaddr_in a;
        socklen_t len = sizeof a;
        if (getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
            return false;
        *boundNet = a.sin_port;
    }
    return true;
}

// 0, or the exit status when a port file of another user is in the way: its
// listener still runs, or it left the file behind.
int foreignPortFile(const char* prog)
{
    for (const char* path : {LPD_PORT_FILE, LPD_HOTPLUG_PORT_FILE}) {
        if (!safeOpen(path, O_RDONLY, SafeCreate::No, 0).ok() && safeOpenForeign(errno))
            return reportBlockingFile(prog, "port file", path);
    }
    return 0;
}

// A loopback port of the kernel's choice, published in `portFile` (tried
// again every second while another process holds the file). 0, or the exit
// status.
int publishLoopback(const char* prog, int s, const char* portFile, const char* what, uint16_t* portNet)
{
    if (!bindListen(s, htonl(INADDR_LOOPBACK), 0, portNet)) {
        myDbgFunc("err: %s:%d\n", "main", __LINE__);
        return QDXR_EXIT_STARTUP_FAILED;
    }
    // Retried while a stale process holds the file; a link or another
    // user's file is never used.
    for (;;) {
        int rc = bonjour_register(dns_svc, portFile, LPD_SERVICE_TYPE, *portNet);
        if (rc == 0)
            return 0;
        if (rc == PORTFILE_REFUSED) {
            errno = EPERM;
            return reportBlockingFile(prog, "port file", portFile);
        }
        DBG("%s failed, trying one more time\n", what);
        sleep(1);
    }
}

// The listening threads: stopped through one eventfd and joined when this
// goes out of scope, before the sockets they use are closed.
class Threads {
public:
    Threads() : stop_(eventfd(0, EFD_CLOEXEC)) {}
    ~Threads() { stopAll(); }
    int stopFd() const { return stop_.get(); }
    bool start(void* (*body)(void*), int sock, const char* name, pthread_t* id = nullptr)
    {
        args_.push_back(std::make_unique<ThreadArg>(ThreadArg{sock, stop_.get()}));
        pthread_t t;
        if (!startNamedThread(body, args_.back().get(), name, &t)) {
            DBG(" thread creation failed: %s\n", strerror(errno));
            return false;
        }
        ids_.push_back(t);
        if (id)
            *id = t;
        return true;
    }
    void stopAll()
    {
        uint64_t one = 1;
        (void)!write(stop_.get(), &one, sizeof one);
        for (pthread_t t : ids_)
            pthread_join(t, nullptr);
        ids_.clear();
    }

private:
    Fd stop_;
    std::vector<std::unique_ptr<ThreadArg>> args_;
    std::vector<pthread_t> ids_;
};

}  // namespace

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
        return QDXR_EXIT_ALREADY_RUNNING;
    }
    if (int status = foreignPortFile(prog))
        return status;

    DBG("QuillmontDXRlpd 2: %s\n", strerror(errno));
    if (!installHandler(SIGPIPE, broken_pipe))
        return QDXR_EXIT_STARTUP_FAILED;
    DBG("QuillmontDXRlpd 3: %s\n", strerror(errno));
    if (!installHandler(SIGTERM, terminate) || !installHandler(SIGHUP, terminate))
        return QDXR_EXIT_STARTUP_FAILED;
    DBG("QuillmontDXRlpd 4: %s\n", strerror(errno));
    if (!installHandler(SIGINT, terminate))
        return QDXR_EXIT_STARTUP_FAILED;
    DBG("QuillmontDXRlpd 5: %s\n", strerror(errno));

    // From here the stop signals are taken by main alone, through a
    // descriptor, so that the listening threads can be stopped and joined.
    sigset_t stopSigs;
    sigemptyset(&stopSigs);
    sigaddset(&stopSigs, SIGTERM);
    sigaddset(&stopSigs, SIGHUP);
    sigaddset(&stopSigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
    Fd sigs(signalfd(-1, &stopSigs, SFD_CLOEXEC));

    Fd ext(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    DBG("QuillmontDXRlpd 6: %s\n", strerror(errno));
    Fd internal(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    DBG("QuillmontDXRlpd 7: %s\n", strerror(errno));
    Fd push(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    DBG("QuillmontDXRlpd 8: %s\n", strerror(errno));
    Fd plug(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    DBG("QuillmontDXRlpd USB HotPlug: %s\n", strerror(errno));
    // Declared after the sockets: the threads end before the sockets close.
    Threads threads;
    // Every end after the first port file was published removes what it made.
    auto fatal = [](int status = QDXR_EXIT_STARTUP_FAILED) {
        if (status == QDXR_EXIT_STARTUP_FAILED)  // a blocking file was named already
            userNotice("start-up failed: %s", strerror(errno));
        DBG(" LPD exits with error: %s\n", strerror(errno));
        bonjour_unregister(dns_svc);
        return status;
    };
    if (!ext.ok() || !internal.ok() || !push.ok() || !plug.ok() || !sigs.ok() || threads.stopFd() < 0)
        return fatal();

    DBG("QuillmontDXRlpd 9: %s\n", strerror(errno));
    int on = 1;
    if (setsockopt(ext.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fatal();
    DBG("QuillmontDXRlpd 10: %s\n", strerror(errno));
    // The BSD port-reuse option; Linux refuses it, which does no harm.
    if (setsockopt(ext.get(), SOL_SOCKET, 512, &on, sizeof on) != 0)
        DBG("setsockopt SO_REUSEPORT: %s\n", strerror(errno));
    DBG("QuillmontDXRlpd 11: %s\n", strerror(errno));

    if (!bindListen(ext.get(), htonl(INADDR_ANY), LPD_PORT, nullptr))
        return fatal();
    DBG("QuillmontDXRlpd 12: %s\n", strerror(errno));
    if (!threads.start(pull_ext_thread, ext.get(), "lpd-pullext"))
        return fatal();

    uint16_t intPort = 0;
    if (int status = publishLoopback(prog, internal.get(), LPD_PORT_FILE, "bonjour registration", &intPort))
        return fatal(status);
    if (!threads.start(pull_int_thread, internal.get(), "lpd-pullint"))
        return fatal();
    uint16_t plugPort = 0;
    if (int status =
            publishLoopback(prog, plug.get(), LPD_HOTPLUG_PORT_FILE, "usb_hotplug_thread registration", &plugPort))
        return fatal(status);
    if (!threads.start(usb_hotplug_thread, plug.get(), "lpd-hotplug"))
        return fatal();

    if (!bindTo(push.get(), htonl(INADDR_ANY), LPD_PORT)) {
        myDbgFunc("err: %s:%d\n", "main", __LINE__);
        return fatal();
    }
    if (!threads.start(push_ext_thread, push.get(), "lpd-pushext"))
        return fatal();

    DBG(" LPD started at %d port\n", ntohs(intPort));
    struct signalfd_siginfo si;
    ssize_t n;
    do {
        n = read(sigs.get(), &si, sizeof si);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof si)) {
        myDbgFunc("stopped\n");
        threads.stopAll();
        bonjour_unregister(dns_svc);
        // The external port's thread has joined every delivery.
        _exit(static_cast<int>(si.ssi_signo));
    }
    threads.stopAll();
    bonjour_unregister(dns_svc);
    DBG("LPD end: %s\n", strerror(errno));
    return 0;
}
