// Cancellation tokens: fire once, derive children that fire with their parent,
// and can be waited on together with a timer or a queue.
//
// Built on a plain mutex and condition variable rather than std::stop_token:
// the Windows toolchain's libstdc++ can lose the wake-up that a stop_callback
// destroyed during its own run waits for, which hangs the thread for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "support/thread_safety.hpp"

namespace castrel {

class TokenCallback;

class Token {
public:
    // A fresh root token that fires only when cancel() is called.
    Token() : st_(std::make_shared<State>()) {}

    // A child that fires when this token fires (at once if it already has),
    // or when its own cancel() is called. Firing the child leaves the parent alone.
    inline Token derive() const;

    void cancel() const { fire(*st_); }
    bool fired() const { return st_->fired.load(std::memory_order_acquire); }

    bool operator==(const Token& o) const { return st_ == o.st_; }

    // Waits until the token fires or the deadline passes. True when it fired.
    template <class Clock, class Dur>
    bool waitUntil(std::chrono::time_point<Clock, Dur> deadline) const {
        UniqueLock lock(st_->mu);
        return st_->cv.wait_until(lock.native(), deadline, [&] { return fired(); });
    }
    void wait() const {
        UniqueLock lock(st_->mu);
        st_->cv.wait(lock.native(), [&] { return fired(); });
    }

    // Public for the lock order alone: other classes name State::mu in their
    // ACQUIRED_BEFORE/AFTER. Nothing outside reaches a State.
    struct State {
        // Keeps the parent's state alive while the link below refers to it.
        std::shared_ptr<State> parent;
        // Held while the callbacks run, so unregistering waits for a run in progress.
        // A parent's is taken before its children's (firing goes down the tree).
        Mutex mu;
        std::condition_variable cv;
        std::atomic<bool> fired{false};
        std::list<std::function<void()>> callbacks GUARDED_BY(mu);
        // Declared last: unregistered from the parent before anything else goes.
        std::unique_ptr<TokenCallback> link;
    };

private:
    friend class TokenCallback;

    static void fire(State& st) {
        LockGuard lock(st.mu);
        if (st.fired.exchange(true, std::memory_order_acq_rel)) return;
        for (auto& fn : st.callbacks) fn();
        st.cv.notify_all();
    }

    std::shared_ptr<State> st_;
};

// Runs fn once when the token fires: at once, on this thread, if it already
// has, otherwise on the thread that fires it. The destructor unregisters, and
// waits for a run in progress on another thread. fn must not destroy
// callbacks of the same token.
class TokenCallback {
public:
    TokenCallback(const Token& token, std::function<void()> fn) : st_(token.st_) {
        {
            LockGuard lock(st_->mu);
            if (!st_->fired.load(std::memory_order_acquire)) {
                it_ = st_->callbacks.insert(st_->callbacks.end(), std::move(fn));
                registered_ = true;
                return;
            }
        }
        fn();
    }
    TokenCallback(const TokenCallback&) = delete;
    TokenCallback& operator=(const TokenCallback&) = delete;
    ~TokenCallback() {
        if (!registered_) return;
        LockGuard lock(st_->mu);
        st_->callbacks.erase(it_);
    }

private:
    std::shared_ptr<Token::State> st_;
    std::list<std::function<void()>>::iterator it_;  // into st_->callbacks, used under its mu
    bool registered_ = false;
};

inline Token Token::derive() const {
    Token child;
    State* target = child.st_.get();
    child.st_->parent = st_;
    child.st_->link = std::make_unique<TokenCallback>(*this, [target] { fire(*target); });
    return child;
}

// Waits until the token fires or d has passed. Returns at once for a fired token.
template <class Rep, class Period>
void sleep(const Token& token, std::chrono::duration<Rep, Period> d) {
    token.waitUntil(std::chrono::steady_clock::now() + d);
}

// Waits until the token fires.
inline void waitFired(const Token& token) { token.wait(); }

}  // namespace castrel
