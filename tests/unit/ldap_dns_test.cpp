// Server discovery: the server-information file, DN filters, ordering, the resolver
// configuration, and DNS answers from a scripted server (truncation, foreign ids, error codes,
// malformed messages, silence, CNAME answered alone).
#include "ldap_dns.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "discovery_util.h"
#include "fake_dns_server.h"
#include "korv_test_support.h"
#include "ldap_userinfo.h"
#include "trace_capture.h"

namespace {

using korvtest::Bytes;
using korvtest::DnsQuery;
using korvtest::DnsReplies;
using korvtest::FakeDns;

// A request with owned name-server and domain arrays.
struct Request {
    // The request holds raw pointers into the string and pointer vectors beside it, so those must
    // outlive each call that uses it. A copied Request would still point into the arrays of the
    // object it was copied from.
    LDAPLocateRequest r{};
    std::vector<std::string> servers, domains;
    std::vector<char *> sv, dv;
    // Source 1 searches the file, 2 asks DNS, and 0 takes the file first and DNS for the rest.
    // Connection type 0 starts with UDP and may go on to TCP, 1 stays with UDP and 2 uses TCP
    // alone.
    Request(std::vector<std::string> s, std::vector<std::string> d, int source = 2, int conn = 0)
        : servers(std::move(s)), domains(std::move(d)) {
        r.lr_search_source = source;
        r.lr_connection_type = conn;
        r.lr_timeout = 2;
        // The loop goes by reference because data() has to point into the stored strings. Looping
        // over copies would leave dangling pointers as soon as each pass ends.
        for (auto &x : servers)
            sv.push_back(x.data());
        for (auto &x : domains)
            dv.push_back(x.data());
        // Both arrays end in a null pointer, which has to be added before data() is taken below,
        // since push_back may move the storage.
        sv.push_back(nullptr);
        dv.push_back(nullptr);
        // An empty vector is passed as a null pointer, not as an array holding just the
        // terminator. ResolverFileGivesNameServersAndDomains depends on this to have the resolver
        // file supply both lists.
        r.lr_name_servers = servers.empty() ? nullptr : sv.data();
        r.lr_dns_domains = domains.empty() ? nullptr : dv.data();
    }
};

// Holds copies of one entry's fields, so tests can look at results after the C list has been
// freed. A null suffix is stored as the text "(null)".
struct Found {
    std::string host;
    int port, priority, weight, replica, security;
    std::string suffix;
};

// Copies the list whatever the return code is, because an error can come with servers: a truncated
// UDP answer yields LDAP_DNS_TRUNCATED together with the records that did fit. The list starts as
// null so the loop and the free have a defined value if nothing is stored.
std::vector<Found> locate(const LDAPLocateRequest &r, int *rc) {
    LDAPServerEntry *list = nullptr;
    *rc = ldap_server_locate(&r, &list);
    std::vector<Found> out;
    for (LDAPServerEntry *e = list; e != nullptr; e = e->se_next)
        out.push_back({e->se_host, e->se_port, e->se_priority, e->se_weight, e->se_replica,
                       e->se_security, e->se_suffix ? e->se_suffix : "(null)"});
    ldap_server_free_list(list);
    return out;
}

std::vector<std::string> hosts(const std::vector<Found> &f) {
    std::vector<std::string> h;
    for (const auto &x : f)
        h.push_back(x.host);
    return h;
}

class Discovery : public korvtest::DiscoveryDirTest {
  protected:
    // The temporary stream is destroyed at the end of its statement, so the text is flushed and
    // the file closed before the path is returned. Writing to an existing name replaces its
    // content.
    std::string write(const std::string &name, const std::string &text) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

// ---- the server-information file ----

LDAPServerEntry *parse_conf(const std::string &text, int *rc) {
    // Presents the string's own bytes as a stream without copying them, so the text has to stay
    // alive until fclose. The mode is read-only, which is why casting away const does no harm.
    FILE *f = fmemopen((void *)text.data(), text.size(), "r");
    LDAPServerEntry *list = nullptr;
    *rc = ldap_server_conf_parse(f, &list);
    fclose(f);
    return list;
}

// Comments, empty lines and leading blanks are accepted before the expiry and before an entry. The
// expiry 0 does not count as past, and with three words given the port falls back to 389 while the
// optional strings stay null.
TEST(ServerInfoFile, ThreeWordLineTakesDefaults) {
    int rc;
    LDAPServerEntry *l = parse_conf("# comment\n\n   0\n  ldap example.com h1\n", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->se_service, "ldap");
    EXPECT_STREQ(l->se_domain, "example.com");
    EXPECT_STREQ(l->se_host, "h1");
    EXPECT_EQ(l->se_port, 389);
    EXPECT_EQ(l->se_priority, 0);
    EXPECT_EQ(l->se_weight, 0);
    EXPECT_EQ(l->se_suffix, nullptr);
    EXPECT_EQ(l->se_vendor, nullptr);
    EXPECT_EQ(l->se_info, nullptr);
    EXPECT_EQ(l->se_next, nullptr);
    ldap_server_free_list(l);
}

// The five numbers are priority, weight, port, replica and security, in that order. In the quoted
// strings a backslash escapes a quote or another backslash, while the one before y is kept as it
// stands. An empty pair of quotes gives a null field, not an empty string.
TEST(ServerInfoFile, FullLineAndEscapes) {
    int rc;
    LDAPServerEntry *l =
        parse_conf("0\nldap example.com h1 5 7 1636 2 1 \"o=a\\\"b\\\\c\" \"\" \"x\\y\"\n", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->se_priority, 5);
    EXPECT_EQ(l->se_weight, 7);
    EXPECT_EQ(l->se_port, 1636);
    EXPECT_EQ(l->se_replica, 2);
    EXPECT_EQ(l->se_security, 1);
    EXPECT_STREQ(l->se_suffix, "o=a\"b\\c");
    EXPECT_EQ(l->se_vendor, nullptr);
    EXPECT_STREQ(l->se_info, "x\\y");
    ldap_server_free_list(l);
}

TEST(ServerInfoFile, InvalidLinesDiscardTheWholeFile) {
    // Each line breaks one rule of the format. The text after the three required words is at most
    // five numbers followed by quoted strings, all separated by blanks.
    const char *lines[] = {
        "ldap example.com\n",                // host missing
        "ldap example.com h1 1a\n",          // priority mixes digits and letters
        "ldap example.com h1 1 2 3 4 5 6\n", // a sixth number
        "ldap example.com h1 1 2 \"abc\n",   // string not closed
        "ldap example.com h1 1 2 abc\"\n",   // string not opened
        "ldap example.com h1 \"a\"\"b\"\n",  // strings not separated
        "ldap example.com h1 1 2 70000\n",   // port beyond 16 bits
    };
    for (const char *line : lines) {
        int rc;
        // A valid entry comes before the bad line, so a null list shows that entries already read
        // are dropped too, not just the faulty one.
        LDAPServerEntry *l = parse_conf(std::string("0\nldap example.com good\n") + line, &rc);
        EXPECT_EQ(rc, LDAP_DNS_CONF_FILE_ERROR) << line;
        EXPECT_EQ(l, nullptr) << line;
    }
    int rc;
    // The first line that is neither empty nor a comment has to be the expiry, so a word there
    // fails the file before any entry is read.
    EXPECT_EQ(parse_conf("soon\n", &rc), nullptr);
    EXPECT_EQ(rc, LDAP_DNS_CONF_FILE_ERROR);
    // An overlong line has to end in the same error as other invalid input.
    EXPECT_EQ(parse_conf(std::string(1500, 'x') + "\n", &rc), nullptr);
    EXPECT_EQ(rc, LDAP_DNS_CONF_FILE_ERROR);
}

TEST(ServerInfoFile, ExpiryInThePastContributesNothing) {
    int rc;
    // The expiry is an absolute time in seconds since the epoch. Ten seconds back is clearly past,
    // and the hour ahead used below leaves ample room for a slow run.
    std::string past = std::to_string(time(nullptr) - 10);
    EXPECT_EQ(parse_conf(past + "\nldap example.com h1\n", &rc), nullptr);
    EXPECT_EQ(rc, LDAP_DNS_CONF_FILE_ERROR);
    std::string future = std::to_string(time(nullptr) + 3600);
    LDAPServerEntry *l = parse_conf(future + "\nldap example.com h1\n", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(l, nullptr);
    ldap_server_free_list(l);
}

TEST_F(Discovery, SavedFileRoundTripsQuotesAndCreatesDirectories) {
    // The entry itself lives on the stack and just its strings are allocated, so the test frees
    // them one by one at the end instead of using ldap_server_free_list. The vendor is left null
    // to check how a missing string is written.
    LDAPServerEntry e{};
    e.se_host = strdup("h1.example.com");
    e.se_service = strdup("ldap");
    e.se_domain = strdup("example.com");
    e.se_suffix = strdup("o=say \"hi\\\",c=us");
    e.se_info = strdup("i");
    e.se_port = 1389;
    e.se_priority = 3;
    e.se_weight = 4;
    e.se_replica = 1;
    e.se_security = 2;
    // Neither a nor b exists yet, so saving has to create two levels of directories.
    std::string path = dir_ + "/a/b/servers.conf";
    ASSERT_EQ(ldap_server_conf_save(path.c_str(), 0, &e), 0);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::string text = read(path);
    // Searching backwards from position 0 can match just at the start, so this checks that the
    // text begins with the heading.
    EXPECT_EQ(text.rfind("# LDAP configuration file.\n", 0), 0u);
    EXPECT_NE(text.find("\n0\n"), std::string::npos);
    EXPECT_NE(text.find("#\tservice domain host priority weight port replica sec_flag \"suffix\" "
                        "\"vendor\" \"info\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("# where:\n#\tservice = service_key[.network_domain]\n"
                        "# Only service, domain and host are required\n"),
              std::string::npos);
    // Quotes and backslashes inside a string each gain a backslash, so the suffix part "hi\" is
    // written as \"hi\\\". The null vendor becomes an empty pair of quotes, which keeps the info
    // string in third place.
    EXPECT_NE(text.find("ldap example.com h1.example.com 3 4 1389 1 2 "
                        "\"o=say \\\"hi\\\\\\\",c=us\" \"\" \"i\"\n"),
              std::string::npos)
        << text;

    int rc;
    // Reading the saved text back proves that the writer's escaping and the parser's unescaping
    // agree, including the null vendor that went through the file as an empty string.
    LDAPServerEntry *l = parse_conf(text, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->se_suffix, e.se_suffix);
    EXPECT_EQ(l->se_vendor, nullptr);
    EXPECT_EQ(l->se_port, 1389);
    EXPECT_EQ(l->se_security, 2);
    ldap_server_free_list(l);

    // A time to live gives an expiry that far from now.
    ASSERT_EQ(ldap_server_conf_save(path.c_str(), 100, &e), 0);
    // The expiry is the first line that is neither empty nor a comment, the same rule the parser
    // follows, so the search stops there and does not reach the entry.
    std::istringstream lines(read(path));
    std::string line;
    long expiry = -1;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#') {
            expiry = std::stol(line);
            break;
        }
    // The tolerance of 5 seconds covers the time that passes between saving the file and reading
    // the clock here.
    EXPECT_NEAR(expiry, time(nullptr) + 100, 5);

    // A regular file stands where a directory is needed, so creating the path below it cannot
    // succeed and the save has to report a local error.
    std::string blocked = write("plainfile", "x") + "/sub/servers.conf";
    EXPECT_EQ(ldap_server_conf_save(blocked.c_str(), 0, &e), LDAP_LOCAL_ERROR);
    free(e.se_host);
    free(e.se_service);
    free(e.se_domain);
    free(e.se_suffix);
    free(e.se_info);
}

// ---- DN filters, priority order and weights ----

TEST(DnFilter, Matching) {
    // A filter matches when its components are the last components of the suffix, ignoring case
    // and blanks around them. Thus dc=example,dc=com accepts ou=people,dc=example,dc=com but not
    // the shorter dc=com, nor dc=examples, which merely starts alike. A null filter accepts
    // anything, while an empty component on either side, or an empty string, matches nothing.
    struct {
        const char *filter, *suffix;
        int expected;
    } cases[] = {
        {nullptr, nullptr, 1},
        {nullptr, "o=x", 1},
        {"dc=example,dc=com", nullptr, 0},
        {"dc=example,dc=com", "DC=Example, dc=COM", 1},
        {"dc=example,dc=com", " dc=example ,  dc=com ", 1},
        {"dc=example,dc=com", "ou=people,dc=example,dc=com", 1},
        {"ou=people,dc=example,dc=com", "dc=example,dc=com", 0},
        {"dc=example,dc=com", "dc=com", 0},
        {"dc=example,dc=com", "dc=examples,dc=com", 0},
        {"dc=example,dc=com", "dc=example,,dc=com", 0},
        {"dc=example,,dc=com", "dc=example,dc=com", 0},
        {"", "dc=com", 0},
        {"dc=com", "", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ldap_dns_dn_matches(c.filter, c.suffix), c.expected)
            << (c.filter ? c.filter : "(null)") << " / " << (c.suffix ? c.suffix : "(null)");
}

// Builds a doubly linked list from priority and weight pairs, naming the hosts h0, h1 and so on in
// input order, so a later position can be traced back to the pair. Entries and names come from the
// C allocator because ldap_server_free_list releases them.
LDAPServerEntry *chain(const std::vector<std::pair<int, int>> &prio_weight) {
    LDAPServerEntry *head = nullptr, *tail = nullptr;
    int n = 0;
    for (auto [p, w] : prio_weight) {
        auto *e = (LDAPServerEntry *)calloc(1, sizeof(LDAPServerEntry));
        e->se_host = strdup(("h" + std::to_string(n++)).c_str());
        e->se_priority = (uint16_t)p;
        e->se_weight = (uint16_t)w;
        // On the first pass tail is null, so the head's back link is null and the next statement
        // sets head instead of a forward link.
        e->se_prev = tail;
        (tail ? tail->se_next : head) = e;
        tail = e;
    }
    return head;
}

// While collecting the hosts it also checks that each successor points back, so a reordering that
// repairs just the forward links fails in every test that uses this helper.
std::vector<std::string> names(LDAPServerEntry *l) {
    std::vector<std::string> v;
    for (; l != nullptr; l = l->se_next) {
        v.push_back(l->se_host);
        if (l->se_next != nullptr) {
            EXPECT_EQ(l->se_next->se_prev, l);
        }
    }
    return v;
}

TEST(LoadBalance, RunsKeepPriorityOrderAndZeroWeightsFollow) {
    // The seed is fixed to make runs repeatable, but the expected order holds for any seed: each
    // priority here has at most one server with a weight above 0, so nothing is left to chance.
    unsigned seed = 7;
    LDAPServerEntry *l = chain({{0, 0}, {0, 0}, {1, 5}, {1, 0}, {2, 1}});
    ldap_dns_load_balance(&l, &seed);
    std::vector<std::string> v = names(l);
    // Priority 0 weighs nothing: order kept. Priority 1: the weighted one first.
    EXPECT_EQ(v, (std::vector<std::string>{"h0", "h1", "h2", "h3", "h4"}));
    ldap_server_free_list(l);
}

// Over many draws, each server of a run comes first in proportion to its weight.
TEST(LoadBalance, FirstPlaceFollowsTheWeights) {
    // The weights add up to 100, so each one is also its percentage of first places.
    const int weights[] = {10, 30, 60, 0};
    std::map<std::string, int> first;
    // The seed is declared outside the loop and passed by address, so the draws continue one
    // sequence. Setting it anew on each pass would repeat the same draw 20000 times.
    unsigned seed = 12345;
    const int draws = 20000;
    for (int i = 0; i < draws; i++) {
        // A fresh list is needed for each draw, since balancing reorders it in place and the next
        // draw would otherwise start from the last result.
        LDAPServerEntry *l = chain({{5, weights[0]}, {5, weights[1]}, {5, weights[2]}, {5, 0}});
        ldap_dns_load_balance(&l, &seed);
        std::vector<std::string> v = names(l);
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v.back(), "h3"); // weight 0 always last
        first[v[0]]++;
        ldap_server_free_list(l);
    }
    // Sums the squared deviations, each divided by its expected count of 2000, 6000 or 12000.
    // First places of 2100, 5900 and 12000, for example, give 5 + 1.67 + 0 = 6.67, well below the
    // limit. The server with weight 0 is left out because its expected count would be a division
    // by zero.
    double chi2 = 0;
    for (int i = 0; i < 3; i++) {
        double expected = draws * weights[i] / 100.0;
        double d = first["h" + std::to_string(i)] - expected;
        chi2 += d * d / expected;
    }
    EXPECT_EQ(first["h3"], 0);
    EXPECT_LT(chi2, 13.8) << "chi-square with 2 degrees of freedom, p = 0.001";
}

// ---- the file as a source ----

TEST_F(Discovery, FileOnlyWithDomainsNeedsNoResolverAndOrdersByPriority) {
    // Service and domain are compared without regard to case, so the LDAP line for Example.COM
    // counts, while other.org and the service _ldap do not. The servers stand out of priority
    // order to show the sorting, and p0a and p0b share priority 0 and weight 0, so they keep their
    // file order.
    std::string conf =
        write("servers.conf", "0\n"
                              "ldap example.com p2 2\n"
                              "LDAP Example.COM p0a 0 0 1000 0 0 \"dc=example,dc=com\"\n"
                              "ldap other.org elsewhere 0\n"
                              "_ldap example.com wrongservice 0\n"
                              "ldap example.com p1 1 0 389 0 2 \"o=else\"\n"
                              "ldap example.com p0b 0\n");
    Request req({}, {"example.com"}, 1);
    req.r.lr_file_name = conf.c_str();
    int rc;
    auto f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"p0a", "p0b", "p1", "p2"}));
    EXPECT_EQ(f[0].port, 1000);

    // Just p0a carries a suffix that matches. Servers without a suffix are removed as well, since
    // a filter does not match a null suffix.
    req.r.lr_dn_filter = "dc=example,dc=com";
    f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"p0a"}));

    req.r.lr_dn_filter = "dc=nowhere";
    f = locate(req.r, &rc);
    EXPECT_EQ(rc, LDAP_DNS_NO_SERVERS);
    EXPECT_TRUE(f.empty());

    // A file that does not exist gives the same code as a file without a matching server, so
    // callers cannot tell the two apart by it.
    std::string missing = dir_ + "/missing.conf";
    req.r.lr_file_name = missing.c_str();
    f = locate(req.r, &rc);
    EXPECT_EQ(rc, LDAP_DNS_NO_SERVERS);
}

TEST_F(Discovery, HostListKeepsOnlyServersOfTheAskedSecurity) {
    // The last number of each line is the security: 1 for plain, 2 for secure and 0 for both. The
    // third server has port 0 as well, to show how an unknown port appears in the host list.
    std::string conf = write("servers.conf", "0\n"
                                             "ldap example.com plain 0 0 389 0 1\n"
                                             "ldap example.com secure 1 0 636 0 2\n"
                                             "ldap example.com either 2 0 0 0 0\n");
    Request req({}, {"example.com"}, 1);
    req.r.lr_file_name = conf.c_str();
    // The second argument asks for plain servers with 0 and secure ones with 1. The result is one
    // string of hosts separated by blanks, in priority order, with the port left off where it is
    // 0. The caller frees it.
    char *plain = auto_server_locate(&req.r, 0);
    char *secure = auto_server_locate(&req.r, 1);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(secure, nullptr);
    EXPECT_STREQ(plain, "plain:389 either");
    EXPECT_STREQ(secure, "secure:636 either");
    free(plain);
    free(secure);
    // When the filter leaves no server, the result is null and not an empty string.
    req.r.lr_dn_filter = "o=none";
    EXPECT_EQ(auto_server_locate(&req.r, 0), nullptr);
}

TEST_F(Discovery, NullListIsRefused) {
    // The missing place for the result is what is refused here. A null request alone is valid, as
    // NullRequestUsesTheConfiguredFiles shows.
    EXPECT_EQ(ldap_server_locate(nullptr, nullptr), LDAP_PARAM_ERROR);
}

// ---- DNS through the scripted server ----

// A script answering the service query with SRV records and each host with its TXT strings.
korvtest::DnsScript srv_script(const std::string &qname, std::vector<korvtest::DnsRecord> srv,
                               std::map<std::string, std::vector<std::string>> host_txt) {
    // Captures by value, since the returned script runs after the parameters of this function are
    // gone.
    return [=](const DnsQuery &q) -> DnsReplies {
        // Type 255 asks for any record and is used for service names. Other service names get
        // NXDOMAIN, so a search passes over them until it reaches qname.
        if (q.type == 255 && q.name == qname)
            return {korvtest::dns_answer(q, srv)};
        if (q.type == 255)
            return {korvtest::dns_answer(q, {}, 3)}; // NXDOMAIN
        // What remains are the TXT queries for single hosts. A host without an entry in the map
        // gets NXDOMAIN, which does not remove the server found through SRV.
        auto it = host_txt.find(q.name);
        if (it == host_txt.end())
            return {korvtest::dns_answer(q, {}, 3)};
        return {korvtest::dns_answer(q, {korvtest::dns_txt(q.name, it->second)})};
    };
}

TEST_F(Discovery, SrvAnswerThenTxtQueryForEachHost) {
    FakeDns dns(
        srv_script("_ldap._tcp.example.com",
                   {korvtest::dns_srv("_ldap._tcp.example.com", 10, 0, 0, "b.example.com"),
                    korvtest::dns_srv("_ldap._tcp.example.com", 0, 0, 1389, "a.example.com")},
                   {{"a.example.com",
                     {"service:ldap://ldapa.example.com:2389/dc=example,dc=com", "ldaptype: Master",
                      "ldapvendor:Acme", "ldapinfo: fast"}},
                    {"b.example.com", {"service: LDAPS://ldapb.example.com/o=b"}}}));
    // No service key or protocol is set, so ldap.tcp is asked first, fails, and the search moves
    // on to _ldap._tcp.
    Request req({dns.address()}, {"example.com"});
    int rc;
    auto f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(f.size(), 2u);
    // The SRV port stays; the URL's port counts only where none was known.
    EXPECT_EQ(f[0].host, "ldapa.example.com");
    // SRV gave port 1389 for this host, so 2389 from the URL is not used. For the other host SRV
    // gave 0 and its URL has no port, so the ldaps default 636 applies.
    EXPECT_EQ(f[0].port, 1389);
    EXPECT_EQ(f[0].replica, 1);
    EXPECT_EQ(f[0].security, 1);
    EXPECT_EQ(f[0].suffix, "dc=example,dc=com");
    EXPECT_EQ(f[1].host, "ldapb.example.com");
    EXPECT_EQ(f[1].port, 636);
    EXPECT_EQ(f[1].security, 2);

    std::vector<std::pair<std::string, int>> asked;
    for (const auto &q : dns.queries()) {
        asked.push_back({q.name, q.type});
        EXPECT_FALSE(q.tcp);
    }
    // The answer listed b before a, yet a is asked first, so the servers are already sorted by
    // priority when the TXT queries go out.
    std::vector<std::pair<std::string, int>> expected = {{"ldap.tcp.example.com", 255},
                                                         {"_ldap._tcp.example.com", 255},
                                                         {"a.example.com", 16},
                                                         {"b.example.com", 16}};
    EXPECT_EQ(asked, expected);
    auto q = dns.queries();
    for (size_t i = 0; i < q.size(); i++)
        EXPECT_EQ(q[i].id, i) << "ids count up from 0";

    // The DN filter removes the server of the other naming context.
    req.r.lr_dn_filter = "DC=Example, DC=Com";
    f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"ldapa.example.com"}));
}

TEST_F(Discovery, TruncatedUdpAnswer) {
    // The script sends one record with the truncation bit 0x0200 over UDP and two records over
    // TCP, so the number of servers tells which answer was used. TXT queries get an empty answer,
    // which leaves the SRV host names unchanged.
    auto script = [](const DnsQuery &q) -> DnsReplies {
        std::vector<korvtest::DnsRecord> srv = {
            korvtest::dns_srv(q.name, 0, 0, 389, "one.example.com")};
        if (q.type == 16)
            return {korvtest::dns_answer(q, {})};
        if (!q.tcp)
            return {korvtest::dns_answer(q, srv, 0x0200)};
        srv.push_back(korvtest::dns_srv(q.name, 0, 0, 389, "two.example.com"));
        return {korvtest::dns_answer(q, srv)};
    };
    FakeDns dns(script);
    Request req({dns.address()}, {"example.com"}, 2, 0);
    int rc;
    auto f = locate(req.r, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f.size(), 2u) << "retried over TCP";
    auto q = dns.queries();
    // Stops the test before q[0] and q[1] are read if the TCP retry never came.
    ASSERT_GE(q.size(), 2u);
    EXPECT_FALSE(q[0].tcp);
    EXPECT_TRUE(q[1].tcp);
    EXPECT_EQ(q[1].name, q[0].name);

    FakeDns dns1(script);
    // With UDP alone there is no second try, so the caller gets the partial list and
    // LDAP_DNS_TRUNCATED together.
    Request udp_only({dns1.address()}, {"example.com"}, 2, 1);
    f = locate(udp_only.r, &rc);
    EXPECT_EQ(rc, LDAP_DNS_TRUNCATED);
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"one.example.com"}));
    for (const auto &x : dns1.queries())
        EXPECT_FALSE(x.tcp);

    FakeDns dns2(script);
    // With TCP alone the first query already gets the full answer, and no UDP query may show up in
    // the log.
    Request tcp_only({dns2.address()}, {"example.com"}, 2, 2);
    f = locate(tcp_only.r, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f.size(), 2u);
    for (const auto &x : dns2.queries())
        EXPECT_TRUE(x.tcp);
}

TEST_F(Discovery, AnswerWithForeignIdIsSkipped) {
    FakeDns dns([](const DnsQuery &q) -> DnsReplies {
        // The TXT query also gets a foreign answer first, so the id check is exercised for host
        // queries and not just for service queries.
        if (q.type == 16)
            return {korvtest::dns_answer(q, {}, 0, q.id + 100), korvtest::dns_answer(q, {})};
        // The foreign answer comes first and is otherwise well formed, so accepting it would show
        // up as wrong.example.com. The exclusive or with a nonzero value guarantees that the id
        // differs.
        return {
            korvtest::dns_answer(q, {korvtest::dns_srv(q.name, 0, 0, 389, "wrong.example.com")}, 0,
                                 q.id ^ 0x5555),
            korvtest::dns_answer(q, {korvtest::dns_srv(q.name, 0, 0, 389, "right.example.com")})};
    });
    Request req({dns.address()}, {"example.com"}, 2, 1);
    int rc;
    auto f = locate(req.r, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"right.example.com"}));
}

TEST_F(Discovery, ErrorAnswersGiveNoServersButHostErrorsAreIgnored) {
    FakeDns nx([](const DnsQuery &q) -> DnsReplies { return {korvtest::dns_answer(q, {}, 3)}; });
    Request req({nx.address()}, {"example.com"}, 2, 1);
    int rc;
    EXPECT_TRUE(locate(req.r, &rc).empty());
    EXPECT_EQ(rc, LDAP_DNS_NO_SERVERS);
    EXPECT_EQ(nx.queries().size(), 2u) << "both service names asked";

    // Here the service query succeeds and just the host query fails, with code 2. The server stays
    // in the list, and as neither SRV nor a URL gives a port, it gets 389.
    FakeDns servfail([](const DnsQuery &q) -> DnsReplies {
        if (q.type == 16)
            return {korvtest::dns_answer(q, {}, 2)};
        return {korvtest::dns_answer(q, {korvtest::dns_srv(q.name, 0, 0, 0, "h.example.com")})};
    });
    Request req2({servfail.address()}, {"example.com"}, 2, 1);
    auto f = locate(req2.r, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].port, 389);
}

TEST_F(Discovery, MalformedAnswersAreRefused) {
    // Each script answers the service query with raw bytes following a valid header/question.
    auto with_answer = [](const Bytes &rr) {
        // The record bytes are captured by value because the script outlives the call that built
        // it. The capture of rr by reference would dangle for a temporary.
        return [rr](const DnsQuery &q) -> DnsReplies {
            Bytes m = korvtest::dns_answer(q, {});
            // Byte 7 is the low half of the answer count in the DNS header. Without it the
            // appended bytes would not be read as a record.
            m[7] = 1; // one answer record
            m.insert(m.end(), rr.begin(), rr.end());
            return {m};
        };
    };
    auto rr_tail = [](Bytes name) {
        // A complete SRV record after its owner name: type 33, class 1, time to live 300 (1 * 256
        // + 44) and data length 7, made of priority, weight, port and a root target of one byte.
        // As this part is well formed, a refusal comes down to the name in front of it.
        Bytes t = {0, 33, 0, 1, 0, 0, 1, 44, 0, 7, 0, 0, 0, 0, 0, 0, 0};
        name.insert(name.end(), t.begin(), t.end());
        return name;
    };
    // The two pointer cases with fixed bytes lead to offsets 255 and 16383. The case for record
    // data announces 40 bytes but supplies 2. Names must also be free of blanks.
    struct {
        const char *what;
        Bytes rr;
    } cases[] = {
        {"pointer to itself", rr_tail({0xc0, 0})}, // patched below: own offset
        {"pointer forward", rr_tail({0xc0, 0xff})},
        {"pointer out of the message", rr_tail({0xff, 0xff})},
        {"label past the end", {5, 'a', 'b'}},
        {"record data past the end", {0, 0, 33, 0, 1, 0, 0, 1, 44, 0, 40, 0, 0}},
        {"header fields cut", {0, 0, 33}},
        {"blank in a name", rr_tail({3, 'a', ' ', 'b', 0})},
    };
    for (auto &c : cases) {
        Bytes rr = c.rr;
        // The case is recognised by its text, so renaming it in the table would leave the pointer
        // unpatched, aimed at offset 0 instead of at itself.
        if (std::string(c.what) == "pointer to itself") {
            // the record starts right after header and question of "ldap.tcp.example.com"
            size_t off = 12 + korvtest::dns_name("ldap.tcp.example.com").size() + 4;
            // The offset is 12 + 22 + 4 = 38, giving the bytes 0xc0 and 38. The two top bits mark
            // a pointer, and the rest of the first byte holds the high bits of the offset.
            rr[0] = (unsigned char)(0xc0 | off >> 8);
            rr[1] = (unsigned char)off;
        }
        FakeDns dns(with_answer(rr));
        Request req({dns.address()}, {"example.com"}, 2, 1);
        // Fixing both the service key and the protocol leaves a single name to ask, the one for
        // which the offset above was calculated.
        req.r.lr_service_key = "ldap";
        req.r.lr_protocol = "tcp";
        int rc;
        EXPECT_TRUE(locate(req.r, &rc).empty()) << c.what;
        EXPECT_EQ(rc, LDAP_DNS_INVALID_DATA) << c.what;
    }
}

TEST_F(Discovery, CompressionLoopThroughTwoPointersIsRefused) {
    // The pointer at offset 14 leads back to offset 12, where its own name begins. It does point
    // backwards, so a check against forward pointers alone would not end this loop.
    unsigned char a[] = {0x00, 0x01, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0,
                         // answer: name "x" + pointer to offset 12 (itself's start) -> loop
                         1, 'x', 0xc0, 12, 0, 33, 0, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    LDAPServerEntry *list = nullptr;
    // The third argument is the expected message id, which equals the first two header bytes, so
    // the message is refused for its name and not for a foreign id.
    EXPECT_EQ(ldap_dns_parse_message(a, sizeof a, 1, 255, "example.com", &list),
              LDAP_DNS_INVALID_DATA);
    EXPECT_EQ(list, nullptr);
    // A pointer backwards to an earlier complete name is fine.
    unsigned char b[] = {0x00, 0x01, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                         // question "ex.com" at 12
                         2, 'e', 'x', 3, 'c', 'o', 'm', 0, 0, 255, 0, 1,
                         // answer owner: pointer to 12; SRV target: "h" + pointer to 12
                         0xc0, 12, 0, 33, 0, 1, 0, 0, 0, 0, 0, 10, 0, 1, 0, 2, 1, 0x85, 1, 'h',
                         0xc0, 12};
    // The SRV data has 10 bytes: priority 1, weight 2, port 1 * 256 + 0x85 = 389, and the target,
    // label h followed by a pointer to ex.com at offset 12. The host thus becomes h.ex.com.
    EXPECT_EQ(ldap_dns_parse_message(b, sizeof b, 1, 255, "ex.com", &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->se_host, "h.ex.com");
    EXPECT_EQ(list->se_port, 389);
    EXPECT_EQ(list->se_weight, 2);
    ldap_server_free_list(list);
}

TEST_F(Discovery, SilentServerTimesOut) {
    FakeDns dns([](const DnsQuery &) -> DnsReplies { return {}; });
    Request req({dns.address()}, {"example.com"}, 2, 1);
    // A timeout of 1 and a single service name keep the wait short, since each unanswered query
    // costs the full timeout.
    req.r.lr_timeout = 1;
    req.r.lr_service_key = "ldap";
    req.r.lr_protocol = "tcp";
    int rc;
    EXPECT_TRUE(locate(req.r, &rc).empty());
    // Silence is reported as a connection error, unlike NXDOMAIN, which ends in
    // LDAP_DNS_NO_SERVERS.
    EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
    // Type 0 tries TCP after UDP timed out; that is silent too.
    Request both({dns.address()}, {"example.com"}, 2, 0);
    both.r.lr_timeout = 1;
    both.r.lr_service_key = "ldap";
    both.r.lr_protocol = "tcp";
    EXPECT_TRUE(locate(both.r, &rc).empty());
    EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
    bool tcp = false;
    // The log holds the queries of both requests. The first one was limited to UDP, so a TCP query
    // can come just from the second.
    for (const auto &q : dns.queries())
        tcp |= q.tcp;
    EXPECT_TRUE(tcp);
}

TEST_F(Discovery, SilentServerIsLeftForTheNextNameServer) {
    FakeDns silent([](const DnsQuery &) -> DnsReplies { return {}; });
    FakeDns good(srv_script("ldap.tcp.example.com",
                            {korvtest::dns_srv("ldap.tcp.example.com", 0, 0, 389, "h.example.com")},
                            {}));
    // The order of the addresses matters: the silent server has to be asked first, or the test
    // would pass without any change of server.
    Request req({silent.address(), good.address()}, {"example.com"}, 2, 1);
    req.r.lr_timeout = 1;
    int rc;
    auto f = locate(req.r, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"h.example.com"}));
}

TEST_F(Discovery, CnameAnsweredAloneIsFollowedByTxtQuery) {
    // The service query gets nothing but the alias, without records for its target, so the client
    // has to ask for real.example.com itself.
    FakeDns dns([](const DnsQuery &q) -> DnsReplies {
        if (q.type == 255)
            return {korvtest::dns_answer(q, {korvtest::dns_cname(q.name, "real.example.com")})};
        if (q.name == "real.example.com")
            return {korvtest::dns_answer(
                q, {korvtest::dns_txt(q.name, {"service:ldap://10.0.0.1:1389/o=c"})})};
        return {korvtest::dns_answer(q, {}, 3)};
    });
    Request req({dns.address()}, {"example.com"}, 2, 1);
    int rc;
    auto f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].host, "10.0.0.1");
    // No SRV record supplied a port here, so the one from the URL is used, as is the URL's host.
    EXPECT_EQ(f[0].port, 1389);
    EXPECT_EQ(f[0].suffix, "o=c");
    auto q = dns.queries();
    // Two queries are enough: once the first service name has led to a server, _ldap._tcp is not
    // asked.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].name, "real.example.com");
    EXPECT_EQ(q[1].type, 16);
}

TEST_F(Discovery, TxtServiceRecords) {
    FakeDns dns([](const DnsQuery &q) -> DnsReplies {
        if (q.type == 255)
            return {
                // A TXT record can stand in for SRV with the words priority, weight, port and
                // host, given in one string or spread over several. A final dot marks a full name
                // and is removed, while rel gets the searched domain appended. Other text, and a
                // host that is just a dot, are passed over.
                korvtest::dns_answer(q, {korvtest::dns_txt(q.name, {"1 0 1389 abs.example.org."}),
                                         korvtest::dns_txt(q.name, {"0", "0", "389", "rel"}),
                                         korvtest::dns_txt(q.name, {"v=spf1 -all"}),
                                         korvtest::dns_txt(q.name, {"0 0 389 ."})})};
        return {korvtest::dns_answer(q, {}, 3)};
    });
    Request req({dns.address()}, {"example.com"}, 2, 1);
    int rc;
    auto f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    // rel comes first through its priority 0, although abs, with priority 1, was listed before it.
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"rel.example.com", "abs.example.org"}));
    EXPECT_EQ(f[1].port, 1389);
}

TEST_F(Discovery, InvalidServiceUrlFailsTheDomain) {
    // The URLs have, in order, a foreign scheme, no host, an empty port, letters in the port,
    // nothing after the slash, and a blank in the host.
    for (const char *url : {"service:http://h/", "service:ldap://", "service:ldap://h:/x",
                            "service:ldap://h:12a", "service:ldap://h/", "service:ldap://a b/"}) {
        std::string u = url;
        FakeDns dns(
            srv_script("ldap.tcp.example.com",
                       {korvtest::dns_srv("ldap.tcp.example.com", 0, 0, 389, "h.example.com")},
                       {{"h.example.com", {u}}}));
        Request req({dns.address()}, {"example.com"}, 2, 1);
        req.r.lr_service_key = "ldap";
        req.r.lr_protocol = "tcp";
        int rc;
        // The SRV record alone would have given a usable server, but a malformed URL discards it.
        // This is stricter than a failed TXT query, which is ignored.
        EXPECT_TRUE(locate(req.r, &rc).empty()) << url;
        EXPECT_EQ(rc, LDAP_URL_ERR_NOTLDAP) << url;
    }
}

TEST_F(Discovery, ServiceNamesWithNetworkDomains) {
    FakeDns dns([](const DnsQuery &q) -> DnsReplies { return {korvtest::dns_answer(q, {}, 3)}; });
    // The server's log keeps growing over all requests of this test, so the names are read from
    // the position noted before each request.
    auto asked = [&dns](size_t from) {
        std::vector<std::string> v;
        auto q = dns.queries();
        for (size_t i = from; i < q.size(); i++)
            v.push_back(q[i].name);
        return v;
    };
    Request req({dns.address()}, {"example.com"}, 2, 1);
    // The network domain goes between the service key and the protocol, in both spellings of the
    // service name.
    req.r.lr_network_domain = "emea";
    int rc;
    locate(req.r, &rc);
    EXPECT_EQ(asked(0), (std::vector<std::string>{"ldap.emea.tcp.example.com",
                                                  "_ldap.emea._tcp.example.com"}));

    // The per-user network domain is tried first, then the plain service.
    ASSERT_EQ(ldap_network_domain_set("corp", nullptr), 0);
    Request req2({dns.address()}, {"example.com"}, 2, 1);
    // A service key set by the caller is used as given, without a second form beginning with an
    // underscore. The protocol is still tried as tcp and as _tcp.
    req2.r.lr_service_key = "dir";
    size_t before = dns.queries().size();
    locate(req2.r, &rc);
    EXPECT_EQ(asked(before),
              (std::vector<std::string>{"dir.corp.tcp.example.com", "dir.tcp.example.com",
                                        "dir.corp._tcp.example.com", "dir._tcp.example.com"}));

    // With two domains, each service name is asked for all domains before the next name is tried.
    // A set protocol is used as given, so just the service key varies.
    Request req3({dns.address()}, {"a.org", "b.org"}, 2, 1);
    req3.r.lr_protocol = "udp";
    req3.r.lr_network_domain = "";
    before = dns.queries().size();
    locate(req3.r, &rc);
    EXPECT_EQ(asked(before), (std::vector<std::string>{"ldap.udp.a.org", "ldap.udp.b.org",
                                                       "_ldap.udp.a.org", "_ldap.udp.b.org"}));
}

TEST_F(Discovery, FileFirstThenDnsForDomainsTheFileLacks) {
    FakeDns dns(srv_script("ldap.tcp.b.org",
                           {korvtest::dns_srv("ldap.tcp.b.org", 0, 0, 389, "dns.b.org")}, {}));
    // The file knows a.org alone, and the script answers for b.org alone, so the result needs both
    // sources. Servers from the file come first.
    std::string conf = write("servers.conf", "0\nldap a.org file.a.org\n");
    Request req({dns.address()}, {"a.org", "b.org"}, 0, 1);
    req.r.lr_file_name = conf.c_str();
    int rc;
    auto f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"file.a.org", "dns.b.org"}));
    for (const auto &q : dns.queries())
        EXPECT_NE(q.name, "ldap.tcp.a.org") << "the file answered for a.org";
}

// ---- the resolver configuration ----

TEST_F(Discovery, ResolverFileGivesNameServersAndDomains) {
    FakeDns dns(srv_script("ldap.tcp.second.org",
                           {korvtest::dns_srv("ldap.tcp.second.org", 0, 0, 389, "h.second.org")},
                           {}));
    // The blanks around the address have to be skipped. The search line follows the domain line
    // and replaces it, so the first query is for first.org and not for ignored.org.
    write("resolv.conf", "# comment\ndomain ignored.org\nnameserver   " + dns.address() +
                             "  \nsearch first.org second.org\n");
    // With both lists empty the request carries null pointers, which sends the search to the
    // resolver file.
    Request req({}, {}, 2, 1);
    int rc;
    auto f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hosts(f), (std::vector<std::string>{"h.second.org"}));
    EXPECT_EQ(dns.queries().at(0).name, "ldap.tcp.first.org");

    // LOCALDOMAIN wins over the file's domains.
    setenv("LOCALDOMAIN", "second.org", 1);
    size_t before = dns.queries().size();
    f = locate(req.r, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(dns.queries().at(before).name, "ldap.tcp.second.org");
    // The environment belongs to the whole process, so the variable has to go before the lookups
    // below and the tests that follow.
    unsetenv("LOCALDOMAIN");

    // The file is read anew for each search, so rewriting it takes effect at once.
    write("resolv.conf", "search example.com\n");
    f = locate(req.r, &rc);
    EXPECT_EQ(rc, LDAP_DNS_RESOLVE_ERROR) << "no nameserver line";
    unlink((dir_ + "/resolv.conf").c_str());
    f = locate(req.r, &rc);
    EXPECT_EQ(rc, LDAP_DNS_RESOLVE_ERROR) << "no file";
}

TEST_F(Discovery, TraceLines) {
    // One search is made to pass through many trace messages: a foreign id before the real answer,
    // two SRV records, a truncated host answer, and NXDOMAIN for the other host.
    FakeDns dns([](const DnsQuery &q) -> DnsReplies {
        if (q.type == 255 && q.name == "ldap.tcp.example.com")
            return {korvtest::dns_answer(q, {}, 0, q.id + 1),
                    korvtest::dns_answer(
                        q, {korvtest::dns_srv(q.name, 1, 2, 389, "h.example.com"),
                            korvtest::dns_srv(q.name, 3, 0, 389, "other.example.com")})};
        if (q.name == "h.example.com")
            return {korvtest::dns_answer(q, {korvtest::dns_txt(q.name, {"service:ldap://h/o=a"})},
                                         0x0200)};
        return {korvtest::dns_answer(q, {}, 3)};
    });
    // The expiry of 1 is one second after the epoch and so long past. With source 0 the search
    // then goes on to DNS instead of failing.
    std::string conf = write("servers.conf", "1\nldap example.com h\n");
    Request req({dns.address()}, {"example.com"}, 0, 1);
    req.r.lr_file_name = conf.c_str();
    // The host h gets its suffix o=a from the URL in its TXT record. The other host has none, so
    // the filter removes it and the trace reports that.
    req.r.lr_dn_filter = "o=a";
    // The capture has to exist before the search starts, or the first lines would be missed.
    korvtest::TraceCapture trace;
    char *hosts = auto_server_locate(&req.r, 0);
    ASSERT_NE(hosts, nullptr);
    EXPECT_STREQ(hosts, "h:389");
    free(hosts);
    const std::vector<std::string> lines = {
        "ldapdns: configuration file has expired\n",
        "ldapdns: Querying for ldap.tcp.example.com\n",
        "ldapdns: connecting to " + dns.address() + " using UDP\n",
        std::string("ldapdns: Oops, wrong packet\n"),
        std::string("ldapdns: SRV record found: 1 2 389 h.example.com\n"),
        std::string("ldapdns: requesting host information for h.example.com\n"),
        std::string("ldapdns: message has been truncated\n"),
        std::string("ldapdns: DNS response code = 3\n"),
        std::string("ldapdns: non-matching suffix, removing other.example.com from list\n"),
        std::string("auto_server_locate: hosts list=h:389\n"),
    };
    // Each line is looked up by itself, so the test does not fix the order in which they were
    // written.
    for (const std::string &line : lines)
        EXPECT_TRUE(trace.has_line(line)) << line << trace.text();

    std::string bad = write("bad.conf", "0\nldap example.com h 1x\n");
    req.r.lr_file_name = bad.c_str();
    // Limits the search to the file, so the invalid line leaves no other source and the result is
    // null.
    req.r.lr_search_source = 1;
    EXPECT_EQ(auto_server_locate(&req.r, 0), nullptr);
    EXPECT_TRUE(
        trace.has_line("ldapdns: invalid line in configuration file: ldap example.com h 1x\n"));
    EXPECT_TRUE(trace.has_line("ldapdns: no LDAP servers found in configuration file\n"));
    EXPECT_TRUE(trace.has_line("Error - auto_server_locate: ldap_server_locate rc=133\n"));
}

// Without a request: the configured server-information file first, then the name servers and
// domains of the configured resolver file.
TEST_F(Discovery, NullRequestUsesTheConfiguredFiles) {
    // The script knows b.org alone, so a.org can come just from the server-information file.
    FakeDns dns(srv_script("ldap.tcp.b.org",
                           {korvtest::dns_srv("ldap.tcp.b.org", 0, 0, 389, "dns.b.org")}, {}));
    write("resolv.conf", "nameserver " + dns.address() + "\nsearch a.org b.org\n");
    // setenv copies its value, so the temporary path string may disappear after the statement.
    setenv("ZUNLDAP_SERVER_INFO_FILE",
           write("info.conf", "0\nldap a.org file.a.org 0 0 1389\n").c_str(), 1);
    // The library is called directly because the locate helper takes its request by reference and
    // cannot pass null.
    LDAPServerEntry *list = nullptr;
    ASSERT_EQ(ldap_server_locate(nullptr, &list), 0);
    std::vector<std::string> h;
    for (LDAPServerEntry *e = list; e != nullptr; e = e->se_next)
        h.push_back(std::string(e->se_host) + ":" + std::to_string(e->se_port));
    ldap_server_free_list(list);
    EXPECT_EQ(h, (std::vector<std::string>{"file.a.org:1389", "dns.b.org:389"}));
}

} // namespace
