/*
 * Validates a parsed configuration the way the cores would before starting, naming the first bad
 * member. Both check functions walk their document with one Checker. The Checker records only the
 * first failure as "path: reason", with paths such as outbounds[0].settings.vnext[0].port, and
 * once failed makes need() and maybe() return nullptr without looking. Lookups on a null parent
 * also return nullptr silently, so checks of nested members can follow a parent lookup that failed
 * or found nothing. Each function returns the problem before indexing an array whose presence or
 * size it has just required, and otherwise ends with problem(), which is empty when nothing
 * failed.
 */
#include "config_checks.h"

#include <set>
#include <string_view>

using nlohmann::json;

namespace {
// Walks a document and keeps the first problem found; later calls after a
// problem are harmless and return nullptr.
class Checker {
  public:
    // Port accepts integers 0 through 65535 inclusive. NonEmptyString also rejects "".
    enum class Kind { Object, Array, String, NonEmptyString, Bool, Port };

    bool failed() const { return !problem_.empty(); }
    const std::string& problem() const { return problem_; }

    // Only the first call sticks, so the reported problem is always the earliest one found.
    void fail(const std::string& path, std::string_view why) {
        if (problem_.empty()) problem_ = path + ": " + std::string(why);
    }

    // The member `key` of `obj`, which must be present and of `kind`.
    const json* need(const json* obj, const std::string& path, const std::string& key, Kind kind) {
        // A parent that is present but not an object makes find() return nullptr, so it is
        // reported as this member missing.
        const json* v = find(obj, key);
        if (v == nullptr) {
            // A null parent was already reported or was optional, so nothing more is said about
            // its members.
            if (obj != nullptr) fail(join(path, key), "missing");
            return nullptr;
        }
        return check(v, join(path, key), kind);
    }

    // Like need(), but absence is fine.
    const json* maybe(const json* obj, const std::string& path, const std::string& key, Kind kind) {
        // Absence gives nullptr without failing. A member that is present but of the wrong kind
        // still fails.
        const json* v = find(obj, key);
        return v == nullptr ? nullptr : check(v, join(path, key), kind);
    }

    // A string member that must hold exactly `want`.
    void expect(const json* obj, const std::string& path, const std::string& key,
                std::string_view want) {
        // A missing or non-string member fails inside need(). For example, protocol "vmess" at
        // outbounds[0] gives "outbounds[0].protocol: want \"vless\"".
        const json* v = need(obj, path, key, Kind::String);
        if (v != nullptr && v->get_ref<const std::string&>() != want) {
            fail(join(path, key), "want \"" + std::string(want) + "\"");
        }
    }

    static std::string join(const std::string& path, const std::string& key) {
        // An empty path gives the bare key, so top-level members read "inbounds" rather than
        // ".inbounds".
        return path.empty() ? key : path + "." + key;
    }
    static std::string at(const std::string& path, size_t i) {
        // For example, at("inbounds", 2) gives "inbounds[2]".
        return path + "[" + std::to_string(i) + "]";
    }

  private:
    const json* find(const json* obj, const std::string& key) {
        // Returning nullptr once failed is what makes every later call a no-op.
        if (obj == nullptr || failed() || !obj->is_object()) return nullptr;
        auto it = obj->find(key);
        return it == obj->end() ? nullptr : &*it;
    }

    const json* check(const json* v, const std::string& path, Kind kind) {
        bool ok = false;
        const char* want = "";
        switch (kind) {
            case Kind::Object:
                ok = v->is_object(), want = "want an object";
                break;
            case Kind::Array:
                ok = v->is_array(), want = "want an array";
                break;
            case Kind::String:
                ok = v->is_string(), want = "want a string";
                break;
            case Kind::NonEmptyString:
                ok = v->is_string() && !v->get_ref<const std::string&>().empty();
                want = "want a non-empty string";
                break;
            case Kind::Bool:
                ok = v->is_boolean(), want = "want a boolean";
                break;
            case Kind::Port:
                // An integer is required: 443 passes, while 443.0, -1 and 70000 fail.
                ok = v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535;
                want = "want an integer port 0-65535";
                break;
        }
        if (!ok) {
            fail(path, want);
            return nullptr;
        }
        return v;
    }

    std::string problem_;
};

using Kind = Checker::Kind;

// The local listener of `protocol` on `port`, or nullptr.
const json* findInbound(const json& inbounds, std::string_view protocol, int64_t port) {
    // Returns the first object whose protocol equals `protocol` and whose port is that integer.
    // Entries that are not objects, or whose protocol is not a string, never match.
    for (const json& in : inbounds) {
        if (!in.is_object()) continue;
        auto p = in.find("protocol");
        auto n = in.find("port");
        if (p != in.end() && *p == protocol && n != in.end() && n->is_number_integer() &&
            n->get<int64_t>() == port) {
            return &in;
        }
    }
    return nullptr;
}
}  // namespace

std::string checkXrayConfig(const json& doc) {
    Checker c;
    // A non-object root is reported directly, without the Checker.
    if (!doc.is_object()) return "document: want an object";

    const json* inbounds = c.need(&doc, "", "inbounds", Kind::Array);
    if (inbounds != nullptr) {
        for (size_t i = 0; i < inbounds->size(); ++i) {
            const json* in = &(*inbounds)[i];
            std::string path = Checker::at("inbounds", i);
            // A non-object entry ends the scan, since none of its members can be read.
            if (!in->is_object()) {
                c.fail(path, "want an object");
                break;
            }
            c.need(in, path, "protocol", Kind::NonEmptyString);
            c.need(in, path, "port", Kind::Port);
            c.maybe(in, path, "listen", Kind::NonEmptyString);
            c.maybe(in, path, "tag", Kind::String);
            const json* settings = c.maybe(in, path, "settings", Kind::Object);
            // When settings is absent or wrong, these lookups see a null parent and check nothing.
            c.maybe(settings, path + ".settings", "udp", Kind::Bool);
            c.maybe(settings, path + ".settings", "auth", Kind::String);
            const json* sniffing = c.maybe(in, path, "sniffing", Kind::Object);
            c.maybe(sniffing, path + ".sniffing", "enabled", Kind::Bool);
            c.maybe(sniffing, path + ".sniffing", "destOverride", Kind::Array);
        }
        // The document must also carry a socks inbound on port 1080 and an http inbound on 1081.
        // These are checked only when every entry passed.
        if (!c.failed() && findInbound(*inbounds, "socks", 1080) == nullptr) {
            c.fail("inbounds", "no socks inbound on port 1080");
        }
        if (!c.failed() && findInbound(*inbounds, "http", 1081) == nullptr) {
            c.fail("inbounds", "no http inbound on port 1081");
        }
    }

    const json* outbounds = c.need(&doc, "", "outbounds", Kind::Array);
    if (outbounds != nullptr && outbounds->empty()) c.fail("outbounds", "empty");
    // Past this return, outbounds is non-null and non-empty, so [0] is in range.
    if (c.failed()) return c.problem();

    // Traffic without routing rules goes to the first outbound.
    const json* out = &(*outbounds)[0];
    const std::string path = "outbounds[0]";
    // Checked here because expect() on a non-object would report a missing protocol instead.
    if (!out->is_object()) return path + ": want an object";
    c.expect(out, path, "protocol", "vless");
    const json* settings = c.need(out, path, "settings", Kind::Object);
    const json* vnext = c.need(settings, path + ".settings", "vnext", Kind::Array);
    // Exactly one server is required so that [0] below is that server.
    if (vnext != nullptr && vnext->size() != 1) {
        c.fail(path + ".settings.vnext", "want exactly one server");
    }
    // Past this return, vnext exists and holds exactly one element.
    if (c.failed()) return c.problem();
    const json* server = &(*vnext)[0];
    const std::string serverPath = path + ".settings.vnext[0]";
    c.need(server, serverPath, "address", Kind::NonEmptyString);
    c.need(server, serverPath, "port", Kind::Port);
    const json* users = c.need(server, serverPath, "users", Kind::Array);
    if (users != nullptr && users->size() != 1) {
        c.fail(serverPath + ".users", "want exactly one user");
    }
    // Past this return, users exists and holds exactly one element.
    if (c.failed()) return c.problem();
    const json* user = &(*users)[0];
    const std::string userPath = serverPath + ".users[0]";
    c.need(user, userPath, "id", Kind::NonEmptyString);
    c.expect(user, userPath, "encryption", "none");
    // flow may be absent or empty; otherwise it must be one of the two vision values.
    if (const json* flow = c.maybe(user, userPath, "flow", Kind::String)) {
        const auto& f = flow->get_ref<const std::string&>();
        if (!f.empty() && f != "xtls-rprx-vision" && f != "xtls-rprx-vision-udp443") {
            c.fail(userPath + ".flow", "unsupported flow");
        }
    }

    // If streamSettings is missing, the failure is recorded and every check below becomes a no-op.
    const json* stream = c.need(out, path, "streamSettings", Kind::Object);
    const std::string streamPath = path + ".streamSettings";
    // Xray refuses a network it does not know, the empty text included.
    if (const json* network = c.maybe(stream, streamPath, "network", Kind::String)) {
        static const std::set<std::string> kKnown = {
            "tcp",  "raw",  "xhttp", "splithttp", "kcp",
            "mkcp", "grpc", "ws",    "websocket", "httpupgrade"};
        // The network is compared exactly against the known names; any other text fails.
        if (kKnown.count(network->get<std::string>()) == 0) {
            c.fail(streamPath + ".network", "unknown transport");
        }
    }
    c.expect(stream, streamPath, "security", "reality");
    const json* reality = c.need(stream, streamPath, "realitySettings", Kind::Object);
    const std::string realityPath = streamPath + ".realitySettings";
    c.need(reality, realityPath, "publicKey", Kind::NonEmptyString);
    // The server name must be a string but may be empty.
    c.need(reality, realityPath, "serverName", Kind::String);
    c.maybe(reality, realityPath, "fingerprint", Kind::String);
    c.maybe(reality, realityPath, "shortId", Kind::String);
    // Example: "/" and "/a" pass, "a" fails, and an empty string is allowed.
    if (const json* spider = c.maybe(reality, realityPath, "spiderX", Kind::String)) {
        const auto& s = spider->get_ref<const std::string&>();
        if (!s.empty() && s[0] != '/') c.fail(realityPath + ".spiderX", "must start with /");
    }
    return c.problem();
}

std::string checkSingboxConfig(const json& doc) {
    Checker c;
    if (!doc.is_object()) return "document: want an object";

    // Every inbound needs a type. A non-object entry is therefore reported as missing its type.
    const json* inbounds = c.need(&doc, "", "inbounds", Kind::Array);
    const json* tun = nullptr;
    if (inbounds != nullptr) {
        for (size_t i = 0; i < inbounds->size(); ++i) {
            const json* in = &(*inbounds)[i];
            std::string path = Checker::at("inbounds", i);
            const json* type = c.need(in, path, "type", Kind::NonEmptyString);
            if (type != nullptr && *type == "tun") {
                // With several tun inbounds, the last one is kept. Any tun inbound satisfies the
                // check after the loop.
                tun = in;
                const json* address = c.need(in, path, "address", Kind::Array);
                // A tun inbound needs at least one address.
                if (address != nullptr && address->empty()) c.fail(path + ".address", "empty");
                c.maybe(in, path, "auto_route", Kind::Bool);
                c.maybe(in, path, "strict_route", Kind::Bool);
                if (const json* stack = c.maybe(in, path, "stack", Kind::String)) {
                    if (*stack != "system" && *stack != "gvisor" && *stack != "mixed") {
                        c.fail(path + ".stack", "unknown stack");
                    }
                }
            }
        }
        // At least one tun inbound is required.
        if (!c.failed() && tun == nullptr) c.fail("inbounds", "no tun inbound");
    }

    // Collects every outbound tag. It is used to catch duplicates and, after the loop, to check
    // that each tag reference names an outbound.
    std::set<std::string> tags;
    bool haveVless = false;
    const json* outbounds = c.need(&doc, "", "outbounds", Kind::Array);
    if (outbounds != nullptr) {
        // The loop stops at the first failure, including one left over from the inbounds.
        for (size_t i = 0; i < outbounds->size() && !c.failed(); ++i) {
            const json* out = &(*outbounds)[i];
            std::string path = Checker::at("outbounds", i);
            const json* type = c.need(out, path, "type", Kind::NonEmptyString);
            const json* tag = c.need(out, path, "tag", Kind::NonEmptyString);
            // type and tag are null when their need() failed, so the loop must stop before
            // dereferencing them.
            if (c.failed()) break;
            // insert() reports false for a tag already seen. For example, two outbounds tagged
            // "proxy" fail at the second.
            if (!tags.insert(tag->get<std::string>()).second) {
                c.fail(path + ".tag", "duplicate tag");
                break;
            }
            // A vless outbound needs server, port and uuid, TLS turned on with uTLS turned on, and
            // a reality block with a public key. A transport, if given, needs a type.
            if (*type == "vless") {
                haveVless = true;
                c.need(out, path, "server", Kind::String);
                c.need(out, path, "server_port", Kind::Port);
                c.need(out, path, "uuid", Kind::String);
                if (const json* flow = c.maybe(out, path, "flow", Kind::String)) {
                    if (*flow != "" && *flow != "xtls-rprx-vision") {
                        c.fail(path + ".flow", "unsupported flow");
                    }
                }
                const json* tls = c.need(out, path, "tls", Kind::Object);
                if (const json* on = c.need(tls, path + ".tls", "enabled", Kind::Bool)) {
                    if (!on->get<bool>()) c.fail(path + ".tls.enabled", "want true");
                }
                // The Reality client works only through uTLS.
                const json* utls = c.need(tls, path + ".tls", "utls", Kind::Object);
                if (const json* on = c.need(utls, path + ".tls.utls", "enabled", Kind::Bool)) {
                    if (!on->get<bool>()) c.fail(path + ".tls.utls.enabled", "want true");
                }
                const json* reality = c.need(tls, path + ".tls", "reality", Kind::Object);
                c.need(reality, path + ".tls.reality", "public_key", Kind::NonEmptyString);
                c.maybe(reality, path + ".tls.reality", "short_id", Kind::String);
                if (const json* transport = c.maybe(out, path, "transport", Kind::Object)) {
                    c.need(transport, path + ".transport", "type", Kind::NonEmptyString);
                }
            } else if (*type == "dns" || *type == "block") {
                c.fail(path + ".type", "legacy special outbound, removed in 1.13");
            }
        }
        // At least one vless outbound is required.
        if (!c.failed() && !haveVless) c.fail("outbounds", "no vless outbound");
    }
    // Past this return, outbounds is non-null, because its need() would otherwise have failed.
    if (c.failed()) return c.problem();

    // Every tag a member names must exist, or the core refuses to start.
    auto needTag = [&](const json* v, const std::string& path) {
        // A null v (absent member or earlier failure) is skipped. With tags {"direct", "proxy"},
        // "proxy" passes and "auto" gives "names no outbound". v must hold a string; every caller
        // passes a string-checked member.
        if (v != nullptr && tags.count(v->get<std::string>()) == 0) {
            c.fail(path, "names no outbound");
        }
    };
    // A second pass, run once all tags are known, so a group may name outbounds defined after it.
    for (size_t i = 0; i < outbounds->size(); ++i) {
        const json& out = (*outbounds)[i];
        const std::string type = out.value("type", "");
        // Only urltest and selector groups list members. Each needs a non-empty array of strings
        // that all name existing tags.
        if (type != "urltest" && type != "selector") continue;
        std::string path = Checker::at("outbounds", i) + ".outbounds";
        const json* members = c.need(&out, Checker::at("outbounds", i), "outbounds", Kind::Array);
        if (members != nullptr && members->empty()) c.fail(path, "empty");
        for (size_t k = 0; members != nullptr && k < members->size(); ++k) {
            // A non-string member ends the scan, since needTag reads it as a string.
            if (!(*members)[k].is_string()) {
                c.fail(Checker::at(path, k), "want a string");
                break;
            }
            needTag(&(*members)[k], Checker::at(path, k));
        }
    }

    // route is required; its final outbound is optional but must exist when named.
    const json* route = c.need(&doc, "", "route", Kind::Object);
    needTag(c.maybe(route, "route", "final", Kind::String), "route.final");
    if (const json* rules = c.maybe(route, "route", "rules", Kind::Array)) {
        for (size_t i = 0; i < rules->size(); ++i) {
            const json* rule = &(*rules)[i];
            std::string path = Checker::at("route.rules", i);
            // A non-object rule ends the scan.
            if (!rule->is_object()) {
                c.fail(path, "want an object");
                break;
            }
            const json* action = c.maybe(rule, path, "action", Kind::String);
            // A rule without an action, or with action "route", must name an outbound. Other
            // actions may omit it, but any outbound given must still exist.
            bool routes = action == nullptr || *action == "route";
            const json* outbound = c.maybe(rule, path, "outbound", Kind::String);
            if (routes && outbound == nullptr) c.fail(path, "route rule without outbound");
            needTag(outbound, path + ".outbound");
        }
    }

    // dns is optional. Each server needs a tag and a type, and a detour, if given, must name an
    // outbound.
    if (const json* dns = c.maybe(&doc, "", "dns", Kind::Object)) {
        if (const json* servers = c.maybe(dns, "dns", "servers", Kind::Array)) {
            for (size_t i = 0; i < servers->size(); ++i) {
                const json* s = &(*servers)[i];
                std::string path = Checker::at("dns.servers", i);
                c.need(s, path, "tag", Kind::NonEmptyString);
                c.need(s, path, "type", Kind::NonEmptyString);
                needTag(c.maybe(s, path, "detour", Kind::String), path + ".detour");
            }
        }
    }
    // Empty when every check passed.
    return c.problem();
}
