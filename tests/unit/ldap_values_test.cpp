// Walking an entry's attributes and fetching their values, on an entry a real server will not
// send on demand (a type repeated), played by the fake server.
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvtest::FakeLdapServer;
using korvtest::FakeScript;

namespace {

// A session that searched once and holds the whole result chain.
struct Searched : korvtest::FakeSession {
    LDAPMessage *res = nullptr;
    LDAPMessage *entry = nullptr;
    explicit Searched(const FakeLdapServer &srv) : FakeSession(srv) {
        int id = ldap_search(ld, (char *)"o=x", 2, "(objectClass=*)", nullptr, 0);
        EXPECT_GT(id, 0);
        EXPECT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
        entry = ldap_first_entry(ld, res);
        EXPECT_NE(entry, nullptr);
    }
    ~Searched() {
        ldap_msgfree(res);
    }
    std::vector<std::string> values(const char *type) {
        std::vector<std::string> out;
        char **v = ldap_get_values(ld, entry, type);
        for (char **p = v; p != nullptr && *p != nullptr; p++)
            out.push_back(*p);
        ldap_value_free(v);
        return out;
    }
};

FakeScript one_entry(const std::vector<korvtest::FakeAttribute> &attrs) {
    FakeScript s;
    s.read().send(korvtest::search_entry(1, "cn=e,o=x", attrs) + korvtest::search_done(1));
    return s;
}

using Values = std::vector<std::string>;

// The values fetched for the attribute the iterator stands on come from that attribute: the
// lookup begins there instead of rescanning the entry (which keeps a walk linear). A lookup of
// any other type still finds it from the start.
TEST(Values, LookupStartsAtTheAttributeTheWalkJustReturned) {
    FakeLdapServer srv(one_entry({{"cn", {"first"}}, {"sn", {"s"}}, {"cn", {"second"}}}));
    Searched c(srv);
    BerElement *it = nullptr;
    std::vector<std::pair<std::string, Values>> walked;
    for (char *a = ldap_first_attribute(c.ld, c.entry, &it); a != nullptr;
         a = ldap_next_attribute(c.ld, c.entry, it)) {
        walked.push_back({a, c.values(a)});
        ldap_memfree(a);
    }
    EXPECT_EQ(ldap_get_errno(c.ld), 0);
    ldap_ber_free(it);
    std::vector<std::pair<std::string, Values>> want = {
        {"cn", {"first"}}, {"sn", {"s"}}, {"cn", {"second"}}};
    EXPECT_EQ(walked, want);
    EXPECT_EQ(c.values("SN"), Values{"s"});
    EXPECT_EQ(c.values("missing"), Values{});
    EXPECT_EQ(ldap_get_errno(c.ld), LDAP_DECODING_ERROR);
}

// A type over the 400-octet limit cannot be decoded: the walk ends there with 84 on the handle,
// whether it stands first or later, and a lookup that has to pass it gives 84 as well.
TEST(Values, TypeOverTheLengthLimitEndsTheWalkWith84) {
    std::string long_type(LDAP_MAX_ATTR_LEN + 1, 'a');
    for (bool first : {true, false}) {
        std::vector<korvtest::FakeAttribute> attrs = {{long_type, {"v"}}, {"sn", {"s"}}};
        if (!first)
            attrs.insert(attrs.begin(), {"cn", {"c"}});
        FakeLdapServer srv(one_entry(attrs));
        Searched c(srv);
        BerElement *it = nullptr;
        std::vector<std::string> names;
        for (char *a = ldap_first_attribute(c.ld, c.entry, &it); a != nullptr;
             a = ldap_next_attribute(c.ld, c.entry, it)) {
            names.push_back(a);
            ldap_memfree(a);
        }
        EXPECT_EQ(ldap_get_errno(c.ld), LDAP_DECODING_ERROR) << first;
        EXPECT_EQ(names, first ? std::vector<std::string>{} : std::vector<std::string>{"cn"});
        ldap_ber_free(it);
        EXPECT_EQ(c.values("sn"), Values{});
        EXPECT_EQ(ldap_get_errno(c.ld), LDAP_DECODING_ERROR);
    }
}

} // namespace
