// What the shipped program carries for Windows: its version block, the
// manifest that asks for administrator rights, and the icon.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "wide_text_windows.h"
#include "wine_windows.h"

namespace telmir {
namespace {

// The program under test is looked for in the folder of the test child, so both must be built into
// the same folder.
std::filesystem::path program() {
    return test::testChild().parent_path() / L"telmir-headless.exe";
}

class ProgramImage {
  public:
    // LOAD_LIBRARY_AS_DATAFILE maps the image only so that its resources can be read, and none of
    // its code runs. A failed load leaves module_ null, and the test checks for that through
    // get().
    ProgramImage()
        : module_(::LoadLibraryExW(program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~ProgramImage() {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }
    HMODULE get() const { return module_; }

  private:
    HMODULE module_;
};

// Reads one string from the StringFileInfo table named by the fixed language-and-code-page key in
// the query. A string filed under any other key is not found and reads as "<missing>", so the
// comparisons below fail visibly.
std::string versionValue(const std::vector<char>& block, const wchar_t* name) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\041904B0\\") + name;
    wchar_t* value = nullptr;
    UINT len = 0;
    if (!::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &len)) {
        return "<missing>";
    }
    // The length VerQueryValueW reports includes the terminating zero, so one character is
    // dropped. A length of zero gives an empty string rather than wrapping below zero.
    return utf8FromWide(std::wstring(value, len > 0 ? len - 1 : 0));
}

TEST(ResourcesWindows, VersionBlock) {
    DWORD handle = 0;
    DWORD size = ::GetFileVersionInfoSizeW(program().c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(program().c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000002u);
    EXPECT_EQ(versionValue(block, L"ProductVersion"), "0.2.0");
    EXPECT_EQ(versionValue(block, L"FileVersion"), "0.2.0.0");
    EXPECT_EQ(versionValue(block, L"ProductName"), "TELMIR");
    EXPECT_EQ(versionValue(block, L"CompanyName"), "TELMIR");
    EXPECT_EQ(versionValue(block, L"FileDescription"), "TELMIR");
    EXPECT_EQ(versionValue(block, L"Comments"), "TELMIR — средство защиты сетевого трафика");
}

TEST(ResourcesWindows, ManifestAsksForAdministratorRightsAndIconIsThere) {
    ProgramImage image;
    ASSERT_NE(image.get(), nullptr);
    // Resource type 24 is RT_MANIFEST, and the manifest of an executable is filed under ID 1.
    HRSRC res = ::FindResourceW(image.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(res, nullptr);
    const char* data = static_cast<const char*>(::LockResource(::LoadResource(image.get(), res)));
    std::string manifest(data, ::SizeofResource(image.get(), res));
    EXPECT_NE(manifest.find(R"(level="requireAdministrator" uiAccess="false")"), std::string::npos);
    EXPECT_NE(manifest.find("permonitorv2,system"), std::string::npos);
    EXPECT_NE(manifest.find(
                  "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true"),
              std::string::npos);
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos);
    EXPECT_NE(manifest.find("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"), std::string::npos);  // 7
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);  // 10
    // Type 14 is RT_GROUP_ICON, so this checks that an icon group with ID 1 was linked into the
    // program.
    EXPECT_NE(::FindResourceW(image.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr)
        << "no icon group";
}

}  // namespace
}  // namespace telmir
