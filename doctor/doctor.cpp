// The doctor's run: the checks side by side, each in its own thread, their
// lines printed in a fixed order once all have reported or the deadline
// has come; at the deadline the stop token ends every wait, and every thread
// is joined before the first line is printed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "cancel.h"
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

// Every wait of a check is bounded by the deadline or watches the stop
// token, so that each ends soon after it.
using Check = void (*)(const Context&, std::vector<Line>&);

const Check kChecks[] = {
    checkListener, checkDaemon, checkScanApp, checkBackend, checkModelFile,
    checkScanFolder, checkOcr, checkUsb, checkNetwork, checkFirewall,
};
constexpr size_t kCheckCount = sizeof kChecks / sizeof kChecks[0];

struct Board {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Line> lines[kCheckCount];
    size_t finished = 0;
    Context ctx;
    CancelToken stop;
};

void runOne(Board* b, size_t i)
{
    std::vector<Line> mine;
    kChecks[i](b->ctx, mine);
    std::lock_guard<std::mutex> g(b->lock);
    // A check cut short by the deadline tells what it found until then.
    b->lines[i] = std::move(mine);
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

Line okLine(const std::string& what) { return Line{LineKind::Ok, "ok " + what}; }

Line failLine(const std::string& what, const std::string& why, const std::string& todo)
{
    return Line{LineKind::Fail, "FAIL " + what + ": " + why + "; " + todo};
}

Line uncheckedLine(const std::string& what, const std::string& why, const std::string& todo)
{
    return Line{LineKind::Unchecked, "? " + what + ": " + why + "; " + todo};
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
    Board board;
    // Before any thread: the backend probe forks.
    board.ctx = makeContext();
    board.ctx.deadlineMs = start + kDeadlineMs;
    board.ctx.stop = &board.stop;

    std::vector<std::thread> threads;
    threads.reserve(kCheckCount);
    for (size_t i = 0; i < kCheckCount; ++i) {
        try {
            threads.emplace_back(runOne, &board, i);
        } catch (const std::system_error&) {
            runOne(&board, i);  // no thread: this one runs in turn
        }
    }
    {
        std::unique_lock<std::mutex> g(board.lock);
        board.cv.wait_for(g, std::chrono::milliseconds(board.ctx.deadlineMs - nowMs()),
                          [&] { return board.finished == kCheckCount; });
        if (board.finished != kCheckCount)
            board.stop.raise();
    }
    for (std::thread& t : threads)
        t.join();

    bool failed = false;
    for (size_t i = 0; i < kCheckCount; ++i) {
        for (const Line& l : board.lines[i]) {
            printf("%s\n", l.text.c_str());
            failed = failed || l.kind == LineKind::Fail;
        }
    }
    int status = failed ? 1 : 0;
    if (fflush(stdout) != 0 || ferror(stdout))
        status = 1;
    return status;
}
