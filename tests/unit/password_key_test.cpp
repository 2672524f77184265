// The password key routine against published PBKDF2-HMAC-SHA1 vectors, both
// through the crypto library in this process and through the key helper
// process a session uses before login.
#include "accounts/key_child.h"
#include "accounts/password.h"
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string children_of_this_process()
{
    std::ifstream f("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/children");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct vector_case {
    std::string password, salt;
    int rounds;
    size_t len;
    const char *key;
};

const vector_case published[] = {
    {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
    {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
    {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
};

TEST(PasswordKey, PublishedVectors)
{
    for (const auto &c : published) {
        std::vector<unsigned char> key(c.len);
        ASSERT_TRUE(password_key(c.password, reinterpret_cast<const unsigned char *>(c.salt.data()), c.salt.size(),
                                 c.rounds, key.data(), key.size()));
        EXPECT_EQ(hex(key.data(), key.size()), c.key) << c.password;
    }
}

TEST(KeyHelper, SameKeysAsTheLibraryAndEndsWithItsChannel)
{
    ASSERT_TRUE(key_child_start());
    ASSERT_TRUE(key_child_running());
    ASSERT_NE(children_of_this_process(), "");
    // requests one after another on the same helper: the published vectors,
    // then passwords long enough to take several reads
    for (const auto &c : published) {
        std::vector<unsigned char> key(c.len);
        ASSERT_TRUE(key_child_derive(c.password.data(), c.password.size(),
                                     reinterpret_cast<const unsigned char *>(c.salt.data()), c.salt.size(), c.rounds,
                                     key.data(), key.size()));
        EXPECT_EQ(hex(key.data(), key.size()), c.key) << c.password;
    }
    const unsigned char salt[4] = {1, 2, 3, 4};
    for (size_t len : {0u, 1u, 64u, 65u, 200000u / 4}) {
        std::string password(len, 'p');
        for (size_t i = 0; i < len; ++i) password[i] = static_cast<char>(i * 7 + len);
        unsigned char mine[20], lib[20];
        ASSERT_TRUE(key_child_derive(password.data(), password.size(), salt, sizeof salt, 100, mine, sizeof mine))
            << len;
        ASSERT_TRUE(password_key(password, salt, sizeof salt, 100, lib, sizeof lib));
        EXPECT_EQ(hex(mine, sizeof mine), hex(lib, sizeof lib)) << len;
    }
    // the hash text the server stores, through the helper
    unsigned char key[20];
    ASSERT_TRUE(key_child_derive("hunter2", 7, salt, sizeof salt, 100, key, sizeof key));
    EXPECT_EQ(hex(key, sizeof key), "aa820e3385952b9571c6204259ed6b1d03ca0c7a");

    // salts: fresh bytes each time
    unsigned char a[4], b[4];
    ASSERT_TRUE(key_child_random(a, sizeof a));
    ASSERT_TRUE(key_child_random(b, sizeof b));
    EXPECT_NE(hex(a, 4), hex(b, 4));

    // a request out of bounds is refused before it is sent and leaves the helper usable
    std::vector<unsigned char> big(65);
    EXPECT_FALSE(key_child_derive("x", 1, salt, sizeof salt, 100, big.data(), big.size()));
    EXPECT_FALSE(key_child_random(big.data(), big.size()));
    EXPECT_TRUE(key_child_running());
    EXPECT_TRUE(key_child_derive("x", 1, salt, sizeof salt, 1, key, sizeof key));

    key_child_stop();
    EXPECT_FALSE(key_child_running());
    EXPECT_EQ(children_of_this_process(), "") << "the helper is waited for";
    EXPECT_FALSE(key_child_derive("hunter2", 7, salt, sizeof salt, 100, key, sizeof key));
    EXPECT_FALSE(key_child_random(a, sizeof a));
}

} // namespace
