#include "xray.h"

#include "core_images.h"
#include "xray_config.h"

const CoreProgram& xrayProgram() {
    static const CoreProgram program{
#ifdef _WIN32
        .fileName = "xray.exe",
#else
        .fileName = "xray",
#endif
        .subFolder = "xray",
        .bareName = "xray",
        .image = embeddedXray,
        .notFoundMessage =
            [](const std::string& workingDir) {
#ifdef _WIN32
                return "xray.exe не найдена — положи в " + workingDir + "\\xray\\";
#else
                return "xray не найдена — положи в " + workingDir + "/xray/";
#endif
            },
    };
    return program;
}

Result<std::filesystem::path> extractEmbeddedXray() {
    return extractEmbedded(xrayProgram());
}

Result<std::filesystem::path> findXray() {
    return findCore(xrayProgram());
}

XrayManager::XrayManager()
    : CoreSupervisor(CoreTraits{
          .name = "xray",
          .configFileName = "telmir-xray.json",
          .argsBeforeConfig = {"-c"},
          .encodeError = "marshal config",
          .writeError = "write config to %s",
          .startError = "start xray",
          .exitMessage = "xray process exited unexpectedly",
          .findExecutable = [] { return locateCore(xrayProgram()); },
      }) {}

Result<void> XrayManager::Start(const DiscoveryResponse& discovery,
                                const ProvisionResponse& provision) {
    return start([&] { return buildXrayConfig(discovery, provision); }, {provision.UUID});
}
