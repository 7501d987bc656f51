// Writing out the core executables carried inside the client, and finding an
// executable to run when that fails.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "child_process.h"
#include "errors.h"

namespace telmir {

struct CoreProgram {
    const char* fileName;   // "xray" / "sing-box" (".exe" on Windows)
    const char* subFolder;  // "xray" / "sing-box"
    const char* bareName;   // looked up on PATH
    std::function<std::span<const unsigned char>()> image;  // empty when the build carries none
    std::function<std::string(const std::string& workingDir)> notFoundMessage;
};

const CoreProgram& xrayProgram();
const CoreProgram& singboxProgram();

// An executable to run, held open from the moment it was checked or found:
// starting it through `file` runs exactly that file, whatever happens to `path`.
struct CoreExecutable {
    std::filesystem::path path;
    ProgramFile file;
    bool raisedRights = false;  // runs with more rights than the client
};

// Writes or reuses the copy in the configuration folder.
Result<CoreExecutable> extractEmbeddedOpen(const CoreProgram& program);
Result<std::filesystem::path> extractEmbedded(const CoreProgram& program);

// Extraction first, then beside `clientExecutable` (skipped when empty), the
// working folder, PATH. The only error is the program's not-found message,
// naming the client's folder (the working folder when it is not known).
Result<CoreExecutable> locateCore(const CoreProgram& program,
                                  const std::filesystem::path& clientExecutable);
// The same beside the running executable.
Result<CoreExecutable> locateCore(const CoreProgram& program);
Result<std::filesystem::path> findCore(const CoreProgram& program);

}  // namespace telmir
