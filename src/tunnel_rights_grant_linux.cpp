// The privileged mode: run as root by pkexec after an administrator agreed,
// it writes the copy of sing-box that one user's client may run with network
// rights. It takes no path, file or argument from the caller: the user is the
// one pkexec names, the image is the one this installed program carries, the
// place is a setting of the build.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "build_config.h"
#include "child_process.h"
#include "owned_fd_linux.h"
#include "trusted_files_linux.h"
#include "tunnel_rights.h"
#include "tunnel_rights_linux.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

int refuse(const std::string& why) {
    std::fprintf(stderr, "telmir %s: %s\n", kAuthorizeTunnelOption, why.c_str());
    return 1;
}

// Only pkexec's own record of who asked; anything else is no caller at all.
bool callerUid(uid_t& uid) {
    const char* text = std::getenv("PKEXEC_UID");
    if (text == nullptr || *text == '\0') return false;
    std::string_view s(text);
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value >= static_cast<uid_t>(-1)) {
        return false;
    }
    uid = static_cast<uid_t>(value);
    return true;
}

// The folder is readable through its group: that group must be the user's
// own, or every member of it would get the rights too.
bool groupIsPrivate(uid_t uid, gid_t gid, const std::string& name) {
    const group* g = ::getgrgid(gid);
    if (g == nullptr) return false;
    for (char** m = g->gr_mem; *m != nullptr; ++m) {
        if (name != *m) return false;
    }
    ::setpwent();
    bool alone = true;
    while (const passwd* p = ::getpwent()) {
        if (p->pw_gid == gid && p->pw_uid != uid) alone = false;
    }
    ::endpwent();
    return alone;
}

// A folder of root's under `parent`: made when missing, refused when anyone
// else could change it.
int rootFolder(int parent, const fs::path& shown, const char* name, mode_t mode, OwnedFd& out) {
    if (::mkdirat(parent, name, mode) != 0 && errno != EEXIST) {
        return refuse("mkdir " + (shown / name).string() + ": " + systemError(errno).text());
    }
    OwnedFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return refuse("open " + (shown / name).string() + ": " + systemError(errno).text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != 0) {
        return refuse((shown / name).string() + " is not root's");
    }
    out = std::move(fd);
    return 0;
}

}  // namespace

int authorizeTunnel(const CoreProgram& program) {
    if (::geteuid() != 0) return refuse("this mode is run as root by pkexec");
    uid_t uid = 0;
    if (!callerUid(uid))
        return refuse("PKEXEC_UID is missing or wrong: this mode is run by pkexec");
    if (uid == 0) return refuse("root runs tunnel mode without this");
    std::span<const unsigned char> image =
        program.image ? program.image() : std::span<const unsigned char>{};
    if (image.empty()) return refuse("this build carries no tunnel-mode core");
    const passwd* pw = ::getpwuid(uid);
    if (pw == nullptr) return refuse("no user " + std::to_string(uid));
    const std::string name = pw->pw_name;
    const gid_t gid = pw->pw_gid;
    if (!groupIsPrivate(uid, gid, name)) {
        return refuse("the primary group of " + name +
                      " is shared with other users, who would get the rights too");
    }
    ::umask(022);

    const fs::path dir = allowedCoreDir(uid);
    const fs::path state = dir.parent_path().parent_path();
    TrustedOpen above = openTrustedDir(state.parent_path(), 0);
    if (above.trust != PathTrust::trusted) {
        return refuse(above.problem.empty() ? state.parent_path().string() + " is missing"
                                            : above.problem);
    }
    OwnedFd stateFd, tunFd, userFd;
    if (int rc = rootFolder(above.fd.get(), state.parent_path(), state.filename().c_str(), 0755,
                            stateFd)) {
        return rc;
    }
    if (int rc = rootFolder(stateFd.get(), state, "tun", 0755, tunFd)) return rc;
    if (int rc = rootFolder(tunFd.get(), state / "tun", dir.filename().c_str(), 0750, userFd)) {
        return rc;
    }
    for (int fd : {stateFd.get(), tunFd.get()}) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return refuse(state.string() + " is writable by others than root");
        }
    }
    // Only root and the user's own group may enter.
    if (::fchown(userFd.get(), 0, gid) != 0 || ::fchmod(userFd.get(), 0750) != 0) {
        return refuse("chown " + dir.string() + ": " + systemError(errno).text());
    }

    const std::string temp = std::string(".") + program.fileName + ".new";
    ::unlinkat(userFd.get(), temp.c_str(), 0);
    OwnedFd out(::openat(userFd.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return refuse("create " + (dir / temp).string() + ": " + systemError(errno).text());
    auto failed = [&](const std::string& what) {
        std::string why = systemError(errno).text();
        ::unlinkat(userFd.get(), temp.c_str(), 0);
        return refuse(what + ": " + why);
    };
    for (size_t done = 0; done < image.size();) {
        ssize_t n = ::write(out.get(), image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed("write " + (dir / temp).string());
        done += static_cast<size_t>(n);
    }
    // Owner and mode first: changing the owner would take the rights away.
    if (::fchown(out.get(), 0, gid) != 0 || ::fchmod(out.get(), 0750) != 0) {
        return failed("chown " + (dir / temp).string());
    }
    if (auto caps = giveNetworkCapabilities(out.get()); !caps) {
        ::unlinkat(userFd.get(), temp.c_str(), 0);
        return refuse("set capabilities on " + (dir / temp).string() + ": " + caps.error().text());
    }
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
        return failed("sync " + (dir / temp).string());
    }
    if (::renameat(userFd.get(), temp.c_str(), userFd.get(), program.fileName) != 0) {
        return failed("rename to " + (dir / program.fileName).string());
    }
    ::fsync(userFd.get());
    std::printf("tunnel mode allowed for %s: %s\n", name.c_str(), (dir / program.fileName).c_str());
    return 0;
}

}  // namespace telmir
