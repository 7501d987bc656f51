/*
 * Gets a core executable ready to run. extractEmbeddedOpen writes the embedded image into the
 * configuration folder, or reuses a copy there that already matches it. When that fails,
 * locateCore falls back to the client's folder, the working folder and PATH. Each step returns the
 * file already opened, and the path-only functions keep the path and drop that handle.
 */
#include "core_provision.h"

#include <system_error>

#include "core_files.h"
#include "platform_paths.h"

namespace telmir {

namespace fs = std::filesystem;

Result<CoreExecutable> extractEmbeddedOpen(const CoreProgram& program) {
    std::span<const unsigned char> image =
        program.image ? program.image() : std::span<const unsigned char>{};
    // A build without the image, or a program whose image function is empty, fails here, and
    // locateCore then looks elsewhere.
    if (image.empty()) {
        return fail(std::string("no embedded ") + program.bareName + " image in this build");
    }
    auto dir = configDir();
    if (!dir) return failWrap("config dir", dir.error());
    if (auto r = makePrivateDirs(*dir); !r) return failWrap("mkdir " + dir->string(), r.error());
    fs::path target = *dir / program.fileName;
    // A matching copy is reused; otherwise the file there is truncated and written, or created.
    if (auto reused = openMatchingCopy(target, image)) return std::move(*reused);
    auto written = writeExecutableCopy(target, image);
    if (!written) return failWrap("write " + target.string(), written.error());
    return written;
}

Result<fs::path> extractEmbedded(const CoreProgram& program) {
    auto exe = extractEmbeddedOpen(program);
    if (!exe) return fail(exe.error());
    return exe->path;
}

Result<CoreExecutable> locateCore(const CoreProgram& program, const fs::path& clientExecutable) {
    // An extraction error only means: look elsewhere.
    if (auto extracted = extractEmbeddedOpen(program); extracted && !extracted->path.empty()) {
        return std::move(*extracted);
    }
    // Each folder is tried with the file directly inside it first, then inside the program's
    // subfolder.
    if (!clientExecutable.empty()) {
        fs::path dir = clientExecutable.parent_path();
        if (auto c = openCandidate(dir / program.fileName)) return std::move(*c);
        if (auto c = openCandidate(dir / program.subFolder / program.fileName)) {
            return std::move(*c);
        }
    }
    std::error_code ec;
    fs::path work = fs::current_path(ec);
    // When the working folder is unknown, the lookups below use the bare relative names.
    if (ec) work.clear();
    if (auto c = openCandidate(work / program.fileName)) return std::move(*c);
    if (auto c = openCandidate(work / program.subFolder / program.fileName)) return std::move(*c);
    // PATH comes last and takes only absolute entries.
    if (auto c = searchExecutablePath(program.bareName)) return std::move(*c);
    // The folder looked in first (after the client's own copy) is the one
    // to name: a core put beside the client is found whatever the working
    // folder.
    return fail(program.notFoundMessage(
        clientExecutable.empty() ? work.string() : clientExecutable.parent_path().string()));
}

// Uses the running executable's path as the client's folder.
Result<CoreExecutable> locateCore(const CoreProgram& program) {
    return locateCore(program, executablePath());
}

// The found file's handle is dropped here; only its path is returned.
Result<fs::path> findCore(const CoreProgram& program) {
    auto exe = locateCore(program);
    if (!exe) return fail(exe.error());
    return exe->path;
}

}  // namespace telmir
