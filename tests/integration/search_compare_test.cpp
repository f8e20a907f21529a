// For a table of bases, scopes, filters and attribute lists, the entries, attributes and values
// returned by the library (and printed by korvldapsearch) equal what OpenLDAP's ldapsearch
// returns for the same query, compared as normalised LDIF.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korv_test_support.h"
#include "korvldap/korvldap.h"
#include "ldap_getentry.h"
#include "ldap_int.h"
#include "ldap_values.h"
#include "dirsrv_fixture.h"
#include "slapd_fixture.h"

namespace {

// dn (lower case) -> set of "attribute-in-lower-case\tvalue"
using Entries = std::map<std::string, std::multiset<std::string>>;

// Folds ASCII letters, so DNs and attribute names compare regardless of the case in which each
// side returns them. Values are not passed through it, apart from the DN itself.
std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gathers six bits per character and emits a byte whenever at least eight are pending. For "QUI="
// the values 16 and 20 make 1044 with 12 bits, so 1044 >> 4 gives 'A' and 4 bits stay; 8 brings
// that to 10 bits and gives 'B'. The 2 bits left over are dropped.
std::string unbase64(const std::string &in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        // Skipping what is outside the alphabet takes care of the '=' padding and of the space
        // that follows "::" in LDIF.
        if (v < 0)
            continue;
        acc = acc << 6 | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // acc is never trimmed: old bits fall off the top of the unsigned value, which is well
            // defined, and the mask keeps the byte wanted.
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// Parses LDIF content records (unfolding lines, decoding base64, skipping comments).
Entries parse_ldif(const std::string &text) {
    // Folded lines are joined in a first pass, because a base64 value can only be decoded once it
    // is whole.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A leading space marks a continuation, and just that one space is removed; further spaces
        // belong to the value.
        if (!line.empty() && line[0] == ' ' && !lines.empty())
            lines.back() += line.substr(1);
        else
            lines.push_back(line);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    Entries out;
    std::string dn;
    for (const std::string &line : lines) {
        if (line.empty()) {
            // A blank line ends the record. With dn empty, later lines that have no dn line of
            // their own, such as a closing "result: 0", are not added to the last entry.
            dn.clear();
            continue;
        }
        if (line[0] == '#')
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::string value;
        // A double colon marks base64. Otherwise the value starts after the colon and at most one
        // space: "cn: A" starts at index 4, while "cn:" starts at 3, the end of the line, and
        // gives an empty value.
        if (line.compare(colon, 2, "::") == 0)
            value = unbase64(line.substr(colon + 2));
        else
            value = line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' '));
        if (lower(name) == "dn") {
            dn = lower(value);
            // Creates the entry even when no attribute follows, so an entry returned with its DN
            // alone still counts in the comparison.
            out[dn];
        } else if (!dn.empty()) {
            out[dn].insert(lower(name) + "\t" + value);
        }
    }
    return out;
}

std::string sample() {
    return korvtest::read_file(std::string(KORV_SOURCE_DIR) + "/tools/sample/sample.ldif");
}

// Started on first use and kept until the process ends, so all queries run against one server.
// Both option sets carry the same LDIF, whichever kind of server is chosen; the sample has its own
// suffix entry, so the fixture must not add another.
korvtest::Directory &server() {
    static std::unique_ptr<korvtest::Directory> srv = [] {
        korvtest::SlapdOptions o;
        o.ldif = sample();
        o.add_suffix_entry = false;
        korvtest::DirsrvOptions d;
        d.ldif = o.ldif;
        d.add_suffix_entry = false;
        return korvtest::start_directory(o, d);
    }();
    return *srv;
}

bool on_389() {
    return korvtest::directory_kind() == korvtest::DirectoryKind::dirsrv;
}

// One search, run by each client in turn. An empty attrs asks for all user attributes, and
// attrs_only asks for names without values.
struct Query {
    const char *base;
    const char *scope; // base, one, sub
    const char *filter;
    std::vector<std::string> attrs;
    bool attrs_only = false;
};

// Runs the query over a fresh connection without a bind, as the command line tools do, and builds
// the same map that parse_ldif makes from their output.
Entries with_library(const Query &q) {
    korvtest::Directory &s = server();
    ldap *ld = korv_ldap_init(const_cast<char *>(s.host().c_str()), s.port());
    int version = 3;
    korv_ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // This option takes its value in the pointer argument itself, unlike the version above, which
    // is passed by address.
    korv_ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(1));
    // The array only borrows the strings of q, which outlive the call, and has to end with a null
    // pointer.
    std::vector<char *> attrs;
    for (const std::string &a : q.attrs)
        attrs.push_back(const_cast<char *>(a.c_str()));
    attrs.push_back(nullptr);
    int scope = std::string(q.scope) == "base" ? 0 : std::string(q.scope) == "one" ? 1 : 2;
    ldapmsg *res = nullptr;
    Entries out;
    // With no attributes listed a null pointer is passed, not an array holding just the
    // terminator.
    int rc = korv_ldap_search_s(ld, q.base, scope, q.filter,
                                q.attrs.empty() ? nullptr : attrs.data(), q.attrs_only, &res);
    // ASSERT macros need a function returning void, so a failure is recorded here and the function
    // still goes on to free the result and the session.
    EXPECT_EQ(rc, 0) << q.filter;
    for (ldapmsg *e = korv_ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *dn = korv_ldap_get_dn(ld, e);
        // The lookup creates the entry before any attribute is read, matching parse_ldif for
        // entries without attributes. References into a std::map stay valid while others are
        // inserted.
        std::multiset<std::string> &values = out[lower(dn)];
        korv_ldap_memfree(dn);
        berelement *it = nullptr;
        for (char *a = korv_ldap_first_attribute(ld, e, &it); a != nullptr;
             a = korv_ldap_next_attribute(ld, e, it)) {
            struct berval **v = ldap_get_values_len(ld, e, a);
            // An attribute without values becomes "name\t", which is also what parse_ldif makes of
            // the line "cn:" in an attributes-only search.
            if (v == nullptr)
                values.insert(lower(a) + "\t");
            // The length is passed on because a jpegPhoto may contain zero bytes, at which a C
            // string would stop.
            for (int i = 0; v != nullptr && v[i] != nullptr; i++)
                values.insert(lower(a) + "\t" + std::string(v[i]->bv_val, v[i]->bv_len));
            ldap_value_free_len(v);
            korv_ldap_memfree(a);
        }
        korv_ldap_ber_free(it);
    }
    korv_ldap_msgfree(res);
    korv_ldap_unbind(ld);
    return out;
}

// Shared by both command runners, so the two programs get the same query. The filter has to come
// after the options and before the attributes, since both are told apart by position.
std::vector<std::string> arguments(const Query &q) {
    std::vector<std::string> a = {"-H", server().url(), "-b", q.base, "-s", q.scope};
    if (q.attrs_only)
        a.emplace_back("-A");
    a.emplace_back(q.filter);
    for (const std::string &attr : q.attrs)
        a.push_back(attr);
    return a;
}

Entries with_ldapsearch(const Query &q) {
    // -LLL leaves out comments and the version line, which parse_ldif would otherwise have to cope
    // with.
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no"};
    for (const std::string &a : arguments(q))
        argv.push_back(a);
    korvtest::CommandResult r = korvtest::run_command(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return parse_ldif(r.output);
}

// A page_size above 0 adds the paged results control; "noprompt" keeps the command from waiting
// for input between pages.
Entries with_korvldapsearch(const Query &q, int page_size = 0) {
    std::vector<std::string> argv = {std::string(KORV_BINARY_DIR) +
                                     "/tools/korvldapsearch/korvldapsearch"};
    if (page_size > 0) {
        argv.emplace_back("-E");
        argv.push_back("pr=" + std::to_string(page_size) + "/noprompt");
    }
    for (const std::string &a : arguments(q))
        argv.push_back(a);
    korvtest::CommandResult r = korvtest::run_command(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return parse_ldif(r.output);
}

// The first query, the whole tree, is also used by index for the entry count and the paged search,
// so it has to stay first.
const Query kQueries[] = {
    {"dc=example,dc=com", "sub", "(objectClass=*)", {}},
    {"dc=example,dc=com", "one", "(objectClass=*)", {}},
    {"dc=example,dc=com", "base", "(objectClass=*)", {}},
    {"ou=people,dc=example,dc=com", "one", "(cn=*a*)", {"cn", "mail", "jpegPhoto"}},
    {"dc=example,dc=com",
     "sub",
     "(&(objectClass=inetOrgPerson)(|(ou=Research)(title=*Engineer)))",
     {}},
    {"dc=example,dc=com", "sub", "(!(objectClass=inetOrgPerson))", {"objectClass", "ou"}},
    {"dc=example,dc=com", "sub", "(employeeNumber=100*)", {"employeeNumber", "displayName"}},
    {"dc=example,dc=com", "sub", "(member=uid=asmith,ou=people,dc=example,dc=com)", {"cn"}},
    {"dc=example,dc=com", "sub", "(sn~=jonez)", {"sn"}},
    {"dc=example,dc=com", "sub", "(uid:caseExactMatch:=asmith)", {"uid"}},
    {"dc=example,dc=com", "sub", "(cn=*)", {"cn"}, true},
    {"dc=example,dc=com", "sub", "(jpegPhoto=*)", {"jpegPhoto"}},
    {"dc=example,dc=com", "sub", "(uid=nobody)", {}},
};

} // namespace

TEST(SearchCompare, LibraryReturnsWhatLdapsearchReturns) {
    for (const Query &q : kQueries) {
        Entries theirs = with_ldapsearch(q);
        Entries ours = with_library(q);
        EXPECT_EQ(ours, theirs) << q.base << " " << q.scope << " " << q.filter;
    }
    // Two empty results would compare equal, so this makes sure that the server really holds the
    // sample.
    EXPECT_GE(with_ldapsearch(kQueries[0]).size(), 10u);
}

TEST(SearchCompare, KorvldapsearchPrintsWhatLdapsearchPrints) {
    for (const Query &q : kQueries) {
        Entries theirs = with_ldapsearch(q);
        EXPECT_EQ(with_korvldapsearch(q), theirs) << q.base << " " << q.scope << " " << q.filter;
    }
    // Two entries per page force many round trips, and the pages together must hold exactly what
    // one unpaged search returns.
    EXPECT_EQ(with_korvldapsearch(kQueries[0], 2), with_ldapsearch(kQueries[0]));
}

TEST(SearchCompare, KorvldapsearchExitsWithTheResultCode) {
    korvtest::CommandResult r = korvtest::run_command(
        {std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch", "-H",
         server().url(), "-b", "ou=missing,dc=example,dc=com", "(objectClass=*)"});
    // The exit status is the LDAP result code itself; 32 is noSuchObject.
    EXPECT_EQ(r.status, 32) << r.output;
    EXPECT_NE(r.output.find("\nresult: 32 "), std::string::npos) << r.output;
    r = korvtest::run_command(
        {std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch", "-H",
         server().url(), "-b", "dc=example,dc=com", "(cn=abc\\)"});
    // 87 is the client-side filter error: a backslash in a filter must be followed by two hex
    // digits, and here a parenthesis follows.
    EXPECT_EQ(r.status, 87) << r.output;
    std::string pwfile = server().dir() + "/cli-pw";
    korvtest::write_file(pwfile, "wrong\n");
    r = korvtest::run_command(
        {std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch", "-H",
         server().url(), "-D", server().root_dn(), "-y", pwfile, "-b", "dc=example,dc=com",
         "(objectClass=*)"});
    // 49 is invalidCredentials. The next check makes sure that the password from the file does not
    // show up in the error output.
    EXPECT_EQ(r.status, 49) << r.output;
    EXPECT_EQ(r.output.find("wrong"), std::string::npos) << r.output;
    // The file ends with a newline that is not part of the password, so the successful bind below
    // also shows that the newline is left out.
    korvtest::write_file(pwfile, server().root_password() + "\n");
    r = korvtest::run_command(
        {std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch", "-H",
         server().url(), "-D", server().root_dn(), "-y", pwfile, "-b", "dc=example,dc=com", "-s",
         "base", "(objectClass=*)"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = korvtest::run_command(
        {std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("usage: korvldapsearch"), std::string::npos);
}

TEST(SearchCompare, KorvldapsearchSortsOnTheServer) {
    // slapd sorts with its sssvlv overlay and needs an ordering rule for uid; 389 sorts by
    // itself, by the attribute's syntax (a named caseIgnoreOrderingMatch gives no order there).
    std::unique_ptr<korvtest::Slapd> sorted;
    // On 389 the pointer stays null and the shared server is used. For slapd a separate server is
    // needed, because the shared one is started without the overlay.
    if (!on_389())
        sorted = std::make_unique<korvtest::Slapd>([] {
            korvtest::SlapdOptions o;
            o.ldif = sample();
            o.add_suffix_entry = false;
            o.global_config = {"moduleload sssvlv"};
            o.database_config = {"overlay sssvlv"};
            return o;
        }());
    // The minus sign in the sort key asks for descending order, which could hardly come about by
    // entries being returned as they were loaded.
    korvtest::CommandResult r = korvtest::run_command(
        {std::string(KORV_BINARY_DIR) + "/tools/korvldapsearch/korvldapsearch", "-H",
         sorted ? sorted->url() : server().url(), "-b", "ou=people,dc=example,dc=com", "-s", "one",
         "-E", on_389() ? "sss=-uid" : "sss=-uid:caseIgnoreOrderingMatch", "(uid=*)", "uid"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> uids;
    // The search text is 6 characters long, so a value runs from p + 6 to the next newline. In
    // "\nuid: asmith\n" with p at 0 that newline is at 12, which gives a length of 6.
    for (size_t p = r.output.find("\nuid: "); p != std::string::npos;
         p = r.output.find("\nuid: ", p + 1))
        uids.push_back(r.output.substr(p + 6, r.output.find('\n', p + 1) - p - 6));
    ASSERT_GE(uids.size(), 3u);
    // Strictly descending, so a repeated uid fails as well.
    for (size_t i = 1; i < uids.size(); i++)
        EXPECT_GT(uids[i - 1], uids[i]);
}

TEST(HostExample, RunsOnTheSharedLibraryAlone) {
    std::string example = std::string(KORV_BINARY_DIR) + "/examples/korvldap_example";
    korvtest::CommandResult r =
        korvtest::run_command({example, "127.0.0.1", std::to_string(server().port()),
                               "ou=people,dc=example,dc=com", "(uid=asmith)"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("search: Success (0), 1 entries"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("first entry: uid=asmith,ou=people,dc=example,dc=com"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("  cn (1): Alice Smith"), std::string::npos) << r.output;
    // ldd lists the shared objects an executable loads, which shows that the example is linked to
    // the shared library and not to a static copy.
    korvtest::CommandResult ldd = korvtest::run_command({"ldd", example});
    EXPECT_NE(ldd.output.find("libkorvldap.so"), std::string::npos) << ldd.output;
}
