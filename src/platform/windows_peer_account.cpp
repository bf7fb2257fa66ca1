// The account behind a loopback connection on Windows: the process that owns
// the peer's socket in the TCP table, and the user of that process's token.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// After <windows.h>:
#include <iphlpapi.h>
#include <sddl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_account.hpp"
#include "platform/windows_handle.hpp"
#include "platform/windows_peer_account.hpp"
#include "support/texts.hpp"

namespace castrel::platform {

namespace {

using rules::TcpEnd;
using rules::TcpRow;

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// The rows of one address family's table of connections with their owning
// process ids; empty when the table cannot be read.
std::vector<TcpRow> connectionTable(ULONG family) {
    std::vector<char> buf;
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between asking its size and reading it.
    for (int tries = 0; tries < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buf.resize(size + 4096);
        size = static_cast<DWORD>(buf.size());
        status = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    std::vector<TcpRow> rows;
    if (status != NO_ERROR) return rows;
    if (family == AF_INET) {
        auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& r = t->table[i];
            rows.push_back({rules::tcpEndFromWindows(r.dwLocalAddr, r.dwLocalPort),
                            rules::tcpEndFromWindows(r.dwRemoteAddr, r.dwRemotePort), r.dwOwningPid});
        }
    } else {
        auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& r = t->table[i];
            rows.push_back({rules::tcpEndFromWindows6(r.ucLocalAddr, r.dwLocalPort),
                            rules::tcpEndFromWindows6(r.ucRemoteAddr, r.dwRemotePort), r.dwOwningPid});
        }
    }
    return rows;
}

// The user SID of a process's token, as a self-contained copy.
std::optional<std::vector<char>> userSidOf(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<char> info(size);
    if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return std::nullopt;
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    std::vector<char> copy(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return std::nullopt;
    return copy;
}

std::string sidText(std::vector<char>& sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid.data(), &text)) return "SID ?";
    std::unique_ptr<char, LocalFreer> owned(text);
    return std::string("SID ") + text;
}

// The SID of this program's own user; read once, it cannot change.
const std::optional<std::vector<char>>& ownSid() {
    static const std::optional<std::vector<char>> sid = userSidOf(GetCurrentProcess());
    return sid;
}

PeerAccount fromTable(const TcpEnd& server, const TcpEnd& peer) {
    std::optional<std::uint64_t> pid = rules::ownerOfPeer(connectionTable(AF_INET), server, peer);
    if (!pid) pid = rules::ownerOfPeer(connectionTable(AF_INET6), server, peer);
    if (!pid) return {false, std::string(texts::notInTcpTable)};
    return accountOfProcess(*pid);
}

// ---- under wine ----

using DosNameOf = WCHAR*(CDECL*)(const char*);

// Wine's own export that turns a host path into one this program can open;
// present only under wine.
DosNameOf wineDosNameOf() {
    static const DosNameOf f = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC found = kernel ? GetProcAddress(kernel, "wine_get_dos_file_name") : nullptr;
        // Through void*: FARPROC's own type is that of no real function.
        return reinterpret_cast<DosNameOf>(reinterpret_cast<void*>(found));
    }();
    return f;
}

std::optional<std::string> readHostFile(DosNameOf dosName, const char* hostPath) {
    WCHAR* name = dosName(hostPath);
    if (!name) return std::nullopt;
    Handle file(CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    HeapFree(GetProcessHeap(), 0, name);
    if (!file.ok()) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return std::nullopt;
        if (got == 0) return out;
        out.append(buf, got);
    }
}

// Wine gives every row of its TCP table process id 0, and every program of
// the prefix runs as one Windows user whichever host account started it: the
// host's own table of sockets tells the accounts apart.
PeerAccount fromHost(DosNameOf dosName, const TcpEnd& server, const TcpEnd& peer) {
    auto status = readHostFile(dosName, "/proc/self/status");
    auto self = status ? rules::realUidFromStatus(*status) : std::nullopt;
    if (!self) return {false, std::string(texts::ownAccountUnread)};
    std::optional<std::uint64_t> uid;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (uid) break;
        if (auto text = readHostFile(dosName, table))
            uid = rules::ownerOfPeer(rules::parseProcNetTcp(*text), server, peer);
    }
    if (!uid) return {false, std::string(texts::notInTcpTable)};
    return {*uid == *self, "uid " + std::to_string(*uid)};
}

}  // namespace

std::vector<TcpRow> tcpConnections() {
    auto rows = connectionTable(AF_INET);
    auto rows6 = connectionTable(AF_INET6);
    rows.insert(rows.end(), rows6.begin(), rows6.end());
    return rows;
}

PeerAccount accountOfProcess(std::uint64_t pid) {
    const std::string process = texts::process(pid);
    // Elevated or not, a program of the same user has the same user SID.
    Handle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!handle.ok()) return {false, process + std::string(texts::processNotOpened)};
    auto sid = userSidOf(handle.get());
    if (!sid || !ownSid()) return {false, process + std::string(texts::processAccountUnread)};
    bool own = EqualSid(sid->data(), const_cast<char*>(ownSid()->data())) != FALSE;
    return {own, sidText(*sid)};
}

bool underWine() { return wineDosNameOf() != nullptr; }

// Nothing to hold: the table is read anew for each connection.
struct PeerAccounts::State {};

PeerAccounts::PeerAccounts() = default;
PeerAccounts::~PeerAccounts() = default;

PeerAccount PeerAccounts::of(const TcpEnd& server, const TcpEnd& peer) {
    if (DosNameOf dosName = wineDosNameOf()) return fromHost(dosName, server, peer);
    return fromTable(server, peer);
}

}  // namespace castrel::platform
