// The checks that stand between a user's account and a program run with
// raised rights: every folder on the way owned by the expected owner and
// writable by no one else, no link anywhere, a regular file at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "trusted_files_linux.h"

using namespace telmir;

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh tree base_/a/b/core in which every level is mode 0755 and owned by the
// effective user, so that the untouched tree passes every check.
class TrustedFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/telmir-trusted-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // base_ is both the root of the tree and the starting point handed to openTrustedDir, so
        // its own mode is checked too.
        base_ = pattern;
        ::chmod(base_.c_str(), 0755);
        fs::create_directories(base_ / "a" / "b");
        std::ofstream(base_ / "a" / "b" / "core") << "core";
        ::chmod((base_ / "a").c_str(), 0755);
        ::chmod((base_ / "a" / "b").c_str(), 0755);
        ::chmod((base_ / "a" / "b" / "core").c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Opens base_/rel as a folder that must belong to owner, the effective user unless a test
    // passes another uid.
    TrustedOpen dir(const fs::path& rel, uid_t owner = ::geteuid()) {
        return openTrustedDir(base_ / rel, owner, base_);
    }

    fs::path base_;
};

TEST_F(TrustedFilesTest, FoldersOnTheWay) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& base)> arrange;
        const char* path;
        PathTrust trust;
        const char* problem;  // a part of it
    };
    // Each case gives a trust verdict and a fragment of the problem text; an empty fragment
    // matches any text, because find of an empty string returns 0.
    const Case cases[] = {
        {"root's own folders", [](auto&) {}, "a/b", PathTrust::trusted, ""},
        {"not made yet", [](auto&) {}, "a/b/c/d", PathTrust::missing, ""},
        {"a link planted on the way",
         [](const fs::path& b) {
             fs::rename(b / "a" / "b", b / "elsewhere");
             fs::create_directory_symlink(b / "elsewhere", b / "a" / "b");
         },
         "a/b", PathTrust::untrusted, "a/b: символическая ссылка"},
        {"a file where a folder should be",
         [](const fs::path& b) {
             fs::remove_all(b / "a" / "b");
             std::ofstream(b / "a" / "b") << "x";
         },
         "a/b", PathTrust::untrusted, "a/b: не папка"},
        {"a folder the group may write",
         [](const fs::path& b) { ::chmod((b / "a").c_str(), 0775); }, "a/b", PathTrust::untrusted,
         "/a: доступна на запись не только владельцу"},
        {"a sticky folder anyone may write, like /tmp",
         [](const fs::path& b) { ::chmod((b / "a" / "b").c_str(), 01777); }, "a/b",
         PathTrust::untrusted, "a/b: доступна на запись не только владельцу"},
        {"the start itself writable by others", [](const fs::path& b) { ::chmod(b.c_str(), 0757); },
         "a/b", PathTrust::untrusted, "доступна на запись"},
        {"a climb out with ..", [](auto&) {}, "a/../../etc", PathTrust::untrusted, ".."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown and then SetUp rebuild the tree, since a renamed folder or changed mode from
        // the previous case would otherwise carry over.
        TearDown();
        SetUp();
        c.arrange(base_);
        TrustedOpen got = dir(c.path);
        EXPECT_EQ(got.trust, c.trust) << got.problem;
        EXPECT_NE(got.problem.find(c.problem), std::string::npos) << got.problem;
        // A descriptor comes back only with a trusted verdict; missing and untrusted results carry
        // none.
        EXPECT_EQ(static_cast<bool>(got.fd), c.trust == PathTrust::trusted);
    }
}

TEST_F(TrustedFilesTest, FoldersOfAnotherOwnerAreRefused) {
    // The tree belongs to the effective user, so geteuid() + 1 makes every folder on the way
    // belong to someone else.
    TrustedOpen got = dir("a/b", ::geteuid() + 1);
    EXPECT_EQ(got.trust, PathTrust::untrusted);
    EXPECT_NE(got.problem.find("владелец"), std::string::npos) << got.problem;
}

TEST_F(TrustedFilesTest, TheFileAtTheEnd) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& b)> arrange;
        PathTrust trust;
        const char* problem;
    };
    // Each case checks only the final file, opened by name relative to the descriptor of the
    // already trusted folder a/b.
    const Case cases[] = {
        {"a regular file of the owner", [](auto&) {}, PathTrust::trusted, ""},
        {"none yet", [](const fs::path& b) { fs::remove(b / "a" / "b" / "core"); },
         PathTrust::missing, ""},
        {"writable by others",
         [](const fs::path& b) { ::chmod((b / "a" / "b" / "core").c_str(), 0757); },
         PathTrust::untrusted, "доступна на запись"},
        {"a link to a file the user could change",
         [](const fs::path& b) {
             fs::rename(b / "a" / "b" / "core", b / "mine");
             fs::create_symlink(b / "mine", b / "a" / "b" / "core");
         },
         PathTrust::untrusted, "символическая ссылка"},
        {"a FIFO, which would hang a reader",
         [](const fs::path& b) {
             fs::remove(b / "a" / "b" / "core");
             ::mkfifo((b / "a" / "b" / "core").c_str(), 0755);
         },
         PathTrust::untrusted, "не обычный файл"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.arrange(base_);
        TrustedOpen folder = dir("a/b");
        // If a/b itself failed, the file check would never run, so the case stops here instead of
        // reporting a misleading file result.
        ASSERT_EQ(folder.trust, PathTrust::trusted) << folder.problem;
        TrustedOpen got = openTrustedFile(folder.fd.get(), "core", base_ / "a/b/core", ::geteuid());
        EXPECT_EQ(got.trust, c.trust) << got.problem;
        EXPECT_NE(got.problem.find(c.problem), std::string::npos) << got.problem;
    }
}

TEST(TrustedFiles, SameContentComparesEveryByteAndTheLength) {
    char name[] = "/tmp/telmir-same-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    // 3 << 20 is 3 MiB, that is 3145728 bytes; i * 7 cut to a byte makes neighbouring bytes
    // differ, so a shifted or repeated block would not compare equal.
    std::vector<unsigned char> image(3 << 20);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    // After write the offset sits at the end of the file, so this passing shows that sameContent
    // reads from the start by itself.
    EXPECT_TRUE(sameContent(fd, image));
    // Only the lowest bit of the last byte changes, so the comparison must run to the very end;
    // the flip is undone before the next check.
    image.back() ^= 1;
    EXPECT_FALSE(sameContent(fd, image)) << "last byte differs";
    image.back() ^= 1;
    // Every byte that is compared matches here, so only the length difference can make the result
    // false.
    EXPECT_FALSE(sameContent(fd, std::span(image).first(image.size() - 1))) << "file is longer";
    ::close(fd);
    ::unlink(name);
}

}  // namespace
