#include "persist.h"

#include "core_files.h"
#include "data_protection.h"
#include "json_util.h"
#include "platform_paths.h"
#include "private_files.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "session.json";

// Holds text that may carry the token and wipes it when done.
struct Wiped {
    std::string text;
    ~Wiped() { wipeSecret(text); }
};

// A session file is a few hundred bytes; anything much larger is not one
// (and reading it whole would cost the start-up its memory and time).
constexpr size_t kMaxSessionBytes = 64 * 1024;

std::string quoted(const std::string& s) {
    // Invalid UTF-8 becomes U+FFFD so the document stays readable JSON.
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

fs::path sessionPath() {
    auto dir = configDir();
    if (!dir) return {};
    return *dir / kFileName;
}

std::string encodeAuthDocument(const authState& state) {
    // Written by hand: the keys go in this order, not sorted.
    return "{\n  \"token\": " + quoted(state.Token) + ",\n  \"email\": " + quoted(state.Email) +
           "\n}";
}

std::optional<authState> decodeAuthDocument(std::string_view document) {
    Json doc = Json::parse(document, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    authState state;
    if (!decodeString(doc, "token", state.Token) || !decodeString(doc, "email", state.Email)) {
        return std::nullopt;
    }
    if (state.Token.empty()) return std::nullopt;
    return state;
}

Result<std::optional<authState>> loadAuth() {
    const fs::path path = sessionPath();
    if (path.empty()) return std::nullopt;
    auto content = readPrivateFile(path.parent_path(), kFileName, kMaxSessionBytes);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        if (content.error() == std::errc::invalid_argument) {
            return failWrap("read " + path.string(), Error("not a regular file"));
        }
        return failWrap("read " + path.string(), Error(content.error().message()));
    }
    if (!content->has_value()) return std::nullopt;
    Wiped raw{std::move(**content)};
    if (!isProtectedData(raw.text)) return decodeAuthDocument(raw.text);
    auto plain = unprotectData(raw.text);
    if (!plain) return std::nullopt;
    Wiped document{std::move(*plain)};
    return decodeAuthDocument(document.text);
}

Result<void> saveAuth(const authState& state) {
    auto dir = configDir();
    if (!dir) return std::unexpected(dir.error());
    if (auto made = makePrivateDirs(*dir); !made) {
        return failWrap("mkdir " + dir->string(), made.error());
    }
    Wiped document{encodeAuthDocument(state)};
    auto sealed = protectData(document.text);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto written = replacePrivateFile(*dir, kFileName, *sealed); !written) {
        return failWrap("write session", written.error());
    }
    return {};
}

Result<void> clearAuth() {
    const fs::path path = sessionPath();
    if (path.empty()) return {};
    return removePrivateFile(path.parent_path(), kFileName);
}

}  // namespace telmir
