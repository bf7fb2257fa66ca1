// The last five non-empty lines of a child's stderr.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace castrel {

class tail {
public:
    static constexpr std::size_t maxLines = 5;
    // A line that grows past this without a line end is cut here and kept as
    // one line; the rest of it is dropped until its end.
    static constexpr std::size_t maxLine = 64 * 1024;

    std::size_t Write(std::string_view p);
    std::string String();
    std::string Last();

private:
    void keepLine(std::string_view line);  // trims; skips it when empty

    std::mutex mu;
    std::deque<std::string> lines;
    std::string part;
    bool dropping = false;  // inside the overlong rest of a cut line
};

}  // namespace castrel
