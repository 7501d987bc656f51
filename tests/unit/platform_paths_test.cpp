/*
 * Checks how privateTempDir chooses a folder: XDG_RUNTIME_DIR as given when it is set, otherwise a
 * folder named for the effective user id under TMPDIR, created with mode 0700 and refused with an
 * exact error text when something else already sits at that name. The fixture points TMPDIR at a
 * fresh mkdtemp folder and unsets XDG_RUNTIME_DIR before each test, then restores both before
 * removing the folder. A last test expects executablePath to name this test binary by an absolute
 * path.
 */
#include "platform_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "scoped_env.h"

using namespace telmir;

namespace fs = std::filesystem;

namespace {

// A private TMPDIR and no XDG_RUNTIME_DIR, so the fallback folder is made
// where the test can plant things first.
class PrivateTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "paths-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so tmpl holds the real name only after it
        // succeeds; a failed ASSERT here ends SetUp, and gtest then skips the test body.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        tmpdir_.emplace("TMPDIR", root_.string());
        runtime_.emplace("XDG_RUNTIME_DIR", std::nullopt);
    }
    void TearDown() override {
        // The environment is restored in the reverse of the order SetUp changed it, and before the
        // folder is removed.
        runtime_.reset();
        tmpdir_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // With euid 1000, for example, this is root_/telmir-1000.
    fs::path expected() const { return root_ / ("telmir-" + std::to_string(::geteuid())); }

    fs::path root_;
    std::optional<ScopedEnv> tmpdir_, runtime_;
};

TEST_F(PrivateTempDir, RuntimeDirWhenSet) {
    // The path is not created here, so the expected success means this branch returns the variable
    // as given.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    auto dir = privateTempDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, "/run/user/4242");
}

TEST_F(PrivateTempDir, MakesOwnPrivateFolderAndReusesIt) {
    // The second pass must find the folder the first pass made and accept it rather than fail
    // because it already exists.
    for (int i = 0; i < 2; ++i) {
        auto dir = privateTempDir();
        ASSERT_TRUE(dir) << dir.error().text();
        EXPECT_EQ(*dir, expected());
        struct stat st {};
        ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of those would fail
        // the check just as group or other bits would.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST_F(PrivateTempDir, RefusesWhatSomeoneElsePlantedThere) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string reason;
    } cases[] = {
        {"link to a folder",
         [&](const fs::path& p) {
             fs::create_directory(root_ / "elsewhere");
             fs::permissions(root_ / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(root_ / "elsewhere", p);
         },
         "is not a directory"},
        {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "is not a directory"},
        {"open folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0755);
         },
         "is not private (mode must be 0700)"},
        {"folder of another user",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // Only root can give the folder to uid 4242, which is why the loop below skips this
             // case for other users.
             if (::geteuid() == 0) ::lchown(p.c_str(), 4242, 4242);
         },
         "is owned by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "folder of another user" && ::geteuid() != 0) continue;
        c.plant(expected());
        auto dir = privateTempDir();
        ASSERT_FALSE(dir);
        // The text is the fixed prefix, the full expected path and the case's reason, compared
        // whole.
        EXPECT_EQ(dir.error().text(), "private temp dir: " + expected().string() + " " + c.reason);
        // remove_all does not follow the planted link, so only the name is cleared and the next
        // case starts from nothing there.
        fs::remove_all(expected());
    }
}

TEST(ExecutablePath, IsThisProgram) {
    fs::path exe = executablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "platform_paths_test");
}

}  // namespace
