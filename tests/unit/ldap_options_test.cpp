// Options: how the argument is read on version-2 and version-3 handles, the accepted ranges,
// the read-only views, the process-wide default record and the recorded result.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "debug.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_init.h"
#include "ldap_options.h"
#include "ldap_unbind.h"

namespace {

// Every test starts with a handle of its own, so settings made on it do not reach the next test.
// TearDown requires ldap_unbind to succeed, which also covers releasing whatever strings, timeouts
// or connections the test left on the handle.
class Options : public ::testing::Test {
  protected:
    void SetUp() override {
        ld = ldap_init(const_cast<char *>("dir.example"), 0);
        ASSERT_NE(ld, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
    int get_int(int option) {
        // A marker that no test expects: if a get returned 0 without writing a value, the caller's
        // comparison would fail on this number instead of passing by chance.
        int v = -12345;
        EXPECT_EQ(ldap_get_option(ld, option, &v), 0) << option;
        return v;
    }
    LDAP *ld = nullptr;
};

// Puts a number into the pointer argument itself, for options that read the argument as the value
// and not as an address.
const void *word(intptr_t v) {
    return reinterpret_cast<const void *>(v);
}

// The test compares only its address; what it returns plays no part.
int rebind(LDAP *, char **, char **, int *, int) {
    return 0;
}

} // namespace

// Version 3: limits and similar settings take a pointer to an int.
TEST_F(Options, IntegerOptionsTakePointersOnVersion3) {
    // Each row pairs an accepted value with a refused one, often right at the limit: option 3
    // takes 3 but not 4, option 8 takes 86400 but not 86401. Option 8 has a second row for its
    // lower end, 0 against -1. The order matters for 5 and 53: 53 comes later, so its 7 is what
    // both read after the loop.
    const struct {
        int option;
        int good, bad;
    } cases[] = {
        {0, 100, -1}, {1, 30, -1},       {3, 3, 4},  {4, 1, 2},  {5, 0, -1},
        {53, 7, -3},  {8, 86400, 86401}, {8, 0, -1}, {54, 2, 4}, {6, 0, 0x10000},
    };
    for (const auto &c : cases) {
        // Adds the option number to each failure message, as the checks below are the same for all
        // rows.
        SCOPED_TRACE(c.option);
        int good = c.good, bad = c.bad;
        ASSERT_EQ(ldap_set_option(ld, c.option, &good), 0);
        EXPECT_EQ(get_int(c.option), c.good);
        EXPECT_EQ(ldap_get_errno_direct(ld), 0);
        // A refusal shows in two places, the return value and the error code recorded on the
        // handle, and must leave the stored value alone.
        EXPECT_EQ(ldap_set_option(ld, c.option, &bad), 89);
        EXPECT_EQ(ldap_get_errno_direct(ld), 89);
        EXPECT_EQ(get_int(c.option), c.good); // the old value stays
        // These options read an int through the pointer, so null is refused and not taken as 0.
        EXPECT_EQ(ldap_set_option(ld, c.option, nullptr), 89);
    }
    EXPECT_EQ(get_int(53), 7); // 5 and 53 are one setting
    EXPECT_EQ(get_int(5), 7);
}

// The options of staying connected, and 0x7005 (keeping followed references): off by default,
// pointers to an int, 89 out of range.
TEST_F(Options, StayingConnectedOptionsAreOffByDefaultAndRefuseValuesOutOfRange) {
    const struct {
        int option;
        int good, high;
    } cases[] = {
        {LDAP_OPT_RECONNECT, 1, 2},
        {LDAP_OPT_KEEPALIVE_IDLE, 32767, 32768},
        {LDAP_OPT_DEAD_SERVER_TIMEOUT, 86400, 86401},
        {LDAP_OPT_KEEP_FOLLOWED_REFERENCES, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(get_int(c.option), 0);
        int global = -1;
        ASSERT_EQ(ldap_get_option(nullptr, c.option, &global), 0);
        EXPECT_EQ(global, 0);
        for (int bad : {c.high, -1}) {
            EXPECT_EQ(ldap_set_option(ld, c.option, &bad), 89);
            EXPECT_EQ(ldap_get_errno_direct(ld), 89);
        }
        EXPECT_EQ(ldap_set_option(ld, c.option, nullptr), 89);
        int good = c.good;
        ASSERT_EQ(ldap_set_option(ld, c.option, &good), 0);
        EXPECT_EQ(get_int(c.option), c.good);
        int bad = c.high;
        EXPECT_EQ(ldap_set_option(ld, c.option, &bad), 89);
        EXPECT_EQ(get_int(c.option), c.good); // the old value stays
        // The default record keeps its own value.
        ASSERT_EQ(ldap_set_option(nullptr, c.option, &good), 0);
        ASSERT_EQ(ldap_get_option(nullptr, c.option, &global), 0);
        EXPECT_EQ(global, c.good);
        int zero = 0;
        ASSERT_EQ(ldap_set_option(nullptr, c.option, &zero), 0);
    }
}

TEST_F(Options, OnOffAndWordOptionsTakeTheValueItself) {
    EXPECT_EQ(get_int(2), 1);
    EXPECT_EQ(ldap_set_option(ld, 2, word(0)), 0);
    EXPECT_EQ(get_int(2), 0);
    // Option 2 is kept as bit 2 of ld_options, so switching it off must clear that bit.
    EXPECT_EQ(ld->ld_options & 2u, 0u);
    EXPECT_EQ(ldap_set_option(ld, 2, word(1)), 0);
    EXPECT_EQ(get_int(2), 1);
    EXPECT_EQ(ldap_set_option(ld, 2, word(2)), 89);

    int restart = 1;
    ASSERT_EQ(ldap_set_option(ld, 4, &restart), 0);
    // Option 4 is kept as bit 4. Option 2 was switched on again above, so the word is 2 | 4 = 6; a
    // set that overwrote the word would give 4.
    EXPECT_EQ(ld->ld_options, 6u);

    EXPECT_EQ(get_int(224), 1);
    EXPECT_EQ(ldap_set_option(ld, 224, word(0)), 0);
    EXPECT_EQ(get_int(224), 0);
    EXPECT_EQ(ldap_set_option(ld, 224, word(5)), 89);

    EXPECT_EQ(ldap_set_option(ld, 52, word(1)), 0);
    EXPECT_EQ(get_int(52), 1);
    EXPECT_EQ(ldap_set_option(ld, 52, word(2)), 89);

    EXPECT_EQ(ldap_set_option(ld, 9, reinterpret_cast<const void *>(&rebind)), 0);
    LDAP_REBINDPROC_CALLBACK proc = nullptr;
    EXPECT_EQ(ldap_get_option(ld, 9, &proc), 0);
    EXPECT_EQ(proc, &rebind);
    // Null is accepted here, unlike for the options that read an int through the pointer.
    EXPECT_EQ(ldap_set_option(ld, 9, nullptr), 0);
}

TEST_F(Options, Version2HandlesPassTheNumberItself) {
    int two = 2;
    ASSERT_EQ(ldap_set_option(ld, 17, &two), 0);
    EXPECT_EQ(get_int(17), 2);
    // On a version-2 handle the argument is the number, so 100 travels as the pointer's own value.
    // Code that read it as an address here would access memory at address 100. The version set
    // just above decides which reading applies.
    EXPECT_EQ(ldap_set_option(ld, 0, word(100)), 0);
    EXPECT_EQ(ld->ld_sizelimit, 100);
    EXPECT_EQ(ldap_set_option(ld, 3, word(2)), 0);
    EXPECT_EQ(ld->ld_deref, 2);
    EXPECT_EQ(ldap_set_option(ld, 17, nullptr), 89); // the version is always a pointer
    int four = 4;
    // A refused version leaves the handle on 2; the set to 3 that follows is what brings back the
    // pointer reading for option 0.
    EXPECT_EQ(ldap_set_option(ld, 17, &four), 89);
    int three = 3;
    EXPECT_EQ(ldap_set_option(ld, 17, &three), 0);
    int seven = 7;
    EXPECT_EQ(ldap_set_option(ld, 0, &seven), 0); // a pointer again on version 3
    EXPECT_EQ(ld->ld_sizelimit, 7);
}

TEST_F(Options, StringAndTimeoutOptionsAreCopied) {
    char proto[] = "TLSV12,TLSV13";
    ASSERT_EQ(ldap_set_option(ld, 152, proto), 0);
    // Changing the caller's buffer after the set shows that the handle holds its own copy; a
    // stored pointer would now read "XLSV12,TLSV13".
    proto[0] = 'X';
    EXPECT_STREQ(ld->ld_ssl_protocol, "TLSV12,TLSV13");
    char *out = nullptr;
    EXPECT_EQ(ldap_get_option(ld, 152, &out), 89); // not gettable
    // Null clears the stored string and is not an error.
    EXPECT_EQ(ldap_set_option(ld, 152, nullptr), 0);
    EXPECT_EQ(ld->ld_ssl_protocol, nullptr);

    EXPECT_EQ(ldap_get_option(ld, 153, &out), 89); // nothing set
    ASSERT_EQ(ldap_set_option(ld, 153, "TLS_AES_128_GCM_SHA256"), 0);
    ASSERT_EQ(ldap_get_option(ld, 153, &out), 0);
    EXPECT_STREQ(out, "TLS_AES_128_GCM_SHA256");
    // The caller gets a copy of its own and must release it with ldap_memfree. If the handle's own
    // string were returned, that release would leave ld_ssl_cipher_ex pointing at freed memory
    // until the unbind.
    EXPECT_NE(out, ld->ld_ssl_cipher_ex);
    ldap_memfree(out);

    struct timeval *tv = nullptr;
    // An unset timeout is reported as success with a null pointer, whereas the unset string of
    // option 153 above is refused with 89.
    EXPECT_EQ(ldap_get_option(ld, 70, &tv), 0);
    EXPECT_EQ(tv, nullptr);
    struct timeval limit = {2, 500000};
    ASSERT_EQ(ldap_set_option(ld, 70, &limit), 0);
    // The caller's struct changes after the set, and the get must still give 2 seconds and 500000
    // microseconds.
    limit.tv_sec = 9;
    ASSERT_EQ(ldap_get_option(ld, 70, &tv), 0);
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(tv->tv_sec, 2);
    EXPECT_EQ(tv->tv_usec, 500000);
    EXPECT_NE(tv, ld->ld_connect_timeout);
    ldap_memfree(tv);
    EXPECT_EQ(ldap_set_option(ld, 70, nullptr), 0);
    EXPECT_EQ(ld->ld_connect_timeout, nullptr);
    ASSERT_EQ(ldap_set_option(ld, 70, &limit), 0); // released with the handle
}

TEST_F(Options, ApiInformationRecords) {
    LDAPAPIInfo info{};
    // The caller states the record version it was built for. A wrong one is refused with 89, but
    // the supported number, 1, is written back into the field, so the second call with the same
    // record succeeds.
    info.ldapai_info_version = 0;
    EXPECT_EQ(ldap_get_option(ld, 20, &info), 89);
    EXPECT_EQ(info.ldapai_info_version, 1);
    ASSERT_EQ(ldap_get_option(ld, 20, &info), 0);
    EXPECT_EQ(info.ldapai_api_version, 2004);
    EXPECT_EQ(info.ldapai_protocol_version, 3);
    EXPECT_EQ(info.ldapai_vendor_version, 510);
    ASSERT_NE(info.ldapai_vendor_name, nullptr);
    ASSERT_NE(info.ldapai_extensions, nullptr);
    EXPECT_STREQ(info.ldapai_extensions[0], "VIRTUAL_LIST_VIEW");
    EXPECT_EQ(info.ldapai_extensions[1], nullptr);
    // The extension list ends with a null pointer. Its string and the array are released
    // separately, the string first because the array holds the only pointer to it.
    ldap_memfree(info.ldapai_extensions[0]);
    ldap_memfree(info.ldapai_extensions);

    LDAPAPIFeatureInfo feature{};
    // The same version exchange as for option 20: 2 is refused and replaced by 1, and the name is
    // looked up only on the next call.
    feature.ldapaif_info_version = 2;
    EXPECT_EQ(ldap_get_option(ld, 21, &feature), 89);
    EXPECT_EQ(feature.ldapaif_info_version, 1);
    feature.ldapaif_name = "VIRTUAL_LIST_VIEW";
    ASSERT_EQ(ldap_get_option(ld, 21, &feature), 0);
    EXPECT_EQ(feature.ldapaif_version, 1000);
    feature.ldapaif_name = "SORT";
    // A name without a matching extension is no error: the call succeeds and reports version 0.
    ASSERT_EQ(ldap_get_option(ld, 21, &feature), 0);
    EXPECT_EQ(feature.ldapaif_version, 0);

    EXPECT_EQ(ldap_set_option(ld, 20, &info), 89);
    EXPECT_EQ(ldap_set_option(ld, 21, &feature), 89);
}

TEST_F(Options, ReadOnlyViewsOfTheHandle) {
    char *host = nullptr;
    ASSERT_EQ(ldap_get_option(ld, 48, &host), 0);
    EXPECT_STREQ(host, "dir.example");
    ldap_memfree(host);
    // A thread whose default connection is another one sees that connection's host.
    LDAPConn *other = ldap_lc_init("referred.example:1389", 1389, 8);
    ASSERT_NE(other, nullptr);
    // The connection gets its handle and a place in the handle's list before it becomes this
    // thread's default. The test does not free it; it stays in the list for the unbind in
    // TearDown.
    other->lc_ld = ld;
    ld->ld_defconn->lc_next = other;
    ASSERT_EQ(set_default_connection(ld, other), 0);
    ASSERT_EQ(ldap_get_option(ld, 48, &host), 0);
    EXPECT_STREQ(host, "referred.example:1389");
    ldap_memfree(host);

    ldap_set_lderrno_direct(ld, 49, nullptr, "bad password");
    // The first 49 is the option number, the second is the error code recorded on the line above;
    // they are equal only by coincidence.
    EXPECT_EQ(get_int(49), 49);
    char *text = nullptr;
    ASSERT_EQ(ldap_get_option(ld, 50, &text), 0);
    EXPECT_STREQ(text, "bad password");
    ldap_memfree(text);
    ldap_set_exterror_direct(ld, 7);
    EXPECT_EQ(get_int(51), 7);
    ld->ld_gssapi_status = 5;
    EXPECT_EQ(get_int(55), 5);

    int one = 1;
    // Several of these numbers, 48 to 51 and 55, were read successfully above, so it is the set
    // that is refused and not the option as such.
    for (int option : {10, 11, 48, 49, 50, 51, 55, 56, 57, 64, 65, 66, 69})
        EXPECT_EQ(ldap_set_option(ld, option, &one), 89) << option;
}

TEST_F(Options, UnknownNumbersAreRefusedAndRecorded) {
    int v = 1;
    // Most of these lie right beside numbers that are accepted, to catch a range check that is one
    // too wide: 16 before 17, 22 after 21, 47 before 48, 71 after 70, 151 and 154 around 152 and
    // 153, 223 and 225 around 224.
    for (int option : {12, 16, 22, 47, 71, 151, 154, 223, 225, -1}) {
        EXPECT_EQ(ldap_set_option(ld, option, &v), 89) << option;
        EXPECT_EQ(ldap_get_errno_direct(ld), 89);
        EXPECT_EQ(ldap_get_option(ld, option, &v), 89) << option;
    }
    // The option itself is valid here; 89 comes from having nowhere to put the value.
    EXPECT_EQ(ldap_get_option(ld, 0, nullptr), 89);
    // A successful set clears the thread's recorded code.
    int limit = 5;
    EXPECT_EQ(ldap_set_option(ld, 0, &limit), 0);
    EXPECT_EQ(ldap_get_errno_direct(ld), 0);
}

TEST(OptionsGlobal, NullHandleAddressesTheDefaultRecord) {
    int limit = 42;
    // With no handle the set goes to a record that lives as long as the process, so this 42 stays
    // there after the test. The default record reads arguments as version 3 does, which is why a
    // pointer is passed.
    ASSERT_EQ(ldap_set_option(nullptr, 0, &limit), 0);
    int out = 0;
    ASSERT_EQ(ldap_get_option(nullptr, 0, &out), 0);
    EXPECT_EQ(out, 42);
    ASSERT_EQ(ldap_get_option(nullptr, 2, &out), 0);
    EXPECT_EQ(out, 1);
    ASSERT_EQ(ldap_get_option(nullptr, 17, &out), 0);
    EXPECT_EQ(out, 3);
    ASSERT_EQ(ldap_get_option(nullptr, 5, &out), 0);
    EXPECT_EQ(out, 10);
    // Both calls must return the same pointer: the record is created once, and a later call does
    // not replace it.
    EXPECT_EQ(ld_set_global_default(), ld_set_global_default());

    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_get_option(ld, 0, &out), 0);
    EXPECT_EQ(out, 0); // new handles do not inherit the default record
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST(OptionsGlobal, TraceLevelIsProcessWide) {
    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    int level = 0x0100;
    // Set through a handle but read back without one: the level is not kept per handle.
    ASSERT_EQ(ldap_set_option(ld, 6, &level), 0);
    int out = 0;
    ASSERT_EQ(ldap_get_option(nullptr, 6, &out), 0);
    EXPECT_EQ(out, 0x0100);
    level = 0;
    // Puts the level back to 0 for the tests that follow, since releasing the handle would not
    // reset a process-wide value.
    ASSERT_EQ(ldap_set_option(nullptr, 6, &level), 0);
    EXPECT_EQ(read_ldap_debug(), 0);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST(OptionsGlobal, InvalidHandlesAreRefused) {
    LDAP fake{};
    memcpy(fake.ld_eyecatcher, "EYEDEAD", 7);
    int v = 1;
    // Option 0 and the value 1 are valid in themselves, so the 89 comes from the eye-catcher. The
    // rest of this record is zero and belongs to no real handle, so the check has to come before
    // the other fields are used.
    EXPECT_EQ(ldap_set_option(&fake, 0, &v), 89);
    EXPECT_EQ(ldap_get_option(&fake, 0, &v), 89);
}
