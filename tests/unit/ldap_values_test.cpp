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
#include "trace_capture.h"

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
    // untranslated: option 224 for the search (1: strings untranslated), or -1 to leave it.
    explicit Searched(const FakeLdapServer &srv, long untranslated = -1) : FakeSession(srv) {
        if (untranslated >= 0)
            ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(untranslated));
        int id = ldap_search(ld, (char *)"o=x", 2, "(objectClass=*)", nullptr, 0);
        EXPECT_GT(id, 0);
        EXPECT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
        entry = ldap_first_entry(ld, res);
        EXPECT_NE(entry, nullptr);
    }
    ~Searched() {
        ldap_msgfree(res);
    }
    // The attribute types of the entry walked to the end; *code is the handle's code there.
    std::vector<std::string> names(int *code) {
        std::vector<std::string> out;
        BerElement *it = nullptr;
        for (char *a = ldap_first_attribute(ld, entry, &it); a != nullptr;
             a = ldap_next_attribute(ld, entry, it)) {
            out.push_back(a);
            ldap_memfree(a);
        }
        *code = ldap_get_errno(ld);
        ldap_ber_free(it);
        return out;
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
        int code = 0;
        std::vector<std::string> names = c.names(&code);
        EXPECT_EQ(code, LDAP_DECODING_ERROR) << first;
        EXPECT_EQ(names, first ? std::vector<std::string>{} : std::vector<std::string>{"cn"});
        EXPECT_EQ(c.values("sn"), Values{});
        EXPECT_EQ(ldap_get_errno(c.ld), LDAP_DECODING_ERROR);
    }
}

// A hand-written entry: its DN and the attribute list's contents as raw BER.
std::string raw_entry(const std::string &attrs) {
    using namespace korvtest::ber;
    return korvtest::ldap_message(1, tlv(0x64, octets("cn=e,o=x") + tlv(0x30, attrs))) +
           korvtest::search_done(1);
}

std::string attribute(const std::string &type, const Values &values) {
    using namespace korvtest::ber;
    std::string set;
    for (const std::string &v : values)
        set += octets(v);
    return tlv(0x30, octets(type) + tlv(0x31, set));
}

struct HostileCase {
    const char *what;
    std::string attrs;              // contents of the attribute list
    std::string type;               // the type whose values are fetched
    std::vector<std::string> names; // what the walk returns
    int walk_code;                  // the handle's code when the walk ends
    Values values;                  // what ldap_get_values and ldap_get_values_len give
    int values_code;
};

// An attribute "cn" whose type is followed by the raw octets given.
std::string cn_then(const char *raw, size_t len) {
    return korvtest::ber::tlv(0x30, korvtest::ber::octets("cn") + std::string(raw, len));
}

std::vector<HostileCase> hostile_cases() {
    Values many;
    for (int i = 0; i < 10000; i++)
        many.push_back("v" + std::to_string(i));
    std::string t400(LDAP_MAX_ATTR_LEN, 't'), t500(500, 'u');
    std::string big(300, 'b');
    const int bad = LDAP_DECODING_ERROR;
    return {
        {"no values", attribute("cn", {}), "cn", {"cn"}, 0, {}, 0},
        {"10,000 values", attribute("cn", many), "cn", {"cn"}, 0, many, 0},
        {"an empty value", attribute("cn", {""}), "cn", {"cn"}, 0, {""}, 0},
        {"long-form value length", attribute("cn", {big}), "cn", {"cn"}, 0, {big}, 0},
        {"a type of 1 octet", attribute("c", {"x"}), "c", {"c"}, 0, {"x"}, 0},
        {"a type of 400 octets", attribute(t400, {"x"}), t400, {t400}, 0, {"x"}, 0},
        {"a type of 500 octets", attribute(t500, {"x"}), t500, {}, bad, {}, bad},
        {"type past the end", korvtest::ber::tlv(0x30, "\004\177cn"), "cn", {}, bad, {}, bad},
        {"value past the end", cn_then("\061\003\004\177a", 5), "cn", {"cn"}, 0, {}, bad},
        {"set cut after a value", cn_then("\061\010\004\001a", 5), "cn", {"cn"}, 0, {"a"}, 0},
        {"value cut short", cn_then("\061\007\004\001a\004\004ab", 9), "cn", {"cn"}, 0, {}, bad},
    };
}

// Entries no server sends on purpose, walked with the element's strings translated (the
// handle's default) and untranslated: the names, values and codes a caller sees, and (under the
// sanitizers) nothing left allocated.
TEST(Values, HostileEntriesGiveTheirValuesAndCodes) {
    for (const HostileCase &k : hostile_cases()) {
        for (long untranslated : {0L, 1L}) {
            FakeLdapServer srv(FakeScript().read().send(raw_entry(k.attrs)));
            Searched c(srv, untranslated);
            std::string label = std::string(k.what) + (untranslated ? ", untranslated" : "");
            int code = 0;
            EXPECT_EQ(c.names(&code), k.names) << label;
            EXPECT_EQ(code, k.walk_code) << label;

            struct berval **bv = ldap_get_values_len(c.ld, c.entry, k.type.c_str());
            EXPECT_EQ(ldap_get_errno(c.ld), k.values_code) << label;
            Values got;
            for (struct berval **p = bv; p != nullptr && *p != nullptr; p++)
                got.emplace_back((*p)->bv_val, (*p)->bv_len);
            EXPECT_EQ(ldap_count_values_len(bv), static_cast<int>(k.values.size())) << label;
            ldap_value_free_len(bv);
            EXPECT_EQ(got, k.values) << label;
            EXPECT_EQ(c.values(k.type.c_str()), k.values) << label;
            EXPECT_EQ(ldap_get_errno(c.ld), k.values_code) << label;
        }
    }
}

// The walk decodes without the format engine but writes the engine's BER trace lines for the
// formats it reads, as before.
TEST(Values, WalkWritesTheFormatTracesOfWhatItDecodes) {
    FakeLdapServer srv(one_entry({{"cn", {"a", "b"}}, {"sn", {"s"}}}));
    Searched c(srv, 1);
    korvtest::TraceCapture trace;
    BerElement *it = nullptr;
    for (char *a = ldap_first_attribute(c.ld, c.entry, &it); a != nullptr;
         a = ldap_next_attribute(c.ld, c.entry, it)) {
        struct berval **v = ldap_get_values_len(c.ld, c.entry, a);
        ldap_value_free_len(v);
        ldap_memfree(a);
    }
    ldap_ber_free(it);
    ldap_value_free(ldap_get_values(c.ld, c.entry, "cn"));
    std::string text = trace.text();
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("fber_scanf fmt ({x{) offset="), 2u)
        << text; // the walk, and "cn" from the start
    EXPECT_EQ(count("fber_scanf fmt ([V]) offset="), 2u) << text;
    EXPECT_EQ(count("fber_scanf fmt ([v]) offset="), 1u) << text;
}

} // namespace
