#include "support/child.hpp"

#include <utility>

#include "support/token.hpp"

namespace castrel {

ChildRun launchChild(const std::string& exe, std::vector<std::string> args, bool stdinPipe, const Token& token) {
    auto errTail = std::make_shared<Tail>();
    platform::Launch launch;
    launch.path = exe;
    launch.args = std::move(args);
    launch.stdinPipe = stdinPipe;
    launch.onStderr = [errTail](std::string_view p) { errTail->Write(p); };
    platform::Started started = platform::startProcess(launch, token);
    return ChildRun{std::move(started.proc), std::move(errTail), std::move(started.err)};
}

}  // namespace castrel
