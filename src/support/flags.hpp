// The command line: -config, -http, -in, -open, with the usual flag rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace castrel {

struct Options {
    std::string config;
    std::int64_t http = 0;
    std::int64_t in = 0;
    bool open = false;
    // -open appeared at all (-open=false too): a start's own default then does not apply.
    bool openGiven = false;
};

struct FlagResult {
    Options opts;
    // -1: go on; 0: help was asked for; 2: bad command line.
    int exit = -1;
    // What to write on standard error before exiting (message and usage).
    std::string output;
};

// args: the arguments after the program's name.
FlagResult parseFlags(const std::vector<std::string>& args, const std::string& program,
                      const std::string& defaultConfig);

}  // namespace castrel
