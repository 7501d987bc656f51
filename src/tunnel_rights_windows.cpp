// On Windows the client runs with administrator rights from the start (its
// manifest asks for them), which is all tunnel mode needs: there is no copy
// to allow and nothing to ask.
#include "console.h"
#include "tunnel_rights.h"

namespace telmir {

bool tunnelRunsWithOwnRights(const CoreProgram&) {
    return true;
}

Result<void> ensureTunnelRights(const CoreProgram&) {
    return {};
}

Result<CoreExecutable> openTunnelCore(const CoreProgram& program) {
    return locateCore(program);
}

int authorizeTunnel(const CoreProgram&) {
    writeStream(StdStream::err, std::string(kAuthorizeTunnelOption) +
                                    ": not needed on Windows: the client itself runs with "
                                    "administrator rights\n");
    return 1;
}

}  // namespace telmir
