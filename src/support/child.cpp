#include "support/child.hpp"

#include <utility>

#include "support/text.hpp"
#include "support/token.hpp"

namespace castrel {

ChildRun launchChild(const std::string& exe, std::vector<std::string> args, bool stdinPipe, const Token& token,
                     std::function<void(std::string_view)> watch) {
    auto errTail = std::make_shared<Tail>();
    platform::Launch launch;
    launch.path = exe;
    launch.args = std::move(args);
    launch.stdinPipe = stdinPipe;
    if (watch) {
        // One copier thread per child: the splitter needs no lock.
        launch.onStderr = [errTail, watch = std::move(watch),
                           lines = std::make_shared<LineSplitter>()](std::string_view p) {
            errTail->Write(p);
            lines->feed(p, watch);
        };
    } else {
        launch.onStderr = [errTail](std::string_view p) { errTail->Write(p); };
    }
    platform::Started started = platform::startProcess(launch, token);
    return ChildRun{std::move(started.proc), std::move(errTail), std::move(started.err)};
}

}  // namespace castrel
