// The owner of the threads beside the network relay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "workerset.h"

namespace {

// A gate the pieces of work wait at until the test opens it.
class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return open_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

bool waitFor(const std::atomic<int>& n, int want)
{
    for (int i = 0; i < 1000 && n.load() < want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return n.load() >= want;
}

// Pieces one after the other: each start joins the ones finished before, so
// the threads kept never pile up.
TEST(WorkerSet, FinishedThreadsAreJoinedAtTheNextStart)
{
    WorkerSet w;
    std::atomic<int> done{0};
    constexpr int kPieces = 200;
    for (int i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(w.run([&] { ++done; }));
        ASSERT_TRUE(waitFor(done, i + 1));
        // Its thread has marked itself finished (a slow machine may lag).
        for (int t = 0; t < 1000 && w.running() > 0; ++t)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(0u, w.running());
    }
    // Only the last one is left: every start joined the one before.
    EXPECT_EQ(1u, w.unjoined());
    w.end();
    EXPECT_EQ(0u, w.unjoined());
}

// end() waits for the pieces still running, and from then on runs nothing.
TEST(WorkerSet, EndWaitsForTheRunningPiecesAndStartsNoMore)
{
    WorkerSet w;
    Gate gate;
    std::atomic<int> started{0}, done{0};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(w.run([&] {
            ++started;
            gate.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++done;
        }));
    ASSERT_TRUE(waitFor(started, 2));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.open();
    });
    w.end();
    EXPECT_EQ(2, done.load());
    opener.join();
    EXPECT_FALSE(w.run([&] { ++done; }));
    w.end();
    EXPECT_EQ(2, done.load());
    EXPECT_EQ(0u, w.unjoined());
}

}  // namespace
