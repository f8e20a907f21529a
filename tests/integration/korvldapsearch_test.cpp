// korvldapsearch as a drop-in for ldapsearch: a table of command lines, each run through
// OpenLDAP's ldapsearch and through korvldapsearch against the same slapd, whose standard
// output (after unfolding) and exit status must be equal, or differ only as the row says and
// for the reason it gives, and whose standard error must hold what the row names. Then the
// configuration files and variables, -w and -W, and what only korvldapsearch does: its
// refusals, its time-outs, its connection errors, its help and manual page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_ldap_server.h"
#include "korv_test_support.h"
#include "dirsrv_fixture.h"
#include "slapd_fixture.h"

namespace {

const std::string kBase = "dc=example,dc=com";

std::string tool() {
    return std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch";
}

struct Outcome {
    int status;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs argv with standard output and standard error apart (the error goes through a file).
Outcome run(const std::vector<std::string> &argv, const std::string &dir,
            const std::string &input = "") {
    std::string err_file = dir + "/stderr";
    std::vector<std::string> sh = {"sh", "-c", "exec \"$@\" 2>\"$KORV_ERR\"", "sh"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    setenv("KORV_ERR", err_file.c_str(), 1);
    korvtest::CommandResult r = korvtest::run_command(sh, input, 20000);
    unsetenv("KORV_ERR");
    return {r.status, r.output, korvtest::read_file(err_file)};
}

// LDIF with its folded lines joined again.
std::string unfold(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == ' ') {
            i++;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Each "file://PATH" of -t replaced by the file's contents (the names are random).
std::string inline_value_files(const std::string &text) {
    static const std::regex url("file://(/[^\n]*)");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), url);
    size_t last = 0;
    for (auto m = begin; m != std::sregex_iterator(); ++m) {
        out += text.substr(last, static_cast<size_t>(m->position()) - last);
        std::string path = (*m)[1];
        out += "<" + korvtest::read_file(path) + ">";
        unlink(path.c_str());
        last = static_cast<size_t>(m->position() + m->length());
    }
    return out + text.substr(last);
}

struct Case {
    std::vector<std::string> args; // "{URI}" stands for the server's URL
    // What is known to differ: texts of ldapsearch's output and what korvldapsearch prints in
    // their place, and korvldapsearch's exit status when it is not ldapsearch's (-1: same).
    std::vector<std::pair<std::string, std::string>> replaced = {};
    int our_status = -1;
    const char *reason = "";
    std::string input = "";
    // Whether korvldapsearch's stderr holds the first line of ldapsearch's (its "ldap_...: "
    // prefix left out): false where the two word a refused command line each their own way.
    bool same_diagnostic = true;
};

// The directory of the test program (KORV_TEST_DIRECTORY: slapd or 389 Directory Server) with
// the sample directory, server-side sorting and a referral object.
korvtest::Directory &server() {
    static korvtest::Directory *srv = [] {
        korvtest::SlapdOptions o;
        o.ldif = korvtest::read_file(std::string(KORV_SOURCE_DIR) + "/tools/sample/sample.ldif");
        o.add_suffix_entry = false;
        o.global_config = {"moduleload sssvlv", "moduleload deref", "moduleload ppolicy"};
        // The sort contexts of a tool that just exited are released by slapd a little later:
        // room for them, so that the next run of the table is not told the server is busy (51).
        o.database_config = {"overlay sssvlv", "sssvlv-max 64", "overlay deref", "overlay ppolicy"};
        korvtest::DirsrvOptions d; // 389 sorts by itself
        d.ldif = o.ldif;
        d.add_suffix_entry = false;
        korvtest::Directory *s = korvtest::start_directory(o, d).release();
        s->add("dn: cn=secret,dc=example,dc=com\n"
               "objectClass: person\n"
               "cn: secret\n"
               "sn: secret\n"
               "userPassword: {SSHA}c2VjcmV0c2FsdA==\n"
               "description:: YQli\n",
               false);
        if (korvtest::directory_kind() != korvtest::DirectoryKind::dirsrv) {
            // A password policy that asks for a new password after a reset, and a user whose
            // password was reset.
            s->add("dn: cn=mustchange,dc=example,dc=com\n"
                   "objectClass: person\n"
                   "objectClass: pwdPolicy\n"
                   "cn: mustchange\n"
                   "sn: mustchange\n"
                   "pwdAttribute: userPassword\n"
                   "pwdMustChange: TRUE\n");
            s->add("dn: cn=policed,dc=example,dc=com\n"
                   "objectClass: person\n"
                   "cn: policed\n"
                   "sn: policed\n"
                   "userPassword: policed\n"
                   "pwdPolicySubentry: cn=mustchange,dc=example,dc=com\n"
                   "pwdReset: TRUE\n");
        }
        s->add("dn: ou=elsewhere,dc=example,dc=com\n"
               "objectClass: referral\n"
               "objectClass: extensibleObject\n"
               "ou: elsewhere\n"
               "ref: ldap://127.0.0.1:9/ou=elsewhere,dc=other,dc=com\n",
               true);
        return s;
    }();
    return *srv;
}

bool on_389() {
    return korvtest::directory_kind() == korvtest::DirectoryKind::dirsrv;
}

// The directories that -C follows, started by the first case that names {CHASE}: the first
// (dc=chase,dc=com) refers ou=plain,ou=one and ou=onward,ou=two to the second (dc=second,
// dc=org), whose ou=far,ou=onward refers on to the third (dc=third,dc=org). Each referral
// object is the last entry of its subtree, so that its reference is the last answer of its
// server: ldapsearch prints the referred answers as they arrive, korvldapsearch right after
// the reference, and both then print the same.
std::vector<std::unique_ptr<korvtest::Directory>> *chase_servers = nullptr; // stopped at exit

std::string chase_url() {
    static std::string url = [] {
        chase_servers = new std::vector<std::unique_ptr<korvtest::Directory>>();
        std::atexit([] { delete chase_servers; });
        auto start = [](const std::string &suffix, const std::string &ldif) {
            korvtest::SlapdOptions o;
            o.suffix = suffix;
            o.ldif = ldif;
            korvtest::DirsrvOptions d;
            d.suffix = suffix;
            d.ldif = ldif;
            chase_servers->push_back(korvtest::start_directory(o, d));
            return chase_servers->back().get();
        };
        auto entry = [](const std::string &dn, const std::string &rest) {
            return "dn: " + dn + "\n" + rest + "\n";
        };
        auto unit = [&](const std::string &dn, const std::string &ou) {
            return entry(dn, "objectClass: organizationalUnit\nou: " + ou + "\n");
        };
        auto role = [&](const std::string &dn, const std::string &cn) {
            return entry(dn, "objectClass: organizationalRole\ncn: " + cn + "\n");
        };
        auto referral = [&](const std::string &dn, const std::string &ou, const std::string &to) {
            return entry(dn, "objectClass: referral\nobjectClass: extensibleObject\nou: " + ou +
                                 "\nref: " + to + "\n");
        };
        korvtest::Directory *third = start("dc=third,dc=org", role("cn=t1,dc=third,dc=org", "t1"));
        korvtest::Directory *second =
            start("dc=second,dc=org", unit("ou=plain,dc=second,dc=org", "plain") +
                                          role("cn=p1,ou=plain,dc=second,dc=org", "p1") +
                                          role("cn=p2,ou=plain,dc=second,dc=org", "p2") +
                                          unit("ou=onward,dc=second,dc=org", "onward") +
                                          role("cn=o1,ou=onward,dc=second,dc=org", "o1") +
                                          referral("ou=far,ou=onward,dc=second,dc=org", "far",
                                                   third->url() + "/dc=third,dc=org"));
        korvtest::Directory *first = start(
            "dc=chase,dc=com",
            unit("ou=one,dc=chase,dc=com", "one") + role("cn=c1,ou=one,dc=chase,dc=com", "c1") +
                referral("ou=plain,ou=one,dc=chase,dc=com", "plain",
                         second->url() + "/ou=plain,dc=second,dc=org") +
                unit("ou=two,dc=chase,dc=com", "two") + role("cn=c2,ou=two,dc=chase,dc=com", "c2") +
                referral("ou=onward,ou=two,dc=chase,dc=com", "onward",
                         second->url() + "/ou=onward,dc=second,dc=org") +
                // A reference nobody can follow (nothing listens there) at the start of the
                // first page, as a domain controller sends its partitions' references.
                unit("ou=three,dc=chase,dc=com", "three") +
                referral("ou=gone,ou=three,dc=chase,dc=com", "gone",
                         "ldap://127.0.0.1:9/ou=gone,dc=nowhere") +
                role("cn=t1,ou=three,dc=chase,dc=com", "t1") +
                role("cn=t2,ou=three,dc=chase,dc=com", "t2") +
                role("cn=t3,ou=three,dc=chase,dc=com", "t3") +
                role("cn=t4,ou=three,dc=chase,dc=com", "t4"));
        return first->url();
    }();
    return url;
}

// 389 Directory Server marks its sort response critical; libldap prints a critical response
// control as "false" (seen with a scripted server sending 01 01 ff).
const std::pair<std::string, std::string> kCriticalSortResponse = {
    "control: 1.2.840.113556.1.4.474 false", "control: 1.2.840.113556.1.4.474 true"};

const Case kCases[] = {
    {{"-x", "-H", "{URI}", "-b", kBase}},
    {{"-x", "-H", "{URI}", "-b", kBase, "(uid=asmith)", "cn", "mail"}},
    {{"-x", "-L", "-H", "{URI}", "-b", kBase, "(uid=*)", "cn"}},
    {{"-x", "-LL", "-H", "{URI}", "-b", kBase, "(uid=*)", "cn"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "(ou=*)", "ou"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "cn", "sn"}}, // no filter given
    {{"-x", "-H", "{URI}", "-b", kBase, "-s", "one", "-A"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-s", "base", "(objectClass=*)", "+"}},
    {{"-x", "-H", "{URI}", "-b", "ou=missing," + kBase}}, // 32 and a matched DN
    {{"-x", "-LLL", "-H", "{URI}", "-b", "ou=missing," + kBase}},
    {{"-x", "-H", "{URI}", "-b", "ou=elsewhere," + kBase}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", "ou=elsewhere," + kBase}},
    {{"-x", "-LLL", "-M", "-H", "{URI}", "-b", "ou=elsewhere," + kBase}},
    {{"-x", "-MM", "-H", "{URI}", "-b", "ou=elsewhere," + kBase}},
    {{"-x", "-e", "!manageDSAit", "-H", "{URI}", "-b", "ou=elsewhere," + kBase}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-s", "base", "-e", "assert=(objectClass=*)", "1.1"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-s", "base", "-e", "!assert=(cn=nomatch)", "1.1"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-s", "base", "-E", "1.2.3.4=::aGVsbG8=", "1.1"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-s", "base", "-E", "!1.2.3.4=:hello", "1.1"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-z", "2"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "-z", "2"}}, // the diagnostics on stderr
    // Always in base64: userPassword, ";binary"; control characters make a value base64.
    {{"-x", "-H", "{URI}", "-b", kBase, "(cn=secret)", "userPassword", "description"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "-t", "(cn=secret)", "userPassword"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "(cn=secret)", "userPassword;binary"}},
    {{"-x", "-H", "{URI}", "-b", "", "-s", "base", "(objectClass=*)", "namingContexts"}},
    {{"-x", "-H", "{URI}", "-s", "base", "-b", ""}},
    {{"-x", "-H", "{URI}", "-s", "base", "-b", "", "+"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-s", "children", "(ou=*)", "1.1"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", "ou=people," + kBase, "-s", "children", "-u", "(uid=a*)",
      "uid"}},
    {{"-x", "-H", "{URI}", "-b", kBase, " (uid=asmith)", "cn"}}, // blanks: 249
    {{"-x", "-H", "{URI}", "-b", kBase, "(uid=asmith)\t", "cn"}},
    // Binds: -w, and -W reading standard input when there is no terminal, what follows the
    // password left for -f -.
    {{"-x", "-D", "{ROOTDN}", "-w", "{ROOTPW}", "-H", "{URI}", "-b", kBase, "-s", "base", "1.1"}},
    {{"-x", "-D", "{ROOTDN}", "-w", "wrong", "-H", "{URI}", "-b", kBase, "-s", "base", "1.1"}},
    {{"-x", "-D", "{ROOTDN}", "-w", "wrong", "-W", "-H", "{URI}"}},
    {{"-x", "-D", "{ROOTDN}", "-y", "/dev/null", "-w", "wrong", "-H", "{URI}"}},
    {{"-x", "-D", "{ROOTDN}", "-W", "-H", "{URI}", "-b", kBase, "-f", "-", "(uid=%s)", "1.1"},
     {},
     -1,
     "",
     "{ROOTPW}\nasmith\nbjones\n"},
    // The extensions of -e and -E, sent as ldapsearch sends them or refused as it refuses them.
    {{"-x", "-e", "!noop", "-H", "{URI}", "-b", kBase, "-s", "base", "1.1"}},
    {{"-x", "-e", "relax", "-e", "postread=cn", "-e", "preread", "-H", "{URI}", "-b", kBase, "-s",
      "base", "1.1"}},
    {{"-x", "-e", "chaining=chainingPreferred/referralsRequired", "-H", "{URI}", "-b", kBase, "-s",
      "base", "1.1"}},
    {{"-x", "-e", "chaining=bogus", "-H", "{URI}"}},
    {{"-x", "-e", "authzid=dn:cn=x", "-H", "{URI}"}},
    {{"-x", "-e", "!authzid=u:x", "-H", "{URI}", "-b", kBase, "-s", "base", "1.1"}},
    {{"-x", "-E", "domainScope", "-E", "!dontUseCopy", "-E", "accountUsability", "-H", "{URI}",
      "-b", kBase, "-s", "base", "1.1"}},
    {{"-x", "-E", "dontUseCopy", "-H", "{URI}"}},
    {{"-x", "-E", "mv=(objectClass=top)", "-H", "{URI}", "-b", kBase, "-s", "base"}},
    {{"-x", "-E", "mv=(cn", "-H", "{URI}"}},
    {{"-x", "-E", "subentries=false", "-H", "{URI}", "-b", kBase, "-s", "base", "1.1"}},
    {{"-x", "-E", "subentries=maybe", "-H", "{URI}"}},
    {{"-x", "-E", "typesOnly", "-H", "{URI}"}},
    // The password policy of the bind: what the server says follows the bind's line.
    {{"-x", "-LLL", "-D", "cn=policed," + kBase, "-w", "policed", "-e", "ppolicy", "-H", "{URI}",
      "-b", kBase, "-s", "base", "1.1"}},
    {{"-x", "-LLL", "-D", "cn=policed," + kBase, "-w", "policed", "-H", "{URI}", "-b", kBase, "-s",
      "base", "1.1"}},
    {{"-x", "-e", "!ppolicy", "-H", "{URI}"}},
    // Dereference: the attributes of the entries named, printed as comments at every level.
    {{"-x", "-H", "{URI}", "-b", kBase, "-E", "deref=member:cn,sn;seeAlso:cn",
      "(objectClass=groupOfNames)", "member"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "-E", "!deref=member:uid", "(cn=Research)",
      "member"}},
    {{"-x", "-E", "deref=member", "-H", "{URI}"}},
    // -o takes the keys of ldap.conf too (its URI and BASE not used, as in ldapsearch).
    {{"-x", "-o", "sizelimit=2", "-o", "DEREF=always", "-H", "{URI}", "-b", kBase, "1.1"}},
    {{"-x", "-o", "URI=ldap://127.0.0.1:9", "-o", "BASE=ou=x", "-H", "{URI}", "-b", kBase, "-s",
      "base", "1.1"}},
    {{"-x", "-o", "BOGUS=1", "-H", "{URI}"}},
    {{"-x", "-e", "mv=(cn=x)", "-H", "{URI}"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-z", "none", "-l", "max", "(cn=*a*)", "cn"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-a", "always", "-l", "30", "(uid=b*)"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-o", "ldif-wrap=no", "(uid=zangstrom)"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-o", "ldif-wrap=20", "(uid=zangstrom)"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-o", "nettimeout=5", "(uid=asmith)", "1.1"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-t", "(uid=zangstrom)"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "-tt", "(uid=asmith)", "cn", "jpegPhoto"}},
    {{"-x", "-u", "-H", "{URI}", "-b", "ou=people," + kBase, "-s", "one", "-tt", "-T", "{DIR}",
      "(uid=*)", "uid"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-S", "uid", "(objectClass=*)", "uid"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "-S", "", "(cn=*)", "cn"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-E", "pr=3/noprompt", "(uid=*)", "1.1"}},
    {{"-x", "-L", "-H", "{URI}", "-b", kBase, "-E", "!pr=4/noprompt", "(uid=*)", "uid"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "-E", "pr=2/noprompt", "(uid=*)", "1.1"}},
    {{"-x", "-LLL", "-H", "{URI}", "-b", "ou=people," + kBase, "-E", "pr=3", "(uid=*)", "1.1"},
     {},
     -1,
     "",
     "\n2\nq\n"},
    {{"-x", "-LLL", "-H", "{URI}", "-b", "ou=people," + kBase, "-S", "uid", "-E", "pr=3/noprompt",
      "(uid=*)", "uid"}},
    {{"-x", "-H", "{URI}", "-b", "ou=people," + kBase, "-s", "one", "-E",
      "sss=-uid:caseIgnoreOrderingMatch", "(uid=*)", "uid"}},
    {{"-x", "-H", "{URI}", "-b", "ou=people," + kBase, "-s", "one", "-E",
      "!sss=uid:caseIgnoreOrderingMatch", "-E", "vlv=1/1/3/0", "(uid=*)", "uid"}},
    // The next window's offset moves on by AFTER, whatever BEFORE is.
    {{"-x", "-H", "{URI}", "-b", "ou=people," + kBase, "-s", "one", "-E",
      "sss=uid:caseIgnoreOrderingMatch", "-E", "vlv=2/1/2/0", "(uid=*)", "uid"}},
    {{"-x", "-H", "{URI}", "-b", kBase, "-f", "-", "(uid=%s)", "cn"},
     {},
     -1,
     "",
     "asmith\nnobody\nbjones\n"},
    {{"-x", "-LLL", "-H", "{URI}", "-b", kBase, "-f", "-", "(uid=%s)", "cn"},
     {},
     -1,
     "",
     "asmith\nnobody\nbjones\n"},
    {{"-x", "-H", "{URI}", "-b", kBase, "-s", "base", "-f", "-"}, {}, -1, "", "asmith\nbjones\n"},
    {{"-x", "-H", "{URI}", "-b", kBase, "-f", "-", "-c", "(uid=%s)", "cn"},
     {},
     87,
     "a bad filter is the library's 87 where libldap gives -7 (exit 249)",
     "asmith\n(\nbjones\n"},
    {{"-x", "-H", "{URI}", "-b", kBase, "(cn=abc\\)"},
     {},
     87,
     "a bad filter is the library's 87 where libldap gives -7 (exit 249)"},
    {{"-x", "-H", "{URI}", "-b", kBase, "-n", "(uid=*)", "cn"}},
    {{"-x", "-P", "2", "-H", "{URI}", "-b", kBase}}, // slapd refuses v2
    {{"-x", "-H", "ldap://127.0.0.1:9 {URI}", "-b", kBase, "(uid=asmith)"}},
    {{"-x", "-H", "ldap://127.0.0.1:9,{URI}", "-b", kBase, "(uid=asmith)"}},
    {{"-x", "-H", "{LDAPI}", "-b", kBase, "(uid=asmith)"}},
    {{"-x", "-H", "{URI}"}},  // BASE of LDAPCONF
    {{"-x", "(uid=bjones)"}}, // URI and BASE too
    {{"-x", "-H", "ldap://127.0.0.1:9", "-b", kBase},
     {},
     81,
     "the library's 81 where libldap gives -1 (exit 255)"},
    // -C: each search reference followed is printed where it came, then what it led to; one
    // level, chained through a second reference, one-level scope, and a referral result
    // (followed without being printed).
    {{"-x", "-C", "-H", "{CHASE}", "-b", "ou=one,dc=chase,dc=com"}},
    {{"-x", "-C", "-L", "-H", "{CHASE}", "-b", "ou=one,dc=chase,dc=com", "-s", "one"}},
    {{"-x", "-C", "-H", "{CHASE}", "-b", "ou=two,dc=chase,dc=com"}},
    {{"-x", "-C", "-LL", "-H", "{CHASE}", "-b", "ou=two,dc=chase,dc=com", "cn"}},
    {{"-x", "-C", "-LLL", "-H", "{CHASE}", "-b", "ou=two,dc=chase,dc=com", "1.1"}},
    {{"-x", "-C", "-H", "{CHASE}", "-b", "ou=plain,ou=one,dc=chase,dc=com"}},
    {{"-x", "-H", "{CHASE}", "-b", "ou=two,dc=chase,dc=com"}}, // without -C: not followed
    // -C and a reference that cannot be followed: printed where it came, counted, the server's
    // result and exit status; paging goes on to the last page; a referral result that cannot be
    // followed is the result (10 and its URL).
    {{"-x", "-C", "-H", "{CHASE}", "-b", "ou=three,dc=chase,dc=com"}},
    {{"-x", "-C", "-LLL", "-H", "{CHASE}", "-b", "ou=three,dc=chase,dc=com", "1.1"}},
    {{"-x", "-C", "-E", "pr=2/noprompt", "-H", "{CHASE}", "-b", "ou=three,dc=chase,dc=com"},
     {{"search: 4\n", "search: 3\n"}, {"search: 5\n", "search: 4\n"}},
     -1,
     "each page's message id: libldap spends one on the attempt to follow the reference"},
    {{"-x", "-C", "-LLL", "-E", "pr=3/noprompt", "-H", "{CHASE}", "-b", "ou=three,dc=chase,dc=com",
      "cn"}},
    {{"-x", "-C", "-H", "{CHASE}", "-b", "ou=gone,ou=three,dc=chase,dc=com"}},
    {{"-x", "-C", "-LLL", "-H", "{CHASE}", "-b", "ou=gone,ou=three,dc=chase,dc=com"}},
    {{"-x", "-s", "bogus"}, {}, -1, "", "", false},
    {{"-x", "-z", "lots"}, {}, -1, "", "", false},
};

class Korvldapsearch : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        dir_ = new std::string(korvtest::make_temp_dir("korvldapsearch"));
        korvtest::write_file(*dir_ + "/ldap.conf", "# test configuration\nURI " + server().url() +
                                                       "\n  BASE   " + kBase + "\n");
        setenv("LDAPCONF", (*dir_ + "/ldap.conf").c_str(), 1);
        setenv("HOME", dir_->c_str(), 1);
        unsetenv("LDAPURI");
        unsetenv("LDAPBASE");
        unsetenv("LDAPNOINIT");
    }
    static void TearDownTestSuite() {
        korvtest::remove_tree(*dir_);
        delete dir_;
    }
    static std::string *dir_; // the suite's temporary directory (HOME, configuration, files)
};
std::string *Korvldapsearch::dir_ = nullptr;

std::vector<std::string> expand(const std::vector<std::string> &args) {
    std::vector<std::string> out;
    for (std::string a : args) {
        if (a.find("{CHASE}") != std::string::npos)
            a.replace(a.find("{CHASE}"), 7, chase_url());
        for (const auto &[key, value] :
             {std::pair<std::string, std::string>{"{URI}", server().url()},
              {"{LDAPI}", server().ldapi_url()},
              {"{ROOTDN}", server().root_dn()},
              {"{ROOTPW}", server().root_password()},
              {"{DIR}", *Korvldapsearch::dir_}}) {
            size_t at = a.find(key);
            if (at != std::string::npos)
                a.replace(at, key.size(), value);
        }
        out.push_back(a);
    }
    return out;
}

// The output compared: unfolded, -t files inlined, and the context identifier of a VLV answer
// blanked (slapd makes a new one for every connection).
std::string normalised(const std::string &out) {
    static const std::regex vlv_control(
        "(control: 2\\.16\\.840\\.1\\.113730\\.3\\.4\\.10 (true|false)) [A-Za-z0-9+/=]+");
    static const std::regex vlv_context("(vlvResult: .*context=)[A-Za-z0-9+/=]*");
    std::string text = inline_value_files(unfold(out));
    text = std::regex_replace(text, vlv_control, "$1 (VLV answer)");
    return std::regex_replace(text, vlv_context, "$1(context)");
}

// Whether a run was refused with 51 by the server's sort overlay.
bool told_busy(const Outcome &o) {
    return o.out.find("Server is busy") != std::string::npos ||
           o.err.find("Server is busy") != std::string::npos;
}

} // namespace

TEST_F(Korvldapsearch, PrintsWhatLdapsearchPrintsAndExitsAsItDoes) {
    for (const Case &c : kCases) {
        std::vector<std::string> args = expand(c.args);
        std::string line;
        for (const std::string &a : args)
            line += " '" + a + "'";
        std::vector<std::string> theirs_argv = {"ldapsearch"};
        theirs_argv.insert(theirs_argv.end(), args.begin(), args.end());
        std::vector<std::string> ours_argv = {tool()};
        ours_argv.insert(ours_argv.end(), args.begin(), args.end());
        // slapd's sort overlay releases the sort context of a connection that just closed a
        // little later, and a new connection given the same slot is then told "Server is busy"
        // (51): the pair runs again, a bounded number of times, until neither side is told so.
        Outcome theirs, ours;
        for (int attempt = 0; attempt < 50; attempt++) {
            std::string input = expand({c.input})[0];
            theirs = run(theirs_argv, *dir_, input);
            ours = run(ours_argv, *dir_, input);
            if (!told_busy(theirs) && !told_busy(ours))
                break;
            usleep(20000);
        }
        std::string expected = normalised(theirs.out);
        // A named difference applies where ldapsearch's text appears (a server may not give
        // rise to it: 389 answers a search based at a referral object otherwise).
        std::vector<std::pair<std::string, std::string>> replaced = c.replaced;
        if (on_389())
            replaced.push_back(kCriticalSortResponse);
        for (const auto &[from, to] : replaced)
            for (size_t at = expected.find(from); at != std::string::npos;
                 at = expected.find(from, at + to.size()))
                expected.replace(at, from.size(), to);
        EXPECT_EQ(normalised(ours.out), expected)
            << "for" << line << "\n"
            << c.reason << "\nldapsearch's stderr: " << theirs.err
            << "\nkorvldapsearch's stderr: " << ours.err;
        if (c.same_diagnostic && c.our_status < 0 && !theirs.err.empty()) {
            std::string first = theirs.err.substr(0, theirs.err.find('\n'));
            if (first.compare(0, 5, "ldap_") == 0 && first.find(": ") != std::string::npos)
                first = first.substr(first.find(": ") + 2);
            EXPECT_NE(ours.err.find(first), std::string::npos)
                << "for" << line << "\nldapsearch's stderr: " << theirs.err
                << "\nkorvldapsearch's stderr: " << ours.err;
        }
        EXPECT_EQ(ours.status, c.our_status >= 0 ? c.our_status : theirs.status)
            << "for" << line << " " << c.reason << "\n"
            << ours.err;
    }
}

TEST_F(Korvldapsearch, ConfigurationFilesAndVariablesApplyInLdapsearchsOrder) {
    // ~/.ldaprc comes before LDAPCONF's file (whose BASE wins); the variables come last.
    korvtest::write_file(*dir_ + "/.ldaprc",
                         "BASE ou=groups," + kBase + "\nURI ldap://127.0.0.1:9\n");
    korvtest::write_file(*dir_ + "/uri-only.conf", "URI " + server().ldapi_url() + "\n");
    std::vector<std::vector<std::string>> env_cases = {{},
                                                       {"LDAPBASE", "ou=people," + kBase},
                                                       {"LDAPURI", server().ldapi_url()},
                                                       {"LDAPCONF", *dir_ + "/uri-only.conf"}};
    for (const std::vector<std::string> &env : env_cases) {
        if (!env.empty())
            setenv(env[0].c_str(), env[1].c_str(), 1);
        Outcome theirs =
            run({"ldapsearch", "-x", "-LLL", "-s", "one", "(objectClass=*)", "1.1"}, *dir_);
        Outcome ours = run({tool(), "-x", "-LLL", "-s", "one", "(objectClass=*)", "1.1"}, *dir_);
        if (!env.empty() && env[0] == "LDAPCONF")
            setenv("LDAPCONF", (*dir_ + "/ldap.conf").c_str(), 1);
        else if (!env.empty())
            unsetenv(env[0].c_str());
        EXPECT_EQ(ours.out, theirs.out) << (env.empty() ? "~/.ldaprc" : env[0]);
        EXPECT_EQ(ours.status, theirs.status) << ours.err;
    }
    unlink((*dir_ + "/.ldaprc").c_str());
}

// The keys beyond URI and BASE, from LDAPCONF's file, the user's ldaprc, LDAPRC's file and the
// LDAP<KEY> variables, against ldapsearch with the same settings.
TEST_F(Korvldapsearch, ConfigurationKeysAndVariablesActAsInLdapsearch) {
    std::string uri = server().url();
    std::string hostport = uri.substr(uri.find("//") + 2);
    std::string host = hostport.substr(0, hostport.rfind(':'));
    std::string port = hostport.substr(hostport.rfind(':') + 1);
    struct {
        std::string file;                                     // what LDAPCONF's file says
        std::vector<std::pair<std::string, std::string>> env; // variables set for the run
        std::vector<std::string> args;
    } cases[] = {
        {"SIZELIMIT 2\n", {}, {"(objectClass=*)", "1.1"}},
        {"sizelimit 2\n", {{"LDAPSIZELIMIT", "3"}}, {"(objectClass=*)", "1.1"}},
        {"SIZELIMIT 2\n", {}, {"-z", "4", "(objectClass=*)", "1.1"}},
        {"DEREF always\n", {}, {"(uid=a*)", "1.1"}},
        {"TIMELIMIT 30\nTIMEOUT 30\nNETWORK_TIMEOUT 5\n", {}, {"(uid=asmith)", "cn"}},
        {"BINDDN " + server().root_dn() + "\n", {}, {"-w", "wrong", "-s", "base", "1.1"}},
        {"BINDDN " + server().root_dn() + "\n", {}, {"-s", "base", "1.1"}},
        {"", {{"LDAPBINDDN", server().root_dn()}}, {"-w", "wrong", "-s", "base", "1.1"}},
        {"URI ldap://127.0.0.1:9\nHOST " + hostport + "\n", {}, {"-s", "base", "1.1"}},
        {"HOST " + hostport + "\nURI ldap://127.0.0.1:9\n", {}, {"-s", "base", "1.1"}},
        {"PORT " + port + "\nHOST " + host + "\n", {}, {"-s", "base", "1.1"}},
        {"HOST " + host + "\nPORT " + port + "\n", {}, {"-s", "base", "1.1"}},
        {"PORT " + port + "\n", {{"LDAPHOST", host}}, {"-s", "base", "1.1"}},
        {"SIZELIMIT 1\n", {{"LDAPRC", "korvrc"}}, {"(objectClass=*)", "1.1"}},
        {"SIZELIMIT 1\n", {{"LDAPNOINIT", "1"}}, {"-H", uri, "-b", kBase, "(uid=a*)", "1.1"}},
    };
    // LDAPRC's file in the home directory with a leading dot: it comes after LDAPCONF's.
    korvtest::write_file(*dir_ + "/.korvrc", "SIZELIMIT 3\n");
    for (const auto &c : cases) {
        std::string conf = *dir_ + "/keys.conf";
        bool has_uri = c.file.find("URI") != std::string::npos ||
                       c.file.find("HOST") != std::string::npos ||
                       std::any_of(c.env.begin(), c.env.end(),
                                   [](const auto &e) { return e.first == "LDAPHOST"; });
        korvtest::write_file(conf, (has_uri ? "" : "URI " + uri + "\n") + "BASE " + kBase + "\n" +
                                       c.file);
        setenv("LDAPCONF", conf.c_str(), 1);
        for (const auto &[name, value] : c.env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<std::string> theirs_argv = {"ldapsearch", "-x", "-LLL"};
        std::vector<std::string> ours_argv = {tool(), "-x", "-LLL"};
        theirs_argv.insert(theirs_argv.end(), c.args.begin(), c.args.end());
        ours_argv.insert(ours_argv.end(), c.args.begin(), c.args.end());
        Outcome theirs = run(theirs_argv, *dir_);
        Outcome ours = run(ours_argv, *dir_);
        for (const auto &[name, value] : c.env)
            unsetenv(name.c_str());
        std::string what = c.file + (c.env.empty() ? "" : c.env[0].first + "=" + c.env[0].second);
        EXPECT_EQ(ours.out, theirs.out) << what;
        // Not reaching the server is the library's 81 where libldap gives -1 (exit 255).
        EXPECT_EQ(ours.status, theirs.status == 255 ? 81 : theirs.status) << what << "\n"
                                                                          << theirs.err << ours.err;
    }
    unlink((*dir_ + "/.korvrc").c_str());
    setenv("LDAPCONF", (*dir_ + "/ldap.conf").c_str(), 1);
}

// A listening socket that never answers: the kernel completes the connection, nobody reads.
struct SilentServer {
    int fd = -1;
    int port = 0;
    explicit SilentServer(int backlog) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(a.sin_port);
    }
    ~SilentServer() {
        close(fd);
    }
};

TEST_F(Korvldapsearch, TimeLimitBoundsTheWaitForAServerThatNeverAnswers) {
    SilentServer silent(8);
    std::string url = "ldap://127.0.0.1:" + std::to_string(silent.port);
    auto start = std::chrono::steady_clock::now();
    Outcome r = run({tool(), "-x", "-l", "1", "-H", url, "-b", kBase}, *dir_);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 85) << r.err;
    EXPECT_NE(r.err.find("no answer from the server within 1 seconds"), std::string::npos) << r.err;
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(r.out, "");
}

// The password of -w is gone from the process's command line while the tool waits for the bind.
TEST_F(Korvldapsearch, PasswordOfWIsWipedFromTheCommandLine) {
    SilentServer silent(8);
    std::string url = "ldap://127.0.0.1:" + std::to_string(silent.port);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(tool().c_str(), "korvldapsearch", "-x", "-D", "cn=x", "-w", "hunter2", "-l", "10",
              "-H", url.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The bind is sent once the command line is read: wait (bounded) for the connection.
    int conn = -1;
    for (int i = 0; i < 500 && conn < 0; i++) {
        conn = accept4(silent.fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (conn < 0)
            usleep(10000);
    }
    std::string cmdline = korvtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    korvtest::stop_child(pid, 2000);
    if (conn >= 0)
        close(conn);
    ASSERT_GE(conn, 0) << "korvldapsearch never connected";
    EXPECT_NE(cmdline.find("cn=x"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("hunter2"), std::string::npos) << cmdline;
}

// -W on a terminal: the password typed before the prompt appears is kept (echo goes off without
// flushing the input), and it is not echoed.
TEST_F(Korvldapsearch, PromptKeepsAPasswordTypedAheadOnTheTerminal) {
    std::vector<std::string> args = expand(
        {"-x", "-LLL", "-W", "-D", "{ROOTDN}", "-H", "{URI}", "-b", kBase, "-s", "base", "1.1"});
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char *> argv = {const_cast<char *>("korvldapsearch")};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(tool().c_str(), argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string typed = server().root_password() + "\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string screen;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break; // the tool has exited and closed the terminal
        screen.append(buf, static_cast<size_t>(n));
    }
    korvtest::stop_child(pid, 2000);
    close(master);
    EXPECT_NE(screen.find("Enter LDAP Password: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("dn: " + kBase), std::string::npos) << screen;
    // What was typed before echo went off is echoed by the terminal; nothing after the prompt.
    EXPECT_EQ(screen.find(server().root_password(), screen.find("Enter LDAP Password: ")),
              std::string::npos)
        << screen;
}

TEST_F(Korvldapsearch, NetTimeoutBoundsAConnectThatHangs) {
    // With its accept queue full, the listener drops further connection attempts: connect()
    // waits for an answer that never comes.
    SilentServer full(0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.port));
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::string url = "ldap://127.0.0.1:" + std::to_string(full.port);
    auto start = std::chrono::steady_clock::now();
    Outcome r = run({tool(), "-x", "-o", "nettimeout=1", "-H", url, "-b", kBase}, *dir_);
    auto waited = std::chrono::steady_clock::now() - start;
    for (int fd : fillers)
        close(fd);
    EXPECT_TRUE(r.status == 81 || r.status == 91) << r.status << " " << r.err;
    EXPECT_NE(
        r.err.find("connect to 127.0.0.1:" + std::to_string(full.port) + ": Connection timed out"),
        std::string::npos)
        << r.err;
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(Korvldapsearch, SaysWhatWentWrongOnStandardError) {
    struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> err; // lines expected on stderr
    } cases[] = {
        {{"-x", "-H", "ldap://127.0.0.1:9", "-b", kBase},
         81,
         {"korvldapsearch: bind: Can't contact LDAP server (81)",
          "korvldapsearch: connect to 127.0.0.1:9: Connection refused"}},
        {{"-x", "-LLL", "-H", "{URI}", "-b", "ou=missing," + kBase},
         32,
         {"No such object (32)", "Matched DN: " + kBase}},
        // slapd answers with a referral result, which -C cannot follow: it is the result. 389
        // answers with a search reference and success: the reference is printed, and the
        // search succeeded (as ldapsearch says).
        {{"-x", "-LLL", "-C", "-H", "{URI}", "-b", "ou=elsewhere," + kBase},
         on_389() ? 0 : 10,
         on_389()
             ? std::vector<std::string>{}
             : std::vector<
                   std::string>{"Referral: ldap://127.0.0.1:9/ou=elsewhere,dc=other,dc=com??sub"}},
        {{"-x", "-D", "{ROOTDN}", "-w", "hunter2", "-w", "hunter2", "-H", "{URI}", "-b", kBase},
         49,
         {"warning: a password given with -w can be seen by other users of this machine; use "
          "-W to be asked for it or -y FILE to read it from a file"}},
        {{"-x", "-H", "ldaps://127.0.0.1:636 ldap://127.0.0.1:9"},
         1,
         {"ldaps:// and other servers cannot be mixed"}},
        {{"-x", "-E", "sync=ro", "-H", "{URI}"}, 1, {"Invalid search extension name: sync"}},
        {{"-x", "-e", "bauthzid", "-H", "{URI}"}, 1, {"Invalid general control name: bauthzid"}},
        {{"-x", "-e", "!relax=x", "-H", "{URI}"}, 1, {"\"!relax=x\" takes no value"}},
        {{"-x", "-j9"}, 1, {"unknown flag -j"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {tool()};
        for (const std::string &a : expand(c.args))
            argv.push_back(a);
        Outcome r = run(argv, *dir_);
        EXPECT_EQ(r.status, c.status) << c.args[2] << "\n" << r.err;
        for (const std::string &line : c.err)
            EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
        if (c.status == 49) { // the warning is written once for two -w
            EXPECT_EQ(r.err.find("warning"), r.err.rfind("warning")) << r.err;
        }
    }
}

// --charset: the filter is read in the code page and text values come out in it (base64 where
// the bytes ask for it, plain where the substitutes left only ASCII); binary values stay as
// received.
TEST_F(Korvldapsearch, CharsetReadsTheFilterAndWritesTextValuesInTheCodePage) {
    setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
    Outcome plain = run({tool(), "-x", "-LLL", "-b", kBase, "(uid=zangstrom)", "jpegPhoto"}, *dir_);
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::string photo = unfold(plain.out);
    ASSERT_NE(photo.find("jpegPhoto:: "), std::string::npos) << plain.out;
    photo = photo.substr(photo.find("jpegPhoto:: "));
    struct {
        const char *charset, *filter, *cn;
    } cases[] = {{"ISO-8859-1", "(sn=\xC5ngstr\xF6m)", "cn:: Wm/rIMVuZ3N0cvZt\n"},
                 {"GB18030", "(uid=zangstrom)", "cn:: Wm+BMIo1IIEwhzNuZ3N0coEwizJt\n"},
                 {"ISO-8859-7", "(uid=zangstrom)", "cn: Zo? ?ngstr?m\n"}};
    for (const auto &c : cases) {
        Outcome r = run({tool(), "-x", "-LLL", "-b", kBase, "--charset", c.charset, c.filter, "cn",
                         "jpegPhoto"},
                        *dir_);
        EXPECT_EQ(r.status, 0) << c.charset << r.err;
        EXPECT_NE(r.out.find(c.cn), std::string::npos) << c.charset << "\n" << r.out;
        EXPECT_NE(unfold(r.out).find(photo), std::string::npos) << c.charset;
    }
    Outcome bad = run({tool(), "-x", "-b", kBase, "--charset", "latin1"}, *dir_);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("cannot use the character set \"latin1\""), std::string::npos)
        << bad.err;
}

TEST_F(Korvldapsearch, HelpListsEveryFlagAndWhatIsNotSupportedYet) {
    Outcome r = run({tool(), "--help"}, *dir_);
    EXPECT_EQ(r.status, 0);
    size_t unsupported = r.out.find("Not supported yet");
    ASSERT_NE(unsupported, std::string::npos) << r.out;
    for (const char *flag : {"-A",
                             "-a DEREF",
                             "-b BASE",
                             "-C",
                             "-E [!]EXT",
                             "-f FILE",
                             "-H URI",
                             "-l LIMIT",
                             "-L",
                             "-M",
                             "-o OPT=VALUE",
                             "-P VERSION",
                             "-S ATTR",
                             "-t",
                             "-T DIR",
                             "-W",
                             "-y FILE",
                             "-z LIMIT",
                             "--keydb FILE",
                             "--keydb-pass-file FILE",
                             "--cert-label LABEL",
                             "-Y MECH",
                             "-Z",
                             "-O PROPS",
                             "-Q",
                             "-N",
                             "-I",
                             "--whoami",
                             "--charset NAME"})
        EXPECT_LT(r.out.find(std::string("  ") + flag), unsupported) << flag;
    for (const char *flag : {"-d LEVEL"})
        EXPECT_NE(r.out.find(std::string("  ") + flag, unsupported), std::string::npos) << flag;
    for (const char *key : {"URI", "BASE", "SIZELIMIT", "TIMELIMIT", "DEREF", "BINDDN", "HOST",
                            "PORT", "NETWORK_TIMEOUT", "TIMEOUT"})
        EXPECT_NE(r.out.find(std::string("  ") + key + " "), std::string::npos) << key;
}

// The manual pages are written by the tools from the tables their --help prints: every flag,
// command and key of --help is on the page.
TEST_F(Korvldapsearch, ManualPagesSayWhatHelpSays) {
    for (const std::string &program :
         {tool(), std::string(KORV_BINARY_DIR) + "/tools/korvkeydb/korvkeydb"}) {
        Outcome help = run({program, "--help"}, *dir_);
        ASSERT_EQ(help.status, 0) << program;
        std::string page = korvtest::read_file(program + ".1");
        ASSERT_NE(page.find(".SH SYNOPSIS"), std::string::npos) << program;
        Outcome generated = run({program, "--manpage"}, *dir_);
        EXPECT_EQ(generated.out, page) << program;
        static const std::regex term("^  ([-A-Za-z_][^ \n]*( [A-Z[][^ \n]*)?)",
                                     std::regex::multiline);
        int terms = 0;
        for (auto m = std::sregex_iterator(help.out.begin(), help.out.end(), term);
             m != std::sregex_iterator(); ++m, ++terms) {
            std::string roff;
            for (char c : (*m)[1].str())
                roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(page.find(".B \"" + roff), std::string::npos) << program << ": " << roff;
        }
        EXPECT_GT(terms, 3) << program;
    }
}

TEST_F(Korvldapsearch, AnEntryThatCannotBeDecodedEndsTheSearchWith84) {
    using korvtest::ber::octets;
    using korvtest::ber::tlv;
    struct {
        const char *what;
        std::string entry_op; // the SearchResultEntry's protocol operation
    } cases[] = {
        {"a value longer than its set",
         tlv(0x64,
             octets("cn=bad") + tlv(0x30, tlv(0x30, octets("cn") + tlv(0x31, std::string("\x04\x05"
                                                                                         "ab",
                                                                                         4)))))},
        {"a type that is not a string",
         tlv(0x64,
             octets("cn=bad") + tlv(0x30, tlv(0x30, korvtest::ber::integer(5) + tlv(0x31, ""))))},
        {"no attribute list", tlv(0x64, octets("cn=bad"))},
        {"a DN that is not a string", tlv(0x64, korvtest::ber::integer(1) + tlv(0x30, ""))},
    };
    for (const auto &c : cases) {
        korvtest::FakeScript script;
        std::string bad = c.entry_op;
        script.read()
            .send(korvtest::bind_response(1))
            .read()
            .reply([bad](const korvtest::FakeRequest &r) {
                return korvtest::search_entry(r.id, "cn=good", {{"cn", {"good"}}}) +
                       korvtest::ldap_message(r.id, bad) + korvtest::search_done(r.id);
            })
            .read();
        korvtest::FakeLdapServer srv(script);
        Outcome r = run({tool(), "-x", "-LLL", "-H", srv.url(), "-b", "cn=x"}, *dir_);
        EXPECT_EQ(r.status, 84) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, "dn: cn=good\ncn: good\n\n") << c.what;
        EXPECT_NE(r.err.find("an entry from the server cannot be decoded"), std::string::npos)
            << c.what << "\n"
            << r.err;
    }
}

TEST_F(Korvldapsearch, EntryControlsArePrintedAsLdapsearchPrintsThem) {
    // No directory of the suite sends entry controls on demand (persistent search is not in
    // slapd): a scripted server sends an entry carrying an entry-change notice and a control
    // unknown to both tools, to ldapsearch and to korvldapsearch alike.
    std::string change = korvtest::ber::tlv(0x30, korvtest::ber::enumerated(1));
    std::string controls = korvtest::control("2.16.840.1.113730.3.4.7", false, &change) +
                           korvtest::control("1.2.3.4", false);
    korvtest::FakeScript script;
    script.read()
        .reply([](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id); })
        .read()
        .reply([controls](const korvtest::FakeRequest &r) {
            return korvtest::search_entry(r.id, "cn=x", {{"cn", {"x"}}}, controls) +
                   korvtest::search_done(r.id);
        })
        .read();
    korvtest::FakeLdapServer srv(script);
    for (const char *level : {"-x", "-L", "-LL", "-LLL"}) {
        Outcome theirs = run({"ldapsearch", "-x", level, "-H", srv.url(), "-b", "cn=x"}, *dir_);
        Outcome ours = run({tool(), "-x", level, "-H", srv.url(), "-b", "cn=x"}, *dir_);
        EXPECT_EQ(ours.out, theirs.out) << level;
        EXPECT_NE(ours.out.find("persistentSearch: add\n"), std::string::npos) << level;
        EXPECT_EQ(ours.status, 0) << level << "\n" << ours.err;
    }
}

TEST_F(Korvldapsearch, FriendlyNamesAreWrittenAsLdapsearchWritesThem) {
    // DNs that the suite's directories do not hold all at once (hexadecimal values, a DN the
    // parser refuses): a scripted server sends them to both tools alike.
    const std::vector<std::string> dns = {"cn=a\\,b,ou=x,dc=example,dc=com",
                                          "cn=a+sn=b,ou=x,dc=com",
                                          "uid=x,dc=a,ou=b,dc=c,dc=d",
                                          "cn=\\23x,o=y",
                                          "o=a b,c=US",
                                          "cn=\"q,u\",o=x",
                                          "DC=Example,DC=COM",
                                          "cn=\xc3\xa9,dc=x",
                                          "cn=a\\2Bb\\3Dc\\3Cd\\3Ee\\3Bf\\22g\\5Ch,dc=x",
                                          "cn=\\ a\\ ,dc=x",
                                          "cn=x,dc=y,o=z,dc=w",
                                          "cn=#0403616263,dc=x",
                                          "bad dn",
                                          ""};
    korvtest::FakeScript script;
    script.read()
        .reply([](const korvtest::FakeRequest &r) { return korvtest::bind_response(r.id); })
        .read()
        .reply([dns](const korvtest::FakeRequest &r) {
            std::string out;
            for (const std::string &dn : dns)
                out += korvtest::search_entry(r.id, dn, {{"cn", {"x"}}});
            return out + korvtest::search_done(r.id);
        })
        .read();
    korvtest::FakeLdapServer srv(script);
    for (const char *level : {"-x", "-LLL"}) {
        Outcome theirs =
            run({"ldapsearch", "-x", "-u", level, "-H", srv.url(), "-b", "cn=x"}, *dir_);
        Outcome ours = run({tool(), "-x", "-u", level, "-H", srv.url(), "-b", "cn=x"}, *dir_);
        EXPECT_EQ(ours.out, theirs.out) << level;
        EXPECT_NE(ours.out.find("ufn: a\\2Cb, x, example.com\n"), std::string::npos) << level;
        EXPECT_EQ(ours.status, 0) << level << "\n" << ours.err;
    }
}
