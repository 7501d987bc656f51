// The per-user key lives in the desktop's Secret Service (the user's login
// keyring), which only this user's session can open.
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "data_protection.h"

namespace {

constexpr const char* kAttribute = "purpose";
constexpr const char* kAttributeValue = "session";
constexpr const char* kLabel = "TELMIR session key";

const SecretSchema* keySchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.telmir.SessionKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = kAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// secret_password_free wipes the secret before freeing it.
struct SecretFree {
    void operator()(gchar* p) const { secret_password_free(p); }
};
using SecretText = std::unique_ptr<gchar, SecretFree>;

// GLib's message says what went wrong on the bus; it never holds the secret.
Error keyError(std::string_view what, const GError* e) {
    return Error::wrap("session key", Error(std::string(what) + ": " +
                                            (e != nullptr ? e->message : "unknown error")));
}

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Fails on anything but exactly 64 lower-case hex digits.
bool decodeKey(const char* text, ProtectionKey& key) {
    for (size_t i = 0; i < key.size(); ++i) {
        const int hi = hexValue(text[2 * i]);
        if (hi < 0) return false;
        const int lo = hexValue(text[2 * i + 1]);
        if (lo < 0) return false;
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return text[2 * key.size()] == '\0';
}

// Looks the key up; nullopt when there is none (or it is unusable).
Result<std::optional<ProtectionKey>> lookupKey() {
    GError* raw = nullptr;
    SecretText text(secret_password_lookup_nonpageable_sync(keySchema(), nullptr, &raw, kAttribute,
                                                            kAttributeValue, nullptr));
    GErrorPtr err(raw);
    if (err) return std::unexpected(keyError("look up", err.get()));
    if (!text) return std::optional<ProtectionKey>();
    ProtectionKey key{};
    if (!decodeKey(text.get(), key)) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::optional<ProtectionKey>();
    }
    return std::optional<ProtectionKey>(key);
}

Result<void> storeNewKey() {
    ProtectionKey key{};
    std::array<char, 2 * sizeof(ProtectionKey) + 1> text{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return fail("session key: no random key");
    }
    for (size_t i = 0; i < key.size(); ++i) {
        text[2 * i] = kHex[key[i] >> 4];
        text[2 * i + 1] = kHex[key[i] & 0x0f];
    }
    OPENSSL_cleanse(key.data(), key.size());
    GError* raw = nullptr;
    const gboolean ok =
        secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, kLabel, text.data(),
                                   nullptr, &raw, kAttribute, kAttributeValue, nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    GErrorPtr err(raw);
    if (!ok || err) return std::unexpected(keyError("store", err.get()));
    return {};
}

// Moves the key out, wiping the copy left behind.
ProtectionKey takeKey(std::optional<ProtectionKey>& found) {
    ProtectionKey key = *found;
    OPENSSL_cleanse(found->data(), found->size());
    return key;
}

}  // namespace

namespace {

std::mutex keptMu;
std::optional<ProtectionKey> kept;

Result<ProtectionKey> keep(Result<ProtectionKey> key) {
    if (key) {
        std::lock_guard lock(keptMu);
        kept = *key;
    }
    return key;
}

Result<ProtectionKey> askKeyring(bool create) {
    auto found = lookupKey();
    if (!found) return std::unexpected(found.error());
    if (*found) return takeKey(*found);
    if (!create) return fail("session key: none stored");
    if (auto stored = storeNewKey(); !stored) return std::unexpected(stored.error());
    // Read back what the keyring holds, so that two first-time callers that
    // raced each other both end up with the key that stayed there.
    found = lookupKey();
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail("session key: not kept by the keyring");
    return takeKey(*found);
}

}  // namespace

Result<ProtectionKey> platformProtectionKey(bool create) {
    {
        std::lock_guard lock(keptMu);
        if (kept) return *kept;
    }
    return keep(askKeyring(create));
}

void wipeProtectionKey() {
    std::lock_guard lock(keptMu);
    if (kept) OPENSSL_cleanse(kept->data(), kept->size());
    kept.reset();
}
