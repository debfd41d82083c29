// The doctor's run: the checks side by side, each in its own thread, their
// lines printed in a fixed order once all have reported or the deadline
// has come.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "conf.h"
#include "dbglog.h"
#include "doctor.h"
#include "doctor_internal.h"
#include "saneload.h"
#include "settings.h"

namespace doctor {

namespace {

// Everything is told within 10 s: the checks get 9, the printing the rest.
constexpr int64_t kDeadlineMs = 9000;

struct Check {
    const char* title;  // for a check that never reported
    void (*run)(const Context&, std::vector<Line>&);
};

const Check kChecks[] = {
    {"listener QuillmontDXRlpd", checkListener},
    {"push-scan daemon QuillmontDXRpushd", checkDaemon},
    {"scan application", checkScanApp},
    {"SANE backend", checkBackend},
    {"model file quildxr.conf", checkModelFile},
    {"scan folder", checkScanFolder},
    {"OCR program", checkOcr},
    {"USB scanners", checkUsb},
    {"network scanners", checkNetwork},
    {"firewall", checkFirewall},
};
constexpr size_t kCheckCount = sizeof kChecks / sizeof kChecks[0];

struct Board {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Line> lines[kCheckCount];
    bool done[kCheckCount] = {};
    size_t finished = 0;
    Context ctx;
};

void runOne(std::shared_ptr<Board> b, size_t i)
{
    std::vector<Line> mine;
    kChecks[i].run(b->ctx, mine);
    std::lock_guard<std::mutex> g(b->lock);
    b->lines[i] = std::move(mine);
    b->done[i] = true;
    ++b->finished;
    b->cv.notify_all();
}

Context makeContext()
{
    Context c;
    c.uid = getuid();
    c.user = userName(c.uid);
    c.home = qdxrHomeDir();
    LoadResult r = LoadUserSettings(c.settingsText, &c.settingsPath);
    c.haveSettings = r == LoadResult::Ok;
    c.listUp = ReadSettingData(c.pcName);
    // The supported-device table, as the daemon reads it.
    ReadConf();
    c.backendProbeFd = startBackendProbe(quildxrBackendPath(), &c.backendProbePid);
    return c;
}

}  // namespace

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string userName(uid_t uid)
{
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
        return res->pw_name;
    return "uid " + std::to_string(static_cast<unsigned>(uid));
}

Line okLine(const std::string& what) { return Line{true, "ok " + what}; }

Line failLine(const std::string& what, const std::string& why, const std::string& todo)
{
    return Line{false, "FAIL " + what + ": " + why + "; " + todo};
}

}  // namespace doctor

int doctorMain(int argc, char** argv)
{
    using namespace doctor;
    (void)argv;
    if (argc > 1) {
        fprintf(stderr, "usage: quillmont-dxr-doctor (no arguments)\n");
        return 2;
    }
    // The library code it shares with the daemons logs nothing here.
    myDbgFunc = myDbgNop;
    int64_t start = nowMs();
    auto board = std::make_shared<Board>();
    // Before any thread: the backend probe forks.
    board->ctx = makeContext();
    board->ctx.deadlineMs = start + kDeadlineMs;

    for (size_t i = 0; i < kCheckCount; ++i) {
        int err = 0;
        try {
            std::thread(runOne, board, i).detach();
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
        if (err != 0)
            runOne(board, i);  // no thread: this one runs in turn
    }

    std::unique_lock<std::mutex> g(board->lock);
    board->cv.wait_for(g, std::chrono::milliseconds(board->ctx.deadlineMs - nowMs()),
                       [&] { return board->finished == kCheckCount; });
    bool failed = false;
    for (size_t i = 0; i < kCheckCount; ++i) {
        if (!board->done[i]) {
            printf("FAIL %s: no result within %d s; run the doctor again, and if this stays, report it\n",
                   kChecks[i].title, static_cast<int>(kDeadlineMs / 1000));
            failed = true;
            continue;
        }
        for (const Line& l : board->lines[i]) {
            printf("%s\n", l.text.c_str());
            failed = failed || !l.ok;
        }
    }
    bool allDone = board->finished == kCheckCount;
    g.unlock();
    int status = failed ? 1 : 0;
    if (fflush(stdout) != 0 || ferror(stdout))
        status = 1;
    // Checks still waiting on a device end with the process, without
    // running the destructors of what they still use.
    if (!allDone)
        _exit(status);
    return status;
}
