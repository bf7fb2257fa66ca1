// The destination worker's back-off between failed attempts.
#pragma once

#include <chrono>

#include "app.hpp"

namespace castrel {

namespace texts {
// A destination switched on whose worker could not be started.
inline constexpr std::string_view noWorker = "Không tạo được luồng xử lý mới, hãy tắt rồi bật lại";
// A destination whose worker ended on an unexpected error (logged).
inline constexpr std::string_view workerFailed = "Luồng xử lý dừng vì lỗi, hãy tắt rồi bật lại";
}  // namespace texts

// The waits after failed attempts: backoffFirst, doubled while below
// backoffDoubleBelow (3, 6, 12, 24, 48, 48 … s). An attempt that lasted
// longer than longAttempt, or one that ended because the input went away,
// starts the series again.
class Backoff {
public:
    explicit Backoff(const Timings& t) : t_(t), next_(t.backoffFirst) {}

    // The wait after an attempt that failed after running for `lasted`.
    std::chrono::milliseconds failed(std::chrono::steady_clock::duration lasted) {
        if (lasted > t_.longAttempt) next_ = t_.backoffFirst;
        auto wait = next_;
        if (next_ < t_.backoffDoubleBelow) next_ *= 2;
        return wait;
    }
    void inputGone() { next_ = t_.backoffFirst; }

private:
    Timings t_;
    std::chrono::milliseconds next_;
};

}  // namespace castrel
