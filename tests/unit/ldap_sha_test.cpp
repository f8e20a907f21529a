// SHA-1 against the FIPS 180 test vectors and against the system's sha1sum.
#include "ldap_sha.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korv_test_support.h"

namespace {

// Checks SHA-1 in two ways: the one-call form against fixed digests, and the init, update, final
// sequence against the output of sha1sum for the same octets. Both comparisons are made on
// lowercase hex text, high half of each octet first, so 0xda becomes "da". The second test needs a
// shell with sha1sum and a writable temporary directory.
std::string hex(const unsigned char *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string sha1_hex(const std::string &data) {
    unsigned char d[LDAP_SHA1_DIGEST_LEN];
    ldap_sha1(data.data(), data.size(), d);
    return hex(d, sizeof d);
}

TEST(Sha1, FipsVectors) {
    struct {
        std::string in;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sha1_hex(c.in), c.digest) << "input length " << c.in.size();
}

// Lengths around the 55/56/64-octet padding boundaries, fed in uneven pieces, must agree with
// sha1sum over the same bytes.
TEST(Sha1, MatchesSha1sumAcrossBlockBoundariesAndPieces) {
    std::string dir = korvtest::make_temp_dir("sha");
    // The fixed seed gives the same data on each run, so a failing length can be repeated.
    std::mt19937 gen(4711);
    const size_t lengths[] = {1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4097};
    for (size_t len : lengths) {
        std::vector<unsigned char> data(len);
        for (auto &b : data)
            b = (unsigned char)gen();
        std::string path = dir + "/in";
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, len, f);
        // Closing flushes the buffered octets; sha1sum started earlier could see a shorter file.
        fclose(f);
        std::string cmd = "sha1sum " + path;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        // The line starts with the digest, 20 octets as 40 hex digits; the file name after it is
        // cut off.
        std::string expected(line, 40);

        LDAPSha1Ctx ctx;
        ldap_sha1_init(&ctx);
        size_t off = 0, step = 1;
        while (off < len) {
            size_t n = std::min(step, len - off);
            ldap_sha1_update(&ctx, data.data() + off, n);
            off += n;
            // The pieces grow as 1, 4, 13, 40, 121, so updates start at odd places within a
            // 64-octet block. Length 65 is fed as 1, 4, 13, 40 and the remaining 7.
            step = step * 3 + 1;
        }
        unsigned char d[LDAP_SHA1_DIGEST_LEN];
        ldap_sha1_final(&ctx, d);
        EXPECT_EQ(hex(d, sizeof d), expected) << "length " << len;
    }
    korvtest::remove_tree(dir);
}

} // namespace
