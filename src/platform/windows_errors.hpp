// Windows only: what the system says about a Win32 error code.
#pragma once

#include <string>

namespace castrel::platform {

// The system's text in UTF-8, without its trailing line break ("winapi
// error #N" when it has none).
std::string systemMessage(unsigned long err);

}  // namespace castrel::platform
