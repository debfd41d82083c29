/*
 * Runs each submitted work item on a thread of its own and keeps one record per thread, which the
 * thread marks done under the lock once its work returns. Each run() first drops the done records
 * and joins their threads outside the lock. After end(), run() refuses work and end() joins every
 * thread still held.
 */
#include "workerset.h"

#include <system_error>
#include <utility>
#include <vector>

bool WorkerSet::run(std::function<void()> work)
{
    std::vector<std::thread> finished;
    bool started = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (ended_)
            return false;
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done) {
                finished.push_back(std::move(it->thread));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        // The record comes first so the thread can reach it; if the thread cannot be made, the
        // record is removed again.
        workers_.emplace_back();
        Worker* w = &workers_.back();
        try {
            w->thread = std::thread([this, w, work = std::move(work)] {
                work();
                // done is read and written only under lock_.
                std::lock_guard<std::mutex> g2(lock_);
                w->done = true;
            });
            started = true;
        } catch (const std::system_error&) {
            workers_.pop_back();
        }
    }
    // Past setting `done`, these only return.
    for (std::thread& t : finished)
        t.join();
    return started;
}

void WorkerSet::end()
{
    std::vector<std::thread> all;
    {
        std::lock_guard<std::mutex> g(lock_);
        ended_ = true;
        for (Worker& w : workers_)
            if (w.thread.joinable())
                all.push_back(std::move(w.thread));
    }
    // The entries stay: each thread still marks itself done, and run()
    // erases none once ended.
    for (std::thread& t : all)
        t.join();
}

size_t WorkerSet::running()
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const Worker& w : workers_)
        n += !w.done;
    return n;
}

size_t WorkerSet::unjoined()
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    // Includes done threads that no later run() or end() has joined yet.
    for (const Worker& w : workers_)
        n += w.thread.joinable();
    return n;
}
