#include "control/http_registry.hpp"

#include "control/http_session.hpp"
#include "support/thread_safety.hpp"

namespace castrel::control {

int evictionRank(Phase p) {
    switch (p) {
        case Phase::waiting:
        case Phase::closing:
            return 0;
        case Phase::body:
            return 1;
        case Phase::answering:
            return 2;
    }
    return 2;
}

std::shared_ptr<Session> Registry::takeVictim(bool waitingOnly) {
    LockGuard lock(mu);
    while (true) {
        auto best = open.end();
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (waitingOnly && evictionRank(it->phase) != 0) continue;
            if (best == open.end() || evictionRank(it->phase) < evictionRank(best->phase) ||
                (evictionRank(it->phase) == evictionRank(best->phase) && it->since < best->since))
                best = it;
        }
        if (best == open.end()) return nullptr;
        Session* s = best->session;
        s->unlink();
        open.erase(best);
        // One whose last reference is already gone closes by itself.
        if (auto alive = s->weak_from_this().lock()) return alive;
    }
}

std::vector<std::shared_ptr<Session>> Registry::takeAll() {
    LockGuard lock(mu);
    std::vector<std::shared_ptr<Session>> all;
    for (auto& e : open) {
        e.session->unlink();
        if (auto alive = e.session->weak_from_this().lock()) all.push_back(std::move(alive));
    }
    open.clear();
    return all;
}

}  // namespace castrel::control
