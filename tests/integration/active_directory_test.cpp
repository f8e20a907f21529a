// Against a Samba AD domain controller (tests/support/samba_ad_fixture.h): tables of command
// lines, each run through OpenLDAP's ldapsearch and through korvldapsearch, whose standard
// output must be the same bytes and whose exit status must be the same; and a host program's
// paged walk from the domain root with chasing on. The DC's Configuration partition is a
// reference in every search from the domain root, to the domain's own name, which does not
// resolve.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <sys/stat.h>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvldap/korvldap.h"
#include "korv_test_support.h"
#include "decode.h"
#include "ldap_controls.h"
#include "ldap_getentry.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "samba_ad_fixture.h"

namespace {

std::string tool() {
    return std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch";
}

// One DC for the test program, started by the first test that needs it and stopped at exit;
// Administrator holds a ticket.
korvtest::SambaDc *dc = nullptr;

// Stops the DC when the program ends.
struct StopAtExit {
    ~StopAtExit() {
        delete dc;
        dc = nullptr;
    }
} stop_at_exit;

// Why the tests cannot run: the reason to skip (no DC possible here) or to fail (it would not
// start); both empty once the DC runs.
void start_dc(std::string &skip, std::string &failure) {
    skip = korvtest::samba_dc_unavailable();
    if (!skip.empty() || dc != nullptr)
        return;
    try {
        auto started = std::make_unique<korvtest::SambaDc>();
        std::string kinit;
        if (!started->kinit(&kinit))
            throw std::runtime_error("kinit Administrator: " + kinit);
        std::string pw = started->dir() + "/password";
        korvtest::write_file(pw, started->admin_password());
        chmod(pw.c_str(), 0600);
        dc = started.release();
    } catch (const std::exception &e) {
        failure = e.what();
    }
}

struct Case {
    const char *what;
    std::vector<std::string> args; // {NAME} stands for a setting of the DC, as expand() says
    const char *shows = "";        // what ldapsearch's output holds, so the row tests its case
    // What is known to differ: texts of ldapsearch's output, in order, and what korvldapsearch
    // prints in their place, for the reason given.
    std::vector<std::pair<std::string, std::string>> replaced = {};
    const char *reason = "";
};

class ActiveDirectory : public ::testing::Test {
  public:
    void SetUp() override {
        std::string skip, failure;
        start_dc(skip, failure);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        ASSERT_EQ(failure, "");
    }
};

std::string expand(std::string a) {
    const std::pair<const char *, std::string> names[] = {
        {"{LDAP}", dc->ldap_url()},   {"{LDAPS}", dc->ldaps_url()},
        {"{IP}", "ldap://127.0.0.1"}, {"{BASE}", dc->domain_dn()},
        {"{ADMIN}", dc->admin_dn()},  {"{PWFILE}", dc->dir() + "/password"},
        {"{USER}", dc->user_dn(7)},   {"{PEOPLE}", dc->people_dn()},
        {"{GROUP}", dc->group_dn()},  {"{INNER}", dc->inner_dn()},
    };
    for (const auto &[key, value] : names)
        for (size_t at = a.find(key); at != std::string::npos; at = a.find(key, at + value.size()))
            a.replace(at, strlen(key), value);
    return a;
}

// Where two outputs part: the first line that differs in each, with its number and the sizes.
std::string first_difference(const std::string &ours, const std::string &theirs) {
    size_t at = 0, line = 1;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) {
        if (ours[at] == '\n')
            line++;
        at++;
    }
    size_t start = ours.rfind('\n', at == 0 ? 0 : at - 1);
    start = start == std::string::npos || at == 0 ? 0 : start + 1;
    auto line_of = [&](const std::string &s) {
        return s.substr(start, s.find('\n', start) - start);
    };
    return "line " + std::to_string(line) + ": korvldapsearch '" + line_of(ours) +
           "', ldapsearch '" + line_of(theirs) + "' (" + std::to_string(ours.size()) + " and " +
           std::to_string(theirs.size()) + " bytes)";
}

std::string quoted(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &a : args)
        line += " '" + a + "'";
    return line;
}

// Runs the row through both tools and compares what they print and how they exit.
void expect_same(const Case &c) {
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(expand(a));
    std::vector<std::string> theirs_argv = {"ldapsearch"};
    theirs_argv.insert(theirs_argv.end(), args.begin(), args.end());
    std::vector<std::string> ours_argv = {tool()};
    ours_argv.insert(ours_argv.end(), args.begin(), args.end());
    korvtest::ClientRun theirs = dc->run(theirs_argv);
    korvtest::ClientRun ours = dc->run(ours_argv);
    std::string line = c.what + std::string(":") + quoted(args);
    EXPECT_NE(theirs.out.find(expand(c.shows)), std::string::npos)
        << "for " << line << ": ldapsearch's output does not hold \"" << c.shows << "\"\n"
        << theirs.out.substr(0, 2000) << theirs.err;
    std::string expected = theirs.out;
    for (const auto &[from, to] : c.replaced)
        for (size_t at = expected.find(from); at != std::string::npos;
             at = expected.find(from, at + to.size()))
            expected.replace(at, from.size(), to);
    EXPECT_TRUE(ours.out == expected)
        << "for " << line << "\n"
        << c.reason << "\n"
        << first_difference(ours.out, expected) << "\nldapsearch's stderr: " << theirs.err
        << "\nkorvldapsearch's stderr: " << ours.err;
    EXPECT_EQ(ours.status, theirs.status)
        << "for " << line << "\nldapsearch's stderr: " << theirs.err
        << "\nkorvldapsearch's stderr: " << ours.err;
}

// A simple bind as Administrator over ldaps (the DC refuses simple binds in the clear).
const std::vector<std::string> kAdmin = {"-x", "-D", "{ADMIN}", "-y", "{PWFILE}"};

std::vector<std::string> admin(const char *url, std::vector<std::string> rest) {
    std::vector<std::string> args = {"-H", url};
    args.insert(args.end(), kAdmin.begin(), kAdmin.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// The attributes asked for the users: ones that stay the same between the two runs of a row
// (logon counts and times need not).
const std::vector<std::string> kUserAttrs = {"cn", "objectClass", "sAMAccountName",
                                             "userAccountControl"};

std::vector<std::string> users(const char *url, std::vector<std::string> before) {
    std::vector<std::string> rest = std::move(before);
    rest.insert(rest.end(), {"-b", "{BASE}", "(objectClass=user)"});
    rest.insert(rest.end(), kUserAttrs.begin(), kUserAttrs.end());
    return admin(url, rest);
}

} // namespace

// The cases that already match: binds, TLS, AD's controls by OID, binary attributes, the
// in-chain matching rule, ranged values and a search from the domain root, with and without
// paging, whose reference is printed and not followed.
TEST_F(ActiveDirectory, SearchesPrintWhatLdapsearchPrints) {
    // The GUID of the user, for a <GUID=...> base: from its extended DN (base64, as it begins
    // with "<").
    korvtest::ClientRun ext =
        dc->run({"ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-H", dc->ldaps_url(), "-x", "-D",
                 dc->admin_dn(), "-y", dc->dir() + "/password", "-E",
                 "1.2.840.113556.1.4.529=::MAMCAQE=", "-b", dc->user_dn(7), "-s", "base", "1.1"});
    std::smatch b64;
    ASSERT_TRUE(std::regex_search(ext.out, b64,
                                  std::regex("^dn:: ([A-Za-z0-9+/=]+)$", std::regex::multiline)))
        << ext.out << ext.err;
    std::string encoded = b64[1].str();
    std::string dn(encoded.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(dn.data()),
                            reinterpret_cast<const unsigned char *>(encoded.data()),
                            static_cast<int>(encoded.size()));
    ASSERT_GT(n, 0);
    dn.resize(static_cast<size_t>(n));
    std::smatch guid;
    ASSERT_TRUE(std::regex_search(dn, guid, std::regex("<GUID=([0-9a-f-]{36})>"))) << dn;
    const Case cases[] = {
        {"simple bind over ldaps", admin("{LDAPS}", {"-b", "{BASE}", "-s", "base"}),
         "result: 0 Success"},
        {"StartTLS", admin("{LDAP}", {"-ZZ", "-b", "{USER}", "-s", "base", "cn", "objectClass"}),
         "dn: {USER}"},
        {"users, no paging", users("{LDAPS}", {}), "ref: ldaps://korv.test/CN=Configuration,"},
        {"users, paged", users("{LDAPS}", {"-E", "pr=500/noprompt"}), "# numEntries: 2005"},
        {"binary attributes",
         admin("{LDAPS}", {"-b", "{USER}", "-s", "base", "objectGUID", "objectSid", "tokenGroups"}),
         "tokenGroups:: "},
        {"in-chain matching rule",
         admin("{LDAPS}", {"-b", "{BASE}", "(memberOf:1.2.840.113556.1.4.1941:={GROUP})", "cn"}),
         "# numEntries: 2002"},
        {"in-chain through the inner group",
         admin("{LDAPS}",
               {"-b", "{BASE}", "(memberOf:1.2.840.113556.1.4.1941:={INNER})", "sAMAccountName"}),
         "sAMAccountName: Administrator"},
        {"ranged values",
         admin("{LDAPS}", {"-b", "{GROUP}", "-s", "base", "(objectClass=*)", "member;range=0-*"}),
         "member;range=0-*: CN=user"},
        {"ranged values from 1500",
         admin("{LDAPS}",
               {"-b", "{GROUP}", "-s", "base", "(objectClass=*)", "member;range=1500-*"}),
         "member;range=1500-*: "},
        {"SD flags control by OID",
         admin("{LDAPS}", {"-E", "1.2.840.113556.1.4.801=::MAMCAQQ=", "-b", "{USER}", "-s", "base",
                           "nTSecurityDescriptor"}),
         "nTSecurityDescriptor:: "},
        {"extended DN control by OID",
         admin("{LDAPS}",
               {"-E", "1.2.840.113556.1.4.529=::MAMCAQE=", "-b", "{USER}", "-s", "base", "cn"}),
         "dn:: PEdVSUQ9"},
        {"server-side sorting",
         admin("{LDAPS}", {"-E", "sss=-cn", "-b", "{PEOPLE}", "-s", "one", "(cn=user000*)", "cn"}),
         "cn: user0009"},
        {"show deleted control by OID",
         admin("{LDAPS}", {"-E", "1.2.840.113556.1.4.417", "-b", "CN=Deleted Objects,{BASE}", "-s",
                           "base", "(objectClass=*)", "isDeleted"}),
         "isDeleted: TRUE"},
        {"<GUID=...> base",
         admin("{LDAPS}", {"-b", "<GUID=" + guid[1].str() + ">", "-s", "base", "cn"}),
         "cn: user0007"},
    };
    for (const Case &c : cases)
        expect_same(c);
}

// -C from the domain root: the reference names the domain, which does not resolve, so it cannot
// be followed; ldapsearch prints it and goes on, through every page.
TEST_F(ActiveDirectory, ChasingPrintsTheReferenceItCannotFollowAsLdapsearchDoes) {
    const Case cases[] = {
        {"-C, one user",
         admin("{LDAPS}", {"-C", "-b", "{BASE}", "(sAMAccountName=user0003)", "cn"}),
         "ref: ldaps://korv.test/CN=Configuration,"},
        {"-C, users, paged",
         users("{LDAPS}", {"-C", "-E", "pr=500/noprompt"}),
         "# numEntries: 2005",
         {{"search: 4\n", "search: 3\n"},
          {"search: 5\n", "search: 4\n"},
          {"search: 6\n", "search: 5\n"},
          {"search: 7\n", "search: 6\n"}},
         "the message id of each page after the first: libldap spends one on its attempt to "
         "follow the reference"},
    };
    for (const Case &c : cases)
        expect_same(c);
}

// Kerberos binds with the DC's default signing requirement: a security layer on ldap:// (by
// name, and by address, which needs the host name canonicalised), none allowed over ldaps.
TEST_F(ActiveDirectory, KerberosBindsAsLdapsearchDoes) {
    const std::vector<std::string> search = {"-b", "{USER}", "-s", "base", "cn"};
    auto gssapi = [&](const char *url, std::vector<std::string> extra) {
        std::vector<std::string> args = {"-Q", "-Y", "GSSAPI", "-H", url};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), search.begin(), search.end());
        return args;
    };
    auto spnego = [&](const char *url) {
        std::vector<std::string> args = {"-Q", "-Y", "GSS-SPNEGO", "-H", url};
        args.insert(args.end(), search.begin(), search.end());
        return args;
    };
    const Case cases[] = {
        {"GSSAPI on ldap://", gssapi("{LDAP}", {}), "cn: user0007"},
        {"GSSAPI on ldap:// by address", gssapi("{IP}", {}), "cn: user0007"},
        {"GSSAPI over ldaps (the DC refuses a layer inside TLS)", gssapi("{LDAPS}", {})},
        {"GSSAPI on ldap:// bounded to no layer (the DC refuses)",
         gssapi("{LDAP}", {"-O", "maxssf=0"})},
        {"GSS-SPNEGO on ldap://", spnego("{LDAP}"), "cn: user0007"},
    };
    for (const Case &c : cases)
        expect_same(c);
}

// One page of a paged search from the domain root: the DNs of its entries into *seen, its
// result code and the cookie of its paged-results control (null when the result had none).
// Synchronous, or message by message as a program that streams its entries reads them.
struct Page {
    int rc = -1;
    int code = -1;
    bool has_control = false;
    struct berval *cookie = nullptr;
};

void add_dn(LDAP *ld, LDAPMessage *e, std::set<std::string> *seen) {
    char *dn = korv_ldap_get_dn(ld, e);
    seen->insert(dn != nullptr ? dn : "<null>");
    korv_ldap_memfree(dn);
}

void parse_page(LDAP *ld, LDAPMessage *res, Page *page) {
    LDAPControl **controls = nullptr;
    if (ldap_parse_result(ld, res, &page->code, nullptr, nullptr, nullptr, &controls, 1) != 0)
        return;
    int size = -1;
    page->has_control = ldap_parse_page_control(ld, controls, &size, &page->cookie) == 0;
    ldap_controls_free(controls);
}

Page search_page(LDAP *ld, bool streamed, struct berval *cookie, std::set<std::string> *seen) {
    Page page;
    LDAPControl *paged = nullptr;
    if (ldap_create_page_control(ld, 500, cookie, 'T', &paged) != 0)
        return page;
    LDAPControl *list[] = {paged, nullptr};
    const char *attrs[] = {"1.1", nullptr};
    char **attr_list = const_cast<char **>(attrs);
    const std::string base = dc->domain_dn();
    if (!streamed) {
        LDAPMessage *res = nullptr;
        page.rc = ldap_search_ext_s(ld, base.c_str(), 2, "(objectClass=user)", attr_list, 0, list,
                                    nullptr, nullptr, 0, &res);
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e))
            add_dn(ld, e, seen);
        if (res != nullptr)
            parse_page(ld, res, &page);
    } else {
        int msgid = -1;
        page.rc = ldap_search_ext(ld, base.c_str(), 2, "(objectClass=user)", attr_list, 0, list,
                                  nullptr, nullptr, 0, &msgid);
        // Bounded: a page holds 500 entries and a reference.
        for (int n = 0; page.rc == 0 && n < 1000; n++) {
            struct timeval tv = {30, 0};
            LDAPMessage *msg = nullptr;
            int type = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &msg);
            if (type == LDAP_RES_SEARCH_ENTRY)
                add_dn(ld, msg, seen);
            if (type == LDAP_RES_SEARCH_RESULT) {
                parse_page(ld, msg, &page);
                break;
            }
            if (msg != nullptr)
                ldap_msgfree(msg);
            if (type <= 0) {
                page.rc = type;
                break;
            }
        }
    }
    ldap_control_free(paged);
    return page;
}

// A host program's paged walk from the domain root with chasing at its default (on): every
// page comes back with the server's code and cookie, and the walk returns every entry
// ldapsearch sees.
TEST_F(ActiveDirectory, HostProgramPagedWalkWithChasingReturnsEveryEntry) {
    korvtest::ClientRun listed =
        dc->run({"ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-H", dc->ldaps_url(), "-x", "-D",
                 dc->admin_dn(), "-y", dc->dir() + "/password", "-E", "pr=500/noprompt", "-b",
                 dc->domain_dn(), "(objectClass=user)", "1.1"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> expected;
    std::regex dn_line("^dn: (.*)$", std::regex::multiline);
    for (auto m = std::sregex_iterator(listed.out.begin(), listed.out.end(), dn_line);
         m != std::sregex_iterator(); ++m)
        expected.insert((*m)[1]);
    ASSERT_GT(expected.size(), korvtest::SambaDc::kUsers);

    int reason = -1;
    ASSERT_EQ(korv_ldap_ssl_client_init(const_cast<char *>(dc->ca_cert_path().c_str()), nullptr, 0,
                                        &reason),
              0)
        << reason;
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "message by message" : "synchronous");
        ldap *ld = korv_ldap_ssl_init(const_cast<char *>(dc->host().c_str()), 636, nullptr);
        ASSERT_NE(ld, nullptr);
        int chasing = 0;
        ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_REFERRALS, &chasing), 0);
        EXPECT_NE(chasing, 0) << "chasing is on by default";
        int version = 3;
        korv_ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        ASSERT_EQ(korv_ldap_simple_bind_s(ld, dc->admin_dn().c_str(), dc->admin_password().c_str()),
                  0);
        std::set<std::string> seen;
        struct berval *cookie = nullptr;
        int pages = 0;
        for (; pages < 20; pages++) {
            Page page = search_page(ld, streamed, cookie, &seen);
            ber_bvfree(cookie);
            cookie = page.cookie;
            EXPECT_EQ(page.rc, 0) << "page " << pages;
            EXPECT_EQ(page.code, 0) << "page " << pages;
            ASSERT_TRUE(page.has_control)
                << "page " << pages << ": the server's paged-results control is lost";
            if (cookie == nullptr || cookie->bv_len == 0)
                break;
        }
        ber_bvfree(cookie);
        korv_ldap_unbind(ld);
        EXPECT_EQ(pages, static_cast<int>(expected.size() / 500));
        EXPECT_EQ(seen, expected);
    }
}

// The fixture itself: one namespace for the DC and the clients, and the whole tree of samba's
// processes ended by its process id.
TEST(SambaAdFixture, KeepsTheDomainNameUnresolvableAndStopsEveryProcess) {
    std::string skip = korvtest::samba_dc_unavailable();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    // One DC at a time listens on the namespace's loopback: the shared one goes first.
    delete dc;
    dc = nullptr;
    // A password of its own: set on its copy of the provisioned domain.
    korvtest::SambaDcOptions options;
    options.admin_password = "Another-Adm1n-Pw";
    korvtest::SambaDc second(options);
    std::string kinit;
    ASSERT_TRUE(second.kinit(&kinit)) << kinit;
    korvtest::ClientRun names = second.run({"getent", "hosts", second.host()});
    EXPECT_EQ(names.status, 0);
    EXPECT_NE(names.out.find("127.0.0.1"), std::string::npos) << names.out;
    EXPECT_NE(second.run({"getent", "hosts", second.domain()}).status, 0);
    korvtest::ClientRun klist = second.run({"klist"});
    EXPECT_NE(klist.out.find("krbtgt/KORV.TEST@KORV.TEST"), std::string::npos) << klist.out;

    pid_t pid = second.pid();
    ASSERT_GT(pid, 0);
    // samba's children: their parent is samba (the first process of its namespace).
    std::vector<pid_t> children;
    std::string list =
        korvtest::run_command({"ps", "-o", "pid=", "--ppid", std::to_string(pid)}).output;
    for (size_t at = 0; at < list.size();) {
        size_t nl = list.find('\n', at);
        std::string item = list.substr(at, nl == std::string::npos ? nl : nl - at);
        if (item.find_first_not_of(' ') != std::string::npos)
            children.push_back(static_cast<pid_t>(std::stol(item)));
        at = nl == std::string::npos ? list.size() : nl + 1;
    }
    EXPECT_FALSE(children.empty());
    second.stop();
    EXPECT_EQ(second.pid(), -1);
    for (pid_t child : children)
        EXPECT_NE(kill(child, 0), 0) << "samba's child " << child << " outlived it";
}
