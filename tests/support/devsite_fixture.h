// The stand-in site run inside the test process on a free loopback port.
#pragma once

#include <string>

#include "devsite.h"
#include "test_tls.h"

class DevSiteFixture {
  public:
    // Starts at once; a failure to start fails the current test.
    explicit DevSiteFixture(devsite::Options options = {});
    // Serves HTTPS with the given test certificate.
    explicit DevSiteFixture(const TestCertificates& tls, devsite::Options options = {});

    std::string url() const { return site_.url(); }
    int port() const { return site_.port(); }
    bool started() const { return started_; }

    void script(devsite::Endpoint e, devsite::Script s) { site_.script(e, std::move(s)); }
    void reset() { site_.reset(); }
    devsite::Counters counters() const { return site_.counters(); }
    std::optional<devsite::SeenRequest> lastRequest(devsite::Endpoint e) const {
        return site_.lastRequest(e);
    }
    devsite::Site& site() { return site_; }

  private:
    void start();
    devsite::Site site_;
    bool started_ = false;
};
