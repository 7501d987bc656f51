// The servers of tests/windows/scripted_sites.py, which the Wine runner
// starts on the Linux side (their addresses in TELMIR_WINE_SCRIPTED_SITES):
// answers scripted per path, and what was asked, with which headers, over
// how many connections. Steered through the plain "site" server.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "site_transport.h"
#include "wide_text_windows.h"

namespace telmir::test {

struct Answer {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    int delayMs = 0;  // before the head
    int times = 1;    // -1: for ever
    // Announced length; when larger than the body, the line is dropped after it.
    int64_t declaredLength = -1;
    // The body in pieces of this many bytes with a pause between them.
    size_t dripBytes = 0;
    int dripMs = 0;
};

struct Seen {
    std::string method;
    nlohmann::json headers;
    std::string body;
    bool hasHeader(const std::string& name) const {
        for (const auto& [k, v] : headers.items()) {
            if (_stricmp(k.c_str(), name.c_str()) == 0) return true;
        }
        return false;
    }
};

inline nlohmann::json scriptedSites() {
    std::wstring text;
    if (!readEnvironment(L"TELMIR_WINE_SCRIPTED_SITES", text)) return nullptr;
    return nlohmann::json::parse(utf8FromWide(text), nullptr, false);
}

class ScriptedSite {
  public:
    // "site", "elsewhere" or "secure"; "closed" names a port nobody serves.
    explicit ScriptedSite(std::string name) : name_(std::move(name)) {
        auto sites = scriptedSites();
        if (!sites.is_object() || !sites.contains(name_) || !sites.contains("site")) return;
        url_ = sites[name_].get<std::string>();
        control_ = makeSiteTransport(sites["site"].get<std::string>(), std::chrono::seconds(10));
        reset();
    }

    bool started() const { return control_ != nullptr; }
    const std::string& url() const { return url_; }
    int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

    void script(const std::string& path, const Answer& a) {
        ask("script", {{"path", path},
                       {"status", a.status},
                       {"body", a.body},
                       {"headers", a.headers},
                       {"delay_ms", a.delayMs},
                       {"times", a.times},
                       {"declared_length", a.declaredLength},
                       {"drip_bytes", a.dripBytes},
                       {"drip_ms", a.dripMs}});
    }
    void reset() { ask("reset", nlohmann::json::object()); }
    int requests(const std::string& path) const {
        return ask("seen", {{"path", path}}).value("requests", -1);
    }
    int connections() const { return ask("seen", {{"path", "/"}}).value("connections", -1); }
    std::optional<Seen> last(const std::string& path) const {
        auto seen = ask("seen", {{"path", path}});
        if (!seen.contains("last") || !seen["last"].is_object()) return std::nullopt;
        const auto& l = seen["last"];
        return Seen{l["method"], l["headers"], l["body"]};
    }

  private:
    nlohmann::json ask(const std::string& what, nlohmann::json request) const {
        request["server"] = name_;
        const std::string body = request.dump();
        const std::string path = "/__control/" + what;
        SiteRequest r;
        r.path = path.c_str();
        r.headers = {"Content-Type: application/json"};
        r.body = &body;
        SiteExchange x = control_->perform(r);
        if (x.status != 200) return nlohmann::json::object();
        auto answer = nlohmann::json::parse(x.body, nullptr, false);
        return answer.is_object() ? answer : nlohmann::json::object();
    }

    std::string name_;
    std::string url_;
    std::unique_ptr<SiteTransport> control_;
};

}  // namespace telmir::test
