// Binds, searches and the walk of their results against a real slapd: through the exported
// functions where the host interface reaches, through the internal interface for limits and
// controls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "korvldap/korvldap.h"
#include "decode.h"
#include "ldap_bind.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"
#include "dirsrv_fixture.h"
#include "slapd_fixture.h"

namespace {

// The entry sample_ldif creates first, and the base under which the searches count. An entry added
// below it changes the exact counts and DN sets the tests expect.
const char kBase[] = "ou=ops,dc=example,dc=com";

// Three input bytes become four characters, and a remainder of one or two bytes is padded with
// '='. The 256 bytes of photo() make 85 whole groups and one byte over, so 86 * 4 = 344 characters
// ending in "==".
std::string b64(const std::string &in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
    // bytes. An empty input skips the loop and both branches and gives an empty string.
    for (; i + 2 < in.size(); i += 3) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended, which would
        // set the high bits of v and push t[v >> 18] out of the table.
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        // The first index needs no mask: v holds 24 bits at most, so v >> 18 is at most 63.
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // i stopped at the first byte that no longer fits a group of three, so at most one of the two
    // branches runs, and neither when the size is a multiple of three.
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        // Eight bits fill one character and a third of the next, whose low four bits are zero: the
        // single byte 0xff gives "/w==".
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Each byte value once, in ascending order. The value begins with a NUL, so code that measured it
// as a C string would see it as empty.
std::string photo() {
    std::string p;
    for (int i = 0; i < 256; i++)
        p += static_cast<char>(i);
    return p;
}

// On 389 the rights slapd's access lines and bob's authzTo give are ACIs: ou=secret is alice's
// alone, and bob may use proxied authorization there. 389 grants the proxy right on the entries
// an operation touches, for any identity (slapd's authzTo names the identities instead).
const char kDirsrvAcis[] =
    "dn: ou=secret,dc=example,dc=com\nchangetype: modify\nadd: aci\n"
    "aci: (targetattr=\"*\")(version 3.0; acl \"alice alone\"; deny (all) "
    "userdn!=\"ldap:///uid=alice,ou=people,ou=ops,dc=example,dc=com\";)\n"
    "aci: (targetattr=\"*\")(version 3.0; acl \"bob proxies\"; allow (proxy) "
    "userdn=\"ldap:///uid=bob,ou=people,ou=ops,dc=example,dc=com\";)\n\n";

// 389's password policy is the server's global one (cn=config); the accounts get their states
// from the root DN: a reset by the root DN means "must change", and expiration times are set.
std::string dirsrv_policy_changes() {
    // Generalized time in UTC. gmtime and the trailing Z belong together: local time here would
    // shift the expiry by the zone's offset.
    auto stamp = [](time_t t) {
        char buf[32];
        strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", gmtime(&t));
        return std::string(buf);
    };
    // One modify record carries all the settings. Each change in it is closed by a "-" line, and
    // the blank line after the loop ends the record.
    std::string l = "dn: cn=config\nchangetype: modify\n";
    for (const char *setting :
         {"passwordExp: on", "passwordMaxAge: 3600", "passwordWarning: 3000",
          "passwordGraceLimit: 2", "passwordLockout: on", "passwordMaxFailure: 2",
          "passwordMustChange: on", "passwordChange: on"}) {
        // The name is the text before the colon, so "passwordMaxAge: 3600" becomes "replace:
        // passwordMaxAge", then the setting itself, then "-".
        std::string name(setting, strchr(setting, ':'));
        l += "replace: " + name + "\n" + setting + "\n-\n";
    }
    l += "\n";
    // change is a single replace clause that ends in a newline. The newline added here is the
    // blank line that separates the records.
    auto modify = [&](const char *uid, const std::string &change) {
        l += std::string("dn: uid=") + uid +
             ",ou=policies,dc=example,dc=com\nchangetype: modify\n" + change + "\n";
    };
    // The reset stands after the cn=config record so that passwordMustChange is already on when
    // the changes are applied in order.
    modify("reset", "replace: userPassword\nuserPassword: pw-reset\n");
    // 2600 seconds lie inside the 3000 of passwordWarning, so a bind has to bring a warning.
    modify("expiring", "replace: passwordExpirationTime\npasswordExpirationTime: " +
                           stamp(time(nullptr) + 2600) + "\n");
    // A time long past: the account can then bind only on its grace logins.
    modify("expired", "replace: passwordExpirationTime\npasswordExpirationTime: 20000101000000Z\n");
    return l;
}

// Declared ahead of its definition because the LDIF builders below leave out slapd's own
// attributes on 389.
bool on_389();

// Parents are written before their children, since an entry can only be added below one that
// exists. Each entry ends with a blank line.
std::string sample_ldif() {
    std::string l;
    l += "dn: ou=ops,dc=example,dc=com\nobjectClass: organizationalUnit\nou: ops\n\n";
    l += "dn: ou=people,ou=ops,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n";
    // The columns are uid, cn, sn and uidNumber. The filter and sort tests rely on these values:
    // "Smith" is also the start of "Smithers", and the order of cn is the order of the rows.
    const char *people[][4] = {{"alice", "Alice Smith", "Smith", "1001"},
                               {"bob", "Bob Jones", "Jones", "1002"},
                               {"carol", "Carol Smithers", "Smithers", "1003"},
                               {"dave", "Dave Brown", "Brown", "1004"}};
    for (auto &p : people) {
        l += std::string("dn: uid=") + p[0] + ",ou=people,ou=ops,dc=example,dc=com\n";
        l += "objectClass: inetOrgPerson\nobjectClass: posixAccount\n";
        l += std::string("uid: ") + p[0] + "\ncn: " + p[1] + "\nsn: " + p[2] + "\n";
        l += std::string("mail: ") + p[0] + "@example.com\nuidNumber: " + p[3] + "\n";
        l += std::string("gidNumber: 100\nhomeDirectory: /home/") + p[0] + "\n";
        l += "userPassword: pw-" + std::string(p[0]) + "\n";
        // authzTo is a slapd attribute that lets bob act as alice and as nobody else. On 389 the
        // ACIs in kDirsrvAcis take its place.
        if (std::string(p[0]) == "bob" && !on_389())
            l += "authzTo: dn:uid=alice,ou=people,ou=ops,dc=example,dc=com\n";
        if (std::string(p[0]) == "alice") {
            // The double colon marks a base64 value in LDIF. Plain text could not carry the NUL,
            // the line breaks or the bytes above 0x7f.
            l += "jpegPhoto:: " + b64(photo()) + "\n";
            l += "description:: " + b64("Zo\xc3\xab \xe2\x80\x94 caf\xc3\xa9") + "\n";
            // Two values, so that the walk test can check both their count and their order.
            l += "telephoneNumber: +1 555 0100\ntelephoneNumber: +1 555 0101\n";
        }
        l += "\n";
    }
    l += "dn: ou=groups,ou=ops,dc=example,dc=com\nobjectClass: organizationalUnit\nou: groups\n\n";
    l += "dn: cn=staff,ou=groups,ou=ops,dc=example,dc=com\nobjectClass: groupOfNames\n"
         "cn: staff\nmember: uid=alice,ou=people,ou=ops,dc=example,dc=com\n"
         "member: uid=bob,ou=people,ou=ops,dc=example,dc=com\n\n";
    return l;
}

// A single entry with 100000 distinct values, "value 0" to "value 99999", all in one attribute, so
// one search message has to carry them all.
std::string many_values_ldif() {
    std::string l = "dn: cn=many,ou=ops,dc=example,dc=com\nobjectClass: device\ncn: many\n";
    for (int i = 0; i < 100000; i++)
        l += "description: value " + std::to_string(i) + "\n";
    return l + "\n";
}

// Password policy: a default policy, accounts to reset, to expire and to lock, and an entry
// only alice may read (for proxied authorization).
std::string policy_ldif() {
    // With a pwdMaxAge of 3600, a password changed 1000 seconds ago has 2600 left, which is below
    // the pwdExpireWarning of 3000. The time is taken when the server starts, and the policy test
    // accepts more than 2500, so fewer than 100 seconds may pass before its bind.
    time_t changed = time(nullptr) - 1000;
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%SZ", gmtime(&changed));
    std::string l;
    l += "dn: ou=policies,dc=example,dc=com\nobjectClass: organizationalUnit\nou: policies\n\n";
    // Only slapd keeps its policy in an entry of the tree. The DN has to match the ppolicy_default
    // line in server().
    if (!on_389())
        l += "dn: cn=default,ou=policies,dc=example,dc=com\nobjectClass: device\n"
             "objectClass: pwdPolicy\ncn: default\npwdAttribute: userPassword\npwdMaxAge: 3600\n"
             "pwdExpireWarning: 3000\npwdGraceAuthNLimit: 2\npwdLockout: TRUE\npwdMaxFailure: 2\n"
             "pwdMustChange: TRUE\npwdAllowUserChange: TRUE\n\n";
    // The password is always "pw-" and the uid. extra is either empty or whole lines ending in a
    // newline, because the newline that follows it closes the entry.
    auto account = [&](const char *uid, const std::string &extra) {
        l += std::string("dn: uid=") + uid + ",ou=policies,dc=example,dc=com\n";
        l += "objectClass: account\nobjectClass: simpleSecurityObject\n";
        l += std::string("uid: ") + uid + "\nuserPassword: pw-" + uid + "\n" + extra + "\n";
    };
    // On 389 the three states are not in the entries: dirsrv_policy_changes sets them afterwards.
    account("reset", on_389() ? "" : "pwdReset: TRUE\n");
    account("expiring", on_389() ? "" : std::string("pwdChangedTime: ") + stamp + "\n");
    account("expired", on_389() ? "" : "pwdChangedTime: 20000101000000Z\n");
    // Starts in a normal state. The policy test locks it with two failed binds, the number
    // pwdMaxFailure allows.
    account("locked", "");
    l += "dn: ou=secret,dc=example,dc=com\nobjectClass: organizationalUnit\nou: secret\n\n";
    return l;
}

// The server starts at the first call and is shared by the tests of this program, so what they
// change on it stays: a locked account remains locked and a used grace login is gone.
korvtest::Directory &server() {
    static std::unique_ptr<korvtest::Directory> srv = [] {
        korvtest::SlapdOptions o;
        // sample_ldif comes first because it creates ou=ops, the parent of the bulk and
        // many-values entries. The bulk part has to add ou=bulk and 10000 entries below it for the
        // counts in the search tests to hold.
        o.ldif = sample_ldif() +
                 korvtest::synthetic_entries("ou=bulk,ou=ops,dc=example,dc=com", 10000) + "\n" +
                 many_values_ldif() + policy_ldif();
        // The modules have to be loaded before the overlay lines can name them. "authz-policy to"
        // makes slapd look at the authzTo of the identity that asks to act as another.
        o.global_config = {"moduleload sssvlv", "moduleload ppolicy", "authz-policy to"};
        // Order matters twice. The ppolicy settings belong to the overlay line before them, and
        // slapd stops at the first access line that matches, so the general read rule must stay
        // last or it would open userPassword and ou=secret to all.
        o.database_config = {
            "overlay sssvlv",
            "overlay ppolicy",
            "ppolicy_default \"cn=default,ou=policies,dc=example,dc=com\"",
            "ppolicy_use_lockout",
            "access to attrs=userPassword by anonymous auth by * none",
            "access to dn.subtree=\"ou=secret,dc=example,dc=com\" by dn.exact=\"" +
                std::string("uid=alice,ou=people,ou=ops,dc=example,dc=com") + "\" read by * none",
            "access to * by * read",
        };
        // Options for both kinds of server are filled in, but the LDIF already suits just the one
        // in use, because its builders asked on_389().
        korvtest::DirsrvOptions d;
        d.ldif = o.ldif;
        d.config_changes = kDirsrvAcis + dirsrv_policy_changes();
        return korvtest::start_directory(o, d);
    }();
    return *srv;
}

bool on_389() {
    return korvtest::directory_kind() == korvtest::DirectoryKind::dirsrv;
}

// A handle on the test server with strings passed as they are (the sample is UTF-8).
ldap *open_session() {
    // No bind is made here, so a session is anonymous until its test binds. The result is null
    // when the handle could not be created.
    korvtest::Directory &s = server();
    ldap *ld = korv_ldap_init(const_cast<char *>(s.host().c_str()), s.port());
    if (ld != nullptr) {
        // Version 3 is needed for the controls and SASL binds of the tests below.
        int version = 3;
        korv_ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        // This option takes its value in the pointer itself, while the version above is passed by
        // address.
        korv_ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(1));
    }
    return ld;
}

// Unbinds when the test's scope ends, also when an ASSERT leaves the test early. Being declared
// first in the tests, it is destroyed last, after the results that were read through its handle.
struct Session {
    ldap *ld = open_session();
    ~Session() {
        korv_ldap_unbind(ld);
    }
};

// The DNs of a search's entries, through the exported functions.
std::set<std::string> dns_of(ldap *ld, ldapmsg *res) {
    // A set, because a server may return entries in any order. Duplicates collapse in it, which is
    // why the scope test compares its size with the entry count as well.
    std::set<std::string> out;
    for (ldapmsg *e = korv_ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *dn = korv_ldap_get_dn(ld, e);
        // A std::string must not be built from a null pointer, so a missing DN gets a mark that no
        // expected set contains.
        out.insert(dn != nullptr ? dn : "<null>");
        korv_ldap_memfree(dn);
    }
    return out;
}

// The DN has to match the one sample_ldif writes letter for letter, since the tests compare DNs as
// plain strings.
std::string person(const char *uid) {
    return std::string("uid=") + uid + ",ou=people,ou=ops,dc=example,dc=com";
}

} // namespace

TEST(Bind, AnonymousSimpleAndWrongPassword) {
    Session s;
    ASSERT_NE(s.ld, nullptr);
    EXPECT_EQ(korv_ldap_simple_bind_s(s.ld, nullptr, nullptr), 0);
    EXPECT_EQ(korv_ldap_simple_bind_s(s.ld, server().root_dn().c_str(), "secret"), 0);
    // 49 is the server's invalidCredentials. The handle must report the same code afterwards as
    // the call returned.
    EXPECT_EQ(korv_ldap_simple_bind_s(s.ld, server().root_dn().c_str(), "wrong"), 49);
    EXPECT_EQ(korv_ldap_get_errno(s.ld), 49);
    // An authentication method the client does not know is refused with 86.
    EXPECT_EQ(ldap_bind_s(s.ld, nullptr, nullptr, 0x81), 86);
}

TEST(Bind, SaslWithoutPluginGoesToTheServer) {
    Session s;
    // EXTERNAL over TCP without a client identity: the server refuses the mechanism itself.
    int rc = ldap_sasl_bind_s(s.ld, nullptr, "external", nullptr, nullptr, nullptr, nullptr);
    // The exact code is left open. What counts is that it is not 89, the client's own parameter
    // error, which would mean the request never went out.
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, LDAP_PARAM_ERROR);
    // An empty mechanism is a simple bind with the credentials as password.
    struct berval pw = {6, const_cast<char *>("secret")};
    EXPECT_EQ(
        ldap_sasl_bind_s(s.ld, server().root_dn().c_str(), "", &pw, nullptr, nullptr, nullptr), 0);
    // A mechanism slapd does not offer is refused by slapd (auth method not supported).
    EXPECT_EQ(ldap_sasl_bind_s(s.ld, nullptr, "NO-SUCH-MECH", nullptr, nullptr, nullptr, nullptr),
              7);
    // The same mechanism with a DN is a parameter error (89), in contrast to the first call, which
    // passed none.
    EXPECT_EQ(ldap_sasl_bind_s(s.ld, "cn=x", "EXTERNAL", nullptr, nullptr, nullptr, nullptr), 89);
    // A SASL bind with server controls leaves them as the handle's default server controls.
    LDAPControl *ctrl = nullptr;
    // Not critical, so a server that does not know the control ignores it and the bind below still
    // ends with 7.
    ASSERT_EQ(ldap_create_control(&ctrl, "1.3.6.1.4.1.42.2.27.8.5.1", 0, nullptr, 0), 0);
    LDAPControl *list[] = {ctrl, nullptr};
    EXPECT_EQ(ldap_sasl_bind_s(s.ld, nullptr, "NO-SUCH-MECH", nullptr, list, nullptr, nullptr), 7);
    // Freed before the defaults are read, so the check only holds if the handle keeps a copy of
    // its own.
    ldap_control_free(ctrl);
    LDAPControl **defaults = nullptr;
    // The list handed out belongs to the caller and is freed below.
    ASSERT_EQ(ldap_get_option(s.ld, LDAP_OPT_SERVER_CONTROLS, &defaults), 0);
    ASSERT_EQ(count_controls(defaults), 1);
    EXPECT_STREQ(defaults[0]->ctl_oid, "1.3.6.1.4.1.42.2.27.8.5.1");
    ldap_controls_free(defaults);
    // A critical client control stops the bind before anything is sent.
    LDAPControl *client = nullptr;
    ASSERT_EQ(ldap_create_control(&client, "1.2.3", 0, nullptr, 1), 0);
    LDAPControl *clients[] = {client, nullptr};
    EXPECT_EQ(ldap_sasl_bind_s(s.ld, nullptr, "", nullptr, nullptr, clients, nullptr), 12);
    LDAPMessage *res = nullptr;
    // A search treats a critical client control as the bind does and gives 12 as well.
    EXPECT_EQ(ldap_search_ext_s(s.ld, kBase, 0, "(objectClass=*)", nullptr, 0, nullptr, clients,
                                nullptr, 0, &res),
              12);
    ldap_control_free(client);
}

TEST(Search, ThreeScopes) {
    Session s;
    // Below kBase are people, groups, many and bulk, hence 4 for one level. The subtree has 10010:
    // ou=ops, ou=people and its four persons, ou=groups, cn=staff and cn=many make 9, ou=bulk and
    // its entries 10001.
    struct {
        const char *base;
        int scope;
        size_t count;
    } cases[] = {{kBase, 0, 1},
                 {kBase, 1, 4},
                 {kBase, 2, 10010},
                 {"ou=people,ou=ops,dc=example,dc=com", 1, 4}};
    for (auto &c : cases) {
        ldapmsg *res = nullptr;
        ASSERT_EQ(korv_ldap_search_s(s.ld, c.base, c.scope, "(objectClass=*)", nullptr, 0, &res),
                  0);
        EXPECT_EQ(korv_ldap_count_entries(s.ld, res), static_cast<int>(c.count)) << c.scope;
        // An entry delivered twice would pass the count above but not this one, since the set
        // drops repeated DNs.
        EXPECT_EQ(dns_of(s.ld, res).size(), c.count);
        // msgfree returns the type of the chain's last message. The search result type shows that
        // the final result came after the entries.
        EXPECT_EQ(korv_ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
    }
}

TEST(Search, FiltersOfEveryKind) {
    Session s;
    // Each set is the exact answer over the whole subtree, the 10000 bulk entries included, so
    // those must match none of these filters. The :dn: case also finds cn=staff, because ou=groups
    // is part of its DN.
    struct {
        const char *filter;
        std::set<std::string> dns;
    } cases[] = {
        {"(uid=alice)", {person("alice")}},
        {"uid=bob", {person("bob")}},
        {"(cn=*Smith*)", {person("alice"), person("carol")}},
        {"(cn=Bob*)", {person("bob")}},
        {"(cn=*Brown)", {person("dave")}},
        {"(cn=A*S*h)", {person("alice")}},
        {"(&(objectClass=inetOrgPerson)(sn=Smith))", {person("alice")}},
        {"(|(uid=alice)(uid=dave))", {person("alice"), person("dave")}},
        {"(&(objectClass=posixAccount)(!(uid=alice))(!(uid=bob)))",
         {person("carol"), person("dave")}},
        {"(jpegPhoto=*)", {person("alice")}},
        {"(uidNumber>=1003)", {person("carol"), person("dave")}},
        {"(uidNumber<=1001)", {person("alice")}},
        {"(mail~=bob@example.com)", {person("bob")}},
        {"(uid:caseExactMatch:=carol)", {person("carol")}},
        {"(:dn:2.5.13.2:=groups)",
         {"ou=groups,ou=ops,dc=example,dc=com", "cn=staff,ou=groups,ou=ops,dc=example,dc=com"}},
        {"(description=Zo\xc3\xab \xe2\x80\x94 caf\xc3\xa9)", {person("alice")}},
        {"(description=Zo\\c3\\ab*)", {person("alice")}},
        {"(member=uid=alice,ou=people,ou=ops,dc=example,dc=com)",
         {"cn=staff,ou=groups,ou=ops,dc=example,dc=com"}},
        {"(uid=nobody)", {}},
    };
    for (auto &c : cases) {
        ldapmsg *res = nullptr;
        if (on_389() && strncmp(c.filter, "(:dn:", 5) == 0) {
            // 389 matches no DN components: "Bad search filter" with code 12.
            EXPECT_EQ(korv_ldap_search_s(s.ld, kBase, 2, c.filter, nullptr, 0, &res), 12);
            korv_ldap_msgfree(res);
            continue;
        }
        ASSERT_EQ(korv_ldap_search_s(s.ld, kBase, 2, c.filter, nullptr, 0, &res), 0) << c.filter;
        EXPECT_EQ(dns_of(s.ld, res), c.dns) << c.filter;
        korv_ldap_msgfree(res);
    }
    ldapmsg *res = nullptr;
    // The filter text is (cn=abc\). A backslash must be followed by two hex digits, so the filter
    // is refused with 87 before any result exists.
    EXPECT_EQ(korv_ldap_search_s(s.ld, kBase, 2, "(cn=abc\\)", nullptr, 0, &res), 87);
    EXPECT_EQ(korv_ldap_get_errno(s.ld), 87);
    EXPECT_EQ(res, nullptr);
    // Scopes run from 0 to 2, so 3 is a parameter error.
    EXPECT_EQ(korv_ldap_search_s(s.ld, kBase, 3, "(cn=a)", nullptr, 0, &res), 89);
    // Unlike the two calls above, this one reaches the server, which answers noSuchObject (32).
    EXPECT_EQ(
        korv_ldap_search_s(s.ld, "ou=missing,dc=example,dc=com", 2, "(cn=a)", nullptr, 0, &res),
        32);
    korv_ldap_msgfree(res);
}

TEST(Walk, EntryToItsAttributesAndValues) {
    Session s;
    ldapmsg *res = nullptr;
    char *attrs[] = {const_cast<char *>("uid"), const_cast<char *>("mail"),
                     const_cast<char *>("telephoneNumber"), nullptr};
    ASSERT_EQ(
        korv_ldap_search_s(s.ld, person("alice").c_str(), 0, "(objectClass=*)", attrs, 0, &res), 0);
    ldapmsg *e = korv_ldap_first_entry(s.ld, res);
    ASSERT_NE(e, nullptr);
    // The second pass gets an iterator of its own and must see the same names: a walk may not use
    // up the entry.
    for (int pass = 0; pass < 2; pass++) {
        std::vector<std::string> names;
        berelement *it = nullptr;
        for (char *a = korv_ldap_first_attribute(s.ld, e, &it); a != nullptr;
             a = korv_ldap_next_attribute(s.ld, e, it)) {
            names.emplace_back(a);
            korv_ldap_memfree(a);
        }
        // Null from next_attribute means both the end and a failure. Code 0 tells that this was
        // the end.
        EXPECT_EQ(korv_ldap_get_errno(s.ld), 0);
        korv_ldap_ber_free(it);
        // A vector, so the order counts too: it is the order in which the sample entry lists these
        // attributes.
        EXPECT_EQ(names, (std::vector<std::string>{"uid", "mail", "telephoneNumber"}));
    }
    EXPECT_EQ(ldap_count_attributes(s.ld, e), 3);
    // Attribute names match without regard to case.
    char **v = korv_ldap_get_values(s.ld, e, "TELEPHONENUMBER");
    ASSERT_EQ(korv_ldap_count_values(v), 2);
    EXPECT_STREQ(v[0], "+1 555 0100");
    EXPECT_STREQ(v[1], "+1 555 0101");
    korv_ldap_value_free(v);
    // The entry has an sn, but the search did not ask for it, so it is absent from the message.
    // That gives null with 84, while a null entry gives 89.
    EXPECT_EQ(korv_ldap_get_values(s.ld, e, "sn"), nullptr);
    EXPECT_EQ(korv_ldap_get_errno(s.ld), 84);
    EXPECT_EQ(korv_ldap_get_values(s.ld, nullptr, "sn"), nullptr);
    EXPECT_EQ(korv_ldap_get_errno(s.ld), 89);
    korv_ldap_msgfree(res);
}

TEST(Walk, AttributesOnlyGivesNamesWithoutValues) {
    Session s;
    ldapmsg *res = nullptr;
    ASSERT_EQ(
        korv_ldap_search_s(s.ld, person("bob").c_str(), 0, "(objectClass=*)", nullptr, 1, &res), 0);
    ldapmsg *e = korv_ldap_first_entry(s.ld, res);
    berelement *it = nullptr;
    int names = 0;
    for (char *a = korv_ldap_first_attribute(s.ld, e, &it); a != nullptr;
         a = korv_ldap_next_attribute(s.ld, e, it)) {
        names++;
        // The name is there but its value set is empty, and that must come back as null and not as
        // an empty list.
        EXPECT_EQ(korv_ldap_get_values(s.ld, e, a), nullptr) << a;
        korv_ldap_memfree(a);
    }
    korv_ldap_ber_free(it);
    // A lower bound, because servers may differ in what they return. Bob's sample entry has eight
    // attributes besides the password.
    EXPECT_GE(names, 5);
    korv_ldap_msgfree(res);
}

TEST(Values, BinaryValuesComeWhole) {
    Session s;
    ldapmsg *res = nullptr;
    ASSERT_EQ(
        korv_ldap_search_s(s.ld, person("alice").c_str(), 0, "(objectClass=*)", nullptr, 0, &res),
        0);
    ldapmsg *e = korv_ldap_first_entry(s.ld, res);
    // Asked for in lower case, although the entry was written with jpegPhoto.
    struct berval **v = ldap_get_values_len(s.ld, e, "jpegphoto");
    ASSERT_EQ(ldap_count_values_len(v), 1);
    // Compared by length: the first byte is a NUL, so a C string comparison would see nothing.
    EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), photo());
    ldap_value_free_len(v);
    char **d = korv_ldap_get_values(s.ld, e, "description");
    ASSERT_EQ(korv_ldap_count_values(d), 1);
    EXPECT_STREQ(d[0], "Zo\xc3\xab \xe2\x80\x94 caf\xc3\xa9");
    korv_ldap_value_free(d);
    korv_ldap_msgfree(res);
}

TEST(Values, HundredThousandValuesOfOneAttribute) {
    Session s;
    ldapmsg *res = nullptr;
    char *attrs[] = {const_cast<char *>("description"), nullptr};
    ASSERT_EQ(korv_ldap_search_s(s.ld, "cn=many,ou=ops,dc=example,dc=com", 0, "(objectClass=*)",
                                 attrs, 0, &res),
              0);
    char **v = korv_ldap_get_values(s.ld, korv_ldap_first_entry(s.ld, res), "description");
    ASSERT_EQ(korv_ldap_count_values(v), 100000);
    // The range v to v + 100000 is valid only because the count was asserted just above.
    std::set<std::string> seen(v, v + 100000);
    // As many distinct values as values in all means that none was lost and replaced by a repeat
    // of another.
    EXPECT_EQ(seen.size(), 100000u);
    EXPECT_EQ(seen.count("value 99999"), 1u);
    korv_ldap_value_free(v);
    korv_ldap_msgfree(res);
}

TEST(Limits, SizeLimitGivesCode4WithTheEntriesThatCame) {
    Session s;
    LDAPMessage *res = nullptr;
    // The limit of 2 is below the four people that match, so the server has to stop early.
    EXPECT_EQ(ldap_search_ext_s(s.ld, "ou=people,ou=ops,dc=example,dc=com", 1, "(uid=*)", nullptr,
                                0, nullptr, nullptr, nullptr, 2, &res),
              LDAP_SIZELIMIT_EXCEEDED);
    // A result is handed out in spite of the error code, and the caller has to free it.
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(korv_ldap_count_entries(s.ld, res), 2);
    korv_ldap_msgfree(res);
}

TEST(Limits, ClientTimeOutGives85AndTheLateResultsAreDropped) {
    Session s;
    LDAPMessage *res = nullptr;
    // One microsecond, far less than the server needs for the 10000 entries and more of this
    // subtree.
    struct timeval tv = {0, 1};
    EXPECT_EQ(ldap_search_st(s.ld, "ou=bulk,ou=ops,dc=example,dc=com", 2, "(objectClass=*)",
                             nullptr, 0, &tv, &res),
              LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    // The session goes on; the discarded search's messages are not handed to anybody.
    ASSERT_EQ(
        korv_ldap_search_s(s.ld, person("bob").c_str(), 0, "(objectClass=*)", nullptr, 0, &res), 0);
    // Exactly one entry: anything still arriving for the abandoned search on this connection must
    // not be mixed into this result.
    EXPECT_EQ(korv_ldap_count_entries(s.ld, res), 1);
    korv_ldap_msgfree(res);
}

TEST(Memory, TenThousandEntriesWalkedAndFreed) {
    Session s;
    ldapmsg *res = nullptr;
    // One level, so ou=bulk itself is not counted and the result is a round 10000.
    ASSERT_EQ(korv_ldap_search_s(s.ld, "ou=bulk,ou=ops,dc=example,dc=com", 1, "(objectClass=*)",
                                 nullptr, 0, &res),
              0);
    EXPECT_EQ(korv_ldap_count_entries(s.ld, res), 10000);
    long values = 0;
    for (ldapmsg *e = korv_ldap_first_entry(s.ld, res); e != nullptr;
         e = ldap_next_entry(s.ld, e)) {
        char *dn = korv_ldap_get_dn(s.ld, e);
        korv_ldap_memfree(dn);
        berelement *it = nullptr;
        for (char *a = korv_ldap_first_attribute(s.ld, e, &it); a != nullptr;
             a = korv_ldap_next_attribute(s.ld, e, it)) {
            char **v = korv_ldap_get_values(s.ld, e, a);
            values += korv_ldap_count_values(v);
            korv_ldap_value_free(v);
            korv_ldap_memfree(a);
        }
        korv_ldap_ber_free(it);
    }
    // Twelve values for each of the 10000 entries. The number follows from what synthetic_entries
    // writes and changes with it.
    EXPECT_EQ(values, 120000);
    EXPECT_EQ(korv_ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
}

namespace {

// A synchronous search with server controls: the result code, the DNs in order and the
// response controls (the caller's).
struct Controlled {
    // Owns the controls and frees them at the end of its scope. One object serves one search,
    // since DNs are appended and the controls pointer is overwritten.
    int rc = -1;
    std::vector<std::string> dns;
    LDAPControl **controls = nullptr;
    ~Controlled() {
        ldap_controls_free(controls);
    }
};

void controlled_search(LDAP *ld, const char *base, int scope, const char *filter,
                       LDAPControl **sctrls, Controlled &out) {
    LDAPMessage *res = nullptr;
    // The code is stored and not asserted, because several tests expect the search to fail.
    out.rc =
        ldap_search_ext_s(ld, base, scope, filter, nullptr, 0, sctrls, nullptr, nullptr, 0, &res);
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *dn = korv_ldap_get_dn(ld, e);
        out.dns.emplace_back(dn);
        korv_ldap_memfree(dn);
    }
    // The final 1 makes the parse free res, so it must not be freed again. Without a result the
    // controls stay null.
    if (res != nullptr)
        ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &out.controls, 1);
}

const char kPeople[] = "ou=people,ou=ops,dc=example,dc=com";

} // namespace

TEST(Controls, PagedResultsWalkThePeopleInPages) {
    Session s;
    struct berval *cookie = nullptr;
    std::vector<size_t> pages;
    // Two rounds are enough for four people in pages of three. The bound stops a server that never
    // ends the paging from hanging the test.
    for (int round = 0; round < 5; round++) {
        LDAPControl *page = nullptr;
        // The first round passes a null cookie, which starts the paging. Later rounds send back
        // what the server gave with the page before.
        ASSERT_EQ(ldap_create_page_control(s.ld, 3, cookie, 'T', &page), 0);
        // The control has been built by now, so the old cookie can go. It is set to null because
        // the parse below stores a new one in it.
        ber_bvfree(cookie);
        cookie = nullptr;
        LDAPControl *list[] = {page, nullptr};
        Controlled r;
        controlled_search(s.ld, kPeople, 1, "(uid=*)", list, r);
        ldap_control_free(page);
        ASSERT_EQ(r.rc, 0);
        pages.push_back(r.dns.size());
        int size = -1;
        ASSERT_EQ(ldap_parse_page_control(s.ld, r.controls, &size, &cookie), 0);
        // An empty cookie is the server's sign that this was the last page. It is still an
        // allocated value, freed after the loop.
        if (cookie == nullptr || cookie->bv_len == 0)
            break;
    }
    ber_bvfree(cookie);
    EXPECT_EQ(pages, (std::vector<size_t>{3, 1}));
}

TEST(Controls, ServerSideSortingAndVirtualListView) {
    Session s;
    LDAPsortkey **keys = nullptr;
    // slapd needs an ordering rule for cn; 389 orders cn by its syntax, and with
    // caseIgnoreOrderingMatch named gives an order of no rule (ldapsearch sees the same).
    ASSERT_EQ(ldap_create_sort_keylist(&keys, on_389() ? "-cn" : "-cn:caseIgnoreOrderingMatch"), 0);
    LDAPControl *sort = nullptr;
    ASSERT_EQ(ldap_create_sort_control(s.ld, keys, 'T', &sort), 0);
    ldap_free_sort_keylist(keys);
    // Three places: the sort control, the list view control added further down, and the null that
    // ends the list.
    LDAPControl *list[] = {sort, nullptr, nullptr};
    {
        Controlled r;
        controlled_search(s.ld, kPeople, 1, "(uid=*)", list, r);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.dns, (std::vector<std::string>{person("dave"), person("carol"), person("bob"),
                                                   person("alice")}));
        // Starts at 99 so that the 0 expected below can only come from the parsed control.
        unsigned long result = 99;
        char *attr = nullptr;
        EXPECT_EQ(ldap_parse_sort_control(s.ld, r.controls, &result, &attr), 0);
        EXPECT_EQ(result, 0ul);
        free(attr);
    }
    ldap_control_free(sort);

    ASSERT_EQ(ldap_create_sort_keylist(&keys, on_389() ? "cn" : "cn:caseIgnoreOrderingMatch"), 0);
    ASSERT_EQ(ldap_create_sort_control(s.ld, keys, 'T', &sort), 0);
    ldap_free_sort_keylist(keys);
    // The target is the second entry, with none before it and one after. Of alice, bob, carol and
    // dave that leaves bob and carol. A vlv_count of 0 says the client has no estimate of the
    // list's size.
    LDAPVLVInfo info = {};
    info.vlv_before_count = 0;
    info.vlv_after_count = 1;
    info.vlv_offset = 2;
    info.vlv_count = 0;
    LDAPControl *vlv = nullptr;
    ASSERT_EQ(ldap_create_vlv_control(s.ld, &info, &vlv), 0);
    // A list view is a window on a sorted list, so the sort control has to go with it. The last
    // place stays null.
    list[0] = sort;
    list[1] = vlv;
    if (on_389()) {
        // 389 gives the list view to authenticated users only.
        Controlled anonymous;
        controlled_search(s.ld, kPeople, 1, "(uid=*)", list, anonymous);
        EXPECT_EQ(anonymous.rc, 50);
        // Binds the same handle, so the same two controls can be sent again as an authenticated
        // user.
        ASSERT_EQ(korv_ldap_simple_bind_s(s.ld, person("bob").c_str(), "pw-bob"), 0);
    }
    Controlled r;
    controlled_search(s.ld, kPeople, 1, "(uid=*)", list, r);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.dns, (std::vector<std::string>{person("bob"), person("carol")}));
    unsigned long pos = 0;
    unsigned long count = 0;
    struct berval *context = nullptr;
    int vlv_result = -1;
    ASSERT_EQ(ldap_parse_vlv_control(s.ld, r.controls, &pos, &count, &context, &vlv_result), 0);
    // The server reports the target's position, 2, and the size of the whole list, 4, not of the
    // two entries returned.
    EXPECT_EQ(pos, 2ul);
    EXPECT_EQ(count, 4ul);
    EXPECT_EQ(vlv_result, 0);
    ber_bvfree(context);
    ldap_control_free(sort);
    ldap_control_free(vlv);
}

TEST(Controls, SortingWithoutAnOrderingRuleGives18) {
    Session s;
    LDAPsortkey **keys = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&keys, "cn"), 0);
    LDAPControl *sort = nullptr;
    ASSERT_EQ(ldap_create_sort_control(s.ld, keys, 'T', &sort), 0);
    ldap_free_sort_keylist(keys);
    LDAPControl *list[] = {sort, nullptr};
    Controlled r;
    controlled_search(s.ld, kPeople, 1, "(uid=*)", list, r);
    if (on_389()) {
        // 389 orders by the attribute's syntax when no rule is named.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.dns, (std::vector<std::string>{person("alice"), person("bob"), person("carol"),
                                                   person("dave")}));
    } else {
        // The sort control is critical ('T'), so slapd fails the search with inappropriateMatching
        // and does not return the entries unsorted.
        EXPECT_EQ(r.rc, 18);
    }
    ldap_control_free(sort);
}

TEST(Controls, AssertionDecidesWhetherTheSearchRuns) {
    Session s;
    // The assertion is tested against the search base, alice's entry. "(uid=alice)" holds and the
    // search runs. "(uid=bob)" does not, which gives assertionFailed (122).
    for (auto [filter, rc] : {std::pair<const char *, int>{"(uid=alice)", 0}, {"(uid=bob)", 122}}) {
        LDAPControl *assertion = nullptr;
        ASSERT_EQ(ldap_create_assertion_control(s.ld, filter, 1, &assertion), 0);
        LDAPControl *list[] = {assertion, nullptr};
        Controlled r;
        controlled_search(s.ld, person("alice").c_str(), 0, "(objectClass=*)", list, r);
        // 389 does not offer the assertion control: a critical one gives 12.
        EXPECT_EQ(r.rc, on_389() ? 12 : rc) << filter;
        ldap_control_free(assertion);
    }
}

TEST(Controls, ProxiedAuthorizationActsAsTheNamedUser) {
    Session s;
    ASSERT_EQ(korv_ldap_simple_bind_s(s.ld, person("bob").c_str(), "pw-bob"), 0);
    const char *secret = "ou=secret,dc=example,dc=com";
    {
        // Bob's own rights, on a connection of their own: 389 keeps an entry's refusal for the
        // rest of the connection, and would then refuse the proxied searches too.
        Session plain;
        ASSERT_EQ(korv_ldap_simple_bind_s(plain.ld, person("bob").c_str(), "pw-bob"), 0);
        Controlled r;
        controlled_search(plain.ld, secret, 0, "(objectClass=*)", nullptr, r);
        // Only the entries are checked, not the code, since hiding an entry can be answered in
        // more than one way.
        EXPECT_TRUE(r.dns.empty());
    }
    // Alice may read the entry, so acting as her gives one. Carol gives none either way: slapd
    // refuses the authorization with 123, as bob's authzTo names only alice, while 389 accepts it
    // and then finds nothing carol may read.
    struct {
        const char *as;
        int rc;
        size_t entries;
    } cases[] = {{"alice", 0, 1}, {"carol", on_389() ? 0 : 123, 0}};
    for (auto &c : cases) {
        LDAPControl *proxy = nullptr;
        // An authorization identity is written with a "dn:" prefix, here
        // "dn:uid=alice,ou=people,...".
        std::string authz = "dn:" + person(c.as);
        ASSERT_EQ(ldap_create_proxyauth_control(s.ld, authz.c_str(), 1, &proxy), 0);
        LDAPControl *list[] = {proxy, nullptr};
        Controlled r;
        controlled_search(s.ld, secret, 0, "(objectClass=*)", list, r);
        EXPECT_EQ(r.rc, c.rc) << c.as;
        EXPECT_EQ(r.dns.size(), c.entries) << c.as;
        ldap_control_free(proxy);
    }
}

TEST(Disconnection, NoticeFromTheServerGivesCode2AndItsText) {
    Session s;
    // The bind opens the connection. Before it there is no socket to take from the handle.
    ASSERT_EQ(korv_ldap_simple_bind_s(s.ld, nullptr, nullptr), 0);
    // A message with an operation slapd does not know: [APPLICATION 30].
    const unsigned char unknown[] = {0x30, 0x05, 0x02, 0x01, 0x63, 0x5e, 0x00};
    int sd = s.ld->ld_defconn->lc_sb.sb_sd;
    // Written past the library, so no request is registered for it. The bytes are a sequence of
    // five (30 05), the message ID 99 (02 01 63) and an empty element with tag 0x5e, which is 0x40
    // + 0x20 + 30.
    ASSERT_EQ(write(sd, unknown, sizeof unknown), static_cast<ssize_t>(sizeof unknown));
    LDAPMessage *res = nullptr;
    struct timeval tv = {10, 0};
    if (on_389()) {
        // 389 answers an unknown operation with nothing and keeps the connection.
        tv = {2, 0};
        // A timeout is 0 and not -1, with the reason left in the handle's error code.
        EXPECT_EQ(ldap_result(s.ld, LDAP_RES_ANY, LDAP_MSG_ONE, &tv, &res), 0);
        EXPECT_EQ(korv_ldap_get_errno(s.ld), LDAP_TIMEOUT);
        ASSERT_EQ(
            korv_ldap_search_s(s.ld, person("bob").c_str(), 0, "(objectClass=*)", nullptr, 0, &res),
            0);
        EXPECT_EQ(korv_ldap_count_entries(s.ld, res), 1);
        korv_ldap_msgfree(res);
        return;
    }
    // The notice belongs to no request that is waiting, so it surfaces as a failed call.
    EXPECT_EQ(ldap_result(s.ld, LDAP_RES_ANY, LDAP_MSG_ONE, &tv, &res), -1);
    char *text = nullptr;
    // 2 is protocolError, taken over from the notice. The text is a copy the caller frees.
    EXPECT_EQ(ldap_get_lderrno(s.ld, nullptr, &text), 2);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(strlen(text), 0u);
    korv_ldap_memfree(text);
}

namespace {

// Request and response use the same OID, so policy_bind sends it and then looks for it among the
// answers.
const char kPwdPolicyOid[] = "1.3.6.1.4.1.42.2.27.8.5.1";

// A simple bind (SASL form without mechanism, so that the response controls are kept on the
// connection) asking for the password-policy response: the bind's code and that control's
// value as hex ("" when the server sent none).
struct Policy {
    // The -1 lets a field that was never filled be told from a parsed 0, which means no error or
    // no warning.
    int err = -1;
    int warn = -1;
    int val = -1;
};

int policy_bind(LDAP *ld, const char *uid, const char *password, std::string &value_hex,
                Policy &policy) {
    LDAPControl *request = nullptr;
    // Not critical, so the bind itself goes through even on a server without password policy.
    EXPECT_EQ(ldap_create_control(&request, kPwdPolicyOid, 0, nullptr, 0), 0);
    LDAPControl *list[] = {request, nullptr};
    std::string dn = std::string("uid=") + uid + ",ou=policies,dc=example,dc=com";
    struct berval cred = {static_cast<uint32_t>(strlen(password)), const_cast<char *>(password)};
    int rc = ldap_sasl_bind_s(ld, dn.c_str(), "", &cred, list, nullptr, nullptr);
    ldap_control_free(request);
    LDAPControl **got = nullptr;
    EXPECT_EQ(ldap_get_bind_controls(ld, &got), 0);
    value_hex.clear();
    // The list may be null when the server sent no controls, hence the check before it is read.
    for (LDAPControl **c = got; c != nullptr && *c != nullptr; c++) {
        if (strcmp((*c)->ctl_oid, kPwdPolicyOid) != 0)
            continue;
        static const char digits[] = "0123456789abcdef";
        for (uint32_t i = 0; i < (*c)->ctl_value.bv_len; i++) {
            // Made unsigned first: a negative char would give a negative index into digits. The
            // byte 0x81 becomes "81".
            unsigned char b = static_cast<unsigned char>((*c)->ctl_value.bv_val[i]);
            value_hex += digits[b >> 4];
            value_hex += digits[b & 15];
        }
    }
    // A server that sent no policy control leaves nothing to parse (389 on a failed bind).
    EXPECT_EQ(ldap_parse_pwdpolicy_response(got, &policy.err, &policy.warn, &policy.val),
              value_hex.empty() ? LDAP_PARAM_ERROR : 0);
    ldap_controls_free(got);
    return rc;
}

} // namespace

TEST(PasswordPolicy, ResponsesOfResetExpiringExpiredAndLockedAccounts) {
    Session s;
    std::string v;
    Policy p;
    if (on_389()) {
        // 389 writes every length in four octets. A reset by the root DN starts the expiry
        // warning too, and a warning always gets its full length (passwordWarning, 3000 s)
        // from the first bind that sees it.
        EXPECT_EQ(policy_bind(s.ld, "reset", "pw-reset", v, p), 0);
        EXPECT_EQ(v.substr(0, 4), "3084") << v;
        EXPECT_EQ(v.substr(v.size() - 6), "810102") << v;
        EXPECT_EQ(p.err, 5);
        EXPECT_EQ(policy_bind(s.ld, "expiring", "pw-expiring", v, p), 0);
        // The outer length 10 is six octets of tag and length for the warning (a0) and its four
        // octets of content: 80, 02 and a two-octet number of seconds.
        EXPECT_EQ(v.substr(0, 24), "30840000000aa08400000004") << v;
        EXPECT_EQ(p.warn, 1);
        EXPECT_GT(p.val, 2900);
        EXPECT_LE(p.val, 3000);
        EXPECT_EQ(p.err, 0);
        EXPECT_EQ(policy_bind(s.ld, "expired", "pw-expired", v, p), 0);
        // Inside the warning (a0), tag 81 is the number of grace logins left. The limit is 2 and
        // this bind used one.
        EXPECT_EQ(v, "308400000009a08400000003810101");
        EXPECT_EQ(p.warn, 2);
        EXPECT_EQ(p.val, 1);
        // Failed binds carry no policy control; once locked, the right password gets 19
        // (constraint violation) with error 1 (1 + 3).
        EXPECT_EQ(policy_bind(s.ld, "locked", "bad", v, p), 49);
        EXPECT_EQ(v, "");
        EXPECT_EQ(policy_bind(s.ld, "locked", "bad", v, p), 49);
        EXPECT_EQ(policy_bind(s.ld, "locked", "pw-locked", v, p), 19);
        EXPECT_EQ(v, "308400000003810101");
        EXPECT_EQ(p.err, 4);
        return;
    }
    // Must change after reset: error 2 (reported as 2 + 3).
    EXPECT_EQ(policy_bind(s.ld, "reset", "pw-reset", v, p), 0);
    // A sequence of three octets holding 81 01 02. Directly in the sequence tag 81 is the error,
    // here 2. Inside a0 the same tag counts grace logins.
    EXPECT_EQ(v, "3003810102");
    EXPECT_EQ(p.err, 5);
    EXPECT_EQ(p.warn, 0);
    // Expiring: a warning with the seconds before expiration, about 2600 (the policy's 3600
    // less the 1000 since the change).
    EXPECT_EQ(policy_bind(s.ld, "expiring", "pw-expiring", v, p), 0);
    // The same layout as on 389 but with one-octet lengths: six octets in all, four in the warning
    // and two for the seconds. 2600 would be 0a28.
    EXPECT_EQ(v.substr(0, 12), "3006a0048002") << v;
    EXPECT_EQ(p.warn, 1);
    EXPECT_GT(p.val, 2500);
    EXPECT_LE(p.val, 2600);
    EXPECT_EQ(p.err, 0);
    // Expired with grace logins left: a warning with the grace logins remaining.
    EXPECT_EQ(policy_bind(s.ld, "expired", "pw-expired", v, p), 0);
    // One of two grace logins is left, which holds only for the first bind of this account on the
    // shared server.
    EXPECT_EQ(v, "3005a003810101");
    EXPECT_EQ(p.warn, 2);
    EXPECT_EQ(p.val, 1);
    // Locked after two failures: the right password is refused too, with error 1 (1 + 3).
    EXPECT_EQ(policy_bind(s.ld, "locked", "bad", v, p), 49);
    EXPECT_EQ(policy_bind(s.ld, "locked", "bad", v, p), 49);
    EXPECT_EQ(policy_bind(s.ld, "locked", "pw-locked", v, p), 49);
    // The code stays 49, as for a wrong password, so only the policy control tells that the
    // account is locked.
    EXPECT_EQ(v, "3003810101");
    EXPECT_EQ(p.err, 4);
}

TEST(Walk, EntryWithoutAttributesEndsAtOnceWithCode0) {
    Session s;
    ldapmsg *res = nullptr;
    // "1.1" is LDAP's way of asking for entries with no attributes at all.
    char *none[] = {const_cast<char *>("1.1"), nullptr};
    ASSERT_EQ(korv_ldap_search_s(s.ld, kPeople, 1, "(uid=*)", none, 0, &res), 0);
    ldapmsg *e = korv_ldap_first_entry(s.ld, res);
    ASSERT_NE(e, nullptr);
    berelement *it = nullptr;
    EXPECT_EQ(korv_ldap_first_attribute(s.ld, e, &it), nullptr);
    EXPECT_EQ(korv_ldap_get_errno(s.ld), 0);
    // The iterator is created even though there is nothing to walk, so the caller has to free it
    // in this case too.
    EXPECT_NE(it, nullptr);
    korv_ldap_ber_free(it);
    EXPECT_EQ(ldap_count_attributes(s.ld, e), 0);
    EXPECT_EQ(korv_ldap_count_entries(s.ld, res), 4);
    // The entries chain to the final result: a fourth next_entry gives null.
    ldapmsg *m = e;
    // Three steps from the first entry lead to the fourth and last.
    for (int i = 0; i < 3; i++)
        m = ldap_next_entry(s.ld, m);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ldap_next_entry(s.ld, m), nullptr);
    EXPECT_EQ(ldap_first_reference(s.ld, res), nullptr);
    korv_ldap_msgfree(res);
}
