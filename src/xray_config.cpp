/*
 * Builds Xray-core's JSON configuration from the site's discovery and provision answers. Two
 * loopback listeners, SOCKS on kSOCKSProxyPort and HTTP on kHTTPProxyPort, feed a VLESS outbound
 * with REALITY settings to the discovered node. A freedom outbound tagged "direct" is declared
 * beside it.
 */
#include "xray_config.h"

namespace telmir {

namespace {
// The system proxy is pointed at this listener, so it must stay 1081.
constexpr int kHTTPProxyPort = 1081;
}  // namespace

Json buildXrayConfig(const DiscoveryResponse& discovery, const ProvisionResponse& provision) {
    // Only the first short ID is used; an empty list gives an empty shortId instead of an error.
    const std::string shortID =
        discovery.ShortIDs.empty() ? std::string() : discovery.ShortIDs.front();

    Json socksIn = {
        {"listen", "127.0.0.1"},
        {"port", kSOCKSProxyPort},
        {"protocol", "socks"},
        {"settings", {{"auth", "noauth"}, {"udp", true}}},
        {"sniffing", {{"destOverride", Json::array({"http", "tls"})}, {"enabled", true}}},
        {"tag", "socks-in"},
    };
    Json httpIn = {
        {"listen", "127.0.0.1"},
        {"port", kHTTPProxyPort},
        {"protocol", "http"},
        {"tag", "http-in"},
    };

    Json user = {
        {"encryption", "none"},
        {"flow", discovery.Flow},
        {"id", provision.UUID},
    };
    Json server = {
        {"address", discovery.Host},
        {"port", discovery.Port},
        {"users", Json::array({user})},
    };
    Json vlessOut = {
        {"protocol", "vless"},
        {"settings", {{"vnext", Json::array({server})}}},
        {"streamSettings",
         {
             {"network", discovery.Network},
             {"realitySettings",
              {
                  {"fingerprint", discovery.Fingerprint},
                  {"publicKey", discovery.PublicKey},
                  {"serverName", discovery.SNI},
                  {"shortId", shortID},
                  {"spiderX", "/"},
              }},
             {"security", discovery.Security},
         }},
        {"tag", "vless-out"},
    };
    Json directOut = {{"protocol", "freedom"}, {"tag", "direct"}};

    // There is no routing section, so Xray sends traffic from both listeners to the first
    // outbound, vless-out.
    return Json{
        {"inbounds", Json::array({socksIn, httpIn})},
        {"log", {{"loglevel", "warning"}}},
        {"outbounds", Json::array({vlessOut, directOut})},
    };
}

}  // namespace telmir
