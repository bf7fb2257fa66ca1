// Launching ffmpeg children: hidden, bound to a token, stderr into a fresh tail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "tail.hpp"

namespace castrel {

class Token;

struct ChildRun {
    std::shared_ptr<platform::Process> proc;  // null when the start failed
    std::shared_ptr<tail> errTail;            // the child's stderr
    std::string err;                          // start failure text
};

ChildRun launchChild(const std::string& exe, std::vector<std::string> args, bool stdinPipe,
                     const Token& token);

}  // namespace castrel
