/*
 * Places the client's configuration folder inside the platform's user configuration base,
 * normalised.
 */
#include "platform_paths.h"

namespace telmir {

Result<std::filesystem::path> configDir() {
    auto base = userConfigBase();
    if (!base) return std::unexpected(base.error());
    return (*base / "TELMIR").lexically_normal();
}

}  // namespace telmir
