// Path building, argument splitting and time-out arithmetic.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

#include "korv_test_support.h"
#include "ldap_free.h"
#include "ldap_utils.h"

namespace {

// Copies a helper's result and frees it, so a check fits in one expression. A null becomes
// "(null)", since a std::string cannot be built from a null pointer.
std::string take(char *s) {
    std::string out = s != nullptr ? s : "(null)";
    ldap_memfree(s);
    return out;
}

// Does not normalise: tv(1, 2500000) keeps its oversized microseconds and stands for 3.5 seconds.
struct timeval tv(long sec, long usec) {
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

// The sign sits in tv_sec alone, so -1 s with 900000 us reads as -0.1.
double seconds(const struct timeval &t) {
    return (double)t.tv_sec + (double)t.tv_usec / 1e6;
}

} // namespace

TEST(LdapUtils, PathFunctions) {
    char path[] = "/etc/ldap/zunldap.conf";
    EXPECT_STREQ(ldap_strip_to_basename(path, '/'), "zunldap.conf");
    char bare[] = "zunldap.conf";
    EXPECT_EQ(ldap_strip_to_basename(bare, '/'), nullptr);
    char trailing[] = "dir/";
    EXPECT_STREQ(ldap_strip_to_basename(trailing, '/'), "");

    EXPECT_EQ(take(ldap_change_extension("a/b.c", '.', "d")), "a/b.d");
    // With '\0' as the separator nothing is cut off and the extension is simply appended.
    EXPECT_EQ(take(ldap_change_extension("a/b.c", '\0', "d")), "a/b.cd");
    EXPECT_EQ(take(ldap_change_extension("abc", '.', "so")), "abc.so");
    // The cut comes after the last dot, which stays even when the new extension is empty.
    EXPECT_EQ(take(ldap_change_extension("a.b.c", '.', "")), "a.b.");
    EXPECT_EQ(ldap_change_extension(nullptr, '.', "d"), nullptr);
    EXPECT_EQ(ldap_change_extension("a", '.', nullptr), nullptr);

    // The list ends at its null. A null list or file name adds neither text nor a slash; only a
    // null root gives null.
    const char *const parts[] = {"lib", "ldap", nullptr};
    EXPECT_EQ(take(ldap_construct_fullpath("/opt", parts, "x.so")), "/opt/lib/ldap/x.so");
    EXPECT_EQ(take(ldap_construct_fullpath("/opt", parts, nullptr)), "/opt/lib/ldap");
    EXPECT_EQ(take(ldap_construct_fullpath("/opt", nullptr, "x.so")), "/opt/x.so");
    EXPECT_EQ(take(ldap_construct_fullpath("/opt", nullptr, nullptr)), "/opt");
    EXPECT_EQ(ldap_construct_fullpath(nullptr, parts, "x"), nullptr);
}

TEST(LdapUtils, FileExistsAndConfigFileLookup) {
    std::string dir = korvtest::make_temp_dir("utils");
    std::string conf = dir + "/zunldap.conf";
    EXPECT_EQ(ldap_file_exists(conf.c_str()), 0);
    EXPECT_EQ(ldap_file_exists(nullptr), 0);

    unsetenv("ZUNLDAP_CONF");
    EXPECT_EQ(ldap_locate_config_file(), nullptr);
    // The variable names the directory, and the lookup adds the file name.
    setenv("ZUNLDAP_CONF", dir.c_str(), 1);
    EXPECT_EQ(ldap_locate_config_file(), nullptr); // directory without the file

    // An empty file is enough, as only its existence counts.
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(ldap_file_exists(conf.c_str()), 1);
    EXPECT_EQ(take(ldap_locate_config_file()), conf);
    unsetenv("ZUNLDAP_CONF");
    korvtest::remove_tree(dir);
}

TEST(LdapUtils, ConvertToArgSplitsAtBlanksTabsAndNewlines) {
    char *args[8];
    int count = -1;
    // The limit of 2 leaves z out, and args[2] holds the closing null.
    ASSERT_EQ(ldap_convert_to_arg(" x  y\tz ", 2, &count, args), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(args[0], "x");
    EXPECT_STREQ(args[1], "y");
    EXPECT_EQ(args[2], nullptr);
    ldap_memfree(args[0]);

    // Seven is the most that fits, because the eighth slot is kept for the null.
    ASSERT_EQ(ldap_convert_to_arg("\n mech=PLAIN\n\nuser=a b\t", 7, &count, args), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(args[0], "mech=PLAIN");
    EXPECT_STREQ(args[1], "user=a");
    EXPECT_STREQ(args[2], "b");
    EXPECT_EQ(args[3], nullptr);
    ldap_memfree(args[0]);

    ASSERT_EQ(ldap_convert_to_arg(" \t\n", 7, &count, args), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(args[0], nullptr);

    // A non-null marker shows that the failing call itself clears args[0].
    args[0] = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(ldap_convert_to_arg(nullptr, 7, &count, args), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(args[0], nullptr);
}

TEST(LdapUtils, IsSpace) {
    for (int c : {'\t', '\n', '\r', ' '})
        EXPECT_EQ(ldap_isspace(c), 1) << c;
    for (int c : {'\v', '\f', 'a', '\0'})
        EXPECT_EQ(ldap_isspace(c), 0) << c;
}

TEST(LdapUtils, TimevalSubtractNormalisesAndReportsNegative) {
    // In the last row 3 - (1 + 2.5) is -0.5, which comes back as -1 s and 500000 us.
    const struct {
        struct timeval x, y;
        double diff;
        int negative;
    } cases[] = {
        {tv(5, 0), tv(2, 500000), 2.5, 0}, {tv(5, 200000), tv(2, 100000), 3.1, 0},
        {tv(2, 0), tv(2, 0), 0.0, 0},      {tv(0, 100000), tv(0, 200000), -0.1, 1},
        {tv(1, 0), tv(3, 0), -2.0, 1},     {tv(3, 0), tv(1, 2500000), -0.5, 1},
    };
    // Each row is copied, which gives the call non-const operands and leaves the table alone.
    for (auto c : cases) {
        struct timeval r;
        EXPECT_EQ(timeval_subtract(&r, &c.x, &c.y), c.negative) << c.diff;
        EXPECT_NEAR(seconds(r), c.diff, 1e-9);
        EXPECT_GE(r.tv_usec, 0);
        EXPECT_LT(r.tv_usec, 1000001);
    }
}

TEST(LdapUtils, TimedOutChargesElapsedTime) {
    struct timeval now;
    ASSERT_EQ(ldap_gettime(&now), 0);

    // Three of the 5.5 seconds are used up, leaving 2.5; the tolerance covers the time between the
    // two clock readings. The start moves up to the present, so a second call would not charge the
    // same seconds again.
    struct timeval start = tv(now.tv_sec - 3, now.tv_usec), left = tv(5, 500000);
    EXPECT_EQ(timed_out(&start, &left), 0);
    EXPECT_NEAR(seconds(left), 2.5, 0.2);
    EXPECT_GE(seconds(start), seconds(now));

    // Six seconds gone against five allowed gives 1.
    start = tv(now.tv_sec - 6, now.tv_usec);
    left = tv(5, 0);
    EXPECT_EQ(timed_out(&start, &left), 1);

    // A start in the future leaves both values alone.
    start = tv(now.tv_sec + 100, 0);
    left = tv(5, 0);
    EXPECT_EQ(timed_out(&start, &left), 0);
    EXPECT_EQ(start.tv_sec, now.tv_sec + 100);
    EXPECT_EQ(left.tv_sec, 5);
}
