// The web view's GPU policy from the GL renderer's name and the setting.
#include "gpu_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace telmir;

// Each renderer string must map to the expected policy, and isSoftwareRenderer must agree with
// that policy except for the empty name.
TEST(GpuPolicy, SoftwareRenderersNeverCompositeHardwareOnesKeepTheEngineDefault) {
    struct Case {
        std::string renderer;
        GpuPolicy policy;
    } cases[] = {
        // Software: Mesa's, Google's, Vulkan's and Windows' CPU renderers,
        // also under a translation layer.
        {"llvmpipe (LLVM 15.0.6, 256 bits)", GpuPolicy::Never},
        {"softpipe", GpuPolicy::Never},
        {"Google SwiftShader", GpuPolicy::Never},
        {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), "
         "SwiftShader driver)",
         GpuPolicy::Never},
        {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", GpuPolicy::Never},
        {"zink (lavapipe)", GpuPolicy::Never},
        {"Software Rasterizer", GpuPolicy::Never},
        {"Mesa DRI swrast", GpuPolicy::Never},
        {"D3D12 (Microsoft Basic Render Driver)", GpuPolicy::Never},
        {"LLVMPIPE (LLVM 11.0.1, 128 bits)", GpuPolicy::Never},
        // No GL at all.
        {"", GpuPolicy::Never},
        // Hardware, including drivers that name the LLVM their shaders are
        // compiled with, and virtual GPUs backed by the host's.
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", GpuPolicy::EngineDefault},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)",
         GpuPolicy::EngineDefault},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", GpuPolicy::EngineDefault},
        {"NV117", GpuPolicy::EngineDefault},
        {"Apple M1 (G13G B0)", GpuPolicy::EngineDefault},
        {"virgl (Mesa Intel(R) Xe Graphics (TGL GT2))", GpuPolicy::EngineDefault},
        {"SVGA3D; build: RELEASE;  LLVM;", GpuPolicy::EngineDefault},
    };
    // LLVMPIPE in capitals still counts as software, while the Radeon and SVGA3D strings mention
    // LLVM and count as hardware. So matching ignores case and does not rest on the word LLVM
    // alone.
    for (const Case& c : cases) {
        EXPECT_EQ(gpuPolicyForRenderer(c.renderer), c.policy) << '"' << c.renderer << '"';
        // The empty name maps to Never because there is no GL, yet it is not called a software
        // renderer; every other Never case is.
        EXPECT_EQ(isSoftwareRenderer(c.renderer),
                  c.policy == GpuPolicy::Never && !c.renderer.empty())
            << '"' << c.renderer << '"';
    }
}

// Only on/1 and off/0, in any letter case, force a policy. Null, empty, other words and a leading
// space give nullopt, which leaves the choice to the renderer.
TEST(GpuPolicy, TheSettingForcesEitherWayOrLeavesItToTheRenderer) {
    struct Case {
        const char* setting;
        // nullopt stands for no forced policy.
        std::optional<GpuPolicy> policy;
    } cases[] = {
        {"on", GpuPolicy::EngineDefault},
        {"ON", GpuPolicy::EngineDefault},
        {"1", GpuPolicy::EngineDefault},
        {"off", GpuPolicy::Never},
        {"Off", GpuPolicy::Never},
        {"0", GpuPolicy::Never},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"auto", std::nullopt},
        {"yes", std::nullopt},
        {" on", std::nullopt},
    };
    for (const Case& c : cases) {
        // A null setting is printed as (unset), because streaming a null char pointer is not
        // allowed.
        EXPECT_EQ(gpuPolicyFromSetting(c.setting), c.policy) << (c.setting ? c.setting : "(unset)");
    }
}

}  // namespace
