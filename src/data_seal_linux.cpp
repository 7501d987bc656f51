// Sealing on Linux: AES-256-GCM under the per-user key from the keyring.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "data_protection.h"
#include "data_protection_linux.h"

namespace telmir {

// Sealed layout: magic, version byte, 96-bit nonce, AES-256-GCM ciphertext,
// 128-bit tag. The magic and version are authenticated as associated data.
// The magic begins with a byte no JSON text can begin with, so the plain
// document of earlier versions is never mistaken for a sealed one.

namespace {

constexpr std::string_view kMagic{"\x01TMSEAL", 7};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeaderSize = kMagic.size() + 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::mutex storeMu;
ProtectionKeyStore injectedStore;

Result<ProtectionKey> currentKey(bool create) {
    ProtectionKeyStore store;
    {
        std::lock_guard lock(storeMu);
        store = injectedStore;
    }
    if (store) return store(create);
    return platformProtectionKey(create);
}

// The key is wiped however the caller leaves.
struct KeyGuard {
    ProtectionKey& key;
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

std::string header() {
    std::string h(kMagic);
    h.push_back(static_cast<char>(kVersion));
    return h;
}

}  // namespace

void setProtectionKeyStoreForTesting(ProtectionKeyStore store) {
    std::lock_guard lock(storeMu);
    injectedStore = std::move(store);
}

bool isProtectedData(std::string_view data) {
    return data.starts_with(kMagic);
}

Result<std::string> protectData(std::string_view plain) {
    if (plain.size() > static_cast<size_t>(INT32_MAX)) return fail("seal: data too large");
    auto key = currentKey(true);
    if (!key) return fail(key.error());
    KeyGuard wipe{*key};

    std::string out = header();
    const size_t nonceAt = out.size();
    out.resize(nonceAt + kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = bytes(out) + nonceAt;
    unsigned char* body = nonce + kNonceSize;
    if (RAND_bytes(nonce, kNonceSize) != 1) return fail("seal: no random nonce");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int finalLen = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(out), kHeaderSize) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plain), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
        return fail("seal: cipher failure");
    }
    return out;
}

Result<std::string> unprotectData(std::string_view sealed) {
    if (!isProtectedData(sealed)) return fail("unseal: not sealed data");
    if (sealed.size() < kHeaderSize) return fail("unseal: data cut short");
    const auto version = static_cast<unsigned char>(sealed[kMagic.size()]);
    if (version != kVersion) {
        return fail("unseal: unsupported format version " + std::to_string(version));
    }
    if (sealed.size() < kHeaderSize + kNonceSize + kTagSize) return fail("unseal: data cut short");
    if (sealed.size() > static_cast<size_t>(INT32_MAX)) return fail("unseal: data too large");

    const unsigned char* nonce = bytes(sealed) + kHeaderSize;
    const unsigned char* body = nonce + kNonceSize;
    const size_t bodySize = sealed.size() - kHeaderSize - kNonceSize - kTagSize;
    // The tag is only read by the cipher, but OpenSSL's control call takes
    // a mutable pointer.
    std::string tag(sealed.substr(sealed.size() - kTagSize));

    auto key = currentKey(false);
    if (!key) return fail(key.error());
    KeyGuard wipe{*key};

    std::string plain(bodySize, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int finalLen = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(sealed), kHeaderSize) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, body, static_cast<int>(bodySize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("unseal: cipher failure");
    }
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &finalLen) != 1) {
        // Wrong key, or the bytes were changed or cut.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("unseal: authentication failed");
    }
    return plain;
}

}  // namespace telmir
