// Windows only: the one handle type of the Windows halves, and whole writes
// through a handle.
#pragma once

#include <windows.h>

#include <cstddef>
#include <utility>

namespace castrel::platform {

// Closes a handle when it goes out of scope. INVALID_HANDLE_VALUE, what a
// failed CreateFileW gives, is held as no handle at all.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    bool ok() const { return h_ != nullptr; }
    // Closes now and reports whether CloseHandle succeeded.
    bool close() {
        HANDLE h = std::exchange(h_, nullptr);
        return h == nullptr || CloseHandle(h);
    }
    void reset() { close(); }

private:
    HANDLE h_ = nullptr;
};

inline bool writeAll(HANDLE h, const char* p, std::size_t n) {
    while (n > 0) {
        DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return false;
        p += written;
        n -= written;
    }
    return true;
}

}  // namespace castrel::platform
