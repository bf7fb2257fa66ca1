// Paths, files, and the lookup of executables. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace castrel::platform {

// ---- paths and files ----------------------------------------------------------

char separator();
// Joins with the platform separator and cleans the result (no doubled
// separators, "." and ".." resolved lexically).
std::string joinPath(const std::string& dir, const std::string& name);
std::string dirName(const std::string& path);

bool exists(const std::string& path);  // anything at all under that path
bool isDirectory(const std::string& path);
// Creates the folder and its missing parents (mode 0700 where modes exist).
bool makeDirs(const std::string& path);
// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// How a file operation ended: true when it worked, else the system's own
// short text for the error ("No space left on device").
struct FileStatus {
    std::string error;
    explicit operator bool() const { return error.empty(); }
};
// Creates or truncates path (mode 0600), writes data, flushes it to the disk
// and closes it. Fails at the first step that fails.
FileStatus writeFileDurable(const std::string& path, std::string_view data);
// Replaces `to` by `from` in one step (rename(2) / MoveFileExW REPLACE_EXISTING).
// Linux then syncs the folder so that the new name survives a power cut.
FileStatus replaceFile(const std::string& from, const std::string& to);
// The size of a file in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> fileSize(const std::string& path);
// Removes a file (never a folder); false when nothing was removed.
bool removeFile(const std::string& path);
// Replaces path's content in one step, so that a reader never meets half a
// file: data goes to path + ".tmp" (written durably), which is then renamed
// over path. On failure path is as it was and the temporary is removed.
inline FileStatus replaceFileContents(const std::string& path, std::string_view data) {
    const std::string tmp = path + ".tmp";
    FileStatus status = writeFileDurable(tmp, data);
    if (status) status = replaceFile(tmp, path);
    if (!status) removeFile(tmp);
    return status;
}

// An append-only file for the log: created with mode 0600, never truncated.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // Writes the bytes in one piece.
    virtual void write(std::string_view data) = 0;
};
std::unique_ptr<AppendFile> openAppend(const std::string& path);

// ---- executable lookup ----------------------------------------------------------

// The lookup rules for executables: a name holding a separator (or ':' on
// Windows) is tested as it stands; a bare name is searched in PATH, and a
// match that only the current working directory (or a relative PATH entry)
// gives is not found. Windows adds PATHEXT and NoDefaultCurrentDirectoryInExePath
// and tries the working directory first, and takes only .exe and .com files
// (never a script that cmd.exe would run); Linux wants an executable regular
// file and reads an empty PATH entry as ".". "", "." and ".." are never found.
// Returns the path found, or empty.
std::string lookPath(const std::string& name);

// The file name of the program called `base` on this system: "ffmpeg.exe"
// on Windows, "ffmpeg" on Linux.
std::string executableFileName(const std::string& base);

}  // namespace castrel::platform
