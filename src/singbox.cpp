#include "singbox.h"

#include "core_images.h"
#include "platform_paths.h"
#include "singbox_config.h"
#include "tunnel_rights.h"

namespace telmir {

const CoreProgram& singboxProgram() {
    static const std::string fileName = std::string("sing-box") + kExecutableSuffix;
    static const CoreProgram program{
        .fileName = fileName.c_str(),
        .subFolder = "sing-box",
        .bareName = "sing-box",
        .image = embeddedSingbox,
        .notFoundMessage =
            [](const std::string& workingDir) {
                const std::string sep(1, kPathSeparator);
                return fileName + " не найдена — положи рядом с приложением (в " + workingDir +
                       sep + "sing-box" + sep + ")";
            },
    };
    return program;
}

Result<std::filesystem::path> extractEmbeddedSingbox() {
    return extractEmbedded(singboxProgram());
}

Result<std::filesystem::path> findSingbox() {
    return findCore(singboxProgram());
}

// Unlike the job object this replaces, the tie to the client is made for
// every core at process start (see process_linux.cpp). Killed outright,
// sing-box would leave its routing rules behind on Linux: it gets a moment to
// remove them.
SingboxManager::SingboxManager()
    : CoreSupervisor(CoreTraits{
          .name = "sing-box",
          .configFileName = "telmir-singbox.json",
          .argsBeforeConfig = {"run", "-c"},
          .encodeError = "marshal singbox config",
          .writeError = "write singbox config to %s",
          .startError = "start sing-box",
          .exitMessage = "sing-box process exited unexpectedly",
          .findExecutable =
              [] {
                  const CoreProgram& program = singboxProgram();
                  return tunnelRunsWithOwnRights(program) ? locateCore(program)
                                                          : openTunnelCore(program);
              },
          .stopGrace = std::chrono::seconds(3),
      }) {}

Result<void> SingboxManager::Start(const std::vector<Endpoint>& endpoints) {
    std::vector<std::string> ids;
    for (const Endpoint& e : endpoints) ids.push_back(e.UUID);
    return start([&] { return buildSingboxConfig(endpoints); }, std::move(ids));
}

}  // namespace telmir
