// The cores' files on Windows. A program file is held open for running
// without sharing writes or deletes (renaming needs delete access), so the
// file that was checked is the one the process starts from.
#include <windows.h>

#include <cstring>
#include <cwctype>
#include <vector>

#include "core_files.h"
#include "owned_handle_windows.h"
#include "wide_text_windows.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

Error lastError() {
    return systemError(static_cast<int>(::GetLastError()));
}

// Opened for reading and running; others may read it, nothing more.
OwnedHandle openForRunning(const fs::path& path) {
    return OwnedHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool regularFile(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(h, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           ::GetFileType(h) == FILE_TYPE_DISK;
}

uint64_t sizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

bool sameContent(HANDLE h, std::span<const unsigned char> image) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return false;
    std::vector<unsigned char> buf(1 << 20);
    size_t at = 0;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            return false;
        }
        if (got == 0) return at == image.size();
        if (at + got > image.size() || std::memcmp(buf.data(), image.data() + at, got) != 0) {
            return false;
        }
        at += got;
    }
}

Result<void> writeAll(HANDLE h, std::span<const unsigned char> data) {
    while (!data.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 24));
        if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(lastError());
        data = data.subspan(written);
    }
    return {};
}

bool isLink(const fs::path& path) {
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

Result<void> makePrivateDirs(const fs::path& dir) {
    DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return fail(systemError(ERROR_DIRECTORY));
    }
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && parent != dir.root_path()) {
        if (auto r = makePrivateDirs(parent); !r) return r;
    }
    // Under the user's profile a new folder inherits the profile's
    // owner-only access.
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
    DWORD err = ::GetLastError();
    attrs = ::GetFileAttributesW(dir.c_str());
    if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    return fail(systemError(static_cast<int>(err)));
}

std::optional<CoreExecutable> openMatchingCopy(const fs::path& path,
                                               std::span<const unsigned char> image) {
    OwnedHandle file = openForRunning(path);
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!regularFile(file.get(), info) || sizeOf(info) != image.size()) return std::nullopt;
    // Compared while nobody can write it: it stays what was compared until
    // the process has started from it.
    if (!sameContent(file.get(), image)) return std::nullopt;
    return CoreExecutable{path, file.toProgram()};
}

Result<CoreExecutable> writeExecutableCopy(const fs::path& path,
                                           std::span<const unsigned char> image) {
    OwnedHandle out(::CreateFileW(path.c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return fail(lastError());
    if (auto w = writeAll(out.get(), image); !w) return fail(w.error());
    BY_HANDLE_FILE_INFORMATION written{};
    if (!::GetFileInformationByHandle(out.get(), &written)) return fail(lastError());
    // A process cannot start from a file open for writing anywhere: it is
    // closed and opened again. The same file id and write time prove it is
    // the file written, untouched.
    out.reset();
    OwnedHandle run = openForRunning(path);
    if (!run) return fail(lastError());
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(run.get(), &opened)) return fail(lastError());
    if (opened.dwVolumeSerialNumber != written.dwVolumeSerialNumber ||
        opened.nFileIndexHigh != written.nFileIndexHigh ||
        opened.nFileIndexLow != written.nFileIndexLow || sizeOf(opened) != image.size() ||
        std::memcmp(&opened.ftLastWriteTime, &written.ftLastWriteTime, sizeof(FILETIME)) != 0) {
        return fail(systemError(ERROR_FILE_INVALID));
    }
    return CoreExecutable{path, run.toProgram()};
}

std::optional<CoreExecutable> openCandidate(const fs::path& path) {
    // A folder does not open without backup semantics.
    OwnedHandle file = openForRunning(path);
    if (!file) return std::nullopt;
    return CoreExecutable{path, file.toProgram()};
}

std::optional<CoreExecutable> searchExecutablePath(const char* bareName) {
    std::wstring pathVar, extVar;
    if (!readEnvironment(L"PATH", pathVar)) return std::nullopt;
    if (!readEnvironment(L"PATHEXT", extVar) || extVar.empty()) extVar = L".COM;.EXE;.BAT;.CMD";
    // Only program files: a batch file runs through the command
    // interpreter, which reads its arguments by rules of its own.
    std::vector<std::wstring> exts;
    for (size_t at = 0; at <= extVar.size();) {
        size_t semi = extVar.find(L';', at);
        std::wstring ext = extVar.substr(at, semi == std::wstring::npos ? semi : semi - at);
        std::wstring upper;
        for (wchar_t c : ext) upper += static_cast<wchar_t>(std::towupper(c));
        if (upper == L".EXE" || upper == L".COM") exts.push_back(ext);
        if (semi == std::wstring::npos) break;
        at = semi + 1;
    }
    const std::wstring name = wideFromUtf8(bareName);
    for (size_t at = 0; at <= pathVar.size();) {
        size_t semi = pathVar.find(L';', at);
        std::wstring dir = pathVar.substr(at, semi == std::wstring::npos ? semi : semi - at);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
            dir = dir.substr(1, dir.size() - 2);
        }
        // Relative entries would name the working folder.
        if (!dir.empty() && fs::path(dir).is_absolute()) {
            for (const std::wstring& ext : exts) {
                fs::path candidate = fs::path(dir) / (name + ext);
                OwnedHandle file = openForRunning(candidate);
                BY_HANDLE_FILE_INFORMATION info{};
                if (file && regularFile(file.get(), info)) {
                    return CoreExecutable{candidate, file.toProgram()};
                }
            }
        }
        if (semi == std::wstring::npos) break;
        at = semi + 1;
    }
    return std::nullopt;
}

Result<void> writePrivateFile(const fs::path& path, std::string_view text) {
    if (isLink(path)) return fail(systemError(ERROR_CANT_ACCESS_FILE));
    OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(lastError());
    auto bytes = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (auto w = writeAll(file.get(), bytes); !w) return w;
    if (!::CloseHandle(file.release())) return fail(lastError());
    return {};
}

void removeFile(const fs::path& path) {
    ::DeleteFileW(path.c_str());
}

}  // namespace telmir
