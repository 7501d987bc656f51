/*
 * Generates a self-signed P-256 certificate authority and a server certificate it signs, then
 * writes both, with the server's private key, as PEM files into a fresh temporary folder. make
 * drives the whole flow: it creates the folder, generates both keys, calls makeCert once for the
 * CA and once for the server, then writes the three files through writeCert and writeKey. The
 * object owns the folder and its destructor deletes it. A move hands the folder over, so only one
 * owner ever removes it.
 */
#include "test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

namespace {

// Lets unique_ptr release OpenSSL objects and FILE handles through their own C free function,
// given as a template value.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using FilePtr = std::unique_ptr<FILE, Deleter<fclose>>;

// Builds one v3 extension from its text form, with cert as subject and issuer as issuer; returns
// false if the text does not parse or the add fails.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores its own copy, so the local extension is freed whether or not the add
    // succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

// Returns a signed certificate, or null if any step fails; with a null issuer it is self-signed
// and takes its issuer name from its own subject, and the caller must then pass its own key as
// issuerKey.
CertPtr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 bool ca) {
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // Clearing the top bit keeps the 16 random bytes a positive number that encodes in at most 16
    // octets.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // Valid from an hour ago, so a small clock difference cannot make it not yet valid, until two
    // days from now.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) != nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(
                   name, "CN", MBSTRING_UTF8,
                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1;
    X509* issuerCert = issuer != nullptr ? issuer : cert.get();
    ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) == 1;
    ok = ok && X509_set_pubkey(cert.get(), key) == 1;
    if (ca) {
        ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok &&
             addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
        ok = ok && addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        ok = ok && addExtension(cert.get(), issuerCert, NID_subject_alt_name,
                                "IP:127.0.0.1,DNS:localhost");
    }
    ok = ok && addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    // For the CA, issuerCert is this same certificate, so the authority key identifier names the
    // CA's own key.
    ok = ok && addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    ok = ok && X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

bool writeCert(const std::filesystem::path& path, X509* cert) {
    FilePtr f(fopen(path.c_str(), "w"));
    return f && PEM_write_X509(f.get(), cert) == 1;
}

bool writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    FilePtr f(fopen(path.c_str(), "w"));
    return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

Result<TestCertificates> TestCertificates::make(const std::string& caName) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "telmir-tls-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder readable
    // only by its owner.
    if (mkdtemp(tmpl.data()) == nullptr) return fail("make test certificate folder");
    // Built before anything else can fail, so each later fail() return destroys out and with it
    // the half-filled folder.
    TestCertificates out{std::filesystem::path(tmpl)};

    KeyPtr caKey(EVP_EC_gen("P-256"));
    KeyPtr serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) return fail("make test keys");
    CertPtr ca = makeCert(caName, caKey.get(), nullptr, caKey.get(), true);
    if (!ca) return fail("make test CA certificate");
    CertPtr server = makeCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), false);
    if (!server) return fail("make test server certificate");
    if (!writeCert(out.caFile(), ca.get()) || !writeCert(out.certFile(), server.get()) ||
        !writeKey(out.keyFile(), serverKey.get())) {
        return fail("write test certificates");
    }
    return out;
}

TestCertificates::TestCertificates(TestCertificates&& other) noexcept
    : dir_(std::move(other.dir_)) {
    // An emptied path makes the moved-from destructor skip removal.
    other.dir_.clear();
}

TestCertificates::~TestCertificates() {
    if (dir_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder is gone or cannot
    // be removed.
    std::filesystem::remove_all(dir_, ec);
}
