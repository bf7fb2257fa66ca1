// Windows: secrets sealed with DPAPI for the user; BCryptGenRandom.
#include "platform/secrets.hpp"

#include <windows.h>
// After <windows.h>:
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdlib>
#include <limits>

namespace castrel::platform {

namespace {

std::optional<std::string> takeBlob(DATA_BLOB& out) {
    std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return s;
}

DATA_BLOB blobOf(std::string_view s) {
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(s.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
    return b;
}

}  // namespace

std::optional<std::string> protect(std::string_view clear) {
    if (clear.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
    DATA_BLOB in = blobOf(clear), out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::nullopt;
    }
    return takeBlob(out);
}

std::optional<std::string> unprotect(std::string_view sealed) {
    if (sealed.empty() || sealed.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
    DATA_BLOB in = blobOf(sealed), out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::nullopt;
    }
    return takeBlob(out);
}

void randomBytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) std::abort();
        p += chunk;
        n -= chunk;
    }
}

}  // namespace castrel::platform
