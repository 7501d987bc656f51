// The core executables carried as data (empty spans in a build without them).
#pragma once

#include <span>

namespace telmir {

std::span<const unsigned char> embeddedXray();
std::span<const unsigned char> embeddedSingbox();

}  // namespace telmir
