// The site's answers, decoded, then everything the client builds from them:
// whatever the site sends, both cores' configurations stay valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "endpoints.h"
#include "json_util.h"
#include "singbox_config.h"
#include "site_client.h"
#include "xray_config.h"

using namespace telmir;

namespace {

void mustStayJson(const Json& doc) {
    const std::string text = dumpIndented(doc);
    if (Json::parse(text, nullptr, false).is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)decodeLoginResult(body);
    (void)decodeStatsResponse(body);
    auto info = decodeConnectionInfo(body);
    if (!info) return 0;
    // Filled as Connect fills them.
    DiscoveryResponse d{.Host = info->Host,
                        .Port = info->Port,
                        .SNI = info->SNI,
                        .PublicKey = info->PublicKey,
                        .ShortIDs = {info->ShortID},
                        .Fingerprint = info->Fingerprint,
                        .Flow = info->Flow,
                        .Network = info->Network,
                        .Security = info->Security};
    ProvisionResponse p{
        .UUID = info->UUID, .Email = "", .SubID = "", .Host = info->Host, .Port = info->Port};
    mustStayJson(buildXrayConfig(d, p));
    auto endpoints = endpointsFromConnection(*info, d, p);
    if (endpoints.empty()) std::abort();
    mustStayJson(buildSingboxConfig(endpoints));
    return 0;
}
