// Text as the program handles it: UTF-8 bytes, checked where they come in,
// ASCII case folding for protocol words, and the escapes the answers need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace castrel {

char lowerAscii(char c);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);
bool startsWithIgnoreCaseAscii(std::string_view s, std::string_view prefix);

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlongs, surrogates and values past U+10FFFF included).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp = nullptr);

// Every byte that is not part of valid UTF-8 becomes U+FFFD, as JSON readers
// of the page's own kind decode such text.
std::string toValidUtf8(std::string_view s);

// Unicode's White_Space.
bool isUnicodeSpace(char32_t c);
// Without the White_Space at either end. Bytes that are not valid UTF-8 are
// no space and stay.
std::string trimUnicodeSpace(std::string_view s);

// Percent-decoding of one path segment; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);

std::string htmlEscape(std::string_view s);

// Cuts a byte stream into lines. An LF ends a line and a CR just before it is
// dropped; a last line without an LF counts at the end of the stream. A line
// longer than its bound before its LF is dropped whole, and the next line is
// read as usual: a reader keeps draining a child's output.
class LineSplitter {
public:
    static constexpr std::size_t maxLine = 65535;
    static constexpr std::size_t unbounded = std::size_t(-1);

    explicit LineSplitter(std::size_t longest = maxLine) : longest_(longest) {}

    // Calls onLine for every line completed by data.
    template <class F>
    void feed(std::string_view data, F&& onLine) {
        while (!data.empty()) {
            std::size_t lf = data.find('\n');
            std::string_view piece = data.substr(0, lf);
            if (!dropping_ && part_.size() + piece.size() > longest_) {
                dropping_ = true;
                part_.clear();
            }
            if (lf == std::string_view::npos) {
                if (!dropping_) part_.append(piece);
                return;
            }
            data.remove_prefix(lf + 1);
            if (dropping_) {
                dropping_ = false;
                continue;
            }
            std::string_view line = piece;
            if (!part_.empty()) {
                part_.append(piece);
                line = part_;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            onLine(line);
            part_.clear();
        }
    }

    // The end of the stream: delivers a last line that had no LF.
    template <class F>
    void finish(F&& onLine) {
        if (dropping_ || part_.empty()) return;
        std::string_view line = part_;
        if (line.back() == '\r') line.remove_suffix(1);
        onLine(line);
        part_.clear();
    }

private:
    std::size_t longest_;
    std::string part_;
    bool dropping_ = false;  // inside a line that went over longest_
};

}  // namespace castrel
