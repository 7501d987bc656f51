// Small files of secrets under the user's profile, whose folders only the
// user (and administrators) may open. A link or junction planted under a
// file's name is never followed.
#include <windows.h>

#include "owned_handle_windows.h"
#include "private_files.h"
#include "wide_text_windows.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

// Both not-found codes become the generic no_such_file_or_directory, so callers compare with
// errc::no_such_file_or_directory as on Linux; other codes keep their Windows number and category.
std::error_code codeOf(DWORD err) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return std::error_code(static_cast<int>(err), windowsCategory());
}

// Any reparse point counts, such as a link or junction; a missing path gives false.
bool isLink(const fs::path& path) {
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string lastErrorText() {
    return windowsErrorText(::GetLastError());
}

}  // namespace

std::expected<std::optional<std::string>, std::error_code> readPrivateFile(const fs::path& dir,
                                                                           const char* name,
                                                                           size_t maxBytes) {
    const fs::path path = dir / name;
    // The link itself is opened, not what it points at; a folder opens too
    // (to be told apart from a file that is not there).
    OwnedHandle file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // A missing file arrives here as no_such_file_or_directory through codeOf.
    if (!file) return std::unexpected(codeOf(::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return std::unexpected(codeOf(::GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    // A reparse point, or a handle that is not a disk file such as a pipe, yields
    // invalid_argument.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // Two 32-bit halves: high 1, low 0 is 4294967296 bytes.
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > maxBytes) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) {
            return std::unexpected(codeOf(::GetLastError()));
        }
        // ReadFile reports zero bytes at end of file.
        if (got == 0) break;
        out.append(buf, got);
        if (out.size() > maxBytes) return std::nullopt;  // grew while read
    }
    return out;
}

Result<void> replacePrivateFile(const fs::path& dir, const char* name, std::string_view data) {
    const fs::path path = dir / name;
    fs::path tmp = path;
    tmp += ".tmp";
    if (isLink(path))
        return fail("open " + path.string() + ": " + windowsErrorText(ERROR_CANT_ACCESS_FILE));
    // Deleting removes the link itself, so the create below makes a fresh file rather than writing
    // through it.
    if (isLink(tmp)) ::DeleteFileW(tmp.c_str());
    // Share mode 0: nothing else can open the temporary while it is written.
    OwnedHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail("open " + tmp.string() + ": " + lastErrorText());
    auto failed = [&](const char* step) {
        // The error text is taken first, and the handle closed, so that the temporary can be
        // deleted.
        std::string reason = lastErrorText();
        file.reset();
        ::DeleteFileW(tmp.c_str());
        return fail(std::string(step) + " " + path.string() + ": " + reason);
    };
    while (!data.empty()) {
        DWORD written = 0;
        // Each write is capped at 1 GiB to fit a DWORD: 3 GiB of data takes three writes when each
        // completes.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) {
            return failed("write");
        }
        // A short write leaves the rest for the next pass.
        data.remove_prefix(written);
    }
    if (!::FlushFileBuffers(file.get())) return failed("write");
    // Released first, so a failure here leaves failed() nothing to close twice.
    if (!::CloseHandle(file.release())) return failed("close");
    // Replaces any existing target; MOVEFILE_WRITE_THROUGH waits until the move has been flushed
    // to disk.
    if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return failed("rename");
    }
    return {};
}

Result<void> removePrivateFile(const fs::path& dir, const char* name) {
    const fs::path path = dir / name;
    if (::DeleteFileW(path.c_str())) return {};
    DWORD err = ::GetLastError();
    // Neither a missing file nor a missing folder is an error.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return fail("remove " + path.string() + ": " + windowsErrorText(err));
}

// Only size() bytes are cleared, not spare capacity.
void wipeSecret(std::string& text) {
    ::SecureZeroMemory(text.data(), text.size());
}

}  // namespace telmir
