// The open connections of the HTTP server, and which of them goes first
// when there are too many.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "control/http_server.hpp"
#include "support/thread_safety.hpp"

namespace castrel::control {

// What a connection is doing, as the bound on connections sees it.
enum class Phase {
    waiting,    // for a request, or for the rest of its head
    body,       // reading the body of a request
    answering,  // in the handler or writing its answer
    closing,    // answered; reading what is left before closing
};

// The first to go at the bound: the ones that wait, then the ones that read a
// body, and a request being answered only when nothing else is left.
int evictionRank(Phase p);

class Session;

// What the server and its connections share: the handler, the limits and the
// list of open connections, each stamped when it entered its phase.
struct Registry {
    struct Entry {
        Session* session;
        Phase phase;
        std::uint64_t since;
    };

    HttpLimits limits;
    Handler handler;
    Screen screen;
    Admission admission;
    // Runs a job away from the I/O threads; null: on the calling thread.
    std::function<void(std::function<void()>)> offload;
    std::atomic<bool> stopping{false};

    Mutex mu;
    std::list<Entry> open GUARDED_BY(mu);
    std::uint64_t clock GUARDED_BY(mu) = 0;

    // False once the server is stopping: the connection is not taken.
    bool enroll(Session* s, std::list<Entry>::iterator& at, bool& linked) {
        LockGuard lock(mu);
        if (stopping.load()) return false;
        at = open.insert(open.end(), Entry{s, Phase::waiting, ++clock});
        linked = true;
        return true;
    }
    std::size_t count() {
        LockGuard lock(mu);
        return open.size();
    }
    // Takes the connection that should go first out of the list; null when
    // none qualifies. waitingOnly: only those that wait for their client.
    std::shared_ptr<Session> takeVictim(bool waitingOnly);
    std::vector<std::shared_ptr<Session>> takeAll();
};

}  // namespace castrel::control
