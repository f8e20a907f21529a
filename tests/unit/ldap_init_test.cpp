// Session handles: resolving the host argument, the values of a new handle, the eye-catcher
// check with its invalid-handle level, and the operation bracket.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

#include "fber_io.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_init.h"
#include "ldap_table.h"
#include "ldap_unbind.h"
#include "trace_capture.h"

namespace {

std::string local_host_name() {
    // The array has one byte more than gethostname may fill and starts as zeros, so the name is
    // terminated even if the call cuts it short.
    char name[257] = {};
    gethostname(name, 256);
    return name;
}

} // namespace

TEST(LdapInit, NewHandleCarriesTheDefaults) {
    // Port 0 asks for the default. A host list is stored whole at this point: the 390 and 1389
    // inside it do not affect ld_defport or lc_port, which both stay 389.
    LDAP *ld = ldap_init(const_cast<char *>("h1 h2:390 [::1]:1389"), 0);
    ASSERT_NE(ld, nullptr);
    // memcmp covers the eight characters and the four zero bytes after them, where a string
    // comparison would stop at the first zero.
    EXPECT_EQ(memcmp(ld->ld_eyecatcher, "LDAP HDL\0\0\0\0", 12), 0);
    EXPECT_EQ(ld->ld_version, 3);
    EXPECT_EQ(ld->ld_utf8_xlate, 1);
    EXPECT_EQ(ld->ld_options, 2u);
    EXPECT_EQ(ld->ld_refhoplimit, 10);
    EXPECT_EQ(ld->ld_active_ops.load(), 0u); // no operation, no unbind begun
    EXPECT_EQ(ld->ld_sizelimit, 0);
    EXPECT_EQ(ld->ld_ssl_in_use, 0);
    EXPECT_EQ(ld->ld_defport, 389);
    EXPECT_STREQ(ld->ld_defhost, "h1 h2:390 [::1]:1389");
    ASSERT_NE(ld->ld_servers, nullptr);
    // The list starts with a single record, which is also the default connection. The record
    // points back to its handle, and its message table points back to the record.
    EXPECT_EQ(ld->ld_defconn, ld->ld_servers);
    EXPECT_EQ(ld->ld_servers->lc_ld, ld);
    EXPECT_EQ(ld->ld_servers->lc_next, nullptr);
    EXPECT_STREQ(ld->ld_servers->lc_host, "h1 h2:390 [::1]:1389");
    EXPECT_EQ(ld->ld_servers->lc_port, 389);
    EXPECT_EQ(ld->ld_servers->lc_connected, 0);
    ASSERT_NE(ld->ld_servers->lc_msgtable, nullptr);
    EXPECT_EQ(ld->ld_servers->lc_msgtable->mt_conn, ld->ld_servers);
    EXPECT_EQ(ld->ld_servers->lc_msgtable->mt_size, 256u);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST(LdapInit, HostArgumentResolution) {
    const struct {
        const char *host;
        int port;
        const char *defhost;
        int defport;
        int secure;
    } cases[] = {
        {"localhost", 0, "localhost", 389, 0},
        {"localhost", 10389, "localhost", 10389, 0},
        {"localhost", 70000, "localhost", 70000, 0}, // reduced to 16 bits only when connecting
        {"ldap://Dir.Example:1636", 389, "Dir.Example", 1636, 0},
        {"LDAP://dir.example:1636/o=x", 389, "dir.example", 1636, 0},
        {"ldap://dir.example", 777, "dir.example", 777, 0},
        {"ldap://dir.example/o=x", 0, "dir.example", 389, 0},
        {"ldap://dir.example:/", 777, "dir.example", 777, 0},
        // An ldaps URL makes a secure handle, on the ldaps port unless one is named.
        {"ldaps://dir.example", 0, "dir.example", 636, 1},
        {"LDAPS://dir.example:1636", 0, "dir.example", 1636, 1},
        {"<URL:ldap://[::1]:10389/>", 0, "::1", 10389, 0},
        {"[::1]:10389", 0, "[::1]:10389", 389, 0},
        {"/tmp/ldapi.sock", 0, "/tmp/ldapi.sock", 389, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        LDAP *ld = ldap_init(const_cast<char *>(c.host), c.port);
        ASSERT_NE(ld, nullptr);
        EXPECT_STREQ(ld->ld_defhost, c.defhost);
        // The handle and its default connection each hold the host and port, and the two must
        // agree.
        EXPECT_STREQ(ld->ld_defconn->lc_host, c.defhost);
        EXPECT_EQ(ld->ld_defport, c.defport);
        EXPECT_EQ(ld->ld_defconn->lc_port, c.defport);
        EXPECT_EQ(ld->ld_ssl_in_use, c.secure);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}

TEST(LdapInit, NullHostMeansTheLocalMachine) {
    LDAP *ld = ldap_init(nullptr, 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(std::string(ld->ld_defhost), local_host_name());
    // A null host here means the machine's own name, unlike ldap_lc_init, which falls back to
    // "localhost". The check needs a machine that is not itself named "localhost".
    EXPECT_STRNE(ld->ld_defhost, "localhost");
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST(LdapInit, RefusedArgumentsGiveNullAndTheirTrace) {
    korvtest::TraceCapture trace;
    // Server discovery finds nothing: no server-information file, no name server.
    setenv("ZUNLDAP_SERVER_INFO_FILE", "/nonexistent/ldap_server_info.conf", 1);
    setenv("ZUNLDAP_RESOLV_CONF", "/nonexistent/resolv.conf", 1);
    const struct {
        const char *host;
        int port;
        const char *line;
    } cases[] = {
        {"localhost", -1, "ldap_init: bad port (-1)\n"},
        {"", 0, "ldap_init: invalid hostname (blank) is used\n"},
        {"ldap://h:12x/", 0, "ldap_url_parse_internal(ldap://h:12x/)\n"},
        {"ldap://h/o=x?\?subtree", 0, "ldap_url_parse_internal: bad scope=subtree\n"},
        {"x ldap://h", 0, "ldap_url_parse_internal: Not an LDAP URL\n"},
        // A URL with a DN and no host needs server discovery to name a host.
        {"ldap:///o=example", 0, "ldap_init: Found DN (o=example) in URL\n"},
        {"ldaps:///", 0, "ldap_init: failed to get hostname\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(ldap_init(const_cast<char *>(c.host), c.port), nullptr);
        // One capture serves all rows and keeps growing, so each row looks for a line that no
        // other row is expected to write.
        EXPECT_TRUE(trace.has_line(c.line)) << trace.text();
    }
    // This line comes from the first row and shows that the arguments are traced even when the
    // port is then refused.
    EXPECT_TRUE(trace.has_line("ldap_init: defhost=localhost, defport=-1\n"));
    // The environment belongs to the whole process, so later tests would otherwise inherit these
    // paths. The loop uses only EXPECT checks, which do not return early, so this clean-up is
    // reached.
    unsetenv("ZUNLDAP_SERVER_INFO_FILE");
    unsetenv("ZUNLDAP_RESOLV_CONF");
}

TEST(LdapInit, TracesTheResolvedHost) {
    korvtest::TraceCapture trace;
    LDAP *ld = ldap_init(const_cast<char *>("ldap://dir.example:1636"), 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_TRUE(trace.has_line("ldap_init: parsing the passing hostname\n"));
    EXPECT_TRUE(trace.has_line("ldap_init: Found host (dir.example) in URL\n"));
    EXPECT_TRUE(trace.has_line("ldap_init: defhost(dir.example) defport(1636)\n"));
    EXPECT_NE(trace.text().find("MUTEX "), std::string::npos);
    EXPECT_EQ(ldap_unbind(ld), 0);
    EXPECT_EQ(ldap_init(nullptr, -5), nullptr);
    // The null host is traced as "(null)" and not as the machine's name.
    EXPECT_TRUE(trace.has_line("ldap_init: defhost=(null), defport=-5\n"));
}

// Each case runs in a child process: the environment strings the library puts in place stay
// with the process, and the child ends before anything could drop them.
TEST(LdapInitDeathTest, DefaultsUcxdirToTheTablesBesideTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *ucxdir;   // null: unset
        const char *nuv_home; // null: unset
        const char *expected;
    } cases[] = {
        {nullptr, nullptr, KORV_BINARY_DIR "/ucx"}, // the build tree's tables, beside the program
        {nullptr, "/srv/korv", "/srv/korv"},
        {"/mine", "/srv/korv", "/mine"},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                if (c.ucxdir != nullptr)
                    setenv("UCXDIR", c.ucxdir, 1);
                else
                    unsetenv("UCXDIR");
                if (c.nuv_home != nullptr)
                    setenv("NUV_LDAP_HOME", c.nuv_home, 1);
                else
                    unsetenv("NUV_LDAP_HOME");
                LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
                const char *got = getenv("UCXDIR");
                int ok = ld != nullptr && got != nullptr && strcmp(got, c.expected) == 0;
                ldap_unbind(ld);
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.expected;
    }
}

TEST(LdapInit, ConnectionRecordDefaults) {
    // With no host the record falls back to "localhost". The last argument becomes the size of the
    // message table.
    LDAPConn *lc = ldap_lc_init(nullptr, 10389, 8);
    ASSERT_NE(lc, nullptr);
    EXPECT_STREQ(lc->lc_host, "localhost");
    EXPECT_EQ(lc->lc_port, 10389);
    EXPECT_EQ(lc->lc_connected, 0);
    EXPECT_EQ(lc->lc_sock_error, 0);
    EXPECT_EQ(lc->lc_msgtable->mt_size, 8u);
    EXPECT_EQ(lc->lc_msgtable->mt_conn, lc);
    LDAPConn *second = ldap_lc_init("h2", 389, 8);
    ASSERT_NE(second, nullptr);
    // Linking the records by hand hands the second one to the first, so it must not be freed
    // separately.
    lc->lc_next = second;
    EXPECT_EQ(ldap_lc_free(lc), nullptr); // releases the whole chain
}

TEST(LdapInit, EyecatcherDecidesValidity) {
    EXPECT_EQ(isValidLDAPdescriptor(nullptr), 0);
    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(isValidLDAPdescriptor(ld), 1);

    korvtest::TraceCapture trace;
    // A zeroed handle on the stack is enough, since validity is read from the eye-catcher. This
    // test expects the invalid-handle level not to be above 0, where the first refusal would end
    // the process.
    LDAP fake{};
    memcpy(fake.ld_eyecatcher, "EYEDEAD", 7);
    EXPECT_EQ(isValidLDAPdescriptor(&fake), 0);
    // Starting an operation on an invalid handle returns 89 and leaves its own trace line in
    // addition to the one from the check.
    EXPECT_EQ(ldap_start_operation(&fake), 89);
    EXPECT_TRUE(trace.has_line("Invalid ld in ldap_start_operation\n"));
    memcpy(fake.ld_eyecatcher, "LDAP HD", 7); // seven of the eight bytes
    EXPECT_EQ(isValidLDAPdescriptor(&fake), 0);
    char line[128];
    // The expected line is built at run time because the address changes between runs. The UL
    // suffix matches the unsigned long that %lX reads.
    snprintf(line, sizeof line, "ERROR: ldap_ld_free:EYECATCHER INVALID ld(%p)  [%lX]\n",
             (void *)&fake, 0x5041444CUL);
    EXPECT_TRUE(trace.has_line(line)) << trace.text();
    ldap_end_operation(&fake); // only traced
    // Ending an operation returns nothing, so these two calls only show that an invalid handle and
    // null are both tolerated.
    ldap_end_operation(nullptr);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

// A released handle is refused like any other invalid one while the level is 0.
TEST(LdapInit, ReleasedHandleIsRefused) {
    // A level inherited from the environment could turn the refusals below into an abort.
    unsetenv("ZUNLDAP_HANDLE_INVALID_LEVEL");
    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_unbind(ld), 0);
    EXPECT_EQ(isValidLDAPdescriptor(ld), 0);
    EXPECT_EQ(ldap_start_operation(ld), 89);
    EXPECT_EQ(ldap_unbind(ld), 89);
}

TEST(LdapInitDeathTest, InvalidHandleAbortsAboveLevelZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LDAP fake{};
    memcpy(fake.ld_eyecatcher, "EYEDEAD", 7);
    // The level is set inside the child, so this process keeps its own environment and the next
    // death check starts without it. The empty pattern accepts whatever the child prints.
    EXPECT_DEATH(
        {
            setenv("ZUNLDAP_HANDLE_INVALID_LEVEL", "1", 1);
            isValidLDAPdescriptor(&fake);
        },
        "");
    // A higher level aborts as well, and the check is also reached through ldap_unbind and not
    // only by a direct call.
    EXPECT_DEATH(
        {
            setenv("ZUNLDAP_HANDLE_INVALID_LEVEL", "3", 1);
            ldap_unbind(&fake);
        },
        "");
    // Negative, empty or unset levels keep the refusal.
    setenv("ZUNLDAP_HANDLE_INVALID_LEVEL", "-2", 1);
    EXPECT_EQ(isValidLDAPdescriptor(&fake), 0);
    unsetenv("ZUNLDAP_HANDLE_INVALID_LEVEL");
}

TEST(LdapInit, OperationBracketCountsRunningOperations) {
    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_start_operation(ld), 0);
    EXPECT_EQ(ldap_start_operation(ld), 0);
    // Starts nest: two of them give 2, two ends bring the count back to 0, and a further end
    // leaves it there.
    EXPECT_EQ(ld->ld_active_ops.load(), 2u);
    ldap_end_operation(ld);
    ldap_end_operation(ld);
    EXPECT_EQ(ld->ld_active_ops.load(), 0u);
    ldap_end_operation(ld); // never below zero
    EXPECT_EQ(ld->ld_active_ops.load(), 0u);

    // The unbinding flag shares one atomic word with the count. Setting it by hand imitates an
    // unbind in progress without releasing the handle.
    ld->ld_active_ops.fetch_or(LDAP_OPS_UNBINDING);
    EXPECT_EQ(ldap_start_operation(ld), 89);
    // Comparing the whole word shows that the refused start left no count behind next to the flag.
    EXPECT_EQ(ld->ld_active_ops.load(), LDAP_OPS_UNBINDING);
    // Subtracting from a zero count here would borrow from the flag and corrupt it, so the end
    // must look at the count bits alone.
    ldap_end_operation(ld); // never below zero while unbinding either
    EXPECT_EQ(ld->ld_active_ops.load(), LDAP_OPS_UNBINDING);
    // The flag is taken off again so that the real unbind finds a handle on which none has begun.
    ld->ld_active_ops.fetch_and(~LDAP_OPS_UNBINDING);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST(LdapInit, BerElementsCarryCopiesOfTheEncodingSettings) {
    LDAP *ld = ldap_init(const_cast<char *>("localhost"), 0);
    ASSERT_NE(ld, nullptr);
    BerElement *write = alloc_ber_with_options(ld, 0);
    ASSERT_NE(write, nullptr);
    // An element for writing starts with a buffer of 6144 bytes, while one for reading starts with
    // none.
    EXPECT_EQ(write->ber_end - write->ber_buf, 6144);
    // The handle changes between the two allocations. The first element must still hold 1 and 3,
    // and the second must pick up 0 and 2, so a later option change cannot alter an element
    // already in use.
    ld->ld_utf8_xlate = 0;
    ld->ld_version = 2;
    BerElement *read = alloc_ber_with_options(ld, 1);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->ber_end - read->ber_buf, 0);
    EXPECT_EQ(write->ber_xlate_opt, 1); // taken when the element was made
    EXPECT_EQ(write->ber_version, 3);
    EXPECT_EQ(read->ber_xlate_opt, 0);
    EXPECT_EQ(read->ber_version, 2);
    fber_free(write);
    fber_free(read);
    EXPECT_EQ(ldap_unbind(ld), 0);
}
