// Both core configuration documents and the endpoint list they are made from.
// Golden files pin the documents byte for byte; set TELMIR_UPDATE_GOLDEN=1 to
// rewrite them after a deliberate change, then review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "build_config.h"
#include "endpoints.h"
#include "json_util.h"
#include "singbox_config.h"
#include "xray_config.h"

using namespace telmir;

namespace {
// Found through the build's TELMIR_SOURCE_DIR, so update mode rewrites the checked-in files
// themselves.
const std::string kGoldenDir = std::string(TELMIR_SOURCE_DIR) + "/tests/fixtures/golden/";

// True only when the build uses the resolver and connectivity-check host that the tunnel-mode
// golden files were written with.
bool defaultBuildSettings() {
    return std::string(TELMIR_DOH_SERVER) == "1.1.1.1" &&
           std::string(TELMIR_CONNECTIVITY_HOST) == "www.gstatic.com";
}

std::string readFile(const std::string& path) {
    // Read in binary so line endings count; a file that cannot be opened reads as empty and fails
    // the comparison instead of crashing.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One fully filled endpoint; each case copies it and changes only the fields under test, so a
// golden diff points at those fields.
Endpoint endpoint(std::string host, int64_t port) {
    return Endpoint{
        .InboundID = 3,
        .Host = std::move(host),
        .Port = port,
        .UUID = "b831381d-6324-4d53-ad4f-8cda48b30811",
        .SNI = "www.example.com",
        .PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
        .ShortID = "6ba85179e30d4fc2",
        .Fingerprint = "chrome",
        .Flow = "xtls-rprx-vision",
        .Network = "tcp",
        .ServiceName = "",
    };
}

// Shares host, port, SNI and key with endpoint(), and provision() shares the UUID, so both
// document kinds describe the same server.
DiscoveryResponse discovery() {
    return DiscoveryResponse{
        .Host = "198.51.100.7",
        .Port = 443,
        .SNI = "www.example.com",
        .PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
        .ShortIDs = {"6ba85179e30d4fc2", "0123abcd"},
        .Fingerprint = "chrome",
        .Flow = "xtls-rprx-vision",
        .Network = "tcp",
        .Security = "reality",
    };
}

ProvisionResponse provision() {
    return ProvisionResponse{.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811",
                             .Email = "",
                             .SubID = "",
                             .Host = "198.51.100.7",
                             .Port = 443};
}

// One golden document: the file it must match, and a function that builds the document fresh on
// each run.
struct GoldenCase {
    const char* file;
    bool usesBuildSettings;  // only the tunnel-mode document carries them
    std::function<Json()> build;
};

const GoldenCase kGoldenCases[] = {
    {"singbox_one_endpoint.json", true,
     [] { return buildSingboxConfig({endpoint("198.51.100.7", 443)}); }},
    {"singbox_three_endpoints.json", true,
     [] {
         // Three endpoints cover an IPv4 literal, a host name using gRPC with a service name, and
         // an IPv6 literal, each with its own inbound id.
         Endpoint byName = endpoint("node2.telmir.example", 8443);
         byName.InboundID = 4;
         byName.Network = "grpc";
         byName.ServiceName = "tunnel";
         Endpoint v6 = endpoint("2001:db8::7", 443);
         v6.InboundID = 5;
         return buildSingboxConfig({endpoint("198.51.100.7", 443), byName, v6});
     }},
    {"singbox_empty_list.json", true, [] { return buildSingboxConfig({}); }},
    {"singbox_grpc_empty_service_name.json", true,
     [] {
         // gRPC is selected but the service name is empty, pinning what the document holds in that
         // case.
         Endpoint e = endpoint("198.51.100.7", 443);
         e.Network = "grpc";
         e.ServiceName = "";
         return buildSingboxConfig({e});
     }},
    {"singbox_flow_and_short_id_empty.json", true,
     [] {
         // Pins the document for an endpoint whose flow and short id are both empty.
         Endpoint e = endpoint("198.51.100.7", 443);
         e.Flow = "";
         e.ShortID = "";
         return buildSingboxConfig({e});
     }},
    // Only the first short id is used.
    {"xray_typical.json", false, [] { return buildXrayConfig(discovery(), provision()); }},
    {"xray_empty_short_id.json", false,
     [] {
         DiscoveryResponse d = discovery();
         // No short ids at all, where the typical case has two.
         d.ShortIDs.clear();
         return buildXrayConfig(d, provision());
     }},
    // Empty values are written as they are, never replaced by defaults.
    {"xray_flow_network_security_empty.json", false,
     [] {
         DiscoveryResponse d = discovery();
         d.Flow = "";
         d.Network = "";
         d.Security = "";
         return buildXrayConfig(d, provision());
     }},
};

void expectGolden(bool buildSettings) {
    // Any value, even an empty one, turns on update mode: each matching document is written to its
    // golden file instead of being compared.
    const bool update = std::getenv("TELMIR_UPDATE_GOLDEN") != nullptr;
    for (const GoldenCase& c : kGoldenCases) {
        // Each test takes only its half of the table, so skipping the tunnel test still leaves the
        // proxy cases checked.
        if (c.usesBuildSettings != buildSettings) continue;
        SCOPED_TRACE(c.file);
        // The text compared is exactly what dumpIndented writes, so a change in formatting fails
        // just as a change in content does.
        const std::string text = dumpIndented(c.build());
        const std::string path = kGoldenDir + c.file;
        if (update) {
            // Truncates and writes, then moves on without comparing, so an update run passes
            // whatever it produces.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
            continue;
        }
        EXPECT_EQ(text, readFile(path)) << "golden file " << path;
    }
}

TEST(CoreConfigGolden, TunnelModeDocumentsMatchByteForByte) {
    // Skipping before expectGolden also keeps an update run in a non-default build from writing
    // its settings into the tunnel golden files.
    if (!defaultBuildSettings()) {
        GTEST_SKIP() << "the golden files assume the default DNS-over-HTTPS resolver and "
                        "connectivity-check host (1.1.1.1 / www.gstatic.com); this build has "
                     << TELMIR_DOH_SERVER << " / " << TELMIR_CONNECTIVITY_HOST;
    }
    expectGolden(true);
}

TEST(CoreConfigGolden, ProxyModeDocumentsMatchByteForByte) {
    // Proxy-mode documents carry no build settings, so this runs on any build.
    expectGolden(false);
}

// ---------------------------------------------------------------------------

TEST(EndpointsFromConnection, CopiesEveryEntryInOrderDuplicatesIncluded) {
    // UUID, SNI, public key and other fields differ from those in discovery() and provision(), so
    // a value taken from the top level instead would fail the comparison.
    EndpointInfo a{.UUID = "u1",
                   .InboundID = 7,
                   .Host = "198.51.100.7",
                   .Port = 443,
                   .SNI = "sni",
                   .PublicKey = "pk",
                   .ShortID = "ab",
                   .Fingerprint = "chrome",
                   .Flow = "xtls-rprx-vision",
                   .Security = "reality",
                   .Network = "grpc",
                   .ServiceName = "svc"};
    EndpointInfo b = a;
    b.Host = "node.example";
    b.Network = "GRPC";  // copied as it stands
    // An empty flow must come through empty, not be filled from the top-level flow.
    b.Flow = "";
    ConnectionInfo info;
    // a appears twice to show that entries are not merged, and the order given is the order
    // expected.
    info.Endpoints = {a, b, a};
    // The top-level records must not leak into listed endpoints.
    std::vector<Endpoint> got = endpointsFromConnection(info, discovery(), provision());

    ASSERT_EQ(got.size(), 3u);
    // The expected source entry for each output index, in the same order as info.Endpoints.
    const EndpointInfo* want[] = {&a, &b, &a};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const EndpointInfo& w = *want[i];
        EXPECT_EQ(got[i].InboundID, w.InboundID);
        EXPECT_EQ(got[i].Host, w.Host);
        EXPECT_EQ(got[i].Port, w.Port);
        EXPECT_EQ(got[i].UUID, w.UUID);
        EXPECT_EQ(got[i].SNI, w.SNI);
        EXPECT_EQ(got[i].PublicKey, w.PublicKey);
        EXPECT_EQ(got[i].ShortID, w.ShortID);
        EXPECT_EQ(got[i].Fingerprint, w.Fingerprint);
        EXPECT_EQ(got[i].Flow, w.Flow);
        EXPECT_EQ(got[i].Network, w.Network);
        EXPECT_EQ(got[i].ServiceName, w.ServiceName);
    }
}

TEST(EndpointsFromConnection, WithoutEntriesMakesOnePlainTcpEndpointFromTopLevel) {
    struct Case {
        const char* name;
        std::vector<std::string> shortIDs;
        std::string wantShortID;
    };
    // The first short id in the list is taken; an empty first entry and an empty list both give an
    // empty short id.
    const Case cases[] = {
        {"first short id", {"s1", "s2"}, "s1"},
        {"empty short id", {""}, ""},
        {"no short ids", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionInfo info;
        info.Network = "grpc";
        DiscoveryResponse d = discovery();
        d.ShortIDs = c.shortIDs;
        d.Network = "grpc";
        ProvisionResponse p = provision();
        // Provisioned host and port differ from discovery's, showing that the address comes from
        // discovery and only the UUID comes from provisioning.
        p.UUID = "provisioned-uuid";
        p.Host = "ignored.example";
        p.Port = 1;

        std::vector<Endpoint> got = endpointsFromConnection(info, d, p);

        ASSERT_EQ(got.size(), 1u);
        const Endpoint& e = got[0];
        EXPECT_EQ(e.InboundID, 0);
        EXPECT_EQ(e.Host, d.Host);
        EXPECT_EQ(e.Port, d.Port);
        EXPECT_EQ(e.UUID, "provisioned-uuid");
        EXPECT_EQ(e.SNI, d.SNI);
        EXPECT_EQ(e.PublicKey, d.PublicKey);
        EXPECT_EQ(e.ShortID, c.wantShortID);
        EXPECT_EQ(e.Fingerprint, d.Fingerprint);
        EXPECT_EQ(e.Flow, d.Flow);
        // Always plain TCP, whatever the top-level network says.
        EXPECT_EQ(e.Network, "");
        EXPECT_EQ(e.ServiceName, "");
        // Also checked in the built document: the first outbound gets no transport object.
        EXPECT_FALSE(buildSingboxConfig(got)["outbounds"][0].contains("transport"));
    }
}

// ---------------------------------------------------------------------------

std::vector<std::string> ipRules(const Json& doc) {
    std::vector<std::string> out;
    // Collects, in document order, the single address of each rule that carries ip_cidr; each such
    // rule must route to direct and hold exactly one CIDR.
    for (const Json& rule : doc["route"]["rules"]) {
        if (!rule.contains("ip_cidr")) continue;
        EXPECT_EQ(rule["outbound"], "direct");
        EXPECT_EQ(rule["ip_cidr"].size(), 1u);
        out.push_back(rule["ip_cidr"][0].get<std::string>());
    }
    return out;
}

TEST(SingboxConfig, DirectRulesForServerAddressesOnly) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"same IPv4 twice, different ports", {"198.51.100.7", "198.51.100.7"}, {"198.51.100.7/32"}},
        {"order of first appearance",
         {"203.0.113.9", "a.example", "198.51.100.7", "203.0.113.9"},
         {"203.0.113.9/32", "198.51.100.7/32"}},
        {"IPv4 bounds", {"0.0.0.0", "255.255.255.255"}, {"0.0.0.0/32", "255.255.255.255/32"}},
        {"not IPv4",
         {"256.1.1.1", "01.2.3.4", "1.2.3.04", "1.2.3", "1.2.3.4.5", "1..2.3", " 1.2.3.4",
          "1.2.3.4 ", "1.2.3.-4", "+1.2.3.4", "1.2.3.4/32", "0x7f.0.0.1", "1111.2.3.4", ""},
         {}},
        {"IPv6",
         {"2001:db8::1", "::1", "::ffff:198.51.100.7"},
         {"2001:db8::1/128", "::1/128", "::ffff:198.51.100.7/128"}},
        // Exact text: another spelling of the same address is another rule.
        {"IPv6 spelled twice",
         {"2001:db8::1", "2001:DB8::1"},
         {"2001:db8::1/128", "2001:DB8::1/128"}},
        {"not IPv6",
         {"fe80::1%eth0", "[2001:db8::1]", "2001:db8::1/64", "2001:db8:::1", ":::"},
         {}},
        // The C library must not see a shortened text that parses.
        {"embedded NUL", {"::1\0evil"s, "1.2.3.4\0"s}, {}},
        {"host names", {"node.example", "localhost", "xn--d1acufc.xn--p1ai"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Endpoint> eps;
        for (size_t i = 0; i < c.hosts.size(); ++i) {
            // Ports 443, 444 and so on, so repeated hosts differ by port and merging can only go
            // by host text.
            eps.push_back(endpoint(c.hosts[i], 443 + static_cast<int64_t>(i)));
        }
        Json doc = buildSingboxConfig(eps);
        EXPECT_EQ(ipRules(doc), c.want);
        // Every endpoint keeps its outbound, rule or not.
        EXPECT_EQ(doc["outbounds"].size(), eps.size() + (eps.size() >= 2 ? 2 : 1));
        ASSERT_GE(doc["route"]["rules"].size(), 2u);
        // The sniff and DNS-hijack rules always come first, before any direct address rule.
        EXPECT_EQ(doc["route"]["rules"][0], Json({{"action", "sniff"}}));
        EXPECT_EQ(doc["route"]["rules"][1], Json({{"action", "hijack-dns"}, {"protocol", "dns"}}));
    }
}

TEST(SingboxConfig, OnlyExactLowerCaseGrpcSelectsTransport) {
    // Other letter case, surrounding spaces and other network names all miss the exact match, even
    // with a service name set.
    for (const char* network : {"GRPC", "gRPC", " grpc", "grpc ", "tcp", "", "ws"}) {
        SCOPED_TRACE(network);
        Endpoint e = endpoint("198.51.100.7", 443);
        e.Network = network;
        e.ServiceName = "svc";
        EXPECT_FALSE(vlessOutbound("ep-0", e).contains("transport"));
    }
}

TEST(SingboxConfig, ManyEndpointsGetDecimalTagsAndAutoChoice) {
    // Twelve endpoints reach two-digit indexes, so ep-10 and ep-11 show the tags are decimal; the
    // auto selector lists all of them in order.
    std::vector<Endpoint> eps(12, endpoint("node.example", 443));
    Json doc = buildSingboxConfig(eps);
    const Json& outbounds = doc["outbounds"];
    ASSERT_EQ(outbounds.size(), 14u);
    for (size_t k = 0; k < 12; ++k) {
        EXPECT_EQ(outbounds[k]["tag"], "ep-" + std::to_string(k));
        EXPECT_EQ(outbounds[12]["outbounds"][k], "ep-" + std::to_string(k));
    }
    // With the selector at index 12 and direct last, both the final route and the DNS server go
    // through auto.
    EXPECT_EQ(outbounds[12]["tag"], "auto");
    EXPECT_EQ(outbounds[13]["tag"], "direct");
    EXPECT_EQ(doc["route"]["final"], "auto");
    EXPECT_EQ(doc["dns"]["servers"][0]["detour"], "auto");
}

// ---------------------------------------------------------------------------

// Every string replaced by "", so that two documents compare by structure.
Json shape(const Json& v) {
    // Strings become empty while keys, array lengths, numbers, booleans and nulls stay, so text
    // that turned into extra keys or elements changes the shape.
    if (v.is_string()) return "";
    if (v.is_array() || v.is_object()) {
        Json out = v;
        // Iterating an object visits only its values, so keys stay as they are.
        for (auto it = out.begin(); it != out.end(); ++it) *it = shape(*it);
        return out;
    }
    return v;
}

// Server parameters come from outside; whatever they hold must stay one JSON
// string value in the written document.
TEST(CoreConfig, OutsideTextStaysOneStringValue) {
    struct Case {
        const char* name;
        std::string text;
        // Whether the text must come back byte-equal after being dumped and parsed again.
        bool validUTF8;
    };
    const Case cases[] = {
        {"quotes and braces", R"(x","type":"direct"},{"tag":"y)", true},
        {"backslashes", R"(a\"b\\c\u0000)", true},
        {"newlines and controls", "a\nb\r\tc\x01\x1f", true},
        {"non-ASCII", "узел-Ω-🚀\u2028", true},
        {"invalid UTF-8", "bad\xff\xfe\xc3(", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint e = endpoint(c.text, 443);
        // Every text field gets the same outside text; Network stays "grpc" so the transport, and
        // with it ServiceName, is part of the document.
        e.UUID = e.SNI = e.PublicKey = e.ShortID = e.Fingerprint = e.Flow = c.text;
        e.Network = "grpc";
        e.ServiceName = c.text;
        DiscoveryResponse d{.Host = c.text,
                            .Port = 443,
                            .SNI = c.text,
                            .PublicKey = c.text,
                            .ShortIDs = {c.text},
                            .Fingerprint = c.text,
                            .Flow = c.text,
                            .Network = c.text,
                            .Security = c.text};
        ProvisionResponse p;
        p.UUID = c.text;
        DiscoveryResponse plainD = discovery();
        ProvisionResponse plainP = provision();
        Endpoint plainE = endpoint("node.example", 443);
        // The plain endpoint also uses gRPC, so its document has the same transport and therefore
        // the same shape.
        plainE.Network = "grpc";

        // Each document built from outside text is paired with one built from ordinary values; two
        // endpoints bring the auto selector into both.
        const std::pair<Json, Json> docs[] = {
            {buildSingboxConfig({e, e}), buildSingboxConfig({plainE, plainE})},
            {buildXrayConfig(d, p), buildXrayConfig(plainD, plainP)},
        };
        for (const auto& [doc, plain] : docs) {
            std::string text;
            ASSERT_NO_THROW(text = dumpIndented(doc));
            // Parses without exceptions; a parse failure returns a discarded value instead of
            // throwing.
            Json back = Json::parse(text, nullptr, false);
            ASSERT_FALSE(back.is_discarded()) << text;
            EXPECT_EQ(shape(back), shape(plain));
            if (c.validUTF8) {
                // Only valid UTF-8 has to come back identical; invalid bytes need only leave the
                // structure intact.
                EXPECT_EQ(back, doc);
            }
        }
    }
}
}  // namespace
