// A self-signed certificate and key for a new site, so that it speaks FTPS
// from the start; sites replace it with a certificate of their own.
#include "sys/files.h"
#include "tls/tlsutil.h"
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// These deleters let each early return below release what has been made so far.
struct pkey_free { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct x509_free { void operator()(X509 *p) const { X509_free(p); } };
struct bio_free { void operator()(BIO *p) const { BIO_free(p); } };
struct ext_free { void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); } };

// Reports the oldest queued error, usually the root cause, and drops the rest so that they cannot
// turn up in a later message. With an empty queue the result is what alone.
std::string last_error(const char *what)
{
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + (buf[0] ? ": " : "") + buf;
}

// value uses the syntax of OpenSSL's configuration files. The certificate is given as both issuer
// and subject, as it signs itself.
bool add_extension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so ext is still freed here; -1 appends it.
    std::unique_ptr<X509_EXTENSION, ext_free> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

} // namespace

int tls_make_self_signed(const std::string &path, const std::string &common_name, int days, std::string &error)
{
    if (common_name.empty() || common_name.size() > 64) {
        error = "the certificate name must have 1 to 64 characters";
        return -1;
    }
    std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_RSA_gen(2048));
    if (!key) {
        error = last_error("RSA key generation failed");
        return -1;
    }
    std::unique_ptr<X509, x509_free> cert(X509_new());
    if (!cert) {
        error = last_error("X509_new");
        return -1;
    }
    // The field counts from zero: 2 means version 3, the one that has extensions.
    X509_set_version(cert.get(), 2);
    // a random positive 64-bit serial, so a renewed certificate never
    // repeats an old one
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        error = last_error("RAND_bytes");
        return -1;
    }
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, for clients whose clocks run slow. The end counts from now: 365 days
    // are 31536000 seconds.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L) &&
         X509_set_pubkey(cert.get(), key.get()) == 1;
    // Points into the certificate, so it is edited in place and not freed.
    X509_NAME *name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
                                          0) == 1;
    // Copies the subject, so the common name must be in it already.
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    std::string san = "DNS:" + common_name;
    // The "hash" identifier is computed from the public key, which must therefore be set before
    // this.
    ok = ok && add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), NID_subject_key_identifier, "hash") &&
         add_extension(cert.get(), NID_subject_alt_name, san.c_str());
    // Signing comes last, because the signature covers every field set above. The result is the
    // signature's length, hence the test for more than 0.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = last_error("building the certificate failed");
        return -1;
    }
    std::unique_ptr<BIO, bio_free> mem(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written without a passphrase.
    if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(mem.get(), cert.get()) != 1) {
        error = last_error("PEM encoding failed");
        return -1;
    }
    // data points into the BIO's own buffer, so the key now exists twice in memory and both copies
    // are wiped.
    char *data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    std::string pem(data, static_cast<size_t>(len));
    OPENSSL_cleanse(data, static_cast<size_t>(len));
    int r = kv::atomic_write_file(path, pem, 0600);
    // Wiped before the result is looked at, so that a failed write leaves no key behind either.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (r != 0) {
        error = "cannot write " + path;
        return -1;
    }
    return 0;
}
