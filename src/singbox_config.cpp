/*
 * Builds the tunnel core's JSON configuration from a list of endpoints. Each endpoint becomes a
 * VLESS outbound with TLS reality and uTLS, tagged ep-0, ep-1 and so on. With two or more
 * endpoints, a urltest group tagged "auto" picks among them and becomes both the route's final
 * outbound and the DNS server's detour. Route rules sniff, hijack DNS, and send endpoint hosts
 * given as literal IPs out directly, so traffic to the server itself bypasses the tunnel.
 */
#include "singbox_config.h"

#include <optional>
#include <set>
#include <string_view>

#include "build_config.h"
#include "ip_text.h"

namespace telmir {

namespace {
// Four decimal numbers 0-255 joined by dots, without leading zeros.
bool isIPv4Text(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        int value = 0;
        // At most three digits are read per part, so "1234.1.1.1" stops after "123" and then fails
        // on the '4', which is not a dot.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
        ++parts;
        // After the fourth part the text must end, so "1.2.3.4.5" fails here.
        if (parts == 4) return i == s.size();
        if (i >= s.size() || s[i] != '.') return false;
        ++i;
    }
}

// The prefix that keeps traffic to this host outside the tunnel, or none for
// a host name.
std::optional<std::string> directPrefix(const std::string& host) {
    if (isIPv4Text(host)) return host + "/32";
    if (isIPv6Text(host)) return host + "/128";
    return std::nullopt;
}
}  // namespace

Json vlessOutbound(const std::string& tag, const Endpoint& endpoint) {
    Json out = {
        {"server", endpoint.Host},
        {"server_port", endpoint.Port},
        {"tag", tag},
        {"tls",
         {
             {"enabled", true},
             {"reality",
              {
                  {"enabled", true},
                  {"public_key", endpoint.PublicKey},
                  {"short_id", endpoint.ShortID},
              }},
             {"server_name", endpoint.SNI},
             {"utls", {{"enabled", true}, {"fingerprint", endpoint.Fingerprint}}},
         }},
        {"type", "vless"},
        {"uuid", endpoint.UUID},
    };
    // The key is written only when the flow is set, so an empty flow is omitted rather than sent
    // as an empty string.
    if (!endpoint.Flow.empty()) out["flow"] = endpoint.Flow;
    // Only the exact lower-case name selects gRPC; anything else is plain TCP.
    if (endpoint.Network == "grpc") {
        out["transport"] = {{"service_name", endpoint.ServiceName}, {"type", "grpc"}};
    }
    return out;
}

Json buildSingboxConfig(const std::vector<Endpoint>& endpoints) {
    // An empty list still yields one outbound built from a default Endpoint. This keeps the final
    // tag "ep-0" pointing at a real outbound.
    static const std::vector<Endpoint> kOneEmpty(1);
    const std::vector<Endpoint>& eps = endpoints.empty() ? kOneEmpty : endpoints;

    Json outbounds = Json::array();
    Json tags = Json::array();
    for (size_t k = 0; k < eps.size(); ++k) {
        std::string tag = "ep-" + std::to_string(k);
        tags.push_back(tag);
        outbounds.push_back(vlessOutbound(tag, eps[k]));
    }
    std::string final = "ep-0";
    // Three endpoints give ep-0, ep-1, ep-2 and an "auto" group over all three. A single endpoint
    // routes straight to ep-0.
    if (eps.size() >= 2) {
        outbounds.push_back({
            {"interval", "30s"},
            {"outbounds", tags},
            {"tag", "auto"},
            {"tolerance", 50},
            {"type", "urltest"},
            {"url", "https://" TELMIR_CONNECTIVITY_HOST "/generate_204"},
        });
        final = "auto";
    }
    outbounds.push_back({{"tag", "direct"}, {"type", "direct"}});

    Json rules = Json::array();
    rules.push_back({{"action", "sniff"}});
    rules.push_back({{"action", "hijack-dns"}, {"protocol", "dns"}});
    std::set<std::string> seen;
    for (const Endpoint& ep : eps) {
        // Each host gets at most one direct rule, even when several endpoints share it.
        if (!seen.insert(ep.Host).second) continue;
        if (auto prefix = directPrefix(ep.Host)) {
            rules.push_back({{"ip_cidr", Json::array({*prefix})}, {"outbound", "direct"}});
        }
    }

    // DNS goes over HTTPS through the same final outbound as the rest of the traffic.
    return Json{
        {"dns",
         {
             {"servers", Json::array({Json{
                             {"detour", final},
                             {"server", TELMIR_DOH_SERVER},
                             {"tag", "proxy-dns"},
                             {"type", "https"},
                         }})},
             {"strategy", "ipv4_only"},
         }},
        {"inbounds", Json::array({Json{
                         {"address", Json::array({"172.19.0.1/30"})},
                         {"auto_route", true},
                         {"stack", "gvisor"},
                         {"strict_route", true},
                         {"tag", "tun-in"},
                         {"type", "tun"},
                     }})},
        {"log", {{"level", "warn"}, {"timestamp", true}}},
        {"outbounds", outbounds},
        {"route", {{"auto_detect_interface", true}, {"final", final}, {"rules", rules}}},
    };
}

}  // namespace telmir
