// The per-user key lives in the desktop's Secret Service (the user's login
// keyring), which only this user's session can open.
#include "data_protection_linux.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "data_protection.h"

namespace telmir {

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

// The Secret Service as this client talks to it: questions to the user (the
// keyring's password, or whether to create a keyring when there is none)
// belong to the client's window, and are refused where the caller cannot
// have them asked now.
struct KeyService {
    SecretService parent;
    gboolean mayAsk;
    gboolean refused;  // a question came up while asking was refused
};
struct KeyServiceClass {
    SecretServiceClass parent;
};

std::mutex parentMu;
std::string questionParent;  // parentMu

std::string parentWindow() {
    std::lock_guard lock(parentMu);
    return questionParent;
}

GType keyServiceType();

KeyService* asKeyService(SecretService* s) {
    return G_TYPE_CHECK_INSTANCE_CAST(s, keyServiceType(), KeyService);
}

// False, with the question counted as refused, when asking is not allowed.
bool mayPrompt(SecretService* self, GError** error) {
    KeyService* s = asKeyService(self);
    if (s->mayAsk) return true;
    s->refused = TRUE;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                        "the keyring has to ask the user");
    return false;
}

const char* nullIfEmpty(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

GVariant* promptSync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                     const GVariantType* returnType, GError** error) {
    if (!mayPrompt(self, error)) return nullptr;
    const std::string parent = parentWindow();
    return secret_prompt_perform_sync(prompt, nullIfEmpty(parent), cancellable, returnType, error);
}

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* returnType,
                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(self, cancellable, callback, data);  // owned until returned
    GError* refused = nullptr;
    if (!mayPrompt(self, &refused)) {
        g_task_return_error(task, refused);
        g_object_unref(task);
        return;
    }
    const std::string parent = parentWindow();
    secret_prompt_perform(
        prompt, nullIfEmpty(parent), returnType, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer taskData) {
            GTask* t = G_TASK(taskData);
            GError* err = nullptr;
            GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &err);
            if (err != nullptr) {
                g_task_return_error(t, err);
            } else {
                g_task_return_pointer(t, value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
            }
            g_object_unref(t);
        },
        task);
}

GVariant* promptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GType keyServiceType() {
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(KeyServiceClass);
        info.class_init = [](gpointer klass, gpointer) {
            auto* c = static_cast<SecretServiceClass*>(klass);
            c->prompt_sync = promptSync;
            c->prompt_async = promptAsync;
            c->prompt_finish = promptFinish;
        };
        info.instance_size = sizeof(KeyService);
        return g_type_register_static(SECRET_TYPE_SERVICE, "TelmirKeyService", &info, GTypeFlags{});
    }();
    return type;
}

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ServiceRef = std::unique_ptr<SecretService, ObjectUnref>;
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// A connection of its own, so that its questions follow this caller's rule.
Result<ServiceRef> openService() {
    GError* raw = nullptr;
    ServiceRef service(secret_service_open_sync(keyServiceType(), nullptr,
                                                SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    GErrorPtr err(raw);
    if (!service) return std::unexpected(keyError("connect", err.get()));
    asKeyService(service.get())->mayAsk = keyQuestionsAllowed() ? TRUE : FALSE;
    return service;
}

Attributes keyAttributes() {
    return Attributes(secret_attributes_build(keySchema(), kAttribute, kAttributeValue, nullptr));
}

// The failure of a call on `service`: the refusal when a question was
// refused on the way, else what GLib said.
Error serviceError(SecretService* service, std::string_view what, const GError* e) {
    if (asKeyService(service)->refused) return Error::wrap("session key", errKeyNeedsUser());
    return keyError(what, e);
}

// Looks the key up; nullopt when there is none (or it is unusable).
Result<std::optional<ProtectionKey>> lookupKey(SecretService* service) {
    GError* raw = nullptr;
    Value value(
        secret_service_lookup_sync(service, keySchema(), keyAttributes().get(), nullptr, &raw));
    GErrorPtr err(raw);
    if (err) return std::unexpected(serviceError(service, "look up", err.get()));
    if (!value) return std::optional<ProtectionKey>();
    const char* text = secret_value_get_text(value.get());
    ProtectionKey key{};
    if (text == nullptr || !decodeKey(text, key)) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::optional<ProtectionKey>();
    }
    return std::optional<ProtectionKey>(key);
}

// Stores a new key in the default keyring; the service creates that keyring
// (asking the user) when there is none.
Result<void> storeNewKey(SecretService* service) {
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
    // libsecret copies the text into memory of its own that is never paged.
    Value value(secret_value_new(text.data(), -1, "text/plain"));
    OPENSSL_cleanse(text.data(), text.size());
    GError* raw = nullptr;
    const gboolean ok =
        secret_service_store_sync(service, keySchema(), keyAttributes().get(),
                                  SECRET_COLLECTION_DEFAULT, kLabel, value.get(), nullptr, &raw);
    GErrorPtr err(raw);
    if (!ok || err) return std::unexpected(serviceError(service, "store", err.get()));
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
    auto opened = openService();
    if (!opened) return std::unexpected(opened.error());
    SecretService* service = opened->get();
    auto found = lookupKey(service);
    if (!found) return std::unexpected(found.error());
    if (*found) return takeKey(*found);
    if (!create) return fail("session key: none stored");
    if (auto stored = storeNewKey(service); !stored) return std::unexpected(stored.error());
    // Read back what the keyring holds, so that two first-time callers that
    // raced each other both end up with the key that stayed there.
    found = lookupKey(service);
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

void setKeyQuestionParent(std::string windowId) {
    std::lock_guard lock(parentMu);
    questionParent = std::move(windowId);
}

void wipeProtectionKey() {
    std::lock_guard lock(keptMu);
    if (kept) OPENSSL_cleanse(kept->data(), kept->size());
    kept.reset();
}

}  // namespace telmir
