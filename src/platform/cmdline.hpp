// Building a Windows command line from an argument list, so that the C
// runtime's parser (and CommandLineToArgvW) gives back exactly those
// arguments. Portable on purpose: it works on UTF-8 bytes (every character
// that matters here is ASCII) and is tested on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castrel::cmdline {

// One argument after the program name. Backslashes are literal except in a
// run that ends in a quote, where each one must be doubled; a quote is
// written as \". The whole is quoted when it is empty or holds white space.
inline void appendArg(std::string& out, std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        out += arg;
        return;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // The closing quote follows: the run before it must be doubled.
    out.append(backslashes * 2, '\\');
    out += '"';
}

// The program name is read by a simpler rule: up to the next white space, or
// between two quotes with no escapes at all. So it can hold no quote.
inline bool appendProgram(std::string& out, std::string_view program) {
    if (program.find('"') != std::string_view::npos) return false;
    bool quote = program.empty() || program.find_first_of(" \t") != std::string_view::npos;
    if (quote) out += '"';
    out += program;
    if (quote) out += '"';
    return true;
}

// The whole command line; nullopt when the arguments cannot be expressed
// (a quote in the program name, or a zero byte anywhere).
inline std::optional<std::string> commandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string out;
    if (program.find('\0') != std::string_view::npos || !appendProgram(out, program)) return std::nullopt;
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) return std::nullopt;
        out += ' ';
        appendArg(out, arg);
    }
    return out;
}

}  // namespace castrel::cmdline
