// The write tools as drop-ins for ldap-utils' ldapadd, ldapmodify, ldapdelete, ldapmodrdn,
// ldapcompare, ldappasswd, ldapwhoami and ldapexop: one sequence of steps run through the
// ldap-utils tool against one slapd and through the project's tool against its twin, loaded
// with the same directory; at every step the exit status and standard output are equal, and
// at the end the two directories hold the same entries. Then a write sent to a server that
// answers with a referral, reported without -C and chased with it, with two slapd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "korv_test_support.h"
#include "slapd_fixture.h"

namespace {

const std::string kBase = "dc=example,dc=com";
const std::string kAdmin = "cn=admin,dc=example,dc=com";

const char kDirectory[] = "dn: ou=people,dc=example,dc=com\n"
                          "objectClass: organizationalUnit\n"
                          "ou: people\n"
                          "\n"
                          "dn: uid=alice,ou=people,dc=example,dc=com\n"
                          "objectClass: inetOrgPerson\n"
                          "uid: alice\n"
                          "cn: Alice\n"
                          "sn: Liddell\n"
                          "userPassword: alicepw\n"
                          "\n"
                          "dn: ou=tree,dc=example,dc=com\n"
                          "objectClass: organizationalUnit\n"
                          "ou: tree\n"
                          "\n"
                          "dn: ou=branch,ou=tree,dc=example,dc=com\n"
                          "objectClass: organizationalUnit\n"
                          "ou: branch\n"
                          "\n"
                          "dn: cn=leaf,ou=branch,ou=tree,dc=example,dc=com\n"
                          "objectClass: person\n"
                          "cn: leaf\n"
                          "sn: leaf\n";

korvtest::SlapdOptions twin_options() {
    korvtest::SlapdOptions o;
    o.ldif = kDirectory;
    // Users change their own passwords; everyone reads.
    o.database_config = {"access to attrs=userPassword by self write by anonymous auth by * none",
                         "access to * by self write by * read"};
    return o;
}

std::string tool_path(const std::string &name) {
    return std::string(KORV_BINARY_DIR) + "/tools/korv" + name + "/korv" + name;
}

struct Outcome {
    int status;
    std::string out;
};

// Runs argv with standard error to a file of its own, so that only standard output is kept.
Outcome run(const std::vector<std::string> &argv, const std::string &dir,
            const std::string &input) {
    std::vector<std::string> sh = {"sh", "-c", "exec \"$@\" 2>>\"$KORV_ERR\"", "sh"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    setenv("KORV_ERR", (dir + "/stderr").c_str(), 1);
    korvtest::CommandResult r = korvtest::run_command(sh, input, 30000);
    unsetenv("KORV_ERR");
    return {r.status, r.output};
}

// One step: the tool's name as ldap-utils has it, its arguments ("{URI}" the server, "{ADMIN}"
// the root DN's bind, "{FILE}" the step's file), standard input, the file's contents.
struct Step {
    const char *tool;
    std::vector<std::string> args;
    std::string input = "";
    std::string file = "";
    int status = -1;              // the exit status both must have (-1: whatever ldap-utils gives)
    bool random_password = false; // the output names a generated password
};

const std::vector<Step> &steps() {
    static const std::vector<Step> list = {
        // Adds: a binary value (a JPEG's first octets, NUL included) and UTF-8 values.
        {"ldapadd",
         {"{ADMIN}", "-f", "{FILE}"},
         "",
         "dn: cn=Zoë Ångström,ou=people,dc=example,dc=com\n"
         "objectClass: inetOrgPerson\n"
         "cn: Zoë Ångström\n"
         "sn:: w4VuZ3N0csO2bQ==\n"
         "jpegPhoto:: /9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U\n"
         "description: 東京 and Zürich\n"
         "\n"
         "dn: cn=bob,ou=people,dc=example,dc=com\n"
         "objectClass: person\n"
         "cn: bob\n"
         "sn: builder\n"
         "userPassword: bobpw\n",
         0},
        // The same again: already there, stops at the first (68); with -c goes on and adds the
        // new one, exiting with the last error.
        {"ldapadd",
         {"{ADMIN}", "-f", "{FILE}"},
         "",
         "dn: cn=bob,ou=people,dc=example,dc=com\nobjectClass: person\ncn: bob\nsn: b\n",
         68},
        {"ldapadd",
         {"{ADMIN}", "-c", "-f", "{FILE}"},
         "",
         "dn: cn=bob,ou=people,dc=example,dc=com\nobjectClass: person\ncn: bob\nsn: b\n\n"
         "dn: cn=carol,ou=people,dc=example,dc=com\nobjectClass: person\ncn: carol\nsn: c\n",
         68},
        // Modify from a file and from standard input; -a adds a content record.
        {"ldapmodify",
         {"{ADMIN}", "-f", "{FILE}"},
         "",
         "dn: cn=bob,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: sn\nsn: Builder\n"
         "-\nadd: description\ndescription: one\ndescription: two\n",
         0},
        {"ldapmodify",
         {"{ADMIN}"},
         "dn: cn=bob,ou=people,dc=example,dc=com\nchangetype: modify\n"
         "delete: description\ndescription: one\n-\nadd: telephoneNumber\n"
         "telephoneNumber: +1 555 0100\n",
         "",
         0},
        {"ldapmodify",
         {"{ADMIN}", "-a"},
         "dn: cn=dave,ou=people,dc=example,dc=com\nobjectClass: person\ncn: dave\nsn: d\n",
         "",
         0},
        // -n sends nothing; -v shows the changes.
        {"ldapmodify",
         {"{ADMIN}", "-n", "-f", "{FILE}"},
         "",
         "dn: cn=dave,ou=people,dc=example,dc=com\nchangetype: delete\n",
         0},
        {"ldapmodify",
         {"{ADMIN}", "-v", "-f", "{FILE}"},
         "",
         "dn: cn=dave,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: sn\n"
         "sn:: RMOkdmU=\n-\nadd: description\ndescription: plain\n",
         0},
        // Every change type in one file.
        {"ldapmodify",
         {"{ADMIN}", "-f", "{FILE}"},
         "",
         "version: 1\n\n"
         "dn: cn=erin,ou=people,dc=example,dc=com\nchangetype: add\nobjectClass: person\n"
         "cn: erin\nsn: e\n\n"
         "dn: cn=erin,ou=people,dc=example,dc=com\nchangetype: modify\nadd: description\n"
         "description: x\n-\n\n"
         "dn: cn=erin,ou=people,dc=example,dc=com\nchangetype: modrdn\nnewrdn: cn=erin2\n"
         "deleteoldrdn: 1\n\n"
         "dn: cn=erin2,ou=people,dc=example,dc=com\nchangetype: moddn\nnewrdn: cn=erin3\n"
         "deleteoldrdn: 0\nnewsuperior: ou=tree,dc=example,dc=com\n\n"
         "dn: cn=dave,ou=people,dc=example,dc=com\nchangetype: delete\n",
         0},
        // A malformed record sends nothing: alone, and with -c between two good ones.
        {"ldapmodify",
         {"{ADMIN}", "-f", "{FILE}"},
         "",
         "dn: cn=bad,ou=people,dc=example,dc=com\nchangetype: add\nobjectClass: person\n"
         "cn:: !!!!\nsn: bad\n",
         247},
        {"ldapmodify",
         {"{ADMIN}", "-c", "-f", "{FILE}"},
         "",
         "dn: cn=f1,ou=people,dc=example,dc=com\nchangetype: add\nobjectClass: person\n"
         "cn: f1\nsn: f\n\n"
         "dn: cn=bad,ou=people,dc=example,dc=com\nchangetype: add\nobjectClass: person\n"
         "cn:: !!!!\nsn: bad\n\n"
         "dn: cn=f2,ou=people,dc=example,dc=com\nchangetype: add\nobjectClass: person\n"
         "cn: f2\nsn: f\n",
         247},
        // An anonymous write is refused by the server (8: slapd asks for a bind).
        {"ldapadd",
         {"-x", "-H", "{URI}"},
         "dn: cn=anon,ou=people,dc=example,dc=com\nobjectClass: person\ncn: anon\nsn: a\n",
         "",
         8},
        // Renames: keeping the old RDN, removing it, moving the entry.
        {"ldapmodrdn",
         {"{ADMIN}", "cn=carol,ou=people,dc=example,dc=com", "cn=caroline"},
         "",
         "",
         0},
        {"ldapmodrdn",
         {"{ADMIN}", "-r", "cn=caroline,ou=people,dc=example,dc=com", "cn=cara"},
         "",
         "",
         0},
        {"ldapmodrdn",
         {"{ADMIN}", "-r", "-s", "ou=tree,dc=example,dc=com", "cn=cara,ou=people,dc=example,dc=com",
          "cn=cara"},
         "",
         "",
         0},
        {"ldapmodrdn",
         {"{ADMIN}", "-v", "cn=nobody,ou=people,dc=example,dc=com", "cn=x"},
         "",
         "",
         32},
        {"ldapmodrdn",
         {"{ADMIN}", "-f", "{FILE}"},
         "",
         "cn=f1,ou=people,dc=example,dc=com\ncn=f1b\n",
         0},
        // Compares: true, false, quiet, base64, an entry that is not there.
        {"ldapcompare", {"{ADMIN}", "cn=bob,ou=people,dc=example,dc=com", "sn:Builder"}, "", "", 6},
        {"ldapcompare",
         {"{ADMIN}", "cn=bob,ou=people,dc=example,dc=com", "sn:builder2"},
         "",
         "",
         5},
        {"ldapcompare",
         {"{ADMIN}", "-z", "cn=bob,ou=people,dc=example,dc=com", "sn:Builder"},
         "",
         "",
         6},
        {"ldapcompare",
         {"{ADMIN}", "cn=Zoë Ångström,ou=people,dc=example,dc=com", "sn::w4VuZ3N0csO2bQ=="},
         "",
         "",
         6},
        {"ldapcompare", {"{ADMIN}", "cn=nobody,ou=people,dc=example,dc=com", "sn:x"}, "", "", 32},
        // Deletes: a leaf, a non-leaf (66), a subtree with -r (searched one entry at a time), a
        // list with -c.
        {"ldapdelete", {"{ADMIN}", "cn=leaf,ou=branch,ou=tree,dc=example,dc=com"}, "", "", 0},
        {"ldapdelete", {"{ADMIN}", "ou=tree,dc=example,dc=com"}, "", "", 66},
        {"ldapdelete", {"{ADMIN}", "-r", "-z", "1", "ou=tree,dc=example,dc=com"}, "", "", 0},
        {"ldapdelete",
         {"{ADMIN}", "-c", "-f", "{FILE}"},
         "",
         "cn=nobody,ou=people,dc=example,dc=com\ncn=f2,ou=people,dc=example,dc=com\n",
         32},
        // Passwords: set, then bind with the new one and the old one; generated.
        {"ldappasswd",
         {"{ADMIN}", "-s", "alicenew", "uid=alice,ou=people,dc=example,dc=com"},
         "",
         "",
         0},
        {"ldapwhoami",
         {"-x", "-H", "{URI}", "-D", "uid=alice,ou=people,dc=example,dc=com", "-w", "alicenew"},
         "",
         "",
         0},
        {"ldapwhoami",
         {"-x", "-H", "{URI}", "-D", "uid=alice,ou=people,dc=example,dc=com", "-w", "alicepw"},
         "",
         "",
         49},
        {"ldappasswd",
         {"-x", "-H", "{URI}", "-D", "cn=bob,ou=people,dc=example,dc=com", "-w", "bobpw", "-a",
          "bobpw"},
         "",
         "",
         0,
         true},
        {"ldappasswd",
         {"-x", "-H", "{URI}", "-D", "cn=bob,ou=people,dc=example,dc=com", "-w", "bobpw", "-s",
          "x"},
         "",
         "",
         49},
        // Who am I, and extended operations.
        {"ldapwhoami", {"{ADMIN}"}, "", "", 0},
        {"ldapwhoami", {"-x", "-H", "{URI}"}, "", "", 0},
        {"ldapexop", {"{ADMIN}", "whoami"}, "", "", 0},
        {"ldapexop", {"{ADMIN}", "1.3.6.1.4.1.4203.1.11.3"}, "", "", 0},
        {"ldapexop", {"{ADMIN}", "1.2.3.4.5:value"}, "", "", 1},
        {"ldapexop", {"{ADMIN}", "cancel", "999"}, "", "", 1},
    };
    return list;
}

std::vector<std::string> expand(const std::vector<std::string> &args, const std::string &uri,
                                const std::string &file) {
    std::vector<std::string> out;
    for (const std::string &a : args) {
        if (a == "{ADMIN}") {
            for (const std::string &b :
                 {std::string("-x"), std::string("-H"), uri, std::string("-D"), kAdmin,
                  std::string("-w"), std::string("secret")})
                out.push_back(b);
        } else {
            out.push_back(a == "{URI}" ? uri : a == "{FILE}" ? file : a);
        }
    }
    return out;
}

// The directory's entries as LDIF, user attributes without userPassword, in a fixed order.
std::string dump(const korvtest::Slapd &srv, const std::string &dir) {
    Outcome r = run({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", srv.url(), "-D",
                     kAdmin, "-w", "secret", "-b", kBase},
                    dir, "");
    std::vector<std::string> entries;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find("\n\n", pos);
        std::string e = r.out.substr(pos, end == std::string::npos ? end : end - pos);
        std::string kept;
        size_t at = 0;
        while (at < e.size()) {
            size_t nl = std::min(e.find('\n', at), e.size());
            std::string line = e.substr(at, nl - at);
            if (line.rfind("userPassword:", 0) != 0)
                kept += line + "\n";
            at = nl + 1;
        }
        entries.push_back(kept);
        if (end == std::string::npos)
            break;
        pos = end + 2;
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const std::string &e : entries)
        out += e + "\n";
    return out;
}

class WriteTools : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = korvtest::make_temp_dir("write-tools");
        setenv("HOME", dir_.c_str(), 1);
        setenv("LDAPNOINIT", "1", 1);
    }
    void TearDown() override {
        unsetenv("LDAPNOINIT");
        korvtest::remove_tree(dir_);
    }
    std::string dir_;
};

TEST_F(WriteTools, EveryStepPrintsAndExitsAsTheLdapUtilsToolAndTheDirectoriesEndEqual) {
    korvtest::Slapd theirs(twin_options());
    korvtest::Slapd ours(twin_options());
    static const std::regex generated("New password: [^\n]*");
    int n = 0;
    for (const Step &step : steps()) {
        std::string file = dir_ + "/step" + std::to_string(++n);
        korvtest::write_file(file, step.file);
        std::vector<std::string> a = expand(step.args, theirs.url(), file);
        std::vector<std::string> b = expand(step.args, ours.url(), file);
        a.insert(a.begin(), step.tool);
        b.insert(b.begin(), tool_path(step.tool));
        Outcome want = run(a, dir_, step.input);
        Outcome got = run(b, dir_, step.input);
        std::string line = std::to_string(n) + ": " + step.tool;
        for (size_t i = 1; i < a.size(); i++)
            line += " " + a[i];
        if (step.status >= 0) {
            EXPECT_EQ(want.status, step.status) << line << "\n" << want.out;
        }
        EXPECT_EQ(got.status, want.status) << line;
        if (step.random_password) {
            EXPECT_TRUE(std::regex_search(got.out, generated)) << line << "\n" << got.out;
            want.out = std::regex_replace(want.out, generated, "New password: X");
            got.out = std::regex_replace(got.out, generated, "New password: X");
        }
        EXPECT_EQ(got.out, want.out) << line;
    }
    std::string theirs_now = dump(theirs, dir_);
    EXPECT_NE(theirs_now.find("dn: cn=f1b,ou=people"), std::string::npos) << theirs_now;
    EXPECT_EQ(dump(ours, dir_), theirs_now);
}

// A write sent to a server that holds a referral for the entry's part of the tree: without -C
// the referral is reported as ldapadd reports it (exit 10) and nothing is written; with -C (as
// korvldapsearch's) it is chased, and the entry lands on the server the referral names.
TEST_F(WriteTools, AReferralForAWriteIsReportedOrWithCChased) {
    korvtest::SlapdOptions other = twin_options();
    // The chase binds anonymously, as ldap-utils' do.
    other.global_config = {"allow update_anon"};
    other.database_config = {"access to * by * write"};
    other.ldif = "dn: ou=elsewhere,dc=example,dc=com\nobjectClass: organizationalUnit\n"
                 "ou: elsewhere\n";
    korvtest::Slapd target(other);
    korvtest::SlapdOptions first = twin_options();
    first.ldif += "\ndn: ou=elsewhere,dc=example,dc=com\nobjectClass: referral\n"
                  "objectClass: extensibleObject\nou: elsewhere\nref: " +
                  target.url() + "/ou=elsewhere,dc=example,dc=com\n";
    korvtest::Slapd origin(first);
    const std::string entry = "dn: cn=far,ou=elsewhere,dc=example,dc=com\nobjectClass: person\n"
                              "cn: far\nsn: far\n";
    std::vector<std::string> args = {"-x", "-H", origin.url(), "-D", kAdmin, "-w", "secret"};
    std::vector<std::string> a = args, b = args;
    a.insert(a.begin(), "ldapadd");
    b.insert(b.begin(), tool_path("ldapadd"));
    Outcome want = run(a, dir_, entry);
    Outcome got = run(b, dir_, entry);
    EXPECT_EQ(want.status, 10);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_NE(korvtest::read_file(dir_ + "/stderr").find("\t\t" + target.url()), std::string::npos);

    // ldap-utils' write tools have no -C: ours chases as korvldapsearch does.
    b.push_back("-C");
    got = run(b, dir_, entry);
    EXPECT_EQ(got.status, 0) << korvtest::read_file(dir_ + "/stderr");
    EXPECT_EQ(got.out, "adding new entry \"cn=far,ou=elsewhere,dc=example,dc=com\"\n\n");
    Outcome found = run({"ldapsearch", "-x", "-LLL", "-H", target.url(), "-b",
                         "cn=far,ou=elsewhere,dc=example,dc=com", "-s", "base", "1.1"},
                        dir_, "");
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.out, "dn: cn=far,ou=elsewhere,dc=example,dc=com\n\n");
}

// Each tool's --help and manual page come from one table: the page the build wrote is the one
// --manpage prints, and both name the shared flags and the tool's own.
TEST_F(WriteTools, HelpAndManualPageOfEveryToolSayTheSame) {
    const struct {
        const char *tool;
        std::vector<const char *> flags;
    } tools[] = {{"ldapmodify", {"-a", "-S FILE"}},
                 {"ldapadd", {"-S FILE"}},
                 {"ldapdelete", {"-r", "-z LIMIT"}},
                 {"ldapmodrdn", {"-r", "-s NEWSUP"}},
                 {"ldapcompare", {"-z"}},
                 {"ldappasswd", {"-A", "-s NEWPW", "-T FILE"}},
                 {"ldapwhoami", {}},
                 {"ldapexop", {}}};
    for (const auto &t : tools) {
        std::string program = tool_path(t.tool);
        Outcome help = run({program, "--help"}, dir_, "");
        EXPECT_EQ(help.status, 0) << t.tool;
        EXPECT_EQ(help.out.rfind(std::string("usage: korv") + t.tool + " ", 0), 0u) << help.out;
        std::vector<const char *> flags = t.flags;
        for (const char *shared : {"-H URI", "-D DN", "-w PASSWORD", "-W", "-y FILE", "-Y MECH",
                                   "-I", "-Z", "-e [!]EXT", "-c", "-n", "-v", "--keydb FILE"})
            flags.push_back(shared);
        for (const char *flag : flags)
            EXPECT_NE(help.out.find(std::string("\n  ") + flag), std::string::npos)
                << t.tool << ": " << flag;
        Outcome page = run({program, "--manpage"}, dir_, "");
        EXPECT_EQ(page.status, 0) << t.tool;
        EXPECT_EQ(korvtest::read_file(program + ".1"), page.out) << t.tool;
        EXPECT_NE(page.out.find(".B \"\\-I\""), std::string::npos) << t.tool;
    }
}

// -S: every record that was not applied goes to the file, after a line that says why, and
// the records that were applied do not; the malformed one was sent nowhere.
TEST_F(WriteTools, RejectedRecordsGoToTheFileOfSWithTheirErrors) {
    korvtest::Slapd srv(twin_options());
    const std::string bad = "dn: cn=bad,ou=people,dc=example,dc=com\nchangetype: add\n"
                            "objectClass: person\ncn:: !!!!\nsn: bad\n";
    const std::string exists = "dn: ou=people,dc=example,dc=com\nchangetype: add\n"
                               "objectClass: organizationalUnit\nou: people\n";
    const std::string good = "dn: cn=good,ou=people,dc=example,dc=com\nchangetype: add\n"
                             "objectClass: person\ncn: good\nsn: good\n";
    const std::string rejects = dir_ + "/rejects.ldif";
    Outcome r = run({tool_path("ldapmodify"), "-x", "-H", srv.url(), "-D", kAdmin, "-w", "secret",
                     "-c", "-S", rejects},
                    dir_, bad + "\n" + exists + "\n" + good);
    EXPECT_EQ(r.status, 68);
    EXPECT_EQ(korvtest::read_file(rejects), "# Error: Bad parameter to an ldap routine (-9)\n" +
                                                bad + "\n" + "# Error: Already exists (68)\n" +
                                                exists + "\n");
    EXPECT_EQ(r.out, "adding new entry \"ou=people,dc=example,dc=com\"\n\n"
                     "adding new entry \"cn=good,ou=people,dc=example,dc=com\"\n\n");
    Outcome found = run({"ldapsearch", "-x", "-LLL", "-H", srv.url(), "-b",
                         "ou=people,dc=example,dc=com", "(|(cn=good)(cn=bad))", "1.1"},
                        dir_, "");
    EXPECT_EQ(found.out, "dn: cn=good,ou=people,dc=example,dc=com\n\n");
}

} // namespace
