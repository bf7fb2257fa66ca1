// The two forms of the start-at-sign-in entry: an XDG autostart file
// (Desktop Entry format) and the data of a Windows Run value. Portable on
// purpose, so that both can be tested on any machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace castrel::platform::autostart {

inline constexpr std::string_view desktopFileName = "varoke-castrel.desktop";
inline constexpr std::string_view runValueName = "Varoke Castrel";

// ---- Desktop Entry ------------------------------------------------------------

// The program as the one argument of an Exec key: quoted, with the characters
// that quoting reserves escaped, then escaped again for the string value, and
// "%" doubled so that it is no field code. nullopt for a path with control
// characters, which an Exec line cannot carry.
inline std::optional<std::string> execValue(std::string_view program) {
    std::string out = "\"";
    for (char c : program) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
        switch (c) {
            case '"':
                out += "\\\\\"";
                break;  // \" in the value
            case '`':
                out += "\\\\`";
                break;
            case '$':
                out += "\\\\$";
                break;
            case '\\':
                out += "\\\\\\\\";
                break;  // \\ in the value
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

inline std::optional<std::string> desktopEntry(std::string_view program) {
    auto exec = execValue(program);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Varoke Castrel\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

namespace detail {

// The escapes of a string value: \s \n \t \r \\. Others stay for the
// quoting rules of Exec to read.
inline std::string unescapeValue(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[i + 1]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += v[i];
                out += v[i + 1];
        }
        ++i;
    }
    return out;
}

inline std::string undoublePercent(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
    return out;
}

// The first argument of an unescaped Exec value; nullopt when there is none
// or its quote is not closed.
inline std::optional<std::string> firstExecArgument(std::string_view v) {
    std::size_t i = v.find_first_not_of(" \t");
    if (i == std::string_view::npos) return std::nullopt;
    std::string arg;
    if (v[i] != '"') {
        auto end = v.find_first_of(" \t", i);
        return undoublePercent(v.substr(i, end == std::string_view::npos ? end : end - i));
    }
    for (++i; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') return undoublePercent(arg);
        if (c == '\\' && i + 1 < v.size() && std::string_view("\"`$\\").find(v[i + 1]) != std::string_view::npos)
            c = v[++i];
        arg += c;
    }
    return std::nullopt;
}

inline std::string_view trimBlanks(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace detail

struct DesktopEntryView {
    std::optional<std::string> program;  // the first argument of Exec
    bool hidden = false;                 // Hidden=true: the entry is switched off
};

// What an autostart file starts, read from its [Desktop Entry] group.
inline DesktopEntryView readDesktopEntry(std::string_view text) {
    DesktopEntryView out;
    bool inMain = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = detail::trimBlanks(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        auto eq = line.find('=');
        if (!inMain || eq == std::string_view::npos) continue;
        auto key = detail::trimBlanks(line.substr(0, eq));
        auto value = detail::trimBlanks(line.substr(eq + 1));
        if (key == "Exec") out.program = detail::firstExecArgument(detail::unescapeValue(value));
        if (key == "Hidden") out.hidden = value == "true";
    }
    return out;
}

// ---- Windows Run value ------------------------------------------------------------

// The sign-in start opens no page: nobody asked to see it then.
inline constexpr std::string_view runValueOptions = " -open=false";

inline std::string runValueData(std::string_view program) {
    return "\"" + std::string(program) + "\"" + std::string(runValueOptions);
}

// The program a Run value starts: the quoted first part, or the text up to
// the first blank.
inline std::string runValueProgram(std::string_view data) {
    auto i = data.find_first_not_of(" \t");
    if (i == std::string_view::npos) return {};
    if (data[i] == '"') {
        auto end = data.find('"', i + 1);
        return std::string(data.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
    }
    auto end = data.find_first_of(" \t", i);
    return std::string(data.substr(i, end == std::string_view::npos ? end : end - i));
}

// What a Run value passes after its program, blanks around it trimmed.
inline std::string runValueArguments(std::string_view data) {
    auto i = data.find_first_not_of(" \t");
    if (i == std::string_view::npos) return {};
    std::size_t end;
    if (data[i] == '"') {
        end = data.find('"', i + 1);
        end = end == std::string_view::npos ? data.size() : end + 1;
    } else {
        end = data.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = data.size();
    }
    auto rest = data.substr(end);
    auto a = rest.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    auto b = rest.find_last_not_of(" \t");
    return std::string(rest.substr(a, b - a + 1));
}

}  // namespace castrel::platform::autostart
