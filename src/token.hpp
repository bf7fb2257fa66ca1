// Cancellation tokens: fire once, derive children that fire with their parent,
// and can be waited on together with a timer or a queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <stop_token>

namespace castrel {

class Token {
public:
    // A fresh root token that fires only when cancel() is called.
    Token() : st_(std::make_shared<State>()) {}

    // A child that fires when this token fires (at once if it already has),
    // or when its own cancel() is called. Firing the child leaves the parent alone.
    Token derive() const {
        Token child;
        auto* src = &child.st_->src;
        child.st_->link.emplace(st_->src.get_token(), [src] { src->request_stop(); });
        child.st_->parent = st_;
        return child;
    }

    void cancel() const { st_->src.request_stop(); }
    bool fired() const { return st_->src.stop_requested(); }
    std::stop_token stopToken() const { return st_->src.get_token(); }

    bool operator==(const Token& o) const { return st_ == o.st_; }

private:
    struct State {
        std::stop_source src;
        // Keeps the parent's source alive while the link refers to it.
        std::shared_ptr<State> parent;
        // Declared after src: destroyed first, so a parent firing concurrently
        // never touches a dead source.
        std::optional<std::stop_callback<std::function<void()>>> link;
    };
    std::shared_ptr<State> st_;
};

// Waits until the token fires or d has passed. Returns at once for a fired token.
template <class Rep, class Period>
void sleep(const Token& token, std::chrono::duration<Rep, Period> d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token.stopToken(), d, [] { return false; });
}

// Waits until the token fires.
inline void waitFired(const Token& token) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, token.stopToken(), [] { return false; });
}

}  // namespace castrel
