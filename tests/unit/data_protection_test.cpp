/*
 * Checks that sealing text with a key from an injected key store gives output that differs on each
 * call and hides the plaintext. It also checks that the output opens back exactly, that any
 * changed byte is refused, and that key-store errors pass through untouched. The fixture swaps in
 * a key store that records each call's create flag. That store returns key_, or fails with
 * storeError_ while failing_ is set. TearDown removes it so no later test inherits it.
 */
#include "data_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_protection_linux.h"

using namespace telmir;

namespace {

class Sealing : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lambda reads key_ and failing_ when it is called, not when it is installed. So
        // filling key_ after installing it still works, and so does setting failing_ partway
        // through a test.
        setProtectionKeyStoreForTesting([this](bool create) -> Result<ProtectionKey> {
            calls_.push_back(create);
            if (failing_) return fail(storeError_);
            return key_;
        });
        key_.fill(0x5a);
    }
    void TearDown() override { setProtectionKeyStoreForTesting({}); }

    ProtectionKey key_{};
    bool failing_ = false;
    Error storeError_{"session key: locked"};
    std::vector<bool> calls_;
};

TEST_F(Sealing, RoundTripWithFreshNonceEachTime) {
    const std::string plain = "{\n  \"token\": \"secret-token\",\n  \"email\": \"\"\n}";
    auto a = protectData(plain);
    auto b = protectData(plain);
    ASSERT_TRUE(a && b);
    // Sealing the same plaintext twice must give different bytes, so each seal adds fresh
    // randomness rather than depending only on key and input.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(isProtectedData(*a));
    EXPECT_EQ(a->find("secret-token"), std::string::npos);
    for (const auto& sealed : {*a, *b}) {
        auto back = unprotectData(sealed);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, plain);
    }
    // Each protectData asks the store with create=true and each unprotectData asks with false: two
    // seals then two opens give {true, true, false, false}.
    EXPECT_EQ(calls_, (std::vector<bool>{true, true, false, false}));

    auto empty = protectData("");
    ASSERT_TRUE(empty);
    // value_or("x") turns a failed open into "x", so a failure cannot pass as an empty result.
    EXPECT_EQ(unprotectData(*empty).value_or("x"), "");
}

TEST_F(Sealing, AnyChangedByteIsRefused) {
    auto sealed = protectData("{\"token\": \"t\"}");
    ASSERT_TRUE(sealed);
    for (size_t i = 0; i < sealed->size(); ++i) {
        std::string bad = *sealed;
        // Flipping bit 0x20 at each position in turn covers header and body alike, and no altered
        // copy may open.
        bad[i] ^= 0x20;
        EXPECT_FALSE(unprotectData(bad)) << "byte " << i;
    }
}

TEST_F(Sealing, KeyStoreErrorReturnedUnchanged) {
    auto sealed = protectData("x");
    ASSERT_TRUE(sealed);
    failing_ = true;
    // The first seal ran before failing_ was set, so opening it reaches the key store and gets the
    // store's error.
    for (auto r : {protectData("x"), unprotectData(*sealed)}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(storeError_));
        EXPECT_EQ(r.error().text(), storeError_.text());
    }
}

TEST(SealedForm, PlainJsonIsNeverTakenForSealed) {
    // Includes the empty string and JSON that starts after spaces, tabs and line breaks.
    for (std::string_view plain : {"", "{", " {", "\n{\"token\":\"t\"}", "\t{", "\r\n{", "null"}) {
        EXPECT_FALSE(isProtectedData(plain)) << plain;
    }
}

}  // namespace
