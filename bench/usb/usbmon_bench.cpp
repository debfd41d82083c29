// USB monitor benchmark, inside the sandbox (bench/usb/run.sh):
//  1. key press to scan application start: from writing the event record
//     into the simulated device's interrupt script to the first instruction
//     of the (stand-in) scan application, against fork+exec of the same
//     program by this process (reference, same run). Goal: < 100 ms.
//  2. idle cost with three scanners attached: CPU time and wake-ups of
//     every daemon thread over the interval, against the same daemon with
//     no scanner. Goal: < 10 ms CPU per idle minute.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "run.h"
#include "states.h"
#include "usblab.h"

namespace {

// Simulation directory. main removes and recreates it at the start and removes it at the end.
const std::string kSim = "/tmp/usbmon-bench";
// A single file collects stamps from both the reference runs and the daemon's launches, named to
// each through QDXR_STAMP_FILE.
const std::string kStamps = kSim + "/stamps";

// Uses CLOCK_REALTIME like the stamp program, so a stamp written in another process can be
// subtracted from this value.
long long nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Returns every integer in the stamp file in the order written. A missing file gives an empty
// list.
std::vector<long long> stamps()
{
    std::vector<long long> v;
    FILE* f = fopen(kStamps.c_str(), "r");
    if (!f)
        return v;
    long long x;
    while (fscanf(f, "%lld", &x) == 1)
        v.push_back(x);
    fclose(f);
    return v;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // An empty list gives 0, which main's ratio check treats as no reference.
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> env()
{
    // Daemon environment: the simulated USB library preloaded with its directory named, kSim/bin
    // first on PATH (where main places the stamp program as QuillmontDXRscan), and the stamp file.
    return {"LD_PRELOAD=" + buildDir() + "/sim/usb/libqdxr_usbsim.so", "ASAN_OPTIONS=verify_asan_link_order=0:use_sigaltstack=0",
            "QDXR_USBSIM_DIR=" + kSim, "PATH=" + kSim + "/bin:/usr/bin:/bin", "QDXR_STAMP_FILE=" + kStamps};
}

void addScanner(const std::string& dev)
{
    // Vendor and product 0x1a2b/0x0042 match the sane configuration line that main writes.
    usblab::addDevice("001", dev, qdxrusbsim::scannerDevice(0x1a2b, 0x0042));
    // main writes key press records for this device into this FIFO.
    mkfifo((kSim + "/001-" + dev + ".int").c_str(), 0600);
}

// Counters of one thread. runNs and switches are cumulative, so only the difference between two
// samples is meaningful.
struct ThreadSample {
    std::string name;
    long long runNs = 0;
    long long switches = 0;
};

std::map<std::string, ThreadSample> sample(pid_t pid)
{
    std::map<std::string, ThreadSample> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    // Each entry under task is one thread, keyed below by its id string.
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = dir + "/" + e->d_name;
        ThreadSample s;
        s.name = readFile(t + "/comm");
        if (!s.name.empty() && s.name.back() == '\n')
            s.name.pop_back();
        // The first schedstat field is time spent on the CPU in nanoseconds; atoll stops at the
        // space that follows it.
        s.runNs = atoll(readFile(t + "/schedstat").c_str());
        std::string st = readFile(t + "/status");
        // Voluntary and involuntary switches are summed, and each one is counted as a wake-up.
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            size_t p = st.find(key);
            if (p != std::string::npos)
                s.switches += atoll(st.c_str() + p + strlen(key));
        }
        out[e->d_name] = s;
    }
    closedir(d);
    return out;
}

// CPU ms over the interval, printing the threads that woke.
double idleCost(usblab::Daemon& d, int secs, const char* label)
{
    auto before = sample(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    auto after = sample(d.pid());
    long long run = 0;
    printf("  %s: threads woken over %d s:", label, secs);
    for (auto& [tid, a] : after) {
        auto b = before.find(tid);
        // A thread seen only in the second sample counts from zero. A thread that ended in between
        // is not counted.
        long long r0 = b == before.end() ? 0 : b->second.runNs;
        long long s0 = b == before.end() ? 0 : b->second.switches;
        run += a.runNs - r0;
        if (a.switches - s0 > 0)
            printf(" %s=%lld", a.name.c_str(), a.switches - s0);
    }
    double ms = run / 1e6;
    printf("\n  %s: %.3f ms CPU in %d s = %.3f ms per minute\n", label, ms, secs, ms * 60.0 / secs);
    // Scales the result to one minute. For example, 0.25 ms over 30 s gives 0.5 ms per minute.
    return ms * 60.0 / secs;
}

}  // namespace

int main(int argc, char** argv)
{
    int presses = argc > 1 ? atoi(argv[1]) : 5;
    int secs = argc > 2 ? atoi(argv[2]) : 60;
    std::string why;
    if (!usblab::setUp(&why)) {
        fprintf(stderr, "usbmon_bench: %s\n", why.c_str());
        return 2;
    }
    sh("rm -rf " + kSim + " && mkdir -p " + kSim + "/bin");
    sh("cp " + buildDir() + "/bench/usb/bench_usb_scanstamp " + kSim + "/bin/QuillmontDXRscan");
    writeFile("/etc/sane.d/quildxr.conf", "usb 0x1a2b 0x0042\n");
    sh("mkdir -p /usr/local/share/quillmont/scanner/bin && "
       "touch /usr/local/share/quillmont/scanner/bin/QuillmontDXRpushd.err");

    // Reference: fork+exec of the same program from here.
    std::vector<double> ref;
    setenv("QDXR_STAMP_FILE", kStamps.c_str(), 1);
    for (int i = 0; i < presses; ++i) {
        // Removing the stamp file makes s[0] this child's stamp.
        unlink(kStamps.c_str());
        long long t0 = nowNs();
        pid_t p = fork();
        if (p == 0) {
            execl((kSim + "/bin/QuillmontDXRscan").c_str(), "QuillmontDXRscan", static_cast<char*>(nullptr));
            _exit(127);
        }
        waitpid(p, nullptr, 0);
        std::vector<long long> s = stamps();
        // A child whose exec failed writes no stamp and is left out of the median.
        if (!s.empty())
            ref.push_back((s[0] - t0) / 1e6);
    }

    addScanner("002");
    addScanner("003");
    addScanner("004");
    usblab::Daemon d;
    // Up: every scanner held and watched.
    auto holdsAll = [&] {
        for (const char* dev : {"002", "003", "004"}) {
            if (!d.holds(std::string("/dev/bus/usb/001/") + dev))
                return false;
        }
        return true;
    };
    // Waits up to 20 s for all three devices to be held, then for a watch on 004, the last one
    // added.
    if (!d.start(env()) || !waitUntil(holdsAll, 20000) || !d.waitForWatch("/dev/bus/usb/001/004", 20000)) {
        fprintf(stderr, "usbmon_bench: daemon did not come up\n");
        return 1;
    }
    // Pauses one second so the daemon settles before the first press.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> lat;
    unlink(kStamps.c_str());
    std::string rec = "data 00 01 01 00 4d 37 00 18 03 03 03 00 2c 01 2c 01 01 00 00\n";
    for (int i = 0; i < presses; ++i) {
        // Counts the stamps already present; the new launch's stamp will sit at this index.
        size_t before = stamps().size();
        // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open.
        // That is reported as a failed press instead of blocking.
        int fd = open((kSim + "/001-002.int").c_str(), O_WRONLY | O_NONBLOCK);
        // t0 is taken before the write, so the measured latency includes it.
        long long t0 = nowNs();
        if (fd < 0 || write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
            fprintf(stderr, "usbmon_bench: cannot press the key\n");
            return 1;
        }
        close(fd);
        // Polls up to 200 times 10 ms, 2 s in all. A press with no new stamp is left out of the
        // median.
        for (int w = 0; w < 200 && stamps().size() <= before; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<long long> s = stamps();
        if (s.size() > before)
            lat.push_back((s[before] - t0) / 1e6);
        // Wait until the device is held again before the next press.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    }
    printf("USB monitor benchmark (%d presses, idle %d s)\n", presses, secs);
    // The ratio prints 0 when no reference run produced a stamp.
    printf("  key press to scan application start: median %.2f ms (reference fork+exec %.2f ms, %.1fx); "
           "goal < 100 ms\n",
           median(lat), median(ref), median(ref) > 0 ? median(lat) / median(ref) : 0.0);

    // Two seconds pass before idle time is counted, so the last launch has finished.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double three = idleCost(d, secs, "three scanners");
    d.stop();

    // Devices are cleared so the reference daemon starts with no scanner.
    usblab::clearDevices();
    usblab::Daemon none;
    // Up: its stop socket listens.
    if (!none.start(env()) ||
        !waitUntil([&] { return unixListener("/var/tmp/com.quillmont.dxr.killserver.lock", none.pid()) != 0; }, 20000))
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double zero = idleCost(none, secs, "no scanner (reference)");
    printf("  idle: %.3f ms CPU per minute with three scanners, %.3f without; goal < 10 ms\n", three, zero);
    sh("rm -rf " + kSim);
    return 0;
}
