/*
 * Tests the saved session on disk. saveAuth seals the output of encodeAuthDocument and writes it
 * with private modes under $XDG_CONFIG_HOME/TELMIR or $HOME/.config/TELMIR. loadAuth reads it
 * back, treating unparsable, tampered or unkeyed content as no session, while some file-system
 * oddities are reported as errors; clearAuth removes it. The SessionStore fixture points
 * XDG_CONFIG_HOME at a fresh temporary folder and installs a key store that records each create
 * flag and fails with storeError_ whenever key_ is empty.
 */
#include "persist.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data_protection.h"
#include "data_protection_linux.h"
#include "glib_tsan_suppressions.h"
#include "scoped_env.h"

using namespace telmir;

namespace fs = std::filesystem;

namespace {

// Sets every byte to fill, so different fills give different keys.
ProtectionKey keyOf(uint8_t fill) {
    ProtectionKey k;
    k.fill(fill);
    return k;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Uses lstat so a link's own mode is read. The 07777 mask keeps the permission, setuid, setgid and
// sticky bits and drops the file type.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A private configuration base and an injected key store whose key the test
// can swap or take away.
class SessionStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place through data().
        std::string tmpl = (fs::temp_directory_path() / "persist-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        base_ = root_ / "config";
        // Held in an optional so TearDown can end it before removing the folder.
        xdg_.emplace("XDG_CONFIG_HOME", base_.string());
        setProtectionKeyStoreForTesting([this](bool create) -> Result<ProtectionKey> {
            storeCalls_.push_back(create);
            // While key_ is empty, every request fails with storeError_, for sealing and opening
            // alike.
            if (!key_) return fail(storeError_);
            return *key_;
        });
    }
    void TearDown() override {
        // The store is removed first so no later test sees this lambda, which captures this.
        setProtectionKeyStoreForTesting({});
        xdg_.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during TearDown.
        fs::remove_all(root_, ec);
    }

    fs::path dir() const { return base_ / "TELMIR"; }
    fs::path file() const { return dir() / "session.json"; }
    void writeSession(std::string_view data) {
        fs::create_directories(dir());
        writeFile(file(), data);
    }
    std::string sealWith(ProtectionKey key, std::string_view plain) {
        // key_ is put back right after sealing, so the test's later loads and saves use the
        // fixture key. The seal itself still adds a true to storeCalls_.
        std::optional<ProtectionKey> saved = key_;
        key_ = key;
        auto sealed = protectData(plain);
        key_ = saved;
        EXPECT_TRUE(sealed) << sealed.error().text();
        // If sealing failed, the expectation above reports the error and the empty string is
        // planted instead.
        return sealed.value_or("");
    }

    fs::path root_;
    fs::path base_;
    std::optional<ScopedEnv> xdg_;
    // Present by default; tests reset it to take the key away.
    std::optional<ProtectionKey> key_ = keyOf(0x42);
    Error storeError_{"session key: no keyring"};
    std::vector<bool> storeCalls_;
};

TEST_F(SessionStore, SaveCreatesPrivateFoldersAndSealedFileThatLoadsBack) {
    // dir() and file() follow base_, so they now point into a new tree that does not exist yet.
    // The local ScopedEnv covers the fixture's for this test.
    base_ = root_ / "missing" / "parents";
    ScopedEnv xdg("XDG_CONFIG_HOME", base_.string());

    ASSERT_TRUE(saveAuth({"tok-123", "user@example.com"}));

    // Every folder that save creates is 0700, including the intermediate missing one, and the file
    // is 0600.
    EXPECT_EQ(modeOf(root_ / "missing"), 0700u);
    EXPECT_EQ(modeOf(base_), 0700u);
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    const std::string onDisk = readFile(file());
    EXPECT_TRUE(isProtectedData(onDisk));
    EXPECT_EQ(onDisk.find("tok-123"), std::string::npos);
    EXPECT_EQ(onDisk.find("user@example.com"), std::string::npos);

    auto plain = unprotectData(onDisk);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, encodeAuthDocument({"tok-123", "user@example.com"}));

    auto loaded = loadAuth();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->Token, "tok-123");
    EXPECT_EQ((*loaded)->Email, "user@example.com");
    // Sealing may make the key; opening must never.
    EXPECT_EQ(storeCalls_, (std::vector<bool>{true, false, false}));
}

TEST(AuthDocument, ExactBytes) {
    struct Case {
        authState state;
        std::string want;
    } cases[] = {
        {{"abc", "a@b.c"}, "{\n  \"token\": \"abc\",\n  \"email\": \"a@b.c\"\n}"},
        {{"abc", ""}, "{\n  \"token\": \"abc\",\n  \"email\": \"\"\n}"},
        {{"q\"b\\s", "tab\there\nnl\x01"},
         "{\n  \"token\": \"q\\\"b\\\\s\",\n  \"email\": \"tab\\there\\nnl\\u0001\"\n}"},
        {{"t", "почта@пример.рф"}, "{\n  \"token\": \"t\",\n  \"email\": \"почта@пример.рф\"\n}"},
        // Not UTF-8: replaced, so the document still reads back as JSON.
        {{"t", "a\xff"}, "{\n  \"token\": \"t\",\n  \"email\": \"a\xef\xbf\xbd\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeAuthDocument(c.state), c.want);
    }
}

// Each content must load as success with no session, never as an error. The cases range from plain
// JSON with a bad token or shape to sealed data that fails to open.
TEST_F(SessionStore, ContentsThatLoadAsNoSession) {
    const std::string good = encodeAuthDocument({"tok", "e@x"});
    const std::string sealed = sealWith(keyOf(0x42), good);
    std::string flipped = sealed;
    // Flips the lowest bit of the middle byte, which lies inside the sealed body.
    flipped[flipped.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty file", ""},
        {"not JSON", "hello"},
        {"empty token", "{\"token\": \"\", \"email\": \"e@x\"}"},
        {"no token", "{\"email\": \"e@x\"}"},
        {"null token", "{\"token\": null}"},
        {"token not a string", "{\"token\": 5}"},
        {"email not a string", "{\"token\": \"tok\", \"email\": []}"},
        {"array", "[\"tok\"]"},
        {"null", "null"},
        {"plain cut short", good.substr(0, good.size() - 1)},
        {"plain with trailing junk", good + "x"},
        {"sealed cut short", sealed.substr(0, sealed.size() - 1)},
        {"sealed header only", sealed.substr(0, 8)},
        {"sealed and changed", flipped},
        {"sealed with another key", sealWith(keyOf(0x17), good)},
        {"sealed, newer format",
         [&] {
             std::string s = sealed;
             // Byte 7 is the last of the eight header bytes kept by the header-only case. Setting
             // it to 2 gives, per the case name, a format the loader must not open.
             s[7] = 2;
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the same session file for each case.
        writeSession(c.content);
        auto loaded = loadAuth();
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_FALSE(loaded->has_value());
    }
}

// A sealed file with the key gone loads as no session, not an error, because opening never creates
// a key.
TEST_F(SessionStore, SealedFileWithoutKeyLoadsAsNoSession) {
    writeSession(sealWith(keyOf(0x42), encodeAuthDocument({"tok", "e@x"})));
    key_.reset();
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
}

// Unsealed documents still load: a missing or null email gives an empty one, extra keys are
// ignored and whitespace around the object is allowed.
TEST_F(SessionStore, PlainDocumentsThatLoad) {
    struct Case {
        std::string content;
        std::string token, email;
    } cases[] = {
        {"{\"token\": \"tok\"}", "tok", ""},
        {"{\"token\": \"tok\", \"email\": null}", "tok", ""},
        {"{\"email\": \"e@x\", \"extra\": {\"a\": 1}, \"token\": \"tok\"}", "tok", "e@x"},
        {"\n  {\"token\": \"tok\", \"email\": \"e@x\"}\n", "tok", "e@x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeSession(c.content);
        auto loaded = loadAuth();
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->Token, c.token);
        EXPECT_EQ((*loaded)->Email, c.email);
    }
}

// A plain file loads, and the next save replaces it with a sealed one that loads back.
TEST_F(SessionStore, LegacyPlainFileIsSealedByNextSave) {
    writeSession("{\n  \"token\": \"old\",\n  \"email\": \"e@x\"\n}");
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->Token, "old");

    ASSERT_TRUE(saveAuth({"new", "e@x"}));
    const std::string onDisk = readFile(file());
    EXPECT_TRUE(isProtectedData(onDisk));
    EXPECT_EQ(onDisk.find("new"), std::string::npos);
    loaded = loadAuth();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->Token, "new");
}

TEST_F(SessionStore, SaveTightensLooserFileAndReplacesLongerContent) {
    // 4096 bytes is longer than the new sealed document, so a save that did not truncate would
    // leave trailing bytes and fail to load.
    writeSession(std::string(4096, 'x'));
    // This looser 0644 must come back as 0600 after the save.
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    ASSERT_TRUE(saveAuth({"tok", "e@x"}));
    EXPECT_EQ(modeOf(file()), 0600u);
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->Token, "tok");
}

TEST_F(SessionStore, FailedSealKeepsThePreviousFile) {
    ASSERT_TRUE(saveAuth({"first", "e@x"}));
    const std::string before = readFile(file());
    // With the key gone, sealing fails and nothing may be written.
    key_.reset();
    auto saved = saveAuth({"second", "e@x"});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(storeError_));  // returned unchanged
    EXPECT_EQ(saved.error().text(), storeError_.text());
    EXPECT_EQ(readFile(file()), before);
}

TEST_F(SessionStore, SaveErrors) {
    // A file where the configuration base should be.
    fs::create_directories(root_);
    // Setting a plain file as XDG_CONFIG_HOME makes creating TELMIR inside it fail with ENOTDIR.
    writeFile(root_ / "plain-file", "");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (root_ / "plain-file").string());
        auto saved = saveAuth({"tok", ""});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(),
                  "mkdir " + (root_ / "plain-file" / "TELMIR").string() + ": Not a directory");
    }
    // The session file is a link: it is not followed, and its target is
    // left as it was.
    fs::create_directories(dir());
    writeFile(root_ / "target", "keep");
    fs::create_symlink(root_ / "target", file());
    // Opening the link fails with ELOOP instead of following it, and the wrapped error keeps the
    // system error as its inner error.
    auto saved = saveAuth({"tok", ""});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(),
              "write session: open " + file().string() + ": Too many levels of symbolic links");
    ASSERT_NE(saved.error().inner(), nullptr);
    EXPECT_EQ(readFile(root_ / "target"), "keep");
}

TEST_F(SessionStore, UnreadableFileIsAnError) {
    // A folder at the session path makes reading fail with EISDIR, which is reported as an error
    // rather than as no session.
    fs::create_directories(file());  // a folder in the file's place
    auto loaded = loadAuth();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "read " + file().string() + ": Is a directory");
    ASSERT_NE(loaded.error().inner(), nullptr);
}

// What a hostile or broken file system puts in the session's place is no
// session: never waited on, never read whole, never followed.
TEST_F(SessionStore, OddThingsInTheSessionsPlace) {
    // A real sealed session is copied elsewhere, so the link cases point at a file that would load
    // if it were followed.
    ASSERT_TRUE(saveAuth({"real-token", "e@x"}));
    const std::string sealed = readFile(file());
    fs::create_directories(root_ / "elsewhere" / "TELMIR");
    writeFile(root_ / "elsewhere" / "TELMIR" / "session.json", sealed);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;  // empty: loads as no session
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
         "read " + file().string() + ": not a regular file"},
        {"a file of 64 KiB and one byte", [&] { writeFile(file(), std::string(65537, ' ')); }, ""},
        {"a link to a session file",
         [&] { fs::create_symlink(root_ / "elsewhere" / "TELMIR" / "session.json", file()); },
         "read " + file().string() + ": Too many levels of symbolic links"},
        {"a link in the folder's place",
         [&] {
             // The folder itself becomes a link to the copy's folder, and reading through it fails
             // with ENOTDIR.
             fs::remove_all(dir());
             fs::create_directory_symlink(root_ / "elsewhere" / "TELMIR", dir());
         },
         "read " + file().string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty TELMIR folder.
        fs::remove_all(dir());
        fs::create_directories(dir());
        // 65537 bytes is one byte over 64 KiB (65536).
        c.plant();
        auto loaded = loadAuth();
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().text();
            EXPECT_FALSE(loaded->has_value());
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().text(), c.error);
        }
    }
    // Nor is a linked folder written through.
    auto saved = saveAuth({"tok", "e@x"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(readFile(root_ / "elsewhere" / "TELMIR" / "session.json"), sealed);
}

// A write that fails halfway (a full disk) leaves the previous session whole.
TEST_F(SessionStore, FailedWriteKeepsThePreviousSession) {
    ASSERT_TRUE(saveAuth({"first", "e@x"}));
    const std::string before = readFile(file());
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
    // process.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // 16 bytes is fewer than a sealed session needs, so the write stops partway.
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The limit and the handler are restored straight after this call, before any ASSERT could
    // return with them still in place.
    auto saved = saveAuth({"second", "e@x"});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("write session: write ")) << saved.error().text();
    EXPECT_EQ(readFile(file()), before);
    // The failed save must leave no session.json.tmp behind, and the earlier file must still load.
    EXPECT_FALSE(fs::exists(dir() / "session.json.tmp"));
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->Token, "first");
}

TEST_F(SessionStore, ClearAuth) {
    // Clearing with nothing there succeeds, and so does clearing twice.
    EXPECT_TRUE(clearAuth());  // no folder, no file

    ASSERT_TRUE(saveAuth({"tok", "e@x"}));
    ASSERT_TRUE(clearAuth());
    EXPECT_FALSE(fs::exists(file()));
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(clearAuth());

    // A non-empty folder at the file's path cannot be removed, and the error carries the system's
    // reason.
    fs::create_directories(file() / "inside");
    auto cleared = clearAuth();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().text(), "remove " + file().string() + ": Is a directory");
}

// An absolute XDG_CONFIG_HOME wins and is normalised, so //x/../ collapses. An empty or relative
// value is ignored in favour of $HOME/.config.
TEST_F(SessionStore, ConfigFolderLocation) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg, home;
        std::string want;
    } cases[] = {
        {"XDG_CONFIG_HOME", base_.string(), "/nonexistent-home", (base_ / "TELMIR").string()},
        {"unclean XDG_CONFIG_HOME", base_.string() + "//x/../", std::nullopt,
         (base_ / "TELMIR").string()},
        {"HOME when XDG_CONFIG_HOME unset", std::nullopt, "/home/u", "/home/u/.config/TELMIR"},
        {"HOME when XDG_CONFIG_HOME empty", "", "/home/u", "/home/u/.config/TELMIR"},
        {"HOME when XDG_CONFIG_HOME relative", "rel/dir", "/home/u", "/home/u/.config/TELMIR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        auto dir = configDir();
        ASSERT_TRUE(dir);
        EXPECT_EQ(dir->string(), c.want);
        EXPECT_EQ(sessionPath().string(), c.want + "/session.json");
    }
}

// With neither variable set, configDir fails with a wrapped error and sessionPath is empty. Save
// fails with the same text, load gives no session, clear succeeds, and the key store is never
// asked.
TEST_F(SessionStore, NoConfigFolderKnown) {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    const std::string want = "get user config dir: neither $XDG_CONFIG_HOME nor $HOME is defined";

    auto dir = configDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), want);
    ASSERT_NE(dir.error().inner(), nullptr);
    EXPECT_EQ(dir.error().inner()->text(), "neither $XDG_CONFIG_HOME nor $HOME is defined");

    EXPECT_TRUE(sessionPath().empty());
    auto saved = saveAuth({"tok", "e@x"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), want);
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(clearAuth());
    EXPECT_TRUE(storeCalls_.empty());
}

// The platform store where no Secret Service answers: saving fails with the
// key store's error and writes nothing.
TEST_F(SessionStore, WithoutSecretServiceSavingFails) {
    // Removing the injected store makes saveAuth use the platform key store. The bus address names
    // a socket that was never created, and DISPLAY is unset.
    setProtectionKeyStoreForTesting({});
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
    ScopedEnv display("DISPLAY", std::nullopt);
    auto saved = saveAuth({"tok", "e@x"});
    ASSERT_FALSE(saved);
    // Only the "session key: " prefix is checked.
    EXPECT_TRUE(saved.error().text().starts_with("session key: ")) << saved.error().text();
    EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
