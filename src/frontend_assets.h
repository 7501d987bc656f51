// The built page, compiled into the executable: one record per file of the
// page's tree, read-only and alive for the whole process.
#pragma once

#include <cstddef>
#include <span>

namespace telmir {

struct FrontendAsset {
    const char* path;      // relative to the page's root, e.g. "assets/index-X.js"
    const char* mimeType;  // the Content-Type to serve it with
    const unsigned char* data;
    std::size_t size;
};

// Emitted by the generated assembler table (see shell.cmake).
extern "C" const FrontendAsset telmir_frontend_assets[];
extern "C" const std::size_t telmir_frontend_asset_count;

inline std::span<const FrontendAsset> frontendAssets() {
    return {telmir_frontend_assets, telmir_frontend_asset_count};
}

}  // namespace telmir
