// The session file as read back: decoding, unsealing, and the seal round
// trip, under a fixed key instead of the user's keyring.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data_protection.h"
#include "data_protection_linux.h"
#include "persist.h"

using namespace telmir;

// Not from a static initializer: the store it replaces may be made after it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setProtectionKeyStoreForTesting([](bool) -> Result<ProtectionKey> {
        ProtectionKey key{};
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
        return key;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // As loadAuth reads it: sealed, or a plain document of an older version.
    if (isProtectedData(input)) {
        if (auto plain = unprotectData(input)) (void)decodeAuthDocument(*plain);
    } else if (auto state = decodeAuthDocument(input)) {
        // What decodes is written back exactly as it reads.
        auto again = decodeAuthDocument(encodeAuthDocument(*state));
        if (!again || again->Token != state->Token || again->Email != state->Email) std::abort();
    }
    // Whatever is sealed opens to the same bytes.
    auto sealed = protectData(input);
    if (!sealed) std::abort();
    auto opened = unprotectData(*sealed);
    if (!opened || *opened != input) std::abort();
    return 0;
}
