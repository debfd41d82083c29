// qdxr-netsim CONFIG-FILE
// Plays the network scanners described in CONFIG-FILE until SIGTERM/SIGINT.
#include "netsim.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sstream>

namespace {
// Set only by the handler and read by the main loop; volatile sig_atomic_t makes that access valid
// from a signal handler.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

// Exit status 2 is for usage or configuration errors, 1 when a device or the control FIFO cannot
// be opened, and 0 after SIGTERM or SIGINT.
int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qdxr-netsim CONFIG-FILE\n");
        return 2;
    }
    std::ifstream f(argv[1]);
    if (!f) {
        fprintf(stderr, "qdxr-netsim: cannot read %s\n", argv[1]);
        return 2;
    }
    std::stringstream text;
    text << f.rdbuf();
    netsim::Config cfg;
    std::string err;
    if (!netsim::parseConfig(text.str(), cfg, err)) {
        fprintf(stderr, "qdxr-netsim: %s: %s\n", argv[1], err.c_str());
        return 2;
    }
    // Never destroyed: detached delivery threads may still record while the
    // simulator ends.
    netsim::Recorder& rec = *new netsim::Recorder(cfg.recordPath, cfg.recordTimes);
    netsim::DelayedSends later;
    std::vector<std::unique_ptr<netsim::Service>> services;
    for (auto& dev : cfg.devices)
        if (!netsim::openDevice(dev, rec, later, services, err)) {
            fprintf(stderr, "qdxr-netsim: device %s: %s\n", dev.name.c_str(), err.c_str());
            return 1;
        }
    if (!cfg.controlPath.empty()) {
        auto control = netsim::openControl(cfg, rec, err);
        if (!control) {
            fprintf(stderr, "qdxr-netsim: %s\n", err.c_str());
            return 1;
        }
        services.push_back(std::move(control));
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, writing to a peer that has gone away fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The ready file appears only after every device and the control service are open.
    if (!cfg.readyPath.empty()) {
        std::ofstream ready(cfg.readyPath);
        ready << "ready\n";
    }
    // `fds[i]` belongs to `services[i]`; the list is built once, so the set of services is fixed
    // from here on.
    std::vector<pollfd> fds;
    for (auto& s : services)
        fds.push_back({s->fd(), POLLIN, 0});
    while (!g_stop) {
        // Due datagrams leave before waiting. The poll timeout is the time to the next one but at
        // most 500 ms (also when none is pending), so `g_stop` is checked at least twice a second.
        int due = later.flush();
        int n = poll(fds.data(), fds.size(), due >= 0 && due < 500 ? due : 500);
        // A timeout, or a signal interrupting poll, goes straight back to the stop check.
        if (n <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN)
                services[i]->onReadable();
    }
    return 0;
}
