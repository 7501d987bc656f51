// The client's side of tunnel mode without root: find and check the allowed
// copy of sing-box, and ask for it through pkexec when it is missing or stale.
//
// Threat model: the user's own account (and anything running in it) is not
// trusted with raised rights. So nothing the account can write is ever run
// with them: the copy is root's, on a path of root's folders, compared with
// the carried image before each start and run through the descriptor that
// was checked. The privileged step is this program, installed where only root
// can change it, in one fixed mode that takes nothing from the caller but the
// user id pkexec vouches for.
#include "tunnel_rights_linux.h"

#include <endian.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "build_config.h"
#include "child_process.h"
#include "log.h"
#include "platform_paths.h"
#include "trusted_files_linux.h"
#include "tunnel_rights.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

// The name in <linux/xattr.h>, whose other definitions clash with <sys/xattr.h>.
constexpr const char* kCapsAttribute = "security.capability";
constexpr uint32_t kNetworkCaps =
    (1U << CAP_NET_ADMIN) | (1U << CAP_NET_BIND_SERVICE) | (1U << CAP_NET_RAW);

// The copy as it is now: usable, to be (re)made by an administrator, or on a
// path that must not be trusted at all.
struct Inspection {
    PathTrust trust = PathTrust::missing;
    CoreExecutable exe;
    std::string problem;
};

Inspection inspect(const CoreProgram& program) {
    std::span<const unsigned char> image = program.image();
    fs::path dir = allowedCoreDir(::getuid());
    TrustedOpen folder = openTrustedDir(dir, 0);
    if (folder.trust != PathTrust::trusted) return {folder.trust, {}, folder.problem};
    fs::path path = dir / program.fileName;
    TrustedOpen file = openTrustedFile(folder.fd.get(), program.fileName, path, 0);
    if (file.trust != PathTrust::trusted) return {file.trust, {}, file.problem};
    struct stat st {};
    // Another build's core, or rights taken away: a new grant, never a run.
    if (::fstat(file.fd.get(), &st) != 0 || static_cast<size_t>(st.st_size) != image.size() ||
        !hasNetworkCapabilities(file.fd.get()) || !sameContent(file.fd.get(), image)) {
        return {PathTrust::missing, {}, path.string() + ": differs from the carried core"};
    }
    return {PathTrust::trusted, CoreExecutable{path, file.fd.toProgram(), true}, {}};
}

fs::path pkexecPath() {
    const char* env = std::getenv("TELMIR_PKEXEC");
    return env != nullptr && *env != '\0' ? fs::path(env) : fs::path(TELMIR_PKEXEC);
}

// The last line a program wrote, for the log.
std::string lastLine(std::string_view output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.remove_suffix(1);
    }
    size_t nl = output.rfind('\n');
    return std::string(nl == std::string_view::npos ? output : output.substr(nl + 1));
}

Result<void> askAdministrator(const CoreProgram& program) {
    // pkexec runs as root what it is given: never a file the account could
    // have changed.
    fs::path self = executablePath();
    TrustedOpen folder = openTrustedDir(self.parent_path(), 0);
    TrustedOpen file = folder.trust == PathTrust::trusted
                           ? openTrustedFile(folder.fd.get(), self.filename(), self, 0)
                           : std::move(folder);
    if (self.empty() || file.trust != PathTrust::trusted) {
        logLine(
            "tunnel rights: " + (self.empty() ? std::string("own path unknown") : self.string()) +
            " is not installed where only root can change it" +
            (file.problem.empty() ? "" : " (" + file.problem + ")"));
        return fail(kTunnelRightsNotInstalled);
    }
    fs::path pkexec = pkexecPath();
    if (::access(pkexec.c_str(), X_OK) != 0) {
        logLine("tunnel rights: no " + pkexec.string());
        return fail(kTunnelRightsNoPrompt);
    }
    logLine("tunnel rights: asking for administrator rights through " + pkexec.string());
    auto child = startHidden(pkexec, {self.string(), kAuthorizeTunnelOption});
    if (!child) {
        logLine("tunnel rights: start " + pkexec.string() + ": " + child.error().text());
        return fail(kTunnelRightsNoPrompt);
    }
    ExitReport report = (*child)->wait();
    std::string said = lastLine(report.outputTail);
    logLine("tunnel rights: pkexec: " + report.status + (said.empty() ? "" : ": " + said));
    // pkexec: 126 when the dialog was dismissed, 127 when refused or no agent.
    if (report.exitCode == 126) return fail(kTunnelRightsCancelled);
    if (report.exitCode != 0) return fail(kTunnelRightsRefused);
    Inspection after = inspect(program);
    if (after.trust == PathTrust::trusted) return {};
    logLine("tunnel rights: still not usable: " + after.problem);
    if (after.trust == PathTrust::untrusted) return fail(kTunnelCoreUnsafePrefix + after.problem);
    return fail(kTunnelRightsRefused);
}

}  // namespace

fs::path allowedCoreDir(uid_t uid) {
    return fs::path(TELMIR_STATE_DIR) / "tun" / std::to_string(uid);
}

bool hasNetworkCapabilities(int fd) {
    vfs_cap_data data{};
    ssize_t n = ::fgetxattr(fd, kCapsAttribute, &data, sizeof data);
    if (n < static_cast<ssize_t>(XATTR_CAPS_SZ_2)) return false;
    uint32_t magic = le32toh(data.magic_etc);
    uint32_t revision = magic & VFS_CAP_REVISION_MASK;
    if (revision != VFS_CAP_REVISION_2 && revision != VFS_CAP_REVISION_3) return false;
    return (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0 &&
           (le32toh(data.data[0].permitted) & kNetworkCaps) == kNetworkCaps;
}

Result<void> giveNetworkCapabilities(int fd) {
    vfs_cap_data data{};
    data.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
    data.data[0].permitted = htole32(kNetworkCaps);
    if (::fsetxattr(fd, kCapsAttribute, &data, XATTR_CAPS_SZ_2, 0) != 0) {
        return fail(systemError(errno));
    }
    return {};
}

bool tunnelRunsWithOwnRights(const CoreProgram& program) {
    return ::geteuid() == 0 || !program.image || program.image().empty();
}

Result<void> ensureTunnelRights(const CoreProgram& program) {
    if (tunnelRunsWithOwnRights(program)) return {};
    Inspection now = inspect(program);
    if (now.trust == PathTrust::trusted) return {};
    if (now.trust == PathTrust::untrusted) {
        logLine("tunnel rights: refusing " + now.problem);
        return fail(kTunnelCoreUnsafePrefix + now.problem);
    }

    // One prompt at a time: a second Connect meanwhile gets the first's answer.
    static std::mutex mu;
    static std::shared_future<Result<void>> asking;
    static bool inFlight = false;
    std::shared_ptr<std::promise<Result<void>>> mine;
    std::shared_future<Result<void>> answer;
    {
        std::lock_guard lock(mu);
        if (!inFlight) {
            mine = std::make_shared<std::promise<Result<void>>>();
            asking = mine->get_future().share();
            inFlight = true;
        }
        answer = asking;
    }
    if (!mine) return answer.get();
    Result<void> result = askAdministrator(program);
    {
        std::lock_guard lock(mu);
        inFlight = false;
    }
    mine->set_value(result);
    return result;
}

Result<CoreExecutable> openTunnelCore(const CoreProgram& program) {
    Inspection now = inspect(program);
    if (now.trust == PathTrust::trusted) return std::move(now.exe);
    if (now.trust == PathTrust::untrusted) return fail(kTunnelCoreUnsafePrefix + now.problem);
    return fail(kTunnelRightsRefused);
}

}  // namespace telmir
