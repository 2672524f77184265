// A self-signed certificate for a new site, so that the server's TLS
// contexts can be made from the first session on. Operators replace it with
// a certificate of their own (RSA_CERT_FILE).
#include "kvsite.h"
#include "sys/files.h"
#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

namespace {

// These three deleters let unique_ptr release OpenSSL objects with the library's own functions, so
// that the early error returns of kvsite_make_certificate need no cleanup code.
struct pkey_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};

void report_openssl(const char *what)
{
    char text[256];
    // ERR_get_error takes the oldest entry off OpenSSL's queue, so this should be called right
    // after the failure it is to explain.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    kvsite_error("%s: %s", what, text);
}

bool is_ip_literal(const std::string &name)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms written here.
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// "DNS:host,DNS:localhost,IP:127.0.0.1,IP:::1" without repeating a name.
std::string alt_names(const std::string &host)
{
    std::string out;
    auto add = [&](const std::string &entry) {
        if (("," + out + ",").find("," + entry + ",") != std::string::npos) return;
        if (!out.empty()) out += ',';
        out += entry;
    };
    add((is_ip_literal(host) ? "IP:" : "DNS:") + host);
    add("DNS:localhost");
    add("IP:127.0.0.1");
    add("IP:::1");
    return out;
}

bool add_extension(X509 *cert, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as issuer and as subject because it signs itself; the key
    // identifiers are worked out from it.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension made here must be freed whether or not the call
    // succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

} // namespace

// The host is later pasted into a comma-separated extension text, so nothing is allowed that could
// end the entry. A colon passes only as part of an IPv6 address: "::1" is accepted, "host:21" is
// not.
bool kvsite_certificate_name_ok(const std::string &host)
{
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':'))
            return false;
    return host.find(':') == std::string::npos || is_ip_literal(host);
}

// Returns 0, or -1 after printing the problem. It expects a host that kvsite_certificate_name_ok
// accepts and does not test it again.
int kvsite_make_certificate(const std::string &path, const std::string &host, int days)
{
    // P-256: as strong as RSA 3072 and made at once; the default cipher
    // lists of the server have ECDSA suites for it.
    std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_EC_gen("P-256"));
    if (!key) {
        report_openssl("key generation");
        return -1;
    }
    std::unique_ptr<X509, x509_free> cert(X509_new());
    unsigned char serial[8];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) {
        report_openssl("certificate");
        return -1;
    }
    serial[0] &= 0x7f; // a positive serial number
    uint64_t serial_value = 0;
    // Joins the bytes with the first as the highest: 01 02 would become 0x0102. With the top bit
    // cleared above, the number stays below 2^63.
    for (unsigned char b : serial) serial_value = serial_value << 8 | b;

    // The subject names the site's host (the name clients are to check,
    // also in subjectAltName) and says what the certificate is.
    X509_NAME *name = X509_get_subject_name(cert.get());
    const unsigned char *org = reinterpret_cast<const unsigned char *>("korvud site, self-signed");
    // The chain stops at the first failure, and its order matters. The public key must be in place
    // before the subject key identifier is hashed, that identifier before the authority one refers
    // to it, and the subject before it is copied as issuer. Signing comes last because it covers
    // all the rest. Version 2 means X.509 v3, as the count starts at 0; extensions need it.
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial_value) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L) != nullptr &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>(host.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 &&
              add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
              add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
              add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
              add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
              add_extension(cert.get(), NID_authority_key_identifier, "keyid:always") &&
              add_extension(cert.get(), NID_subject_alt_name, alt_names(host)) &&
              X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        report_openssl("certificate");
        return -1;
    }

    // Key and certificate in one PEM file, as the server reads it.
    std::unique_ptr<BIO, bio_free> mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(mem.get(), cert.get()) != 1) {
        report_openssl("certificate file");
        return -1;
    }
    char *data = nullptr;
    // data points into the memory BIO, so it must not be freed and is valid only while mem lives.
    long len = BIO_get_mem_data(mem.get(), &data);
    if (len <= 0 || !data) {
        kvsite_error("certificate file: nothing written");
        return -1;
    }
    // Mode 0600, because the file holds the private key without encryption.
    if (kv::atomic_write_file(path, std::string_view(data, static_cast<size_t>(len)), 0600) != 0) {
        kvsite_error("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}
