// The session at rest under the data protection API, and the session file
// around it.
#include <gtest/gtest.h>

#include <fstream>

#include "data_protection.h"
#include "persist.h"
#include "wine_windows.h"

namespace telmir {
namespace {

TEST(DataProtectionWindows, RoundTripAndTamperedBlobsRefused) {
    const std::string plain = "{\n  \"token\": \"tök\",\n  \"email\": \"я@example.com\"\n}";
    auto sealed = protectData(plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_TRUE(isProtectedData(*sealed));
    EXPECT_EQ(sealed->find("tök"), std::string::npos);
    auto opened = unprotectData(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);

    // A changed byte anywhere, or a cut, is refused. Wine checks only the
    // encrypted part and its signature at the end, not the header and the
    // description before them; Windows signs the whole blob.
    std::vector<size_t> positions = {sealed->size() - 1, sealed->size() - 30};
    if (!test::underWine()) positions.insert(positions.end(), {4, 30, sealed->size() / 2});
    for (size_t at : positions) {
        std::string tampered = *sealed;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x40);
        EXPECT_FALSE(unprotectData(tampered)) << "byte " << at;
    }
    EXPECT_FALSE(unprotectData(sealed->substr(0, sealed->size() - 8)));
    EXPECT_FALSE(isProtectedData(plain));
    EXPECT_FALSE(isProtectedData(""));
}

class SessionFileWindows : public ::testing::Test {
  protected:
    // A user name outside ASCII, as many profiles have.
    test::TempFolder appData_{L"telmir-сессия"};
    test::ScopedWideEnv env_{L"AppData", appData_.path().c_str()};

    std::string fileBytes() {
        std::ifstream in(appData_.path() / L"TELMIR" / L"session.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void writeFile(const std::string& bytes) {
        std::filesystem::create_directories(appData_.path() / L"TELMIR");
        std::ofstream out(appData_.path() / L"TELMIR" / L"session.json", std::ios::binary);
        out << bytes;
    }
};

TEST_F(SessionFileWindows, SavedSealedUnderANonAsciiFolderAndLoadedBack) {
    ASSERT_TRUE(saveAuth({.Token = "t0k", .Email = "пользователь@example.com"}));
    EXPECT_TRUE(isProtectedData(fileBytes()));
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->Token, "t0k");
    EXPECT_EQ((*loaded)->Email, "пользователь@example.com");
    EXPECT_TRUE(clearAuth());
    EXPECT_FALSE(std::filesystem::exists(appData_.path() / L"TELMIR" / L"session.json"));
    EXPECT_TRUE(clearAuth());
}

TEST_F(SessionFileWindows, PlainFileOfAnEarlierVersionLoadsAndIsSealedAtTheNextSave) {
    writeFile("{\n  \"token\": \"old\",\n  \"email\": \"a@b\"\n}");
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->Token, "old");
    ASSERT_TRUE(saveAuth(**loaded));
    EXPECT_TRUE(isProtectedData(fileBytes()));
}

// Sealed by another user or changed on disk: no session, and no error.
TEST_F(SessionFileWindows, TamperedFileIsNoSession) {
    ASSERT_TRUE(saveAuth({.Token = "t0k", .Email = "a@b"}));
    std::string bytes = fileBytes();
    // The signature at the end: refused by Windows and by Wine alike.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    writeFile(bytes);
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
}

TEST(SessionFileWindowsEnv, WithoutAppDataSavingFailsAndLoadingFindsNothing) {
    test::ScopedWideEnv env(L"AppData", nullptr);
    auto saved = saveAuth({.Token = "t", .Email = ""});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "get user config dir: %AppData% is not defined");
    auto loaded = loadAuth();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(clearAuth());
}

}  // namespace
}  // namespace telmir
