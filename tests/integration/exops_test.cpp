// Extended operations against a real server (slapd, or 389): whoami, password modify, an
// operation the server does not know.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "decode.h"
#include "korv_test_support.h"
#include "fber_io.h"
#include "fencode.h"
#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_options.h"
#include "ldap_unbind.h"
#include "dirsrv_fixture.h"
#include "slapd_fixture.h"

namespace {

const char kWhoami[] = "1.3.6.1.4.1.4203.1.11.3";
const char kPasswdModify[] = "1.3.6.1.4.1.4203.1.11.1";
const char kUser[] = "uid=ext,ou=exops,dc=example,dc=com";

// A server of its own and not the shared one, because a test here changes a password. It starts on
// the first call and stops when the process ends. Both option sets get the same entries and TLS
// setting, and start_directory uses the one for the kind of server in use.
korvtest::Directory &server() {
    static std::unique_ptr<korvtest::Directory> srv = [] {
        korvtest::SlapdOptions o;
        o.ldif = "dn: ou=exops,dc=example,dc=com\nobjectClass: organizationalUnit\nou: exops\n\n"
                 "dn: uid=ext,ou=exops,dc=example,dc=com\nobjectClass: account\n"
                 "objectClass: simpleSecurityObject\nuid: ext\nuserPassword: old-pw\n\n";
        o.tls = true;
        korvtest::DirsrvOptions d;
        d.ldif = o.ldif;
        d.tls = o.tls;
        return korvtest::start_directory(o, d);
    }();
    return *srv;
}

bool on_389() {
    return korvtest::directory_kind() == korvtest::DirectoryKind::dirsrv;
}

// The identity whoami gives for a DN: slapd's "dn:" and the DN as bound; 389 writes "dn: " and
// its normalised (lower-case) form.
std::string authz_id(const std::string &dn) {
    if (!on_389())
        return "dn:" + dn;
    std::string lower = dn;
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return "dn: " + lower;
}

// Each session is one handle with its own bind state, closed at the end of its scope. Version 3 is
// set because extended operations do not exist in version 2. Copying is deleted, since two copies
// would unbind the same handle.
struct Session {
    LDAP *ld = nullptr;
    Session() {
        std::string host = server().host_port();
        ld = ldap_init(&host[0], 0);
        int version = 3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Session() {
        ldap_unbind(ld);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

std::string whoami(LDAP *ld, int *rc) {
    char *oid = nullptr;
    struct berval *value = nullptr;
    *rc = ldap_extended_operation_s(ld, kWhoami, nullptr, nullptr, nullptr, &oid, &value);
    std::string who = value != nullptr ? std::string(value->bv_val, value->bv_len) : "<none>";
    free(oid);
    ber_bvfree(value);
    return who;
}

TEST(ExtendedOperations, WhoamiReturnsTheBoundIdentity) {
    Session s;
    int rc = -1;
    // No bind has been made yet, so the identity is empty. The same connection is then bound, and
    // the second call must show the change.
    EXPECT_EQ(whoami(s.ld, &rc), "");
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(
        ldap_simple_bind_s(s.ld, server().root_dn().c_str(), server().root_password().c_str()), 0);
    EXPECT_EQ(whoami(s.ld, &rc), authz_id(server().root_dn()));
    EXPECT_EQ(rc, 0);
}

TEST(ExtendedOperations, UnknownOperationGivesTheServersCodeAndText) {
    Session s;
    char *oid = nullptr;
    struct berval *value = nullptr;
    EXPECT_EQ(
        ldap_extended_operation_s(s.ld, "1.2.3.4.5.6", nullptr, nullptr, nullptr, &oid, &value),
        LDAP_PROTOCOL_ERROR);
    // On an error both outputs are set to null, so there is nothing to free.
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(value, nullptr);
    char *matched = nullptr, *text = nullptr;
    EXPECT_EQ(ldap_get_lderrno(s.ld, &matched, &text), LDAP_PROTOCOL_ERROR);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "unsupported extended operation");
    free(matched);
    free(text);
    // The session goes on.
    int rc = -1;
    // Only the code matters here: a refused operation must leave the connection usable for the
    // next one.
    whoami(s.ld, &rc);
    EXPECT_EQ(rc, 0);
}

TEST(ExtendedOperations, PasswordModifyChangesTheUsersPassword) {
    BerElement *ber = fber_alloc();
    ASSERT_NE(ber, nullptr);
    // Each "t" sets the tag for the "s" after it: 0x80 is context tag 0, the user, and 0x82 is
    // context tag 2, the new password. Tag 1, the old password, is left out, as the root DN makes
    // the change.
    ASSERT_EQ(fber_printf_w(ber, "{tsts}", 0x80u, kUser, 0x82u, "new-pw"), 0);
    struct berval *value = nullptr;
    ASSERT_EQ(fber_flatten(ber, &value), 0);
    // fber_flatten made a berval of its own, so the encoder can be freed while value is still to
    // be sent.
    fber_free(ber);
    {
        // The root session sits in its own block, so it is closed before the user's binds are
        // tried on a new one.
        Session s;
        ASSERT_EQ(
            ldap_simple_bind_s(s.ld, server().root_dn().c_str(), server().root_password().c_str()),
            0);
        // 389 changes passwords over a secure connection only: 13, confidentiality required.
        EXPECT_EQ(ldap_extended_operation_s(s.ld, kPasswdModify, value, nullptr, nullptr, nullptr,
                                            nullptr),
                  on_389() ? 13 : 0);
    }
    ber_bvfree(value);
    Session s;
    if (on_389()) {
        // The change was refused above, so the old password must still work.
        EXPECT_EQ(ldap_simple_bind_s(s.ld, kUser, "old-pw"), 0);
        return;
    }
    // The old password is tried first on the same handle, which also shows that a failed bind does
    // not stop the next one from succeeding.
    EXPECT_EQ(ldap_simple_bind_s(s.ld, kUser, "old-pw"), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_simple_bind_s(s.ld, kUser, "new-pw"), 0);
    int rc = -1;
    EXPECT_EQ(whoami(s.ld, &rc), authz_id(kUser));
}

TEST(ExtendedOperations, KorvldapsearchWhoamiPrintsTheBoundIdentity) {
    std::string tool = std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch";
    // The password goes through a file in the server's own directory, so it is not on the tool's
    // command line.
    std::string pw_file = server().dir() + "/root-pw";
    // The file ends in a newline that is not part of the password; the bind below succeeds only if
    // the tool drops it.
    korvtest::write_file(pw_file, server().root_password() + "\n");
    korvtest::CommandResult r = korvtest::run_command(
        {tool, "-H", server().url(), "-D", server().root_dn(), "-y", pw_file, "--whoami"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The whole output is compared, so the tool must print the identity as the server wrote it,
    // plus one newline and nothing else.
    EXPECT_EQ(r.output, authz_id(server().root_dn()) + "\n");
    r = korvtest::run_command({tool, "-H", server().url(), "--whoami"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Where the server returns an empty identity, the tool prints a word of its own.
    EXPECT_EQ(r.output, "anonymous\n");
}

} // namespace
