// Folders and paths whose location the platform decides.
#pragma once

#include <filesystem>

#include "errors.h"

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
