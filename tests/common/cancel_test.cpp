// The cancel token: a raise ends every wait on it, also one with no limit,
// and never looks like data or a time-out.
#include "cancel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <unistd.h>

namespace {

// Both ends of a pipe held in Fd objects; if pipe() fails both stay unset, so each test checks
// r.ok() before using them.
struct Pipe {
    Fd r, w;
    Pipe()
    {
        int p[2];
        if (pipe(p) == 0) {
            r.reset(p[0]);
            w.reset(p[1]);
        }
    }
};

// Each row sets up a raise and/or a waiting byte, waits once and checks the return value, and
// checks errno only when err is nonzero. A zero limit with nothing written gives 0 with ETIMEDOUT;
// a raise wins over data already there and also ends a wait whose limit is -1.
TEST(CancelToken, WaitOutcomes)
{
    struct Row {
        const char* what;
        bool raiseFirst;
        bool writeFirst;
        int timeoutMs;
        int rc;
        int err;
    };
    const Row rows[] = {
        {"data is there", false, true, 1000, 1, 0},
        {"nothing comes within the limit", false, false, 0, 0, ETIMEDOUT},
        {"raised before the wait, even with data there", true, true, 1000, -1, ECANCELED},
        {"raised before a wait without limit", true, false, -1, -1, ECANCELED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CancelToken token;
        Pipe p;
        ASSERT_TRUE(p.r.ok());
        if (row.writeFirst) {
            ASSERT_EQ(write(p.w.get(), "x", 1), 1);
        }
        if (row.raiseFirst)
            token.raise();
        // Cleared so that a value left over from an earlier row cannot satisfy the errno check.
        errno = 0;
        EXPECT_EQ(token.waitReadable(p.r.get(), row.timeoutMs), row.rc);
        if (row.err) {
            EXPECT_EQ(errno, row.err);
        }
    }
}

// Nothing is ever written to the pipe, so only the raise can end the two unlimited waits and the
// hour-long sleep; the raise may land before or after the threads start waiting, and both orders
// must give -1 and false.
TEST(CancelToken, RaiseEndsEveryWaitWithoutLimit)
{
    CancelToken token;
    Pipe p;
    ASSERT_TRUE(p.r.ok());
    int rcs[3] = {2, 2, 2};
    bool slept = true;
    std::thread waiters[3];
    for (int i = 0; i < 2; ++i)
        waiters[i] = std::thread([&, i] { rcs[i] = token.waitReadable(p.r.get(), -1); });
    waiters[2] = std::thread([&] { slept = token.sleepFor(3600 * 1000); });
    token.raise();
    token.raise();  // a second raise changes nothing
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(rcs[0], -1);
    EXPECT_EQ(rcs[1], -1);
    EXPECT_FALSE(slept);
    EXPECT_TRUE(token.raised());
    // Once raised, even a zero-length sleep reports false.
    EXPECT_FALSE(token.sleepFor(0));
}

// With a null token the wait is a plain poll: 0 when empty, 1 once a byte is there. An unraised
// token's sleepFor returns true.
TEST(CancelToken, NoTokenIsAPlainWait)
{
    Pipe p;
    ASSERT_TRUE(p.r.ok());
    EXPECT_EQ(waitReadableOrCancel(nullptr, p.r.get(), 0), 0);
    ASSERT_EQ(write(p.w.get(), "x", 1), 1);
    EXPECT_EQ(waitReadableOrCancel(nullptr, p.r.get(), 0), 1);
    CancelToken quiet;
    EXPECT_TRUE(quiet.sleepFor(1));
}

}  // namespace
