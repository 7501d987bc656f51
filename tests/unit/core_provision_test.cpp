// Writing out a core image and looking for a core executable, with an image
// supplied by the test instead of the build.
#include "core_provision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "core_fixture.h"
#include "core_images.h"
#include "owned_fd_linux.h"
#include "platform_paths.h"
#include "xray.h"

using namespace telmir;

namespace {

using namespace coretest;

// The image that kProgram hands out; tests fill or clear it to act as a build with or without an
// embedded core.
std::vector<unsigned char>& testImage() {
    static std::vector<unsigned char> image;
    return image;
}

// The same seed gives the same bytes, so each test's image can be reproduced.
std::vector<unsigned char> randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> out(size);
    for (auto& b : out) b = static_cast<unsigned char>(gen());
    return out;
}

// A core whose image comes from testImage(); the not-found message includes the folder it is
// given, so tests can see which folder was named.
const CoreProgram kProgram{
    .fileName = "xray",
    .subFolder = "xray",
    .bareName = "xray",
    .image = [] { return std::span<const unsigned char>(testImage()); },
    .notFoundMessage = [](const std::string& w) { return "none, put one in " + w; },
};

// A failed stat counts as a test failure and yields a zeroed struct, so the caller can carry on.
struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// True when the open descriptor and the path reach the same device and inode, which shows the
// descriptor is that very file.
bool sameFile(const CoreExecutable& exe, const fs::path& path) {
    struct stat opened {};
    EXPECT_EQ(::fstat(fdOf(exe.file), &opened), 0);
    struct stat named = statOf(path);
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::string asText(const std::vector<unsigned char>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Moves a file's modification time far into the past, so a rewrite shows.
void ageFile(const fs::path& path) {
    // Access and modification times both become 1000000000 seconds after the epoch, the value
    // later checks compare mtime with.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each test gets a temporary root with work, bin and app folders; XDG_CONFIG_HOME and PATH point
// into it, and the working folder is work.
class ProvisionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        for (const char* dir : {"work", "bin", "app"}) fs::create_directory(root_ / dir);
        // More than one read chunk, and not a multiple of it.
        static const std::vector<unsigned char> image = randomBytes((3 << 20) + 123, 1);
        testImage() = image;
        // Entered only after the folders exist; cwd_ is the last member and so is destroyed first,
        // restoring the folder before the environment and the root are undone.
        cwd_.emplace(root_ / "work");
    }
    void TearDown() override { testImage().clear(); }

    // Where extraction puts the copy in this fixture: under XDG_CONFIG_HOME, then TELMIR, then
    // xray.
    fs::path copyPath() const { return root_ / "config" / "TELMIR" / "xray"; }

    TempRoot root_;
    // Declared after root_, so root_ already has its path when these are built.
    ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
    ScopedEnv path_{"PATH", (root_ / "bin").string()};
    std::optional<ScopedCwd> cwd_;
};

TEST_F(ProvisionTest, FirstExtractionCreatesTheFolderAndWritesTheImage) {
    auto exe = extractEmbeddedOpen(kProgram);
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_EQ(exe->path, copyPath());
    EXPECT_TRUE(sameFile(*exe, copyPath())) << "the descriptor is the file written";
    EXPECT_TRUE(readFile(copyPath()) == asText(testImage())) << "content differs from the image";
    // The copy and each folder made on the way to it are owner-only.
    EXPECT_EQ(statOf(copyPath()).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(copyPath().parent_path()).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(root_ / "config").st_mode & 07777, 0700u) << "missing parents too";
}

TEST_F(ProvisionTest, MatchingCopyIsReusedWithoutWriting) {
    ASSERT_TRUE(extractEmbedded(kProgram));
    // The old mtime set here is what would change if the copy were written again.
    ageFile(copyPath());
    // A copy that lost its execute bit is given it back, not rewritten.
    fs::permissions(copyPath(), fs::perms::owner_read | fs::perms::owner_write);
    struct stat before = statOf(copyPath());

    auto exe = extractEmbeddedOpen(kProgram);
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_TRUE(sameFile(*exe, copyPath()));
    struct stat after = statOf(copyPath());
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Same inode and the old mtime, yet mode 0700 again: the bits came back without a rewrite.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "reused copy was written";
    EXPECT_EQ(after.st_mode & 07777, 0700u);
}

TEST_F(ProvisionTest, CopyThatDiffersFromTheImageIsRewritten) {
    struct Case {
        const char* what;
        std::function<std::vector<unsigned char>(std::vector<unsigned char>)> alter;
    };
    const Case cases[] = {
        {"same size, last byte differs",
         [](auto b) {
             b.back() ^= 0xff;
             return b;
         }},
        {"same size, first byte differs",
         [](auto b) {
             b.front() ^= 0xff;
             return b;
         }},
        {"shorter (a write that failed halfway)",
         [](auto b) {
             b.resize(b.size() / 2);
             return b;
         }},
        {"longer",
         [](auto b) {
             b.push_back(0);
             return b;
         }},
        {"empty", [](auto) { return std::vector<unsigned char>{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a good copy, then overwrites it with the altered bytes and ages
        // it.
        ASSERT_TRUE(extractEmbedded(kProgram));
        writeFile(copyPath(), asText(c.alter(testImage())), fs::perms::owner_all);
        ageFile(copyPath());

        auto exe = extractEmbeddedOpen(kProgram);
        ASSERT_TRUE(exe) << exe.error().text();
        EXPECT_TRUE(sameFile(*exe, copyPath()));
        EXPECT_TRUE(readFile(copyPath()) == asText(testImage()))
            << "content differs from the image";
        // Any mtime other than the aged value shows the copy was written again.
        EXPECT_NE(statOf(copyPath()).st_mtim.tv_sec, 1000000000) << "not rewritten";
    }
}

// A copy compared once is not compared again while untouched; a change in
// place, same size and all, is still caught.
TEST_F(ProvisionTest, CopyChangedAfterItWasComparedIsRewritten) {
    ASSERT_TRUE(extractEmbedded(kProgram));
    // Only copies changed over a second ago are remembered as compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // This call compares the copy and remembers it.
    ASSERT_TRUE(extractEmbeddedOpen(kProgram));
    const struct stat compared = statOf(copyPath());
    {
        OwnedFd fd(::open(copyPath().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const unsigned char flipped = testImage().back() ^ 0xff;
        // Flips only the last byte in place, so size and inode stay the same while the content no
        // longer matches.
        ASSERT_EQ(::pwrite(fd.get(), &flipped, 1, static_cast<off_t>(testImage().size() - 1)), 1);
    }
    ASSERT_EQ(statOf(copyPath()).st_ino, compared.st_ino) << "changed in place";

    auto exe = extractEmbeddedOpen(kProgram);
    ASSERT_TRUE(exe) << exe.error().text();
    // Caught even after the remembered comparison, so remembering must still notice a change made
    // in place.
    EXPECT_TRUE(readFile(copyPath()) == asText(testImage())) << "the changed copy was reused";
}

TEST_F(ProvisionTest, ExtractionErrorsNameTheirCause) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<std::string()> want;
    };
    const Case cases[] = {
        {"no image in this build", [] { testImage().clear(); },
         [] { return std::string("no embedded xray image in this build"); }},
        {"config folder cannot be made",
         [&] { writeFile(root_ / "config", "", fs::perms::owner_all); },
         [&] { return "mkdir " + (root_ / "config" / "TELMIR").string() + ": Not a directory"; }},
        {"copy cannot be written", [&] { fs::create_directories(copyPath() / "inside"); },
         [&] { return "write " + copyPath().string() + ": Is a directory"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each arrangement breaks one step: no image, a file where the config folder goes, or a
        // folder where the copy goes.
        c.arrange();
        auto r = extractEmbedded(kProgram);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.want());
        std::error_code ec;
        // Undoes the arrangement and restores a non-empty image, which the first case clears,
        // before the next case.
        fs::remove_all(root_ / "config", ec);
        testImage() = randomBytes(1000, 2);
    }
}

TEST_F(ProvisionTest, NoConfigFolderIsAConfigDirError) {
    ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    auto r = extractEmbedded(kProgram);
    ASSERT_FALSE(r);
    // rfind from position 0 returns 0 only when the text starts with the prefix, so only the
    // prefix is checked.
    EXPECT_EQ(r.error().text().rfind("config dir: get user config dir: ", 0), 0u)
        << r.error().text();
}

// Places in lookup order; a test plants copies in some and checks which wins.
enum Place { Extracted, BesideApp, AppSubFolder, Working, WorkingSubFolder, OnPath, kPlaces };

TEST_F(ProvisionTest, LookupTakesTheFirstPlaceInOrder) {
    const fs::path app = root_ / "app" / "telmir";
    // Maps a place to the path where a copy there would be found; any other value falls to the
    // PATH folder.
    auto where = [&](Place p) -> fs::path {
        switch (p) {
            case Extracted:
                return copyPath();
            case BesideApp:
                return root_ / "app" / "xray";
            case AppSubFolder:
                return root_ / "app" / "xray" / "xray";
            case Working:
                return root_ / "work" / "xray";
            case WorkingSubFolder:
                return root_ / "work" / "xray" / "xray";
            default:
                return root_ / "bin" / "xray";
        }
    };
    auto plant = [&](Place p) {
        if (p == Extracted) return;  // the image is there to be written out
        fs::create_directories(where(p).parent_path());
        writeFile(where(p), "#!", fs::perms::owner_all);
    };
    auto clear = [&] {
        std::error_code ec;
        for (const char* dir : {"config", "app/xray", "work/xray", "bin/xray"}) {
            fs::remove_all(root_ / dir, ec);
        }
    };
    // A file beside the app and a sub-folder of the same name cannot both
    // exist on Linux, so each case plants its own place and every later one
    // that can coexist with it. A planted sub-folder also shows that a folder
    // named like the program is passed over.
    for (int first = Extracted; first < kPlaces; ++first) {
        SCOPED_TRACE("first planted place " + std::to_string(first));
        clear();
        std::vector<unsigned char> saved = testImage();
        // Unless the extracted copy is meant to win, the image is cleared so extraction cannot
        // supply one.
        if (first != Extracted) testImage().clear();
        plant(static_cast<Place>(first));
        std::set<int> planted{first};
        for (int later = first + 1; later < kPlaces; ++later) {
            if (later == AppSubFolder && planted.contains(BesideApp)) continue;
            if (later == WorkingSubFolder && planted.contains(Working)) continue;
            plant(static_cast<Place>(later));
            planted.insert(later);
        }
        auto exe = locateCore(kProgram, app);
        // Restored straight after the lookup, before any assertion can return.
        testImage() = saved;
        ASSERT_TRUE(exe) << exe.error().text();
        EXPECT_EQ(exe->path, where(static_cast<Place>(first)));
        // The descriptor returned must be the file at the path returned.
        EXPECT_TRUE(sameFile(*exe, exe->path));
    }
}

TEST_F(ProvisionTest, LookupSkipsWhatCannotBeTheProgram) {
    // Without an image, only copies already on disk can be found.
    testImage().clear();
    // The sub-folder the not-found message asks for is not the program.
    fs::create_directories(root_ / "work" / "xray");
    // Not executable, and a relative PATH entry that names the working folder.
    writeFile(root_ / "bin" / "xray", "#!", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_ / "work" / "rel");
    writeFile(root_ / "work" / "rel" / "xray", "#!", fs::perms::owner_all);
    // PATH is tried in order: a relative entry, an empty entry, then the folder holding the
    // non-executable copy.
    ScopedEnv path("PATH", "rel::" + (root_ / "bin").string());

    auto r = locateCore(kProgram, {});
    // On failure this prints the candidate that was wrongly taken.
    ASSERT_FALSE(r) << r->path;
    EXPECT_EQ(r.error().text(), "none, put one in " + (root_ / "work").string());
    // Not-found carries no inner cause.
    EXPECT_EQ(r.error().inner(), nullptr);

    // Adding the sub-folder copy makes the lookup succeed, so the earlier failure came only from
    // the skipped candidates.
    writeFile(root_ / "work" / "xray" / "xray", "#!", fs::perms::owner_all);
    auto found = locateCore(kProgram, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, root_ / "work" / "xray" / "xray");
}

// The message names where the client looks first: beside itself.
TEST_F(ProvisionTest, NotFoundMessageNamesTheClientsFolder) {
    if (!embeddedXray().empty()) GTEST_SKIP() << "this build carries an xray image";
    ScopedEnv path("PATH", (root_ / "bin").string());
    auto r = findXray();
    ASSERT_FALSE(r) << r->string();
    // findXray names the folder of the running executable, followed by "/xray/".
    EXPECT_EQ(r.error().text(),
              "xray не найдена — положи в " + executablePath().parent_path().string() + "/xray/");
    auto unknown = locateCore(xrayProgram(), {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(),
              "xray не найдена — положи в " + (root_ / "work").string() + "/xray/")
        << "without the client's own path, the working folder";
}

TEST_F(ProvisionTest, TheProgramThatRunsIsTheOneFoundEvenWhenItsPathIsSwapped) {
    testImage().clear();
    // With no image, this copy on PATH is the only candidate.
    fs::copy_file(fakeCorePath(), root_ / "bin" / "xray");
    auto exe = locateCore(kProgram, {});
    ASSERT_TRUE(exe);

    // Someone replaces the file after the check: a script that would leave a
    // mark if it ran.
    fs::path mark = root_ / "swapped-in-ran";
    writeFile(root_ / "swap", "#!/bin/sh\ntouch " + mark.string() + "\n", fs::perms::owner_all);
    // rename puts a different file under the same name after the lookup has already opened the
    // original.
    fs::rename(root_ / "swap", root_ / "bin" / "xray");

    ScopedEnv record("FAKECORE_RECORD", (root_ / "record.jsonl").string());
    // Starts the program from the descriptor held since the lookup; the path alone would now reach
    // the script.
    auto child = startHidden(exe->file, exe->path, {"-c", (root_ / "missing.json").string()});
    ASSERT_TRUE(child) << child.error().text();
    (*child)->wait();
    EXPECT_EQ(readLines(root_ / "record.jsonl").size(), 1u) << "the checked program ran";
    // One recorded run and no mark show that the descriptor, not the name, decided what ran.
    EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
