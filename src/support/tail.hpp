// The last five non-empty lines of a child's stderr.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "support/thread_safety.hpp"

namespace castrel {

class Tail {
public:
    static constexpr std::size_t maxLines = 5;
    // A line that grows past this without a line end is cut here and kept as
    // one line; the rest of it is dropped until its end.
    static constexpr std::size_t maxLine = 64 * 1024;

    std::size_t Write(std::string_view p);
    std::string joined();
    std::string last();

private:
    void keepLine(std::string_view line) REQUIRES(mu);  // trims; skips it when empty

    // A leaf: the stderr copier writes; the attempt reads while the child runs and after its end.
    Mutex mu;
    std::deque<std::string> lines GUARDED_BY(mu);
    std::string part GUARDED_BY(mu);
    bool dropping GUARDED_BY(mu) = false;  // inside the overlong rest of a cut line
};

}  // namespace castrel
