// The slapd fixture starts usable servers: checked with OpenLDAP's ldapsearch as the client.
#include "korv_test_support.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <unistd.h>
#include <string>

using korvtest::CommandResult;
using korvtest::run_command;
using korvtest::Slapd;
using korvtest::SlapdOptions;

namespace {

// ldapsearch -x -LLL against uri; extra arguments follow (base, scope, filter, attributes).
CommandResult ldapsearch(const std::string &uri, std::vector<std::string> args) {
    // With -LLL and wrapping turned off the output is bare LDIF with one line per value, so the
    // tests can compare it whole or count its lines.
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", uri};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// Counts matches that do not overlap, by going on after each one. The needle must not be empty, or
// p would never move and the loop would not end.
size_t count(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos;
         p = haystack.find(needle, p + needle.size()))
        n++;
    return n;
}

} // namespace

TEST(SlapdFixture, SharedServerAnswersOverTcpAndLdapi) {
    Slapd &srv = korvtest::shared_slapd();
    EXPECT_EQ(srv.url(), "ldap://127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_EQ(srv.host_port(), "127.0.0.1:" + std::to_string(srv.port()));
    // The path of a Unix socket has to fit into sockaddr_un, which holds 108 bytes on Linux.
    EXPECT_LT(srv.ldapi_path().size(), 100u);
    for (const std::string &uri : {srv.url(), srv.ldapi_url()}) {
        CommandResult r = ldapsearch(uri, {"-b", "dc=example,dc=com", "-s", "base", "dc"});
        EXPECT_EQ(r.status, 0) << uri << ": " << r.output;
        EXPECT_EQ(r.output, "dn: dc=example,dc=com\ndc: example\n\n") << uri;
    }
    // Comparing addresses shows that a second call returns the running server and does not start
    // another.
    EXPECT_EQ(&srv, &korvtest::shared_slapd());
}

TEST(SlapdFixture, RootDnBindsAndWrongPasswordGives49) {
    Slapd &srv = korvtest::shared_slapd();
    // The attribute "1.1" asks for no attributes, so only the bind and the finding of the entry
    // matter here.
    CommandResult ok = ldapsearch(srv.url(), {"-D", srv.root_dn(), "-w", srv.root_password(), "-b",
                                              srv.suffix(), "-s", "base", "1.1"});
    EXPECT_EQ(ok.status, 0) << ok.output;
    CommandResult bad = ldapsearch(
        srv.url(), {"-D", srv.root_dn(), "-w", "wrong", "-b", srv.suffix(), "-s", "base", "1.1"});
    EXPECT_EQ(bad.status, 49) << bad.output;
}

TEST(SlapdFixture, AddAndModifyAtRunTimeInATestsOwnSubtree) {
    Slapd &srv = korvtest::shared_slapd();
    // The server is shared and the entries are not removed, so the test works under an ou of its
    // own. The parent comes first in the LDIF, since an entry cannot be added below a missing one.
    srv.add("dn: ou=fixture-add,dc=example,dc=com\nobjectClass: organizationalUnit\n"
            "ou: fixture-add\n\n"
            "dn: cn=Jörg Müller,ou=fixture-add,dc=example,dc=com\nobjectClass: person\n"
            "cn: Jörg Müller\nsn: Müller\n");
    srv.modify("dn: cn=Jörg Müller,ou=fixture-add,dc=example,dc=com\nchangetype: modify\n"
               "add: description\ndescription: added\n");
    CommandResult r = ldapsearch(srv.url(), {"-b", "ou=fixture-add,dc=example,dc=com", "-s", "one",
                                             "(sn=Müller)", "description"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Non-ASCII DNs come back base64-encoded ("dn::").
    EXPECT_EQ(r.output,
              "dn:: Y249SsO2cmcgTcO8bGxlcixvdT1maXh0dXJlLWFkZCxkYz1leGFtcGxlLGRjPWNvbQ==\n"
              "description: added\n\n");
    // add has no result to check: a refused entry, here one without a parent, is reported by an
    // exception.
    EXPECT_THROW(srv.add("dn: cn=orphan,ou=missing,dc=example,dc=com\nobjectClass: person\n"
                         "cn: orphan\nsn: x\n"),
                 std::runtime_error);
}

TEST(SlapdFixture, ServersRunSideBySideWithTheirOwnSuffixAndConfig) {
    SlapdOptions a;
    a.suffix = "o=alpha";
    a.ldif = "dn: cn=only,o=alpha\nobjectClass: person\ncn: only\nsn: only\n";
    SlapdOptions b;
    b.suffix = "dc=beta,dc=org";
    b.root_password = "other";
    // Nothing needs to listen on port 9, because ldapsearch reports a referral without following
    // it unless told to.
    b.global_config = {"moduleload sssvlv", "referral ldap://127.0.0.1:9/"};
    b.database_config = {"overlay sssvlv"};
    Slapd sa(a);
    Slapd sb(b);
    EXPECT_NE(sa.port(), sb.port());
    EXPECT_NE(sa.ldapi_path(), sb.ldapi_path());

    CommandResult ra = ldapsearch(sa.url(), {"-b", "o=alpha", "(cn=only)", "sn"});
    EXPECT_EQ(ra.output, "dn: cn=only,o=alpha\nsn: only\n\n");
    // The sorting overlay advertises its control in the root DSE.
    CommandResult dse = ldapsearch(sb.ldapi_url(), {"-b", "", "-s", "base", "supportedControl"});
    EXPECT_NE(dse.output.find("supportedControl: 1.2.840.113556.1.4.473"), std::string::npos)
        << dse.output;
    // The global referral answers for names outside the server's suffix.
    CommandResult ref = ldapsearch(sb.url(), {"-b", "o=elsewhere", "-s", "base"});
    // 10 is the LDAP result code for a referral.
    EXPECT_EQ(ref.status, 10) << ref.output;
    EXPECT_NE(ref.output.find("ldap://127.0.0.1:9/"), std::string::npos) << ref.output;
    CommandResult bind = ldapsearch(
        sb.url(), {"-D", sb.root_dn(), "-w", "other", "-b", "dc=beta,dc=org", "-s", "base", "1.1"});
    EXPECT_EQ(bind.status, 0) << bind.output;
}

TEST(SlapdFixture, LoadsTenThousandSyntheticEntriesPastTheDefaultSizeLimit) {
    SlapdOptions o;
    o.ldif = korvtest::synthetic_entries("ou=bulk,dc=example,dc=com", 10000);
    Slapd srv(o);
    CommandResult r = ldapsearch(
        srv.url(), {"-b", "ou=bulk,dc=example,dc=com", "-s", "one", "(objectClass=inetOrgPerson)"});
    // slapd's default limit is 500 entries. Had it applied, the search would have ended with
    // sizeLimitExceeded, 4, and not with 0.
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 2000);
    EXPECT_EQ(count(r.output, "\ndn: "), 9999u); // the first "dn: " starts the output
    // Four object classes for each of the 10000 entries.
    EXPECT_EQ(count(r.output, "\nobjectClass: "), 40000u);
    EXPECT_NE(r.output.find("dn: uid=user009999,ou=bulk,dc=example,dc=com\n"), std::string::npos);
    // Twelve values per entry.
    size_t first = r.output.find("\n\n");
    ASSERT_NE(first, std::string::npos);
    // The text up to the first blank line has one line for the DN and twelve for the values, so 13
    // newlines. The + 1 keeps the newline that ends the last value.
    EXPECT_EQ(count(r.output.substr(0, first + 1), "\n"), 13u);
}

TEST(SlapdFixture, TlsServerAnswersOverLdapsAndStartTlsWithItsCa) {
    SlapdOptions o;
    // No certificate files are named here, so the fixture provides its own, and ca_cert_path tells
    // the client which CA to trust.
    o.tls = true;
    Slapd srv(o);
    ASSERT_GT(srv.ldaps_port(), 0);
    EXPECT_NE(srv.ldaps_port(), srv.port());
    EXPECT_EQ(srv.ldaps_url(), "ldaps://127.0.0.1:" + std::to_string(srv.ldaps_port()));
    const std::string ca = "LDAPTLS_CACERT=" + srv.ca_cert_path();
    const std::vector<std::string> search = {"-b", srv.suffix(), "-s", "base", "dc"};
    // The variables are set through env, so they reach just this one ldapsearch and not the test
    // process or later commands.
    auto with_ca = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"env",        ca,   "LDAPTLS_REQCERT=demand",
                                         "ldapsearch", "-x", "-LLL"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), search.begin(), search.end());
        return run_command(argv);
    };
    // -ZZ makes a failed StartTLS fatal. With a single Z the search would carry on in clear text
    // and the test would still pass.
    for (const std::vector<std::string> &how : {std::vector<std::string>{"-H", srv.ldaps_url()},
                                                std::vector<std::string>{"-ZZ", "-H", srv.url()}}) {
        CommandResult r = with_ca(how);
        EXPECT_EQ(r.status, 0) << how[how.size() - 1] << ": " << r.output;
        EXPECT_EQ(r.output, "dn: dc=example,dc=com\ndc: example\n\n") << how[how.size() - 1];
    }
    // Without the CA the certificate is refused.
    CommandResult untrusted =
        run_command({"env", "LDAPTLS_CACERT=/dev/null", "LDAPTLS_REQCERT=demand", "ldapsearch",
                     "-x", "-H", srv.ldaps_url(), "-b", srv.suffix(), "-s", "base"});
    // ldapsearch exits with the library's code -1, can't contact server, and an exit status keeps
    // just the low 8 bits: 255.
    EXPECT_EQ(untrusted.status, 255) << untrusted.output;
}

TEST(SlapdFixture, StopEndsTheProcessAndIsIdempotent) {
    Slapd srv;
    pid_t pid = srv.pid();
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(kill(pid, 0), 0);
    srv.stop();
    EXPECT_EQ(srv.pid(), -1);
    // A child that has ended but not been waited for still exists to kill, so ESRCH shows that
    // stop also reaped it.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The pid is already -1 at this point, a value that kill takes to mean every process it may
    // signal, so a second stop must not pass it on.
    srv.stop();
    // Over its own socket (a TCP port may already serve another test).
    CommandResult r = ldapsearch(srv.ldapi_url(), {"-b", "", "-s", "base"});
    EXPECT_EQ(r.status, 255) << r.output; // can't contact LDAP server
}

TEST(SlapdFixture, BadConfigurationThrowsWithSlapdsMessage) {
    SlapdOptions o;
    o.global_config = {"moduleload no_such_module"};
    // The constructor itself has to throw. A plain EXPECT_THROW would not show whether the message
    // names the module, hence the try block.
    try {
        Slapd srv(o);
        FAIL() << "started with a bad module";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("no_such_module"), std::string::npos) << e.what();
    }
}

TEST(SampleDirectory, LoadsWithItsPhotoAndUtf8Names) {
    SlapdOptions o;
    o.add_suffix_entry = false; // the sample has its own
    o.ldif = korvtest::read_file(std::string(KORV_SOURCE_DIR) + "/tools/sample/sample.ldif");
    Slapd srv(o);
    CommandResult all = ldapsearch(srv.url(), {"-b", "dc=example,dc=com", "1.1"});
    ASSERT_EQ(all.status, 0) << all.output;
    // There is no leading newline in the needle, so unlike in the bulk test the first entry is
    // counted too.
    EXPECT_EQ(count(all.output, "dn: "), 15u) << all.output;
    // "Zoë" in UTF-8 finds her; the photo is a JPEG (starts with FF D8 FF).
    CommandResult zoe = ldapsearch(
        srv.url(), {"-b", "ou=people,dc=example,dc=com", "(givenName=Zo\xc3\xab)", "jpegPhoto"});
    // The bytes FF D8 FF split into the 6-bit values 63, 61, 35 and 63, which base64 writes as
    // "/9j/".
    EXPECT_NE(zoe.output.find("dn: uid=zangstrom,ou=people,dc=example,dc=com\n"
                              "jpegPhoto:: /9j/"),
              std::string::npos)
        << zoe.output;
    CommandResult members =
        ldapsearch(srv.url(), {"-b", "dc=example,dc=com",
                               "(member=uid=asmith,ou=people,dc=example,dc=com)", "cn"});
    EXPECT_EQ(count(members.output, "dn: cn="), 2u) << members.output;
}

// The README's demo: until the search command is built it says so and fails; once built it
// prints the sample as LDIF.
TEST(SampleDirectory, DemoScriptSearchesOrSaysTheCommandIsMissing) {
    std::string demo = std::string(KORV_SOURCE_DIR) + "/tools/demo.sh";
    CommandResult r = run_command(
        {"env", std::string("KORV_BUILD_DIR=") + KORV_BINARY_DIR, demo, "(uid=zangstrom)", "cn"});
    std::string cli = std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch";
    // Whether the command has been built decides which of the two outcomes is expected, so the
    // test holds in both states of the build tree.
    if (access(cli.c_str(), X_OK) == 0) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("dn: uid=zangstrom,ou=people,dc=example,dc=com"), std::string::npos)
            << r.output;
    } else {
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("korvldapsearch is not built yet"), std::string::npos) << r.output;
    }
    // Expected in both cases. The text stops before the port, which differs from run to run.
    EXPECT_NE(r.output.find("# Sample directory dc=example,dc=com on ldap://127.0.0.1:"),
              std::string::npos)
        << r.output;
}
