#include "devsite_fixture.h"

#include <gtest/gtest.h>

DevSiteFixture::DevSiteFixture(devsite::Options options) : site_(std::move(options)) {
    start();
}

namespace {
devsite::Options withTls(const TestCertificates& tls, devsite::Options options) {
    options.tlsCertFile = tls.certFile();
    options.tlsKeyFile = tls.keyFile();
    return options;
}
}  // namespace

DevSiteFixture::DevSiteFixture(const TestCertificates& tls, devsite::Options options)
    : site_(withTls(tls, std::move(options))) {
    start();
}

void DevSiteFixture::start() {
    auto port = site_.start();
    if (!port) {
        ADD_FAILURE() << "stand-in site did not start: " << port.error();
        // Returning here leaves started_ false, which started() reports to the test.
        return;
    }
    started_ = true;
}
