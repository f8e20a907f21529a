// The per-user information file: its layouts, rewriting, the protected password and decoys.
#include "ldap_userinfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ldap_int.h"
#include "korv_test_support.h"
#include "trace_capture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces the sanitizers with macros, Clang through __has_feature. That test is nested
// because a compiler without __has_feature could not parse the call in the same condition.
#define KORV_NO_FREE_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORV_NO_FREE_HOOK 1
#endif
#endif

#ifndef KORV_NO_FREE_HOOK
// A free() that, while armed, looks into every block released for secrets that must have been
// wiped first. Sanitizer runtimes bring their own free, so the check is left out there.
extern "C" void __libc_free(void *);
namespace {
// These globals connect the replaced free() with the one test that arms it. They are plain
// variables without locking, so the watched calls must not release memory from several threads at
// once.
bool free_watch = false;
std::vector<std::string> *free_needles = nullptr;
int free_hits = 0;
} // namespace
// This definition replaces free() for the whole test program and passes each block on to
// __libc_free, armed or not. The scan must not allocate or release anything, or it would call
// itself; walking the needles by reference and using memmem keeps to that.
extern "C" void free(void *p) {
    if (free_watch && p != nullptr && free_needles != nullptr) {
        // The usable size may exceed the size requested, so the slack at the end of the block is
        // searched as well.
        size_t n = malloc_usable_size(p);
        for (const auto &needle : *free_needles)
            if (n >= needle.size() && memmem(p, n, needle.data(), needle.size()) != nullptr)
                free_hits++;
    }
    __libc_free(p);
}
#endif

namespace {

using Bytes = std::vector<unsigned char>;

// The tests build records for the account they run under. getpwuid returns storage that later
// calls may overwrite, so the name is copied; an account without an entry gives an empty name,
// which SetUp refuses.
std::string user_name() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// Gives each test its own directory and file path, so that no test sees another's records. The
// tests compose images with record(), place them with write_file(), call the library, and compare
// the raw result from file() octet by octet.
class UserInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = korvtest::make_temp_dir("userinfo");
        path_ = dir_ + "/ldap_user_info";
        user_ = user_name();
        ASSERT_FALSE(user_.empty());
    }
    void TearDown() override {
        korvtest::remove_tree(dir_);
    }
    // A file that cannot be opened reads as an empty vector, so this does not tell a missing file
    // from an empty one.
    Bytes file() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void write_file(const Bytes &b) const {
        std::ofstream out(path_, std::ios::binary);
        out.write((const char *)b.data(), (std::streamsize)b.size());
    }
    // One record: name, then for each of domain, DN, password either absent or a value with a
    // length field of `width` octets (8-octet fields carry junk in their first four octets).
    static Bytes record(const std::string &name, const char *domain, const char *dn, const char *pw,
                        int width = 4) {
        // For example, record("ab", nullptr, "x", nullptr) gives 02 'a' 'b', 00 for the domain, 01
        // 00 00 00 01 'x' for the DN, and 00 for the password.
        Bytes b;
        b.push_back((unsigned char)name.size());
        b.insert(b.end(), name.begin(), name.end());
        for (const char *v : {domain, dn, pw}) {
            if (v == nullptr) {
                b.push_back(0);
                continue;
            }
            b.push_back(1);
            if (width == 8)
                b.insert(b.end(), {0xde, 0xad, 0xbe, 0xef});
            size_t n = strlen(v);
            // The length is written with the high-order octet first: 300 becomes 00 00 01 2c.
            b.insert(b.end(), {(unsigned char)(n >> 24), (unsigned char)(n >> 16),
                               (unsigned char)(n >> 8), (unsigned char)n});
            b.insert(b.end(), v, v + n);
        }
        return b;
    }
    // Returns the text "(null)" when the library hands back no DN, so a test can compare value and
    // code separately. The library's copy is freed here.
    std::string get_dn(int *rc) const {
        char *dn = nullptr;
        *rc = ldap_default_dn_get(&dn, path_.c_str());
        std::string s = dn ? dn : "(null)";
        std::free(dn);
        return s;
    }

    std::string dir_, path_, user_;
};

// The image is compared as a whole, which proves that the foreign record is kept unchanged, the
// new one goes after it, and domain and password are written as absent.
TEST_F(UserInfo, SettingDnForUserWithoutRecordAppendsRecordWithOtherValuesAbsent) {
    Bytes other = record("someoneelse", "corp", nullptr, nullptr);
    write_file(other);
    ASSERT_EQ(ldap_default_dn_set("cn=me,dc=example,dc=com", path_.c_str()), 0);
    Bytes expected = other;
    Bytes mine = record(user_, nullptr, "cn=me,dc=example,dc=com", nullptr);
    expected.insert(expected.end(), mine.begin(), mine.end());
    EXPECT_EQ(file(), expected);
    int rc;
    EXPECT_EQ(get_dn(&rc), "cn=me,dc=example,dc=com");
    EXPECT_EQ(rc, 0);
}

// A null DN removes the value. The user's record would then hold three absent values, so it is
// dropped entirely, while the record behind it must survive octet for octet.
TEST_F(UserInfo, RemovingTheOnlyValueDropsTheRecordAndKeepsOthers) {
    Bytes other = record("someoneelse", "corp", "cn=x", nullptr);
    Bytes b = record(user_, nullptr, "cn=me", nullptr);
    b.insert(b.end(), other.begin(), other.end());
    write_file(b);
    ASSERT_EQ(ldap_default_dn_set(nullptr, path_.c_str()), 0);
    EXPECT_EQ(file(), other);
    int rc;
    EXPECT_EQ(get_dn(&rc), "(null)");
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
}

// The image carries no mark of its field width, so the reader has to work it out. Taken as a
// four-octet length, the junk 0xdeadbeef would run far past the end of the file; in the wide
// layout it must be ignored.
TEST_F(UserInfo, EightOctetLayoutIsReadAndRewrittenWithFourOctetLengths) {
    Bytes b = record("someoneelse", "corp", nullptr, nullptr, 8);
    Bytes mine = record(user_, "eu", "cn=old", nullptr, 8);
    b.insert(b.end(), mine.begin(), mine.end());
    write_file(b);
    int rc;
    EXPECT_EQ(get_dn(&rc), "cn=old");
    EXPECT_EQ(rc, 0);
    char *domain = nullptr;
    ASSERT_EQ(ldap_network_domain_get(&domain, path_.c_str()), 0);
    EXPECT_STREQ(domain, "eu");
    std::free(domain);

    // Changing one value rewrites the whole file in the narrow layout, including the other user's
    // record, and carries the untouched DN over.
    ASSERT_EQ(ldap_network_domain_set("asia", path_.c_str()), 0);
    Bytes expected = record("someoneelse", "corp", nullptr, nullptr);
    mine = record(user_, "asia", "cn=old", nullptr);
    expected.insert(expected.end(), mine.begin(), mine.end());
    EXPECT_EQ(file(), expected);
}

TEST_F(UserInfo, DamagedFilesGiveInvalidSyntax) {
    Bytes good = record(user_, "eu", "cn=me", nullptr);
    // Cutting two octets removes the password flag and the last letter of the DN, so the DN claims
    // five octets but only four are there.
    Bytes truncated(good.begin(), good.end() - 2);
    Bytes bad_flag = good;
    // This index skips the name length and the name and lands on the domain flag, where only 0 and
    // 1 are valid.
    bad_flag[1 + user_.size()] = 2;
    // The absent password is replaced by one of 65536 octets that are all present, so nothing but
    // the size limit can refuse this image.
    Bytes too_long = record(user_, nullptr, nullptr, nullptr);
    too_long.pop_back();
    too_long.insert(too_long.end(), {1, 0x00, 0x01, 0x00, 0x00}); // 65536
    too_long.insert(too_long.end(), 65536, 'x');
    // The name claims 200 octets and two follow.
    Bytes name_past_end = {200, 'a', 'b'};
    for (const Bytes *b : {&truncated, &bad_flag, &too_long, &name_past_end}) {
        write_file(*b);
        int rc;
        EXPECT_EQ(get_dn(&rc), "(null)");
        EXPECT_EQ(rc, LDAP_INVALID_SYNTAX);
        // A damaged file is never silently rewritten.
        EXPECT_EQ(ldap_default_dn_set("cn=new", path_.c_str()), LDAP_INVALID_SYNTAX);
        EXPECT_EQ(file(), *b);
    }
}

// A missing file is treated as one without records, so reading gives LDAP_NO_SUCH_OBJECT and not a
// file error. Null result pointers and a null key are parameter errors, even though there is no
// file to read.
TEST_F(UserInfo, MissingFileIsEmptyAndNullResultPointerIsRefused) {
    int rc;
    EXPECT_EQ(get_dn(&rc), "(null)");
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(ldap_default_dn_get(nullptr, path_.c_str()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_network_domain_get(nullptr, path_.c_str()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_password_set(nullptr, "pw", 2, path_.c_str()), LDAP_PARAM_ERROR);
    char *pw = nullptr;
    int len = 0;
    EXPECT_EQ(ldap_password_get(nullptr, &pw, &len, path_.c_str()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_password_get("k", &pw, &len, path_.c_str()), LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(pw, nullptr);
}

// When a user has two records, the first one wins on reading. After a change the new value must be
// found, not the stale one from either record.
TEST_F(UserInfo, DuplicateRecordsAreReadAndUpdatedAsOne) {
    Bytes b = record(user_, nullptr, "cn=first", nullptr);
    Bytes second = record(user_, nullptr, "cn=second", nullptr);
    b.insert(b.end(), second.begin(), second.end());
    write_file(b);
    int rc;
    EXPECT_EQ(get_dn(&rc), "cn=first");
    ASSERT_EQ(ldap_default_dn_set("cn=changed", path_.c_str()), 0);
    EXPECT_EQ(get_dn(&rc), "cn=changed");
}

TEST_F(UserInfo, FileIsPrivateAndReplacedThroughRename) {
    ASSERT_EQ(ldap_default_dn_set("cn=one", path_.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A reader holding the old file keeps seeing all of it while the new one is written.
    int fd = open(path_.c_str(), O_RDONLY);
    // The descriptor stays bound to the file that was opened. Replacing the path by rename leaves
    // that file alone, whereas writing in place would change what this reader sees.
    ASSERT_GE(fd, 0);
    Bytes old = file();
    ASSERT_EQ(ldap_default_dn_set("cn=two,dc=example,dc=com", path_.c_str()), 0);
    // The buffer has ten octets to spare and the new DN is longer, so a file rewritten in place
    // would show up as a larger count.
    Bytes seen(old.size() + 10);
    ssize_t got = pread(fd, seen.data(), seen.size(), 0);
    close(fd);
    ASSERT_EQ(got, (ssize_t)old.size());
    seen.resize((size_t)got);
    EXPECT_EQ(seen, old);
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
        entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST_F(UserInfo, UnwritableDirectoryGives53) {
    // Permission bits do not stop root, so the write would succeed and the expected code would not
    // appear.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes everywhere";
    chmod(dir_.c_str(), 0500);
    EXPECT_EQ(ldap_default_dn_set("cn=x", path_.c_str()), LDAP_UNWILLING_TO_PERFORM);
    // Write permission is restored so that TearDown can remove the directory. The check above is
    // an EXPECT, which lets the test go on to this line even when it fails.
    chmod(dir_.c_str(), 0700);
}

// The trace must name the path and the system error; 2 is ENOENT, raised because the parent
// directories do not exist.
TEST_F(UserInfo, MissingDirectoryGives53) {
    std::string p = dir_ + "/no/such/ldap_user_info";
    korvtest::TraceCapture trace;
    EXPECT_EQ(ldap_default_dn_set("cn=x", p.c_str()), LDAP_UNWILLING_TO_PERFORM);
    EXPECT_TRUE(trace.has_line("writeUserInfoFile: Can't create " + p + ": rc = 2\n"))
        << trace.text();
}

// A null path makes the library take the file name from the environment. Reading back with the
// explicit path proves where the value went.
TEST_F(UserInfo, DefaultFileComesFromTheSetting) {
    setenv("ZUNLDAP_USER_INFO_FILE", path_.c_str(), 1);
    EXPECT_EQ(ldap_network_domain_set("emea", nullptr), 0);
    // The variable belongs to the process, so it is removed before later tests can pick it up.
    unsetenv("ZUNLDAP_USER_INFO_FILE");
    char *domain = nullptr;
    ASSERT_EQ(ldap_network_domain_get(&domain, path_.c_str()), 0);
    EXPECT_STREQ(domain, "emea");
    std::free(domain);
}

// The lengths 19, 20 and 21 lie on both sides of the 20-octet SHA-1 digest, where a key stream has
// to move on to its next block.
TEST_F(UserInfo, PasswordRoundTripsForManyLengths) {
    for (int len : {0, 1, 19, 20, 21, 100, 1000, 5000}) {
        std::string secret;
        // The secret is binary: at i = 73 the value is 512, which is stored as a zero octet. From
        // length 100 on, only the returned length can give the right comparison, not a string
        // function.
        for (int i = 0; i < len; i++)
            secret += (char)(i * 7 + 1);
        ASSERT_EQ(ldap_password_set("the key", secret.data(), len, path_.c_str()), 0);
        char *pw = nullptr;
        int got = -1;
        ASSERT_EQ(ldap_password_get("the key", &pw, &got, path_.c_str()), 0);
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(got, len);
        EXPECT_EQ(std::string(pw, (size_t)got), secret);
        // A terminator follows the value but is not counted in the length.
        EXPECT_EQ(pw[got], '\0');
        std::free(pw);
    }
    // A null password removes the value, unlike the zero length with a non-null pointer in the
    // loop, which stores an empty password. With no values left, the record goes too.
    ASSERT_EQ(ldap_password_set("k", nullptr, 0, path_.c_str()), 0);
    EXPECT_TRUE(file().empty());
}

// The layout pinned with a blob computed independently from the file format: salt and filler
// from rand_r(15), the length field and the secret under the SHA-1 key stream, the check value.
TEST(ProtectedPassword, KnownAnswerForAFixedSeed) {
    // The seed is passed by address because drawing random numbers advances it; a fixed start
    // makes salt and filler, and so the whole blob, repeatable.
    unsigned seed = 15;
    unsigned char *blob;
    size_t blen;
    ASSERT_EQ(ldap_protect_password("key", (const unsigned char *)"secret", 6, &seed, &blob, &blen),
              0);
    static const char expected[] =
        "01acfe9a2e9dad5ae20e328137453106076718ce6788427fa9df85df9b34ad08"
        "c2a48c84dce983d4b1a71dc1d4d7bf3aa00415ecdba6eabc5e62";
    std::string got;
    for (size_t i = 0; i < blen; i++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", blob[i]);
        got += h;
    }
    EXPECT_EQ(got, expected);
    char *out;
    size_t olen;
    ASSERT_EQ(ldap_recover_password("key", blob, blen, &out, &olen), 0);
    EXPECT_STREQ(out, "secret");
    std::free(out);
    std::free(blob);
}

// The reader refuses a value of 65536 octets or more: such a value is refused when set, and the
// file stays readable for every user (it used to be written and then give 21 until deleted).
TEST_F(UserInfo, ValueTooLongForTheFileIsRefusedAndTheFileStaysReadable) {
    ASSERT_EQ(ldap_default_dn_set("cn=kept", path_.c_str()), 0);
    // These two lengths are the last one accepted and the first one refused. The DN stored
    // beforehand shows that a refused call leaves the file as it was.
    const std::string longest(65535, 'd');
    const std::string too_long(65536, 'd');
    EXPECT_EQ(ldap_network_domain_set(too_long.c_str(), path_.c_str()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_default_dn_set(too_long.c_str(), path_.c_str()), LDAP_PARAM_ERROR);
    int rc = 0;
    EXPECT_EQ(get_dn(&rc), "cn=kept");
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(ldap_network_domain_set(longest.c_str(), path_.c_str()), 0);
    char *domain = nullptr;
    ASSERT_EQ(ldap_network_domain_get(&domain, path_.c_str()), 0);
    EXPECT_EQ(std::string(domain), longest);
    std::free(domain);
    EXPECT_EQ(get_dn(&rc), "cn=kept");
    EXPECT_EQ(rc, 0);
}

TEST(ProtectedPassword, BlobSizeBoundsAndIntegrity) {
    for (unsigned seed0 = 1; seed0 < 200; seed0++) {
        unsigned seed = seed0;
        unsigned char *blob;
        size_t blen;
        ASSERT_EQ(ldap_protect_password("key", (const unsigned char *)"", 0, &seed, &blob, &blen),
                  0);
        // With an empty secret the blob is at least 44 octets, and random filler may add up to
        // 1023, so the size varies with the seed.
        EXPECT_GE(blen, 44u);
        EXPECT_LE(blen, 1023u + 44u);
        char *out;
        size_t olen;
        ASSERT_EQ(ldap_recover_password("key", blob, blen, &out, &olen), 0);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(olen, 0u);
        std::free(out);
        // Any changed octet fails the check and gives a decoy instead of the secret.
        blob[seed0 % blen] ^= 0x40;
        // Recovery still returns 0 for the altered blob. The decoy is recognised by its length:
        // the real secret is empty, while a decoy has at least three characters. The changed
        // position moves with the seed; seed 50 in a blob of 44 octets hits index 6.
        ASSERT_EQ(ldap_recover_password("key", blob, blen, &out, &olen), 0);
        EXPECT_GE(olen, 3u);
        std::free(out);
        std::free(blob);
    }
}

// A wrong key gives no error code, only a plausible word of 3 to 14 characters. The word must be
// identical on every call, since a changing answer would show that the key was wrong.
TEST(ProtectedPassword, WrongKeyGivesTheSameDecoyEveryTime) {
    unsigned seed = 99;
    unsigned char *blob;
    size_t blen;
    ASSERT_EQ(
        ldap_protect_password("right", (const unsigned char *)"hunter2", 7, &seed, &blob, &blen),
        0);
    std::string first;
    for (int i = 0; i < 3; i++) {
        char *out;
        size_t olen;
        ASSERT_EQ(ldap_recover_password("wrong", blob, blen, &out, &olen), 0);
        std::string s(out, olen);
        std::free(out);
        EXPECT_NE(s, "hunter2");
        EXPECT_GE(s.size(), 3u);
        EXPECT_LE(s.size(), 14u);
        if (i == 0)
            first = s;
        EXPECT_EQ(s, first);
    }
    std::free(blob);
}

// Blobs shorter than 44 octets: the decoy follows from the hash of blob and key alone.
TEST(ProtectedPassword, DecoyWords) {
    // The blob octets are taken as words with the high-order octet first, so 0, 0, 0, 7 counts as
    // 7, while a lone 0x12 is padded on the right to 0x12000000.
    struct {
        Bytes blob;
        const char *expected;
    } cases[] = {
        {{}, "Bbaba0"},            // g = 0: five letters, capital, digit
        {{0, 0, 0, 1}, "Anchor1"}, // g = 1: list word 1
        {{0, 0, 0, 7}, "badger"},  // g = 7: list word 7, no capital, no digit
        {{0x12}, "Gvaba8"},        // a short last word sits in the high-order octet
        {{0, 0, 0, 6}, "bbeja"},   // g = 6: five letters only
    };
    for (const auto &c : cases) {
        char *out;
        size_t olen;
        // A blob too short to be real is not an error either. For the empty blob data() may be
        // null, so the size has to be respected before anything is read.
        ASSERT_EQ(ldap_recover_password("", c.blob.data(), c.blob.size(), &out, &olen), 0);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(olen, strlen(c.expected));
        std::free(out);
    }
}

#ifndef KORV_NO_FREE_HOOK
// Covers heap blocks released while the watch is armed, across one store and one recovery; copies
// on the stack are not examined.
TEST_F(UserInfo, KeyAndPlainTextAreWipedBeforeRelease) {
    const std::string secret = "Sup3r-S3cret-Pa55phrase!";
    const std::string key = "k3y-of-the-test";
    std::string wide;
    // Builds the key in a two-octet form, each character preceded by a zero octet: "k3" becomes 00
    // 6b 00 33. This form, not the plain key, is what the scan looks for.
    for (char ch : key) {
        wide += '\0';
        wide += ch;
    }
    std::vector<std::string> needles = {secret, wide};
    free_needles = &needles;
    free_hits = 0;
    // Armed last, once the needles are built and the counter is cleared.
    free_watch = true;
    int rc_set = ldap_password_set(key.c_str(), secret.data(), (int)secret.size(), path_.c_str());
    char *pw = nullptr;
    int len = 0;
    int rc_get = ldap_password_get(key.c_str(), &pw, &len, path_.c_str());
    // Disarmed before the first ASSERT, because a failing one leaves the test at once and the
    // pointer would then refer to a destroyed local vector.
    free_watch = false;
    free_needles = nullptr;
    ASSERT_EQ(rc_set, 0);
    ASSERT_EQ(rc_get, 0);
    EXPECT_EQ(std::string(pw, (size_t)len), secret);
    // The recovered password is handed to the caller in plain text, so its block is freed after
    // the watch is off and does not count as a hit.
    std::free(pw);
    EXPECT_EQ(free_hits, 0);
}
#endif

TEST(UserInfoParse, RejectsAndAcceptsImages) {
    UserInfoRecord *r = nullptr;
    // A name of length zero followed by three absent flags is the smallest complete record, and it
    // is accepted.
    const unsigned char empty_name[] = {0, 0, 0, 0};
    EXPECT_EQ(ldap_user_info_parse(empty_name, sizeof empty_name, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->ui_name, "");
    ldap_user_info_free(r);
    // The domain is flagged as present, but only one octet of its length field follows. At this
    // call r still holds the address of the freed record, so the null check below proves that the
    // parser clears it on failure.
    const unsigned char junk[] = {3, 'a', 'b', 'c', 1, 0xff};
    EXPECT_EQ(ldap_user_info_parse(junk, sizeof junk, &r), LDAP_INVALID_SYNTAX);
    EXPECT_EQ(r, nullptr);
}

} // namespace
