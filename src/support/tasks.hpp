// A task group: the threads one owner starts and joins. No thread is
// detached; finished ones are joined as new ones start, and the rest at
// joinAll or destruction. Not every thread of the program is a task: the
// child layer's stderr copiers, the interrupt watcher, the HTTP server's
// threads and a few others have owners of their own (ARCHITECTURE.md).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/log.hpp"
#include "support/thread_safety.hpp"

namespace castrel {

// Runs f when the scope ends, however it ends: a thread body's way of
// leaving things in order when something throws through it.
template <class F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
};

// "<what>" of the exception being handled; call inside a catch.
inline std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { joinAll(); }

    // Starts fn on a thread of its own. False when no thread could be made
    // (the system is out of threads or memory): fn then never runs, and the
    // caller reports that as a failure of its own. Whatever fn throws ends
    // its thread only, logged as "<name>: <what>"; fn leaves its own state in
    // order on the way out, and the thread is joined as any other.
    bool spawn(std::function<void()> fn, std::string name = "task") EXCLUDES(mu_) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::list<Entry> finished;
        bool started = true;
        {
            LockGuard lock(mu_);
            reapLocked(finished);
            try {
                std::thread t = makeThread([fn = std::move(fn), done, name = std::move(name), log = log] {
                    try {
                        fn();
                    } catch (...) {
                        report(log, name);
                    }
                    done->store(true, std::memory_order_release);
                });
                tasks_.push_back(Entry{done, std::move(t)});
            } catch (const std::exception&) {
                started = false;
            }
        }
        // Their work is over; joining only collects them.
        for (auto& e : finished) e.thread.join();
        return started;
    }

    // How a thread is made; tests replace it to make thread creation fail.
    // Set before the first spawn.
    std::function<std::thread(std::function<void()>)> makeThread = [](std::function<void()> fn) {
        return std::thread(std::move(fn));
    };
    // Where a task's exception is logged; tests replace it. Set before the
    // first spawn: each task keeps the one it started with.
    std::function<void(std::string_view)> log = [](std::string_view line) { logLine(line); };

    // Joins every task; tasks may still spawn others while this runs.
    void joinAll() EXCLUDES(mu_) {
        for (;;) {
            std::list<Entry> all;
            {
                LockGuard lock(mu_);
                all.swap(tasks_);
            }
            if (all.empty()) return;
            for (auto& e : all) e.thread.join();
        }
    }

    std::size_t running() EXCLUDES(mu_) {
        LockGuard lock(mu_);
        std::size_t n = 0;
        for (auto& e : tasks_) n += !e.done->load(std::memory_order_acquire);
        return n;
    }

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    // Inside the task's catch. Logging may itself fail (no memory for the
    // line): the thread still ends quietly rather than take the process down.
    static void report(const std::function<void(std::string_view)>& log, const std::string& name) noexcept {
        try {
            const std::string line = name + ": " + currentExceptionText();
            if (log) log(line);
        } catch (...) {
        }
    }
    void reapLocked(std::list<Entry>& out) REQUIRES(mu_) {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            auto next = std::next(it);
            if (it->done->load(std::memory_order_acquire)) out.splice(out.end(), tasks_, it);
            it = next;
        }
    }
    Mutex mu_;
    std::list<Entry> tasks_ GUARDED_BY(mu_);
};

}  // namespace castrel
