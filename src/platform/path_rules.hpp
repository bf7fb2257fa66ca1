// Lexical path rules for both platforms, so that either set can be exercised
// on any machine. Cleaning follows the usual shortest-equivalent rules: one
// separator between elements, "." dropped, ".." removing the element before
// it, nothing above the root, and on Windows the volume name ("C:",
// "\\server\share", "\\?\C:") kept as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace castrel::platform::rules {

enum class Style { posix, windows };

inline bool isSep(char c, Style s) { return c == '/' || (s == Style::windows && c == '\\'); }
inline char sepOf(Style s) { return s == Style::windows ? '\\' : '/'; }

namespace detail {

inline bool asciiLowerEq(char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
}

// path starts with prefix (separators interchangeable, letters in any case)
// and the prefix ends at a separator or at the end of path.
inline bool hasPrefixFold(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        bool both = isSep(prefix[i], Style::windows) && isSep(path[i], Style::windows);
        if (!both && !asciiLowerEq(prefix[i], path[i])) return false;
    }
    return path.size() == prefix.size() || isSep(path[prefix.size()], Style::windows);
}

// Length of "\\host\share" from prefixLen on: up to the second separator.
inline std::size_t uncLen(std::string_view path, std::size_t prefixLen) {
    int count = 0;
    for (std::size_t i = prefixLen; i < path.size(); ++i) {
        if (isSep(path[i], Style::windows) && ++count == 2) return i;
    }
    return path.size();
}

}  // namespace detail

// Length of the leading volume name; always 0 for posix paths.
inline std::size_t volumeNameLen(std::string_view path, Style s) {
    using namespace detail;
    if (s == Style::posix) return 0;
    if (path.size() >= 2 && path[1] == ':') return 2;
    if (path.empty() || !isSep(path[0], s)) return 0;
    if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLen(path, 8);
    if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
        if (path.size() == 3) return 3;
        std::string_view rest = path.substr(4);
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (isSep(rest[i], s)) return 4 + i;
        }
        return path.size();
    }
    if (path.size() >= 2 && isSep(path[1], s)) return uncLen(path, 2);
    return 0;
}

inline bool isAbs(std::string_view path, Style s) {
    if (s == Style::posix) return !path.empty() && path[0] == '/';
    std::size_t v = volumeNameLen(path, s);
    if (v == 0) return false;
    // A drive letter alone ("C:x") is relative to that drive's working folder.
    if (path[1] == ':' && v == 2) return path.size() > 2 && isSep(path[2], s);
    return true;
}

inline std::string fromSlash(std::string p, Style s) {
    if (s == Style::windows) {
        for (char& c : p) {
            if (c == '/') c = '\\';
        }
    }
    return p;
}

inline std::string clean(std::string_view original, Style s) {
    const char sep = sepOf(s);
    const std::size_t volLen = volumeNameLen(original, s);
    std::string_view path = original.substr(volLen);
    std::string vol(original.substr(0, volLen));
    if (path.empty()) {
        if (volLen > 1 && isSep(original[0], s) && isSep(original[1], s)) {
            return fromSlash(std::string(original), s);  // a UNC share alone
        }
        return std::string(original) + ".";
    }
    const bool rooted = isSep(path[0], s);
    const std::size_t n = path.size();
    std::string out;
    // Whether out ever stopped being a copy of path; only a changed path can
    // have been turned into something that looks like a drive.
    bool changed = false;
    auto put = [&](char c) {
        if (!changed && (out.size() >= n || path[out.size()] != c)) changed = true;
        out.push_back(c);
    };
    std::size_t r = 0, dotdot = 0;
    if (rooted) {
        put(sep);
        r = dotdot = 1;
    }
    while (r < n) {
        if (isSep(path[r], s)) {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1], s))) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2], s))) {
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && !isSep(out[w], s)) --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) put(sep);
                put('.');
                put('.');
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) put(sep);
            // "a/../c:" must not turn into the drive "c:".
            if (s == Style::windows && out.empty() && volLen == 0 && r != 0) {
                for (std::size_t i = r; i < n && !isSep(path[i], s); ++i) {
                    if (path[i] == ':') {
                        put('.');
                        put(sep);
                        break;
                    }
                }
            }
            for (; r < n && !isSep(path[r], s); ++r) put(path[r]);
        }
    }
    if (out.empty()) put('.');
    if (s == Style::windows && volLen == 0 && changed) {
        for (char c : out) {
            if (isSep(c, s)) break;
            if (c == ':') {
                out.insert(0, std::string{'.', sep});
                break;
            }
        }
        // "\??\" would name the local device root.
        if (out.size() >= 3 && isSep(out[0], s) && out[1] == '?' && out[2] == '?') {
            out.insert(0, std::string{sep, '.'});
        }
    }
    return fromSlash(vol + out, s);
}

inline std::string join(std::string_view dir, std::string_view name, Style s) {
    std::string b;
    char last = 0;
    for (std::string_view e : {dir, name}) {
        if (b.empty()) {
            // the first non-empty element goes in unchanged
        } else if (isSep(last, s)) {
            if (s == Style::windows) {
                // Never build a UNC path out of elements that are not one.
                while (!e.empty() && isSep(e[0], s)) e.remove_prefix(1);
                if (b.size() == 1 && e.substr(0, 2) == "??" && (e.size() == 2 || isSep(e[2], s))) {
                    b += ".\\";
                }
            }
        } else if (s == Style::windows && last == ':') {
            // "C:" + "f" stays relative to the drive: "C:f".
        } else {
            b.push_back(sepOf(s));
            last = sepOf(s);
        }
        if (!e.empty()) {
            b.append(e);
            last = e.back();
        }
    }
    if (b.empty()) return {};
    return clean(b, s);
}

inline std::string dir(std::string_view path, Style s) {
    const std::size_t vol = volumeNameLen(path, s);
    std::size_t i = path.size();
    while (i > vol && !isSep(path[i - 1], s)) --i;
    std::string d = clean(path.substr(vol, i - vol), s);
    if (d == "." && vol > 2) return std::string(path.substr(0, vol));  // UNC share
    return std::string(path.substr(0, vol)) + d;
}

// The elements of a PATH-like list (":" or ";" separated).
inline std::vector<std::string> splitList(std::string_view list, Style s) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    const char delim = s == Style::windows ? ';' : ':';
    if (s == Style::posix) {
        std::size_t start = 0;
        for (;;) {
            std::size_t at = list.find(delim, start);
            out.emplace_back(list.substr(start, at == std::string_view::npos ? at : at - start));
            if (at == std::string_view::npos) break;
            start = at + 1;
        }
        return out;
    }
    // Windows: a quoted part may hold ';'; the quotes themselves are dropped.
    std::string cur;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == delim && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

}  // namespace castrel::platform::rules
