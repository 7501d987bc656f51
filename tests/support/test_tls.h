// A certificate authority and a server certificate made at test time, for
// servers on 127.0.0.1 that a client is to trust (or not) through a CA file.
#pragma once

#include <filesystem>
#include <string>

#include "errors.h"

using namespace telmir;

class TestCertificates {
  public:
    // Writes ca.pem, server.pem (for IP 127.0.0.1 and DNS localhost, signed
    // by the CA) and server-key.pem into a new private temporary folder.
    static Result<TestCertificates> make(const std::string& caName = "TELMIR Test CA");

    TestCertificates(TestCertificates&& other) noexcept;
    TestCertificates& operator=(TestCertificates&&) = delete;
    TestCertificates(const TestCertificates&) = delete;
    ~TestCertificates();  // removes the folder

    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    std::string certFile() const { return (dir_ / "server.pem").string(); }
    std::string keyFile() const { return (dir_ / "server-key.pem").string(); }

  private:
    explicit TestCertificates(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};
