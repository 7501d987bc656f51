// Folders and paths whose location the platform decides.
#pragma once

#include <filesystem>

#include "errors.h"

namespace telmir {

// What the platform adds to a program's name ("" / ".exe") and puts between
// folders in the paths it shows ('/' / '\\').
extern const char* const kExecutableSuffix;
extern const char kPathSeparator;

// Base of the user's configuration folders ($XDG_CONFIG_HOME, else
// $HOME/.config); fails "get user config dir: <reason>".
Result<std::filesystem::path> userConfigBase();
// The client's own configuration folder: userConfigBase() joined with
// "TELMIR".
Result<std::filesystem::path> configDir();
// A folder only this user can use for the cores' configuration files
// ($XDG_RUNTIME_DIR, else a checked 0700 folder under $TMPDIR or /tmp).
Result<std::filesystem::path> privateTempDir();
// The running executable's full path, empty when unknown.
std::filesystem::path executablePath();
// The user's data folder ($XDG_DATA_HOME, else ~/.local/share).
Result<std::filesystem::path> userDataDir();

}  // namespace telmir
