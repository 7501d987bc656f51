/*
 * Checks that Error::wrap prefixes each context with ": " while keeping the inner error's
 * identity. It also checks that is() matches by identity and never by equal text, including for
 * the shared errUnauthorized() error.
 */
#include "errors.h"

#include <gtest/gtest.h>

using namespace telmir;

TEST(Error, WrapKeepsTextAndIdentityThroughLayers) {
    Error inner("connection refused");
    Error outer = Error::wrap("start xray", Error::wrap("write config to /x", inner));
    EXPECT_EQ(outer.text(), "start xray: write config to /x: connection refused");
    EXPECT_TRUE(outer.is(inner));
    EXPECT_FALSE(outer.is(Error("connection refused")));  // same text, other error
}

TEST(Error, UnauthorizedSentinelRecognisedOnlyByIdentity) {
    // The context here is non-ASCII text, and the wrapped sentinel must still match.
    Result<int> r = failWrap("сайт недоступен", errUnauthorized());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errUnauthorized()));
    EXPECT_EQ(errUnauthorized().text(), "unauthorized");
    EXPECT_FALSE(Error("unauthorized").is(errUnauthorized()));
}
