// The task group that owns every thread of the program: no thread is detached,
// finished ones are joined as new ones start, and the rest at destruction.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace castrel {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { joinAll(); }

    // Starts fn on a thread of its own. False when no thread could be made
    // (the system is out of threads or memory): fn then never runs, and the
    // caller reports that as a failure of its own.
    bool spawn(std::function<void()> fn) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::list<Entry> finished;
        bool started = true;
        {
            std::lock_guard lock(mu_);
            reapLocked(finished);
            try {
                std::thread t = makeThread([fn = std::move(fn), done] {
                    fn();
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

    // Joins every task; tasks may still spawn others while this runs.
    void joinAll() {
        for (;;) {
            std::list<Entry> all;
            {
                std::lock_guard lock(mu_);
                all.swap(tasks_);
            }
            if (all.empty()) return;
            for (auto& e : all) e.thread.join();
        }
    }

    std::size_t running() {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (auto& e : tasks_) n += !e.done->load(std::memory_order_acquire);
        return n;
    }

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    void reapLocked(std::list<Entry>& out) {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            auto next = std::next(it);
            if (it->done->load(std::memory_order_acquire)) out.splice(out.end(), tasks_, it);
            it = next;
        }
    }
    std::mutex mu_;
    std::list<Entry> tasks_;
};

}  // namespace castrel
