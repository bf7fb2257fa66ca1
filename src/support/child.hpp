// Launching ffmpeg children: hidden, bound to a token, stderr into a fresh tail.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/tail.hpp"

namespace castrel {

class Token;

struct ChildRun {
    std::shared_ptr<platform::Process> proc;  // null when the start failed
    std::shared_ptr<Tail> errTail;            // the child's stderr; never null
    std::string err;                          // start failure text
};

// Starts exe with args through the platform layer; its stderr goes into a
// tail made for this launch only, read while it runs (a stream its probe
// missed) and after proc->wait(). watch, when given, sees each stderr line
// as it comes, on the copier thread.
ChildRun launchChild(const std::string& exe, std::vector<std::string> args, bool stdinPipe, const Token& token,
                     std::function<void(std::string_view)> watch = {});

}  // namespace castrel
