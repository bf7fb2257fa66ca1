// The JSON writer shared by the configuration file and the control API.
// Strings: <, >, & as \u003c \u003e \u0026; U+2028/2029 escaped; every byte
// that is not valid UTF-8 as \ufffd; other non-ASCII as itself. Control
// characters as \n \r \t or \u00XX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace castrel::json {

void appendString(std::string& out, std::string_view s);
void appendInt(std::string& out, std::int64_t v);
// Shortest text that reads back as the same double: plain decimals for
// magnitudes in [1e-6, 1e21), else exponent form ("1e+21", "1e-7");
// non-finite values as 0.
void appendDouble(std::string& out, double v);
void appendBool(std::string& out, bool v);

std::string quote(std::string_view s);

}  // namespace castrel::json
