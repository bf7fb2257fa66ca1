// Secrets at rest, and random bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace castrel::platform {

// Per-user protection of data at rest (DPAPI / libsodium secretbox with a key
// kept in a 0600 file "Varoke Castrel/secret.key" under $XDG_DATA_HOME, else
// $HOME/.local/share). The result is binary. nullopt on failure; unprotect
// gives nullopt for data that was tampered with or sealed by another user or
// machine, never something other than what was sealed.
std::optional<std::string> protect(std::string_view clear);
std::optional<std::string> unprotect(std::string_view sealed);

// Cryptographic random bytes. Treated as unable to fail: should the
// operating system's source fail, the process stops at once.
void randomBytes(void* out, std::size_t n);

}  // namespace castrel::platform
