// Writing out the core executables carried inside the client, and finding an
// executable to run when that fails.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "errors.h"

struct CoreProgram {
    const char* fileName;    // "xray" / "sing-box" (".exe" on Windows)
    const char* subFolder;   // "xray" / "sing-box"
    const char* bareName;    // looked up on PATH
    std::span<const unsigned char> (*image)();  // empty when the build carries none
    std::string (*notFoundMessage)(const std::string& workingDir);
};

const CoreProgram& xrayProgram();
const CoreProgram& singboxProgram();

// Writes or reuses the copy in the configuration folder; returns its path.
Result<std::filesystem::path> extractEmbedded(const CoreProgram& program);
// Extraction first, then beside the executable, the working folder, PATH.
Result<std::filesystem::path> findCore(const CoreProgram& program);
