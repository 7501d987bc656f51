// The seal on Windows: the data protection API bound to the user's logon
// credentials. The sealed form is the protection blob as the API returns it;
// no keyring asks the user anything.
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <cstring>

#include "data_protection.h"
#include "wide_text_windows.h"

namespace telmir {

namespace {

// Every blob begins with its version, 1 as four little-endian bytes (then
// the provider's GUID on Windows, a marker of its own on Wine); a plain JSON
// document begins with '{' or a blank.
constexpr unsigned char kBlobVersion[] = {0x01, 0x00, 0x00, 0x00};
constexpr size_t kMinBlob = 20;

DATA_BLOB blobOf(std::string_view data) {
    return {static_cast<DWORD>(data.size()),
            reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
}

// Takes the system's buffer: copied out, wiped, freed.
std::string takeBlob(DATA_BLOB& out) {
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return bytes;
}

Error lastError(std::string_view context) {
    return Error::wrap(context, Error(windowsErrorText(::GetLastError())));
}

}  // namespace

void setKeyQuestionParent(std::string) {}

void wipeProtectionKey() {}

bool isProtectedData(std::string_view data) {
    return data.size() >= kMinBlob &&
           std::memcmp(data.data(), kBlobVersion, sizeof kBlobVersion) == 0;
}

Result<std::string> protectData(std::string_view plain) {
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, L"TELMIR session", nullptr, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return fail(lastError("protect session"));
    }
    return takeBlob(out);
}

Result<std::string> unprotectData(std::string_view sealed) {
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
        return fail(lastError("unprotect session"));
    }
    return takeBlob(out);
}

}  // namespace telmir
