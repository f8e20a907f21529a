// The 389 Directory Server fixture against OpenLDAP's command-line tools: a copy of the
// template answers on 127.0.0.1 alone with the imported entries, binds its root DN, takes
// changes, keeps them across a restart, runs beside a second copy with another suffix, and
// is gone with its tree once stopped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dirsrv_fixture.h"
#include "korv_test_support.h"

namespace {

using korvtest::CommandResult;
using korvtest::run_command;

// Neither entry is the suffix dc=example,dc=com itself: the tests search under it, so the fixture
// has to create it. The parent comes before its child and a blank line ends each entry, as LDIF
// needs. The password is here so that one test can check both that anonymous readers don't get it
// and that ann can bind with it.
const char kPeople[] = "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\n"
                       "ou: people\n\n"
                       "dn: uid=ann,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
                       "uid: ann\ncn: Ann Example\nsn: Example\nuserPassword: pw-ann\n\n";

// No -D is passed, so the search is anonymous. -LLL leaves plain LDIF without comments or a
// version line, which lets callers look for exact lines. The status is ldapsearch's exit code,
// which carries the LDAP result: 0 for success, 32 for a base that does not exist.
CommandResult search(const korvtest::Directory &srv, const std::string &base,
                     const std::vector<std::string> &more = {}) {
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-H", srv.url(), "-b", base};
    // Extra arguments go last because ldapsearch wants options first, then the filter, then
    // attribute names, as in {"-s", "one", "(objectClass=*)", "sn"}.
    argv.insert(argv.end(), more.begin(), more.end());
    return run_command(argv);
}

// Only the TCP handshake is tried and nothing is sent, so true means that some process listens on
// that address and port, not that it speaks LDAP.
bool connects(const char *address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    // The result is taken before close. A loopback port without a listener refuses at once, so the
    // checks that expect false do not wait for a timeout.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

} // namespace

TEST(DirsrvFixture, CopyAnswersOnLoopbackWithTheImportedEntries) {
    double made = 0;
    // Asked for before the clock starts, so that the cost of making the template is not counted in
    // the time for one copy. When an earlier call made it, the time reported is 0.
    korvtest::dirsrv_template(&made);
    auto t0 = std::chrono::steady_clock::now();
    korvtest::DirsrvOptions o;
    o.ldif = kPeople;
    // The constructor has to return with the import done and the server answering, since the
    // search below follows without a wait or a retry.
    korvtest::Dirsrv srv(o);
    double started = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::testing::Test::RecordProperty("template_seconds", std::to_string(made));
    ::testing::Test::RecordProperty("copy_and_start_seconds", std::to_string(started));
    printf("template made in %.2f s (0: made before), copy imported and started in %.2f s\n", made,
           started);

    // Anonymous readers see the entries but not the password.
    CommandResult r = search(srv, "dc=example,dc=com", {"(uid=ann)"});
    // A failed search would make the text checks below meaningless, above all the one for the
    // absent password, so the test stops here.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("dn: uid=ann,ou=people,dc=example,dc=com"), std::string::npos);
    EXPECT_NE(r.output.find("cn: Ann Example"), std::string::npos);
    EXPECT_EQ(r.output.find("userPassword"), std::string::npos) << r.output;
    // 127.0.0.1 only; the ldapi socket is in the tree.
    EXPECT_TRUE(connects("127.0.0.1", srv.port()));
    EXPECT_FALSE(connects("127.0.0.2", srv.port()));
    // rfind with position 0 can match only at the start, so 0 means "begins with". The added slash
    // keeps a sibling directory with a longer name from passing.
    EXPECT_EQ(srv.ldapi_path().rfind(srv.dir() + "/", 0), 0u);
    struct stat st;
    EXPECT_EQ(stat(srv.ldapi_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // The root DN binds with its password and nothing else.
    CommandResult who = run_command(
        {"ldapwhoami", "-x", "-H", srv.url(), "-D", srv.root_dn(), "-w", srv.root_password()});
    EXPECT_EQ(who.status, 0) << who.output;
    // The server answers with its normalised, lower-case form of the DN, so the text is compared
    // in lower case and not with root_dn().
    EXPECT_NE(who.output.find("cn=directory manager"), std::string::npos) << who.output;
    who = run_command({"ldapwhoami", "-x", "-H", srv.url(), "-D", srv.root_dn(), "-w", "wrong"});
    // 49 is invalidCredentials; ldapwhoami exits with the LDAP result code.
    EXPECT_EQ(who.status, 49) << who.output;
    // A user binds with the password the import gave.
    who = run_command({"ldapwhoami", "-x", "-H", srv.url(), "-D",
                       "uid=ann,ou=people,dc=example,dc=com", "-w", "pw-ann"});
    EXPECT_EQ(who.status, 0) << who.output;

    // Changes survive a restart on the same port.
    srv.add("dn: uid=ben,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: ben\n"
            "cn: Ben\nsn: B\n\n");
    srv.modify("dn: uid=ann,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: sn\n"
               "sn: Changed\n\n");
    int port = srv.port();
    srv.stop();
    // stop() ends the process but leaves the object and its tree in place, so start() can bring
    // the same data back. The pid is -1 in between.
    EXPECT_EQ(srv.pid(), -1);
    // The listener itself must be gone, not just the stored pid, or the restart on this port would
    // prove nothing.
    EXPECT_FALSE(connects("127.0.0.1", port));
    srv.start();
    EXPECT_EQ(srv.port(), port);
    // Scope "one" returns the direct children of ou=people, which are ann and ben. ldapsearch
    // prints the DN whatever attributes are asked for, so one search shows both the added entry
    // and the changed sn.
    r = search(srv, "ou=people,dc=example,dc=com", {"-s", "one", "(objectClass=*)", "sn"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("dn: uid=ben,ou=people,dc=example,dc=com"), std::string::npos);
    EXPECT_NE(r.output.find("sn: Changed"), std::string::npos) << r.output;
}

TEST(DirsrvFixture, TwoCopiesRunAtOnceWithTheirOwnSuffixesAndAreGoneWhenStopped) {
    korvtest::DirsrvOptions other;
    other.suffix = "dc=other,dc=org";
    other.ldif = "dn: cn=d1,dc=other,dc=org\nobjectClass: organizationalRole\ncn: d1\n\n";
    // No LDIF is given here, so the base search on b finds an entry that the fixture made from the
    // suffix alone, with the ou taken from its first component.
    korvtest::DirsrvOptions remote;
    remote.suffix = "ou=remote,dc=example,dc=com";
    // Declared outside the block because they are checked after both fixtures have been destroyed.
    pid_t pid = -1;
    std::string dir;
    {
        korvtest::Dirsrv a(other);
        korvtest::Dirsrv b(remote);
        EXPECT_NE(a.port(), b.port());
        EXPECT_NE(a.dir(), b.dir());
        CommandResult r = search(a, "dc=other,dc=org", {"(cn=d1)", "cn"});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("dn: cn=d1,dc=other,dc=org"), std::string::npos) << r.output;
        // "ou" has no equals sign, so ldapsearch takes it as an attribute name and uses its
        // default filter, which matches every entry.
        r = search(b, "ou=remote,dc=example,dc=com", {"-s", "base", "ou"});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("ou: remote"), std::string::npos) << r.output;
        // The first copy holds no dc=example,dc=com any more.
        r = search(a, "dc=example,dc=com", {"-s", "base"});
        // 32 is noSuchObject: the base itself is missing, which an empty result with status 0
        // would not show.
        EXPECT_EQ(r.status, 32) << r.output;
        pid = a.pid();
        dir = a.dir();
        // Signal 0 sends nothing and only tests that the process exists. This check gives the one
        // after the block its meaning.
        EXPECT_EQ(kill(pid, 0), 0);
    }
    // A process that has ended but has not been waited for still answers signal 0, so ESRCH shows
    // that the destructor also reaped the child.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST(DirsrvFixture, TlsServerAnswersOverLdapsAndStartTlsForItsAddressAndName) {
    korvtest::DirsrvOptions o;
    o.tls = true;
    korvtest::Dirsrv srv(o);
    ASSERT_GT(srv.ldaps_port(), 0);
    EXPECT_NE(srv.ldaps_port(), srv.port());
    // Hides the file's own search(), which knows nothing of certificates. The settings go through
    // env, so they reach this one child and leave the test process alone. "demand" makes a
    // certificate that can't be verified end the connection.
    auto search = [&](const std::string &ca, std::vector<std::string> how) {
        std::vector<std::string> argv = {
            "env", "LDAPTLS_CACERT=" + ca, "LDAPTLS_REQCERT=demand", "ldapsearch", "-x", "-LLL"};
        argv.insert(argv.end(), how.begin(), how.end());
        argv.insert(argv.end(), {"-b", srv.suffix(), "-s", "base", "dc"});
        return run_command(argv);
    };
    // StartTLS on the plain port as well.
    for (const std::vector<std::string> &how : {std::vector<std::string>{"-H", srv.ldaps_url()},
                                                std::vector<std::string>{"-ZZ", "-H", srv.url()}}) {
        CommandResult r = search(srv.ca_cert_path(), how);
        EXPECT_EQ(r.status, 0) << how.back() << ": " << r.output;
        // The whole output is compared, so a warning or an extra attribute fails too. -ZZ requires
        // StartTLS to succeed; with a single Z the search could go on in the clear and still give
        // this text.
        EXPECT_EQ(r.output, "dn: dc=example,dc=com\ndc: example\n\n") << how.back();
    }
    // The certificate names 127.0.0.1 and localhost (ldapsearch checks "localhost" as the
    // machine's own name, so openssl checks the names); the secure port is on loopback only.
    const std::string at = "127.0.0.1:" + std::to_string(srv.ldaps_port());
    for (const std::vector<std::string> &name :
         {std::vector<std::string>{"-verify_ip", "127.0.0.1"},
          std::vector<std::string>{"-verify_hostname", "localhost"},
          std::vector<std::string>{"-verify_hostname", "elsewhere.example"}}) {
        // -verify_return_error makes s_client give up with status 1 when verification fails;
        // without it the error is printed and the handshake goes on.
        std::vector<std::string> argv = {
            "openssl", "s_client",        "-connect", at, "-verify_return_error",
            "-CAfile", srv.ca_cert_path()};
        argv.insert(argv.end(), name.begin(), name.end());
        // A line with Q on standard input tells s_client to close the session, so the command ends
        // by itself after the handshake.
        CommandResult r = run_command(argv, "Q\n");
        // The third name is one the certificate does not carry. Its status of 1 proves that the
        // names are compared at all and that the first two do not pass just because the CA is
        // known.
        EXPECT_EQ(r.status, name.back() == "elsewhere.example" ? 1 : 0) << name.back() << r.output;
    }
    EXPECT_FALSE(connects("127.0.0.2", srv.ldaps_port()));
    // Without its CA the certificate is refused.
    EXPECT_EQ(search("/dev/null", {"-H", srv.ldaps_url()}).status, 255);
}
