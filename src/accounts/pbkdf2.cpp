// SHA-1, HMAC-SHA1 and PBKDF2 over it, for password keys only.
#include "accounts/pbkdf2.h"
#include <cstdint>
#include <cstring>
#include <string.h>

namespace {

// Stretches a password and salt into key bytes through three layers. The derivation builds one
// keyed object per call and asks it for a MAC in each round; that object copies its two prepared
// hash states for each message, so the key is absorbed once. The hash takes bytes through update,
// which buffers partial blocks, and finish closes it, after which the state is spent. Hash states
// and the scratch arrays that depend on the key are wiped after use.
constexpr size_t BLOCK = 64;
constexpr size_t DIGEST = 20;

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the callers use 1,
// 5 and 30.
uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

struct sha1 {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    uint64_t total = 0; // bytes taken in
    unsigned char buf[BLOCK];
    // Bytes waiting in buf; below BLOCK between calls, because a full buffer is hashed at once.
    size_t fill = 0;

    void block(const unsigned char *p)
    {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
                   static_cast<uint32_t>(p[4 * i + 2]) << 8 | static_cast<uint32_t>(p[4 * i + 3]);
        for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        // The schedule can hold key material, and explicit_bzero is not optimised away as a plain
        // memset of a dying array may be.
        explicit_bzero(w, sizeof w);
    }

    void update(const void *data, size_t len)
    {
        if (!len) return;
        const unsigned char *p = static_cast<const unsigned char *>(data);
        total += len;
        if (fill) {
            size_t take = BLOCK - fill < len ? BLOCK - fill : len;
            std::memcpy(buf + fill, p, take);
            fill += take;
            p += take;
            len -= take;
            // Still short of a block: going on would reach the end with len 0 and reset fill,
            // losing the buffered bytes.
            if (fill < BLOCK) return;
            block(buf);
            fill = 0;
        }
        for (; len >= BLOCK; p += BLOCK, len -= BLOCK) block(p);
        std::memcpy(buf, p, len);
        fill = len;
    }

    void finish(unsigned char out[DIGEST])
    {
        // Taken before the padding goes in, because update adds the padding to total as well.
        uint64_t bits = total * 8;
        unsigned char pad[BLOCK + 8] = {0x80};
        // Pads so that the 8 length bytes end a block: with fill 3, n is 53 and 3 + 53 + 8 = 64;
        // with fill 56 the length no longer fits, so n is 64 and the total is 128.
        size_t n = fill < 56 ? 56 - fill : 120 - fill;
        for (int i = 0; i < 8; ++i) pad[n + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        update(pad, n + 8);
        for (int i = 0; i < 5; ++i) {
            out[4 * i] = static_cast<unsigned char>(h[i] >> 24);
            out[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
            out[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
            out[4 * i + 3] = static_cast<unsigned char>(h[i]);
        }
    }

    ~sha1() { explicit_bzero(this, sizeof *this); }
};

// HMAC-SHA1 with one key: the states after the inner and outer pads are
// kept, so each message costs two digests of its own length.
struct hmac_sha1 {
    sha1 inner, outer;

    // A key longer than a block is replaced by its 20-byte digest; shorter keys rely on k starting
    // as zeros.
    hmac_sha1(const void *key, size_t len)
    {
        unsigned char k[BLOCK] = {};
        if (len > BLOCK) {
            sha1 s;
            s.update(key, len);
            s.finish(k);
        } else if (len) {
            std::memcpy(k, key, len);
        }
        unsigned char pad[BLOCK];
        for (size_t i = 0; i < BLOCK; ++i) pad[i] = k[i] ^ 0x36;
        inner.update(pad, BLOCK);
        for (size_t i = 0; i < BLOCK; ++i) pad[i] = k[i] ^ 0x5c;
        outer.update(pad, BLOCK);
        explicit_bzero(k, sizeof k);
        explicit_bzero(pad, sizeof pad);
    }

    // Works on copies, so the keyed states stay reusable. out may be the same array as a, since a
    // is fully read before out is written.
    void mac(const void *a, size_t alen, const void *b, size_t blen, unsigned char out[DIGEST]) const
    {
        sha1 s = inner;
        s.update(a, alen);
        if (blen) s.update(b, blen);
        unsigned char mid[DIGEST];
        s.finish(mid);
        sha1 o = outer;
        o.update(mid, DIGEST);
        o.finish(out);
        explicit_bzero(mid, sizeof mid);
    }
};

} // namespace

// Each 20-byte piece of key is computed on its own from its index, counted from 1. A key_len of 30
// takes all of piece 1 and the first 10 bytes of piece 2.
void pbkdf2_hmac_sha1(const void *password, size_t password_len, const unsigned char *salt, size_t salt_len,
                      unsigned iterations, unsigned char *key, size_t key_len)
{
    hmac_sha1 prf(password, password_len);
    unsigned char u[DIGEST], t[DIGEST];
    for (uint32_t index = 1; key_len > 0; ++index) {
        const unsigned char count[4] = {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
                                        static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
        prf.mac(salt, salt_len, count, sizeof count, u);
        std::memcpy(t, u, DIGEST);
        // Starts at 1 because the MAC over salt and index was the first round.
        for (unsigned r = 1; r < iterations; ++r) {
            prf.mac(u, DIGEST, nullptr, 0, u);
            for (size_t i = 0; i < DIGEST; ++i) t[i] ^= u[i];
        }
        size_t take = key_len < DIGEST ? key_len : DIGEST;
        std::memcpy(key, t, take);
        key += take;
        key_len -= take;
    }
    explicit_bzero(u, sizeof u);
    explicit_bzero(t, sizeof t);
}
