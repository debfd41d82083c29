// Threads that each run one piece of work to its end, all with one owner.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Finished threads are joined at the next start; end() joins the rest.
class WorkerSet {
public:
    WorkerSet() = default;
    ~WorkerSet() { end(); }
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    // False, with nothing run, once ended or when no thread can be had.
    bool run(std::function<void()> work);
    // Starts nothing more and waits for every running piece; for good.
    void end();
    // Threads started and not yet joined.
    size_t unjoined();
    // Threads whose work has not finished yet.
    size_t running();

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    std::mutex lock_;
    std::list<Worker> workers_;
    bool ended_ = false;
};
