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

}  // namespace castrel
