// Windows: the one-copy lock is a named mutex of the session's own
// namespace ("Local" before the name); its port is in a small named
// mapping beside it. Both go with the last handle: a crashed copy holds nothing.
#include <windows.h>

#include <cstring>

#include "platform/instance_lock.hpp"
#include "platform/instance_rules.hpp"
#include "platform/windows_errors.hpp"
#include "platform/windows_handle.hpp"
#include "platform/windows_text.hpp"

namespace castrel::platform {

namespace {

constexpr DWORD kRecordBytes = 16;

// The full path in one case: the same file, however the path was typed.
std::wstring normalized(const std::string& configPath) {
    std::wstring in = widen(configPath);
    DWORD n = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    std::wstring full(n ? n : 1, L'\0');
    if (n) {
        n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        full.resize(n);
    } else {
        full = in;
    }
    if (!full.empty()) CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
    return full;
}

std::wstring objectName(const std::string& configPath, const char* suffix) {
    return widen("Local\\" + instance::objectName(narrow(normalized(configPath))) + suffix);
}

class MutexLock final : public InstanceLock {
public:
    MutexLock(Handle mutex, std::wstring mappingName)
        : mutex_(std::move(mutex)), mappingName_(std::move(mappingName)) {}
    ~MutexLock() override {
        if (view_) UnmapViewOfFile(view_);
    }
    void announcePort(std::int64_t port) override {
        if (!mapping_.ok())
            mapping_ = Handle(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRecordBytes,
                                                 mappingName_.c_str()));
        if (!mapping_.ok()) return;
        if (!view_) view_ = MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, kRecordBytes);
        if (!view_) return;
        const std::string rec = instance::portRecord(port);
        std::memset(view_, 0, kRecordBytes);
        std::memcpy(view_, rec.data(), rec.size() < kRecordBytes ? rec.size() : kRecordBytes - 1);
    }

private:
    Handle mutex_;
    std::wstring mappingName_;
    Handle mapping_;
    void* view_ = nullptr;
};

}  // namespace

InstanceClaim claimInstance(const std::string& configPath) {
    InstanceClaim out;
    const std::wstring name = objectName(configPath, "");
    HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
    const DWORD err = GetLastError();
    if (!h) {
        out.err = systemMessage(err);
        return out;
    }
    Handle mutex(h);
    if (err == ERROR_ALREADY_EXISTS) {
        // Not granted to us: the one who made it owns it.
        out.heldElsewhere = true;
        return out;
    }
    out.lock = std::make_unique<MutexLock>(std::move(mutex), objectName(configPath, "-port"));
    return out;
}

std::optional<std::int64_t> runningInstancePort(const std::string& configPath) {
    Handle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, objectName(configPath, "-port").c_str()));
    if (!mapping.ok()) return std::nullopt;
    void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, kRecordBytes);
    if (!view) return std::nullopt;
    char buf[kRecordBytes];
    std::memcpy(buf, view, kRecordBytes);
    UnmapViewOfFile(view);
    return instance::readPortRecord(std::string_view(buf, strnlen(buf, kRecordBytes)));
}

}  // namespace castrel::platform
