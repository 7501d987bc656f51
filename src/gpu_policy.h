// Whether the web view paints through the GPU compositor. Composited
// transform and opacity animations cost almost nothing on a real GPU; under
// a software GL renderer every composited frame is rasterised on the CPU,
// which costs far more than painting the page without compositing.
#pragma once

#include <optional>
#include <string_view>

namespace telmir {

enum class GpuPolicy {
    Never,          // paint without the GL compositor
    EngineDefault,  // leave it to the web engine (which composites with GL)
};

// The environment setting TELMIR_GPU: "on" (or "1") forces the engine's
// default, "off" (or "0") forces Never; unset, empty, "auto" or anything
// else leaves the choice to the renderer (nullopt).
std::optional<GpuPolicy> gpuPolicyFromSetting(const char* setting);

// A GL renderer that draws on the CPU: llvmpipe, softpipe, SwiftShader,
// lavapipe, the old swrast, Windows' Basic Render Driver, and whatever runs
// on top of one of them (zink over llvmpipe, ANGLE over SwiftShader).
bool isSoftwareRenderer(std::string_view renderer);

// Never for a software renderer or none at all (empty: no GL could be
// brought up), the engine's default for a hardware one.
GpuPolicy gpuPolicyForRenderer(std::string_view renderer);

}  // namespace telmir
