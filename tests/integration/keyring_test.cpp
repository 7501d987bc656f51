// Against a real Secret Service: run through tests/run_with_keyring.sh,
// which provides a private session bus with an unlocked keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "data_protection.h"
#include "data_protection_linux.h"
#include "glib_tsan_suppressions.h"
#include "persist.h"

using namespace telmir;

namespace fs = std::filesystem;

namespace {

class Keyring : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* flag = std::getenv("TELMIR_KEYRING_TEST");
        if (flag == nullptr || std::string(flag) != "1") {
            GTEST_SKIP() << "needs a Secret Service; run through tests/run_with_keyring.sh";
        }
        std::string tmpl = (fs::temp_directory_path() / "keyring-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = old;
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        if (root_.empty()) return;
        if (oldXdg_) {
            ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    std::optional<std::string> oldXdg_;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(Keyring, SessionSealedWithTheStoredKeyLoadsBack) {
    const authState state{"tok-" + std::to_string(::getpid()) + "-keyring", "user@example.com"};
    auto saved = saveAuth(state);
    ASSERT_TRUE(saved) << saved.error().text();

    const std::string onDisk = readFile(sessionPath());
    EXPECT_TRUE(isProtectedData(onDisk));
    EXPECT_EQ(onDisk.find(state.Token), std::string::npos);
    EXPECT_EQ(onDisk.find(state.Email), std::string::npos);

    // The key now exists without being asked to create it.
    auto key = platformProtectionKey(false);
    ASSERT_TRUE(key) << key.error().text();

    auto loaded = loadAuth();
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->Token, state.Token);
    EXPECT_EQ((*loaded)->Email, state.Email);

    // A second save reuses the stored key: the first file's seal still opens
    // after it.
    ASSERT_TRUE(saveAuth({"second", ""}));
    auto again = platformProtectionKey(false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
    EXPECT_TRUE(unprotectData(onDisk));
}

// The key is asked of the keyring once per run: taking the item away
// afterwards changes nothing until the kept key is wiped.
TEST_F(Keyring, TheKeyIsLookedUpOncePerRun) {
    auto key = platformProtectionKey(true);
    ASSERT_TRUE(key) << key.error().text();
    SecretSchema schema{};
    schema.name = "org.telmir.SessionKey";
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0].name = "purpose";
    schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    ASSERT_TRUE(
        secret_password_clear_sync(&schema, nullptr, nullptr, "purpose", "session", nullptr));

    auto kept = platformProtectionKey(false);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, *key);
    wipeProtectionKey();
    auto gone = platformProtectionKey(false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "session key: none stored");
}

}  // namespace

namespace {

// A locked keyring can only be opened by asking the user. Where asking is
// refused the store says so at once, instead of putting up a dialog. (It
// locks the keyring for the rest of the run, so it comes last.)
TEST_F(Keyring, ALockedKeyringIsNotOpenedWhereQuestionsAreRefused) {
    ASSERT_TRUE(platformProtectionKey(true));
    wipeProtectionKey();

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "no service");
    SecretCollection* login = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(login, nullptr) << (error ? error->message : "no default keyring");
    GList* which = g_list_append(nullptr, login);
    const gint locked = secret_service_lock_sync(service, which, nullptr, nullptr, &error);
    g_list_free(which);
    g_object_unref(login);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error ? error->message : "not locked");

    for (bool create : {false, true}) {
        KeyQuestionsRefused refused;
        auto key = platformProtectionKey(create);
        ASSERT_FALSE(key) << "create=" << create;
        EXPECT_TRUE(key.error().is(errKeyNeedsUser())) << key.error().text();
        EXPECT_EQ(key.error().text(), "session key: the keyring has to ask the user");
    }
    // A save in such a place fails the same way and writes nothing.
    KeyQuestionsRefused refused;
    auto saved = saveAuth({"tok", "e@x"});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(errKeyNeedsUser()));
    EXPECT_FALSE(fs::exists(sessionPath()));
}

}  // namespace
