// The self-signed certificate of a new site: key and certificate in one
// private file that the server's contexts load, named for the host.
#include "tls/tlsutil.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(TlsCert, SelfSignedCertificateServes)
{
    char tmpl[] = "/tmp/kvcert-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/ftpd.pem", err;
    ASSERT_EQ(tls_make_self_signed(path, "ftp.example.org", 90, err), 0) << err;

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u); // key first, then the certificate
    EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

    // one file serves as certificate and key of a server context
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, path.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);
    EXPECT_EQ(X509_check_host(cert, "ftp.example.org", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert, "other.example.org", 0, 0, nullptr), 0);
    // self-signed: issued by its own subject, signed with its own key
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    time_t now = time(nullptr), in89 = now + 89 * 86400, in91 = now + 91 * 86400;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &now), -1);
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &in89), 1);
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &in91), -1);
    SSL_CTX_free(ctx);

    // two certificates never share a serial number
    std::string path2 = dir + "/second.pem";
    ASSERT_EQ(tls_make_self_signed(path2, "ftp.example.org", 90, err), 0) << err;
    FILE *f1 = fopen(path.c_str(), "r"), *f2 = fopen(path2.c_str(), "r");
    X509 *a = PEM_read_X509(f1, nullptr, nullptr, nullptr); // skips the key block
    X509 *b = PEM_read_X509(f2, nullptr, nullptr, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)), 0);
    X509_free(a);
    X509_free(b);
    fclose(f1);
    fclose(f2);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(TlsCert, Failures)
{
    std::string err;
    EXPECT_EQ(tls_make_self_signed("/nonexistent/dir/ftpd.pem", "host", 30, err), -1);
    EXPECT_EQ(err, "cannot write /nonexistent/dir/ftpd.pem");
    EXPECT_EQ(tls_make_self_signed("/tmp/unused.pem", "", 30, err), -1);
    EXPECT_EQ(access("/tmp/unused.pem", F_OK), -1);
}

} // namespace
