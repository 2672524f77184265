// The password key derivation against published vectors and against the
// crypto library's own PBKDF2, over the lengths where SHA-1 padding and the
// HMAC key handling change course.
#include "accounts/pbkdf2.h"
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace {

std::string hex(const std::vector<unsigned char> &v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<unsigned char> derive(const std::string &password, const std::string &salt, unsigned rounds, size_t len)
{
    std::vector<unsigned char> key(len);
    pbkdf2_hmac_sha1(password.data(), password.size(), reinterpret_cast<const unsigned char *>(salt.data()),
                     salt.size(), rounds, key.data(), key.size());
    return key;
}

std::vector<unsigned char> reference(const std::string &password, const std::string &salt, unsigned rounds, size_t len)
{
    std::vector<unsigned char> key(len);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                                     static_cast<int>(rounds), static_cast<int>(len), key.data()),
              1);
    return key;
}

TEST(Pbkdf2, PublishedVectors)
{
    struct vector_case {
        std::string password, salt;
        unsigned rounds;
        size_t len;
        const char *key;
    };
    const vector_case cases[] = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto &c : cases) EXPECT_EQ(hex(derive(c.password, c.salt, c.rounds, c.len)), c.key) << c.password;
}

TEST(Pbkdf2, SameAsTheLibraryAcrossLengths)
{
    // passwords around the 55/56/64-byte turns of a SHA-1 block and past the
    // HMAC block (hashed first); salts around the same turns with the block
    // counter added; keys of one to three digests
    for (size_t plen = 0; plen <= 140; ++plen) {
        std::string password;
        for (size_t i = 0; i < plen; ++i) password += static_cast<char>(' ' + (i * 7 + plen) % 95);
        for (size_t slen : {0u, 4u, 51u, 52u, 55u, 56u, 60u, 64u, 65u}) {
            std::string salt(slen, '\0');
            for (size_t i = 0; i < slen; ++i) salt[i] = static_cast<char>(i * 31 + 1);
            for (size_t len : {1u, 20u, 21u, 45u}) {
                ASSERT_EQ(hex(derive(password, salt, 3, len)), hex(reference(password, salt, 3, len)))
                    << "password length " << plen << ", salt length " << slen << ", key length " << len;
            }
        }
    }
    EXPECT_EQ(hex(derive("hunter2", "\x01\x02\x03\x04", 100, 20)), hex(reference("hunter2", "\x01\x02\x03\x04", 100, 20)));
}

} // namespace
