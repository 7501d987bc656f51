/*
 * Decides whether the web view composites with GL, either from an explicit setting or from the GL
 * renderer's name; both checks compare lowercased text, so case never matters.
 */
#include "gpu_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace telmir {

namespace {

// Each byte goes through unsigned char, because tolower on a negative char is undefined.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::optional<GpuPolicy> gpuPolicyFromSetting(const char* setting) {
    if (setting == nullptr) return std::nullopt;
    std::string value = lower(setting);
    // Only exact matches count after lowering: " ON" with a space, or "yes", falls through to
    // nullopt.
    if (value == "on" || value == "1") return GpuPolicy::EngineDefault;
    if (value == "off" || value == "0") return GpuPolicy::Never;
    return std::nullopt;
}

bool isSoftwareRenderer(std::string_view renderer) {
    // "llvmpipe", not "llvm": hardware Mesa drivers name the LLVM that
    // compiles their shaders ("AMD Radeon RX 6600 (navi23, LLVM 15.0.6, ...)").
    static constexpr std::array kSoftware = {
        "llvmpipe", "softpipe",           "swiftshader", "lavapipe", "software rasterizer",
        "swrast",   "basic render driver"};
    std::string name = lower(renderer);
    // The match can be anywhere in the lowered name: "Mesa SWRast" becomes "mesa swrast", which
    // contains "swrast".
    return std::ranges::any_of(kSoftware,
                               [&](const char* s) { return name.find(s) != std::string::npos; });
}

GpuPolicy gpuPolicyForRenderer(std::string_view renderer) {
    if (renderer.empty() || isSoftwareRenderer(renderer)) return GpuPolicy::Never;
    return GpuPolicy::EngineDefault;
}

}  // namespace telmir
