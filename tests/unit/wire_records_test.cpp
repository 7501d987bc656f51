// Decoding rules of the site's wire records.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "site_client.h"

using namespace telmir;

// Each case either expects Up after a successful decode or expects failure carrying the JSON
// library's own message.
TEST(WireRecordsTest, StatsDecodingRules) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<int64_t> up;  // nullopt: decoding fails
    };
    // The table sets the rules: a key matches in any letter case, but the exact spelling wins
    // wherever it stands; missing or null gives 0; integers must fit in int64 and be written
    // without a fraction or an exponent, so 7.0 and 7e0 fail; a wrong type in any known field
    // fails the whole record; only the first value is read and text after it is ignored; a null
    // document decodes as an empty record, while an empty or blank body fails.
    const std::vector<Case> cases = {
        {"exact key", R"({"up":7})", 7},
        {"other letter case", R"({"UP":7})", 7},
        {"exact match wins after", R"({"Up":1,"up":2})", 2},
        {"exact match wins before", R"({"up":2,"UP":1})", 2},
        {"missing", R"({"down":1})", 0},
        {"null", R"({"up":null})", 0},
        {"unknown keys ignored", R"({"x":{"y":[1,{"z":null}]},"up":3})", 3},
        {"largest", R"({"up":9223372036854775807})", INT64_MAX},
        {"smallest", R"({"up":-9223372036854775808})", INT64_MIN},
        {"above signed 64-bit", R"({"up":9223372036854775808})", std::nullopt},
        {"below signed 64-bit", R"({"up":-9223372036854775809})", std::nullopt},
        {"string", R"({"up":"7"})", std::nullopt},
        {"fraction", R"({"up":1.5})", std::nullopt},
        {"whole fraction", R"({"up":7.0})", std::nullopt},
        {"exponent", R"({"up":7e0})", std::nullopt},
        {"boolean", R"({"up":true})", std::nullopt},
        {"object", R"({"up":{}})", std::nullopt},
        {"wrong type in another field", R"({"up":1,"enabled":1})", std::nullopt},
        {"string field as number", R"({"up":1,"email":5})", std::nullopt},
        {"first value only", R"({"up":1} {"up":2})", 1},
        {"trailing garbage", R"({"up":1}<html>)", 1},
        {"leading space", " \n\t{\"up\":4}", 4},
        {"null document", "null", 0},
        {"array document", "[]", std::nullopt},
        {"number document", "5", std::nullopt},
        {"string document", R"("up")", std::nullopt},
        {"empty body", "", std::nullopt},
        {"blank body", "   ", std::nullopt},
        {"unclosed", R"({"up":1)", std::nullopt},
        {"invalid UTF-8 in a string", "{\"email\":\"\xc3\x28\",\"up\":1}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeStatsResponse(c.body);
        // nullopt marks a failure, so an expected Up of 0 is still a success case.
        if (c.up) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->Up, *c.up);
        } else {
            ASSERT_FALSE(r);
            // The decoder's own words.
            EXPECT_TRUE(r.error().text().starts_with("[json.exception.")) << r.error().text();
        }
    }
}

// Absent, null or empty lists give no entries, a null entry becomes a default entry, and an entry
// or field of the wrong type fails the whole decode.
TEST(WireRecordsTest, EndpointList) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<size_t> count;  // nullopt: decoding fails
    };
    const std::vector<Case> cases = {
        {"missing", R"({"host":"h"})", 0},
        {"null", R"({"endpoints":null})", 0},
        {"empty", R"({"endpoints":[]})", 0},
        {"other letter case", R"({"Endpoints":[{"host":"a"},{"host":"b"}]})", 2},
        {"null entry stays an empty entry", R"({"endpoints":[null,{"host":"b"}]})", 2},
        {"object instead of list", R"({"endpoints":{"host":"a"}})", std::nullopt},
        {"number entry", R"({"endpoints":[1]})", std::nullopt},
        {"port as string", R"({"endpoints":[{"port":"443"}]})", std::nullopt},
        {"inbound id as fraction", R"({"endpoints":[{"inbound_id":2.5}]})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeConnectionInfo(c.body);
        if (c.count) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->Endpoints.size(), *c.count);
        } else {
            // Only the failure is checked here, not its text.
            EXPECT_FALSE(r);
        }
    }

    // The keys UUID and Inbound_ID show that matching in any letter case also applies inside each
    // entry; each field maps to the member checked below.
    auto r = decodeConnectionInfo(
        R"({"endpoints":[{"UUID":"u","Inbound_ID":3,"host":"h","port":443,"sni":"s",)"
        R"("public_key":"k","short_id":"i","fingerprint":"f","flow":"fl","security":"sec",)"
        R"("network":"grpc","service_name":"svc"}]})");
    ASSERT_TRUE(r) << r.error().text();
    const EndpointInfo& e = r->Endpoints.at(0);
    EXPECT_EQ(e.UUID, "u");
    EXPECT_EQ(e.InboundID, 3);
    EXPECT_EQ(e.Host, "h");
    EXPECT_EQ(e.Port, 443);
    EXPECT_EQ(e.SNI, "s");
    EXPECT_EQ(e.PublicKey, "k");
    EXPECT_EQ(e.ShortID, "i");
    EXPECT_EQ(e.Fingerprint, "f");
    EXPECT_EQ(e.Flow, "fl");
    EXPECT_EQ(e.Security, "sec");
    EXPECT_EQ(e.Network, "grpc");
    EXPECT_EQ(e.ServiceName, "svc");
}

// Every field of the login, connection and stats records is decoded once with its proper type.
TEST(WireRecordsTest, LoginAndConnectionFields) {
    auto login = decodeLoginResult(
        R"({"token":"t","email":"e","active":true,"subscription_until":"2027","error":"m"})");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->Token, "t");
    EXPECT_EQ(login->Email, "e");
    EXPECT_TRUE(login->Active);
    EXPECT_EQ(login->SubscriptionUntil, "2027");
    EXPECT_EQ(login->Error, "m");
    // A boolean written as the string "true" is refused rather than converted.
    EXPECT_FALSE(decodeLoginResult(R"({"active":"true"})"));

    auto conn = decodeConnectionInfo(
        R"({"active":true,"subscription_until":"2027","uuid":"u","host":"h","port":8443,)"
        R"("sni":"s","public_key":"k","short_id":"i","fingerprint":"f","flow":"fl",)"
        R"("security":"sec","network":"tcp","vless_url":"v","error":"x"})");
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(conn->Active);
    EXPECT_EQ(conn->SubscriptionUntil, "2027");
    EXPECT_EQ(conn->UUID, "u");
    EXPECT_EQ(conn->Host, "h");
    EXPECT_EQ(conn->Port, 8443);
    EXPECT_EQ(conn->SNI, "s");
    EXPECT_EQ(conn->PublicKey, "k");
    EXPECT_EQ(conn->ShortID, "i");
    EXPECT_EQ(conn->Fingerprint, "f");
    EXPECT_EQ(conn->Flow, "fl");
    EXPECT_EQ(conn->Security, "sec");
    EXPECT_EQ(conn->Network, "tcp");
    EXPECT_EQ(conn->VLESSURL, "v");
    EXPECT_EQ(conn->Error, "x");

    // Up is not checked again here, since the table above covers it.
    auto stats = decodeStatsResponse(
        R"({"email":"e","up":1,"down":2,"all_time":3,"online":4,"enabled":true,"total":5})");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->Email, "e");
    EXPECT_EQ(stats->Down, 2);
    EXPECT_EQ(stats->AllTime, 3);
    EXPECT_EQ(stats->Online, 4);
    EXPECT_TRUE(stats->Enabled);
    EXPECT_EQ(stats->Total, 5);
}
