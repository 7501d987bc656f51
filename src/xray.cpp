/*
 * Describes the proxy-mode core once, in a static CoreProgram that extraction, lookup and the
 * supervisor all share. XrayManager's Start gives the supervisor a function that builds the
 * configuration document, rather than the document itself.
 */
#include "xray.h"

#include "core_images.h"
#include "platform_paths.h"
#include "xray_config.h"

namespace telmir {

const CoreProgram& xrayProgram() {
    // Kept static because program stores its c_str pointer, which must stay valid as long as
    // program does.
    static const std::string fileName = std::string("xray") + kExecutableSuffix;
    static const CoreProgram program{
        .fileName = fileName.c_str(),
        .subFolder = "xray",
        .bareName = "xray",
        .image = embeddedXray,
        .notFoundMessage =
            [](const std::string& workingDir) {
                const std::string sep(1, kPathSeparator);
                // E.g. names the executable and the folder "<workingDir>/xray/" where it was
                // expected.
                return fileName + " не найдена — положи в " + workingDir + sep + "xray" + sep;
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
    // The document is built only when start calls the lambda, which reads discovery and provision
    // by reference.
    return start([&] { return buildXrayConfig(discovery, provision); }, {provision.UUID});
}

}  // namespace telmir
