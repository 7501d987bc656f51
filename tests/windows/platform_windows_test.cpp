// Folders, names and files on Windows: the configuration folder from
// %AppData%, the cores written out and held open, the lookup's message and
// PATH, and the small platform answers.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>

#include "core_files.h"
#include "core_provision.h"
#include "ip_text.h"
#include "local_port.h"
#include "owned_handle_windows.h"
#include "platform_paths.h"
#include "wine_windows.h"
#include "xray.h"

namespace telmir {
namespace {

namespace fs = std::filesystem;

// The static keeps the image alive for the spans kProgram returns; each test fills or clears it
// first.
std::vector<unsigned char>& testImage() {
    static std::vector<unsigned char> image;
    return image;
}

// A program description whose image is testImage and whose not-found text is "none in " followed
// by the folder.
const CoreProgram kProgram{
    .fileName = "xray.exe",
    .subFolder = "xray",
    .bareName = "xray",
    .image = [] { return std::span<const unsigned char>(testImage()); },
    .notFoundMessage = [](const std::string& w) { return "none in " + w; },
};

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PlatformWindows : public ::testing::Test {
  protected:
    // The profile folder name is Cyrillic, so every derived path must keep wide characters.
    test::TempFolder appData_{L"telmir-профиль"};
    test::ScopedWideEnv env_{L"AppData", appData_.path().c_str()};
};

TEST_F(PlatformWindows, ConfigDirFollowsAppDataAndKeepsNonAsciiNames) {
    auto dir = configDir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(dir->wstring(), (appData_.path() / L"TELMIR").wstring());
    EXPECT_NE(dir->string().find("telmir-профиль"), std::string::npos);
    EXPECT_EQ(kPathSeparator, '\\');
    EXPECT_STREQ(kExecutableSuffix, ".exe");

    // With AppData unset, configDir fails with this exact text.
    test::ScopedWideEnv none(L"AppData", nullptr);
    auto missing = configDir();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "get user config dir: %AppData% is not defined");
}

TEST_F(PlatformWindows, TempFolderAndOwnExecutable) {
    auto temp = privateTempDir();
    ASSERT_TRUE(temp);
    EXPECT_TRUE(fs::is_directory(*temp));
    // executablePath names the running test binary.
    EXPECT_EQ(executablePath().filename(), L"platform_windows_test.exe");
}

TEST_F(PlatformWindows, TheCopyIsWrittenReusedRewrittenAndHeldAgainstChanges) {
    // 300000 bytes of 0x5a become the image written to %AppData%\TELMIR\xray.exe.
    testImage().assign(300000, 0x5a);
    auto first = extractEmbeddedOpen(kProgram);
    ASSERT_TRUE(first) << first.error().text();
    const fs::path copy = appData_.path() / L"TELMIR" / L"xray.exe";
    EXPECT_EQ(first->path.wstring(), copy.wstring());

    // While it is held for starting, nobody may write, rename or delete it
    // (a sharing violation, error 32, on Windows and on Wine).
    OwnedHandle writer(::CreateFileW(copy.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
    // The handle in first->file keeps the copy from being written, deleted or renamed.
    EXPECT_FALSE(writer);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::DeleteFileW(copy.c_str()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::MoveFileW(copy.c_str(), (copy.wstring() + L".old").c_str()));
    // The handle is released so the next extract can open the copy again.
    first->file.reset();

    auto reused = extractEmbeddedOpen(kProgram);
    ASSERT_TRUE(reused);
    reused->file.reset();

    // Same size, other content: written again before it is used.
    { std::ofstream(copy, std::ios::binary | std::ios::trunc) << std::string(300000, 'x'); }
    auto rewritten = extractEmbeddedOpen(kProgram);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(fileText(copy), std::string(300000, 0x5a));
}

TEST_F(PlatformWindows, NothingFoundNamesTheFolderWithBackslashes) {
    // No image, an empty folder beside the client and a PATH without the program leave nothing to
    // find.
    testImage().clear();
    test::TempFolder empty(L"telmir пусто");
    test::ScopedWideEnv path(L"PATH", L"C:\\nowhere");
    fs::path client = empty.path() / L"telmir.exe";
    // xrayProgram may carry a built-in image, so either the error or the extracted copy is
    // accepted.
    auto found = locateCore(xrayProgram(), client);
    if (!found) {
        EXPECT_EQ(found.error().text(),
                  "xray.exe не найдена — положи в " + empty.path().string() + "\\xray\\");
    } else {
        // This build carries an image: the copy in %AppData% is the answer.
        EXPECT_EQ(found->path.wstring(), (appData_.path() / L"TELMIR" / L"xray.exe").wstring());
    }
    // kProgram's image is empty here, so its own not-found message comes back.
    auto none = locateCore(kProgram, client);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "none in " + empty.path().string());
}

TEST_F(PlatformWindows, CoresAreFoundBesideTheClientAndOnPathAsProgramFilesOnly) {
    testImage().clear();
    test::TempFolder beside(L"telmir beside");
    fs::copy_file(test::testChild(), beside.path() / L"xray.exe");
    auto found = locateCore(kProgram, beside.path() / L"telmir.exe");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path.wstring(), (beside.path() / L"xray.exe").wstring());

    test::TempFolder onPath(L"telmir path");
    { std::ofstream(onPath.path() / L"xray.bat") << "@echo off\n"; }
    // A relative entry comes first in PATH; the search must still reach the folder after it.
    std::wstring pathVar = L"relative;" + onPath.path().wstring();
    test::ScopedWideEnv path(L"PATH", pathVar.c_str());
    test::ScopedWideEnv ext(L"PATHEXT", L".BAT;.EXE");
    EXPECT_FALSE(searchExecutablePath("xray")) << "a batch file is not a core";
    fs::copy_file(test::testChild(), onPath.path() / L"xray.exe");
    auto onPathFound = searchExecutablePath("xray");
    ASSERT_TRUE(onPathFound);
    // Named with the extension as PATHEXT spells it: names are not case-sensitive.
    EXPECT_TRUE(fs::equivalent(onPathFound->path, onPath.path() / L"xray.exe"));
}

TEST(PlatformWindowsSmall, IPv6TextAndAClosedLocalPort) {
    EXPECT_TRUE(isIPv6Text("::1"));
    EXPECT_TRUE(isIPv6Text("2001:db8::1"));
    EXPECT_FALSE(isIPv6Text("127.0.0.1"));
    // An address with a zone index after '%' is not accepted.
    EXPECT_FALSE(isIPv6Text("fe80::1%1"));
    // Eight bytes, "::1" followed by a NUL and junk, must not be read as "::1".
    EXPECT_FALSE(isIPv6Text(std::string("::1\0junk", 8)));
    const auto started = std::chrono::steady_clock::now();
    // Port 1 is expected to be closed, and the refusal must arrive within a second rather than
    // after a connect timeout.
    EXPECT_FALSE(localPortAccepts(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace telmir
