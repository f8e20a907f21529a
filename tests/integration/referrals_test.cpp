// Referral chasing across three real slapd servers: first (dc=example,dc=com) refers
// ou=remote,ou=tree to second (ou=remote,dc=example,dc=com), which refers ou=deep to third
// (dc=other,dc=org); first's default referral points at third. Under ou=odd the first server
// holds referral objects whose URLs cannot or should not all be followed.
#include "exchange_util.h"
#include "decode.h"
#include "fdecode.h"
#include "ldap_bind.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_dn.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_getentry.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_table.h"
#include "ldap_unbind.h"
#include "ldap_url.h"
#include "ldap_values.h"
#include "korv_test_support.h"
#include "dirsrv_fixture.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvtest::DirsrvOptions;
using korvtest::SlapdOptions;
using Slapd = korvtest::Directory; // slapd, or 389 with KORV_TEST_DIRECTORY=389

bool on_389() {
    return korvtest::directory_kind() == korvtest::DirectoryKind::dirsrv;
}

// slapd writes the search's scope into the URLs of its references and referral results; 389
// sends them as the referral object stores them.
std::string slapd_scope(const char *scope) {
    return on_389() ? "" : scope;
}

// The same directory on 389: its own LDIF, ACIs for slapd's access lines, and its default
// referral in cn=config.
DirsrvOptions on_dirsrv(const SlapdOptions &o, const std::string &changes = "") {
    DirsrvOptions d;
    d.suffix = o.suffix;
    d.ldif = o.ldif;
    d.config_changes = changes;
    return d;
}

std::string referral(const std::string &dn, const std::string &ou,
                     const std::vector<std::string> &refs) {
    std::string l =
        "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: " + ou + "\n";
    for (const std::string &r : refs)
        l += "ref: " + r + "\n";
    return l + "\n";
}

std::string role(const std::string &dn, const std::string &cn) {
    return "dn: " + dn + "\nobjectClass: organizationalRole\ncn: " + cn + "\n\n";
}

std::string unit(const std::string &dn, const std::string &ou) {
    return "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}

const char kRemote[] = "ou=remote,dc=example,dc=com";

class Referrals : public ::testing::Test {
  protected:
    static Slapd *first, *second, *third;
    static int dead;

    static void SetUpTestSuite() {
        SlapdOptions o3;
        o3.suffix = "dc=other,dc=org";
        o3.ldif = role("cn=d1,dc=other,dc=org", "d1") + role("cn=d2,dc=other,dc=org", "d2");
        third = korvtest::start_directory(o3, on_dirsrv(o3)).release();

        SlapdOptions o2;
        o2.suffix = kRemote;
        o2.ldif = role("cn=r1,ou=remote,dc=example,dc=com", "r1") +
                  role("cn=r2,ou=remote,dc=example,dc=com", "r2") +
                  referral("ou=deep,ou=remote,dc=example,dc=com", "deep",
                           {third->url() + "/dc=other,dc=org"}) +
                  unit("ou=private,ou=remote,dc=example,dc=com", "private") +
                  role("cn=p1,ou=private,ou=remote,dc=example,dc=com", "p1");
        o2.database_config = {
            "access to dn.subtree=\"ou=private,ou=remote,dc=example,dc=com\" by users read by * "
            "none",
            "access to * by * read"};
        second = korvtest::start_directory(
                     o2, on_dirsrv(o2, "dn: ou=private,ou=remote,dc=example,dc=com\n"
                                       "changetype: modify\nadd: aci\naci: (targetattr=\"*\")"
                                       "(version 3.0; acl \"no anonymous\"; deny (all) "
                                       "userdn=\"ldap:///anyone\";)\n\n"))
                     .release();

        dead = korvtest::pick_free_port();
        std::string to_second = second->url() + "/" + kRemote;
        std::string ldaps = "ldaps://127.0.0.1:" + std::to_string(second->port()) + "/" + kRemote;
        SlapdOptions o1;
        o1.global_config = {"referral " + third->url()};
        o1.ldif = unit("ou=tree,dc=example,dc=com", "tree") +
                  unit("ou=local,ou=tree,dc=example,dc=com", "local") +
                  role("cn=a1,ou=local,ou=tree,dc=example,dc=com", "a1") +
                  role("cn=a2,ou=local,ou=tree,dc=example,dc=com", "a2") +
                  referral("ou=remote,ou=tree,dc=example,dc=com", "remote", {to_second}) +
                  role("cn=a3,ou=tree,dc=example,dc=com", "a3") +
                  unit("ou=odd,dc=example,dc=com", "odd") +
                  referral("ou=ssl,ou=odd,dc=example,dc=com", "ssl", {ldaps}) +
                  referral("ou=mixed,ou=odd,dc=example,dc=com", "mixed", {ldaps, to_second}) +
                  referral("ou=dead,ou=odd,dc=example,dc=com", "dead",
                           {"ldap://127.0.0.1:" + std::to_string(dead) + "/" + kRemote}) +
                  referral("ou=broken,ou=odd,dc=example,dc=com", "broken",
                           {second->url() + "/ou=nothere," + kRemote}) +
                  referral("ou=private,ou=odd,dc=example,dc=com", "private",
                           {second->url() + "/ou=private," + kRemote}) +
                  unit("ou=paged,dc=example,dc=com", "paged") +
                  referral("ou=gone,ou=paged,dc=example,dc=com", "gone",
                           {"ldap://127.0.0.1:" + std::to_string(dead) + "/ou=gone," + kRemote}) +
                  role("cn=g1,ou=paged,dc=example,dc=com", "g1") +
                  role("cn=g2,ou=paged,dc=example,dc=com", "g2") +
                  role("cn=g3,ou=paged,dc=example,dc=com", "g3") +
                  role("cn=g4,ou=paged,dc=example,dc=com", "g4") +
                  role("cn=g5,ou=paged,dc=example,dc=com", "g5") +
                  unit("ou=bad,dc=example,dc=com", "bad") +
                  referral("ou=gone,ou=bad,dc=example,dc=com", "gone",
                           {second->url() + "/ou=nothere," + kRemote});
        first = korvtest::start_directory(
                    o1, on_dirsrv(o1, "dn: cn=config\nchangetype: modify\nreplace: "
                                      "nsslapd-referral\nnsslapd-referral: " +
                                          third->url() + "\n\n"))
                    .release();
    }
    static void TearDownTestSuite() {
        delete first;
        delete second;
        delete third;
        first = second = third = nullptr;
    }

    static LDAP *open(const Slapd &srv) {
        std::string host = srv.host();
        return ldap_init(&host[0], srv.port());
    }

    // One line per message: "E dn", "R first-url" or "F code text".
    static std::vector<std::string> describe(LDAP *ld, LDAPMessage *chain) {
        std::vector<std::string> out;
        for (LDAPMessage *m = chain; m != nullptr; m = ldap_next_message_direct(ld, m))
            out.push_back(describe_one(ld, m));
        return out;
    }
    static std::string describe_one(LDAP *ld, LDAPMessage *m) {
        BerElement copy = *m->msg_ber;
        if (m->msg_type == LDAP_RES_SEARCH_ENTRY) {
            char *dn = ldap_get_dn(ld, m);
            std::string s = std::string("E ") + (dn != nullptr ? dn : "?");
            ldap_memfree(dn);
            return s;
        }
        if (m->msg_type == LDAP_RES_SEARCH_REFERENCE) {
            char **urls = nullptr;
            std::string s = "R ";
            if (fber_scanf(&copy, "{v}", &urls) != LBER_ERROR && urls != nullptr && urls[0])
                s += urls[0];
            for (char **u = urls; u != nullptr && *u != nullptr; u++)
                free(*u);
            free(urls);
            return s;
        }
        int code = -1;
        char *matched = nullptr, *text = nullptr;
        fber_scanf(&copy, "{iaa", &code, &matched, &text);
        std::string s = "F " + std::to_string(code) + " " + (text != nullptr ? text : "");
        free(matched);
        free(text);
        return s;
    }

    // A search with chasing off on one server, with each search reference replaced by what the
    // server it names returns (its final result left out): the chain chasing must produce.
    // With keep the reference stays, ahead of what it led to.
    static std::vector<std::string> expected(const std::string &host, int port,
                                             const std::string &base, int scope,
                                             bool keep = false) {
        std::string h = host;
        LDAP *ld = ldap_init(&h[0], port);
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRALS, (void *)0), 0);
        LDAPMessage *res = nullptr;
        ldap_search_s(ld, base.c_str(), scope, "(objectClass=*)", nullptr, 0, &res);
        std::vector<std::string> out;
        for (const std::string &line : describe(ld, res)) {
            if (line[0] != 'R' || keep)
                out.push_back(line);
            if (line[0] != 'R')
                continue;
            LDAPURLDesc *u = nullptr;
            EXPECT_EQ(ldap_url_parse_internal(line.c_str() + 2, &u), 0);
            std::vector<std::string> sub =
                expected(u->lud_host, u->lud_port, u->lud_dn != nullptr ? u->lud_dn : base,
                         u->lud_scope != -1 ? u->lud_scope : scope, keep);
            ldap_free_urldesc(u);
            if (!sub.empty() && sub.back()[0] == 'F')
                sub.pop_back();
            out.insert(out.end(), sub.begin(), sub.end());
        }
        ldap_msgfree(res);
        ldap_unbind(ld);
        return out;
    }

    // The same search one message at a time (each message alone, ending with the final
    // result), freed one by one; *released tells whether that gave every row back.
    static std::vector<std::string> one_at_a_time(LDAP *ld, const std::string &base, int scope,
                                                  bool *released) {
        int id = ldap_search(ld, base.c_str(), scope, "(objectClass=*)", nullptr, 0);
        std::vector<std::string> got;
        std::vector<LDAPMessage *> delivered;
        for (int i = 0; id > 0 && i < 100; i++) {
            LDAPMessage *m = nullptr;
            int type = ldap_result(ld, id, LDAP_MSG_ONE, nullptr, &m);
            if (type <= 0)
                break;
            EXPECT_EQ(ldap_count_messages(ld, m), 1);
            got.push_back(describe_one(ld, m));
            delivered.push_back(m);
            if (type == LDAP_RES_SEARCH_RESULT)
                break;
        }
        bool held = !korvtest::all_rows_free(ld);
        for (LDAPMessage *m : delivered)
            ldap_msgfree(m);
        *released = held && korvtest::all_rows_free(ld);
        return got;
    }

    // Search on the first server with chasing on; the chain's description and the code.
    static std::vector<std::string> chase(LDAP *ld, const std::string &base, int scope, int *rc) {
        LDAPMessage *res = nullptr;
        *rc = ldap_search_s(ld, base.c_str(), scope, "(objectClass=*)", nullptr, 0, &res);
        std::vector<std::string> got = describe(ld, res);
        ldap_msgfree(res);
        return got;
    }
};

Slapd *Referrals::first = nullptr;
Slapd *Referrals::second = nullptr;
Slapd *Referrals::third = nullptr;
int Referrals::dead = 0;

TEST_F(Referrals, SubtreeSearchGetsEachServersEntriesWhereItsReferenceStood) {
    std::vector<std::string> want =
        expected(first->host(), first->port(), "ou=tree,dc=example,dc=com", 2);
    // The first server's reference, the second's entries and the third's through the second.
    ASSERT_GE(want.size(), 10u);
    LDAP *ld = open(*first);
    int rc = -1;
    EXPECT_EQ(chase(ld, "ou=tree,dc=example,dc=com", 2, &rc), want);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(korvtest::connection_count(ld), 3);
    // Connections opened for referrals start with small tables.
    for (LDAPConn *c = ld->ld_servers->lc_next; c != nullptr; c = c->lc_next)
        EXPECT_EQ(c->lc_msgtable->mt_size, 8u);
    EXPECT_TRUE(korvtest::all_rows_free(ld));
    ldap_unbind(ld);
}

TEST_F(Referrals, OneMessageModeDeliversTheSameMessagesInTheSameOrder) {
    std::vector<std::string> want =
        expected(first->host(), first->port(), "ou=tree,dc=example,dc=com", 2);
    LDAP *ld = open(*first);
    bool released = false;
    EXPECT_EQ(one_at_a_time(ld, "ou=tree,dc=example,dc=com", 2, &released), want);
    EXPECT_TRUE(released);
    ldap_unbind(ld);
}

// Option 0x7005: each search reference followed stays where it arrived, marked, ahead of the
// answers it led to, at every level of the chain, in a whole chain and one message at a time.
TEST_F(Referrals, FollowedReferencesAreKeptAheadOfTheirAnswersWhenAsked) {
    const std::string base = "ou=tree,dc=example,dc=com";
    std::vector<std::string> want = expected(first->host(), first->port(), base, 2, true);
    LDAP *ld = open(*first);
    int on = 1;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_KEEP_FOLLOWED_REFERENCES, &on), 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_s(ld, base.c_str(), 2, "(objectClass=*)", nullptr, 0, &res), 0);
    EXPECT_EQ(describe(ld, res), want);
    // The walks see the references the chain holds, each marked; the entries are as many as
    // without the option.
    int references = 0;
    for (LDAPMessage *m = ldap_first_reference(ld, res); m != nullptr;
         m = ldap_next_reference(ld, m), references++) {
        EXPECT_NE(m->msg_flags & MSG_FOLLOWED, 0) << describe_one(ld, m);
        char **urls = nullptr;
        EXPECT_EQ(ldap_parse_reference(ld, m, &urls, nullptr, 0), 0);
        ASSERT_NE(urls, nullptr);
        EXPECT_EQ(describe_one(ld, m), std::string("R ") + urls[0]);
        ldap_value_free(urls);
    }
    EXPECT_EQ(references, 2); // the first server's to the second, the second's to the third
    EXPECT_EQ(ldap_count_references(ld, res), 2);
    EXPECT_EQ(ldap_count_entries(ld, res),
              static_cast<int>(std::count_if(want.begin(), want.end(),
                                             [](const std::string &l) { return l[0] == 'E'; })));
    ldap_msgfree(res);
    bool released = false;
    EXPECT_EQ(one_at_a_time(ld, base, 2, &released), want);
    EXPECT_TRUE(released);
    // Off again, the default: the references are replaced by their answers.
    int off = 0;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_KEEP_FOLLOWED_REFERENCES, &off), 0);
    int rc = -1;
    EXPECT_EQ(chase(ld, base, 2, &rc), expected(first->host(), first->port(), base, 2));
    EXPECT_TRUE(korvtest::all_rows_free(ld));
    ldap_unbind(ld);
}

// A reference that cannot be followed is not kept: it is noted in the final result as without
// the option, and the chain is the one without the option plus the references followed.
TEST_F(Referrals, ReferencesThatCannotBeFollowedAreNotKept) {
    const std::string base = "ou=odd,dc=example,dc=com";
    LDAP *ld = open(*first);
    int rc = -1;
    std::vector<std::string> plain = chase(ld, base, 2, &rc);
    int on = 1;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_KEEP_FOLLOWED_REFERENCES, &on), 0);
    int kept_rc = -1;
    std::vector<std::string> kept = chase(ld, base, 2, &kept_rc);
    EXPECT_EQ(kept_rc, rc);
    std::vector<std::string> without, references;
    for (const std::string &line : kept)
        (line[0] == 'R' ? references : without).push_back(line);
    EXPECT_EQ(without, plain);
    // ou=mixed (its ldap URL taken after the ldaps one) and through it the second server's
    // ou=deep, ou=broken and ou=private were followed; ou=ssl and ou=dead were not.
    std::string port2 = std::to_string(second->port());
    std::vector<std::string> followed = {
        "R ldaps://127.0.0.1:" + port2 + "/" + kRemote + slapd_scope("??sub"),
        "R " + third->url() + "/dc=other,dc=org" + slapd_scope("??sub"),
        "R " + second->url() + "/ou=nothere," + kRemote + slapd_scope("??sub"),
        "R " + second->url() + "/ou=private," + kRemote + slapd_scope("??sub")};
    EXPECT_EQ(references, followed);
    EXPECT_TRUE(korvtest::all_rows_free(ld));
    ldap_unbind(ld);
}

TEST_F(Referrals, ReferralResultOfABaseSearchIsFollowedWithItsTargetDn) {
    LDAP *ld = open(*first);
    int rc = -1;
    EXPECT_EQ(chase(ld, "ou=remote,ou=tree,dc=example,dc=com", 0, &rc),
              (std::vector<std::string>{"E ou=remote,dc=example,dc=com", "F 0 "}));
    EXPECT_EQ(rc, 0);
    // Below the referral object slapd rewrites the URL's DN to the target; 389 refers nothing
    // below a referral object: 32.
    EXPECT_EQ(chase(ld, "cn=r1,ou=remote,ou=tree,dc=example,dc=com", 0, &rc),
              (on_389() ? std::vector<std::string>{"F 32 "}
                        : std::vector<std::string>{"E cn=r1,ou=remote,dc=example,dc=com", "F 0 "}));
    // The default referral for a DN outside every naming context.
    EXPECT_EQ(chase(ld, "cn=d2,dc=other,dc=org", 0, &rc),
              (std::vector<std::string>{"E cn=d2,dc=other,dc=org", "F 0 "}));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(korvtest::all_rows_free(ld));
    ldap_unbind(ld);
}

TEST_F(Referrals, WithChasingOffTheReferenceIsDeliveredAndNoOtherServerContacted) {
    LDAP *ld = open(*first);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRALS, (void *)0), 0);
    int rc = -1;
    std::vector<std::string> got = chase(ld, "ou=tree,dc=example,dc=com", 2, &rc);
    EXPECT_EQ(rc, 0);
    int references = 0;
    for (const std::string &line : got)
        references += line[0] == 'R';
    EXPECT_EQ(references, 1);
    EXPECT_EQ(korvtest::connection_count(ld), 1);
    ldap_unbind(ld);
}

TEST_F(Referrals, HopLimitZeroNotesTheFirstUrlInASuccessfulFinalResult) {
    std::vector<std::string> plain;
    {
        LDAP *ld = open(*first);
        ldap_set_option(ld, LDAP_OPT_REFERRALS, (void *)0);
        int rc = -1;
        plain = chase(ld, "ou=tree,dc=example,dc=com", 2, &rc);
        ldap_unbind(ld);
    }
    std::string url;
    std::vector<std::string> entries;
    for (const std::string &line : plain) {
        if (line[0] == 'R')
            url = line.substr(2);
        else if (line[0] == 'E')
            entries.push_back(line);
    }
    ASSERT_FALSE(url.empty());
    LDAP *ld = open(*first);
    int zero = 0;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFHOPLIMIT, &zero), 0);
    int rc = -1;
    std::vector<std::string> got = chase(ld, "ou=tree,dc=example,dc=com", 2, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(korvtest::error_text(ld), "Referral:\n" + url + "\n");
    // The whole chain keeps the server's own result before the one delivered for the request.
    std::vector<std::string> want = entries;
    want.push_back("F 0 ");
    want.push_back("F 0 Referral:\n" + url + "\n");
    EXPECT_EQ(got, want);
    EXPECT_EQ(korvtest::connection_count(ld), 1);

    // One message at a time: the built result alone, and the row is released with the frees.
    want.erase(want.end() - 2);
    bool released = false;
    EXPECT_EQ(one_at_a_time(ld, "ou=tree,dc=example,dc=com", 2, &released), want);
    EXPECT_TRUE(released);
    ldap_unbind(ld);
}

TEST_F(Referrals, HopLimitOneFollowsTheFirstHopAndNotesTheSecondAtTheTopmostRequest) {
    LDAP *ld = open(*first);
    int one = 1;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFHOPLIMIT, &one), 0);
    int rc = -1;
    std::vector<std::string> got = chase(ld, "ou=tree,dc=example,dc=com", 2, &rc);
    EXPECT_EQ(rc, 0);
    std::vector<std::string> want =
        expected(first->host(), first->port(), "ou=tree,dc=example,dc=com", 2);
    // Everything but the third server's entries; the second server's reference to it noted.
    std::vector<std::string> without_third;
    for (const std::string &line : want)
        if (line.find("dc=other,dc=org") == std::string::npos)
            without_third.push_back(line);
    without_third.push_back("F 0 Referral:\n" + third->url() + "/dc=other,dc=org" +
                            slapd_scope("??sub") + "\n");
    EXPECT_EQ(got, without_third);
    EXPECT_EQ(korvtest::connection_count(ld), 2);
    EXPECT_TRUE(korvtest::all_rows_free(ld));
    ldap_unbind(ld);
}

TEST_F(Referrals, UrlsThatCannotBeFollowedAreNotedAndTheNextUsableOneIsTaken) {
    std::string port2 = std::to_string(second->port());
    struct Case {
        const char *base;
        std::vector<std::string> want;
        int rc;
        int connections;
    } cases[] = {
        // Only an ldaps URL on a plain session: skipped, noted.
        {"ou=ssl,ou=odd,dc=example,dc=com",
         {"F 0 Referral:\nldaps://127.0.0.1:" + port2 + "/" + kRemote + slapd_scope("??base") +
          "\n"},
         0,
         1},
        // ldaps first, then ldap: the ldap URL is followed.
        {"ou=mixed,ou=odd,dc=example,dc=com", {"E ou=remote,dc=example,dc=com", "F 0 "}, 0, 2},
        // Nobody listens: noted.
        {"ou=dead,ou=odd,dc=example,dc=com",
         {"F 0 Referral:\nldap://127.0.0.1:" + std::to_string(dead) + "/" + kRemote +
          slapd_scope("??base") + "\n"},
         0,
         1},
        // The referred server's error is the final result.
        {"ou=broken,ou=odd,dc=example,dc=com", {"F 32 "}, 32, 2},
    };
    for (const Case &c : cases) {
        LDAP *ld = open(*first);
        int rc = -1;
        std::vector<std::string> got = chase(ld, c.base, 0, &rc);
        ASSERT_FALSE(got.empty()) << c.base;
        // slapd's own text of the error is not ours to fix: compare code only for errors.
        if (c.rc != 0)
            got.back() = got.back().substr(0, 5);
        // 389 answers a base search of a referral object with a search reference and its own
        // result, which stays in the chain before a noted URL or the referred server's error.
        std::vector<std::string> want = c.want;
        if (on_389() && want.back() != "F 0 ")
            want.insert(want.begin(), "F 0 ");
        EXPECT_EQ(got, want) << c.base;
        EXPECT_EQ(rc, c.rc) << c.base;
        EXPECT_EQ(korvtest::connection_count(ld), c.connections) << c.base;
        EXPECT_TRUE(korvtest::all_rows_free(ld)) << c.base;
        ldap_unbind(ld);
    }
}

TEST_F(Referrals, ReferencedServerErrorInASubtreeBecomesTheFinalResult) {
    LDAP *ld = open(*first);
    int rc = -1;
    std::vector<std::string> got = chase(ld, "ou=bad,dc=example,dc=com", 2, &rc);
    // ou=gone refers to an entry the second server does not hold; the whole chain keeps the
    // first server's own result before the second's, which is delivered for the request.
    EXPECT_EQ(rc, 32);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "E ou=bad,dc=example,dc=com");
    EXPECT_EQ(got[1], "F 0 ");
    EXPECT_EQ(got[2].substr(0, 5), "F 32 ");
    EXPECT_TRUE(korvtest::all_rows_free(ld));
    // One message at a time: the second server's result alone, and the rows given back.
    bool released = false;
    std::vector<std::string> one = one_at_a_time(ld, "ou=bad,dc=example,dc=com", 2, &released);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0], got[0]);
    EXPECT_EQ(one[1], got[2]);
    EXPECT_TRUE(released);
    ldap_unbind(ld);
}

// The last message of a whole chain: the final result delivered for the request.
LDAPMessage *last_of(LDAPMessage *chain) {
    while (chain != nullptr && chain->msg_next != nullptr)
        chain = chain->msg_next;
    return chain;
}

// A paged search whose first page holds a reference nobody can follow, as a domain controller
// refers to its other partitions: with chasing on, each page's result is the server's, with its
// code and cookie, so the walk goes on to the last page, in a whole chain and one message at a
// time. The reference is noted in its page's text, or with option 0x7006 delivered where it
// came, not followed and not noted.
TEST_F(Referrals, PagedSearchOverAReferenceThatCannotBeFollowedGoesOnToTheLastPage) {
    const std::string base = "ou=paged,dc=example,dc=com";
    const std::string gone =
        "ldap://127.0.0.1:" + std::to_string(dead) + "/ou=gone," + kRemote + slapd_scope("??sub");
    std::vector<std::string> want;
    for (const std::string &line : expected(first->host(), first->port(), base, 2))
        if (line[0] == 'E')
            want.push_back(line);
    ASSERT_EQ(want.size(), 6u);
    for (int keep : {0, 1}) {
        for (bool one : {false, true}) {
            SCOPED_TRACE(std::string(keep ? "kept" : "noted") + (one ? ", one by one" : ", whole"));
            LDAP *ld = open(*first);
            ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_KEEP_UNFOLLOWED_REFERRALS, &keep), 0);
            std::vector<std::string> entries, references, texts;
            struct berval *cookie = nullptr;
            int pages = 0;
            do {
                LDAPControl *page = nullptr;
                ASSERT_EQ(ldap_create_page_control(ld, 2, cookie, 'F', &page), 0);
                ber_bvfree(cookie);
                cookie = nullptr;
                LDAPControl *ctrls[] = {page, nullptr};
                int id = -1;
                ASSERT_EQ(ldap_search_ext(ld, base.c_str(), 2, "(objectClass=*)", nullptr, 0, ctrls,
                                          nullptr, nullptr, 0, &id),
                          0);
                ldap_control_free(page);
                std::vector<LDAPMessage *> got;
                if (one) {
                    LDAPMessage *m = nullptr;
                    for (int i = 0; i < 20 && ldap_result(ld, id, LDAP_MSG_ONE, nullptr, &m) > 0;
                         i++) {
                        got.push_back(m);
                        if (m->msg_type == LDAP_RES_SEARCH_RESULT)
                            break;
                    }
                } else {
                    LDAPMessage *chain = nullptr;
                    ASSERT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &chain),
                              LDAP_RES_SEARCH_RESULT);
                    got.push_back(chain);
                }
                LDAPMessage *final = last_of(got.back());
                for (LDAPMessage *m : got)
                    for (const std::string &line :
                         one ? std::vector<std::string>{describe_one(ld, m)} : describe(ld, m))
                        (line[0] == 'E'   ? entries
                         : line[0] == 'R' ? references
                                          : texts)
                            .push_back(line);
                int code = -1;
                char *text = nullptr;
                LDAPControl **response = nullptr;
                ASSERT_EQ(
                    ldap_parse_result(ld, final, &code, nullptr, &text, nullptr, &response, 0), 0);
                EXPECT_EQ(code, 0);
                if (text != nullptr && *text != '\0')
                    texts.push_back(std::string("text ") + text);
                int size = 0;
                EXPECT_EQ(ldap_parse_page_control(ld, response, &size, &cookie), 0);
                ldap_memfree(text);
                ldap_controls_free(response);
                for (LDAPMessage *m : got)
                    ldap_msgfree(m);
            } while (++pages < 20 && cookie != nullptr && cookie->bv_len > 0);
            ber_bvfree(cookie);
            EXPECT_GE(pages, 3);
            EXPECT_LT(pages, 20);
            EXPECT_EQ(entries, want);
            if (keep) {
                EXPECT_EQ(references, std::vector<std::string>{"R " + gone});
                EXPECT_EQ(std::count(texts.begin(), texts.end(), "text Referral:\n" + gone + "\n"),
                          0);
            } else {
                EXPECT_TRUE(references.empty());
                EXPECT_EQ(std::count(texts.begin(), texts.end(), "text Referral:\n" + gone + "\n"),
                          1);
            }
            EXPECT_TRUE(korvtest::all_rows_free(ld));
            ldap_unbind(ld);
        }
    }
}

// A referred server's error is the page's result, with the first server's controls on it.
TEST_F(Referrals, ReferredServersErrorCarriesTheFirstServersControls) {
    LDAP *ld = open(*first);
    LDAPControl *page = nullptr;
    ASSERT_EQ(ldap_create_page_control(ld, 10, nullptr, 'F', &page), 0);
    LDAPControl *ctrls[] = {page, nullptr};
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_search_ext_s(ld, "ou=bad,dc=example,dc=com", 2, "(objectClass=*)", nullptr, 0,
                                ctrls, nullptr, nullptr, 0, &res),
              32);
    ldap_control_free(page);
    int code = -1;
    LDAPControl **response = nullptr;
    ASSERT_EQ(ldap_parse_result(ld, last_of(res), &code, nullptr, nullptr, nullptr, &response, 0),
              0);
    EXPECT_EQ(code, 32);
    int size = -1;
    struct berval *cookie = nullptr;
    EXPECT_EQ(ldap_parse_page_control(ld, response, &size, &cookie), 0);
    EXPECT_NE(cookie, nullptr);
    ber_bvfree(cookie);
    ldap_controls_free(response);
    ldap_msgfree(res);
    EXPECT_TRUE(korvtest::all_rows_free(ld));
    ldap_unbind(ld);
}

std::atomic<int> rebind_calls{0};
std::atomic<int> rebind_frees{0};
std::string rebind_dn, rebind_password;

int rebind(LDAP *, char **dn, char **password, int *method, int freeit) {
    if (freeit) {
        rebind_frees++;
        free(*dn);
        free(*password);
        *dn = *password = nullptr;
        return 0;
    }
    rebind_calls++;
    *dn = strdup(rebind_dn.c_str());
    *password = strdup(rebind_password.c_str());
    *method = LDAP_AUTH_SIMPLE;
    return 0;
}

TEST_F(Referrals, RebindProcedureBindsToTheReferredServer) {
    // Anonymous, the second server hides the private subtree: slapd as if it were not there,
    // 389 by returning none of its entries.
    LDAP *ld = open(*first);
    int rc = -1;
    std::vector<std::string> anonymous = chase(ld, "ou=private,ou=odd,dc=example,dc=com", 2, &rc);
    EXPECT_EQ(rc, on_389() ? 0 : 32);
    for (const std::string &line : anonymous)
        EXPECT_NE(line[0], 'E') << line;
    ldap_unbind(ld);

    rebind_dn = second->root_dn();
    rebind_password = second->root_password();
    ld = open(*first);
    ldap_set_rebind_proc(ld, rebind);
    std::vector<std::string> bound = chase(ld, "ou=private,ou=odd,dc=example,dc=com", 2, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bound,
              (std::vector<std::string>{"E ou=private,ou=remote,dc=example,dc=com",
                                        "E cn=p1,ou=private,ou=remote,dc=example,dc=com", "F 0 "}));
    EXPECT_EQ(rebind_calls.load(), 1);
    EXPECT_EQ(rebind_frees.load(), 1);
    EXPECT_TRUE(korvtest::all_rows_free(ld));
    ldap_unbind(ld);

    // A wrong password: the bind's code, the referral noted.
    rebind_password = "wrong";
    ld = open(*first);
    ldap_set_rebind_proc(ld, rebind);
    std::vector<std::string> refused = chase(ld, "ou=private,ou=odd,dc=example,dc=com", 2, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back(), "F 0 Referral:\n" + second->url() + "/ou=private," + kRemote +
                                  slapd_scope("??sub") + "\n");
    EXPECT_EQ(rebind_frees.load(), 2);
    ldap_unbind(ld);
}

TEST_F(Referrals, EightThreadsChaseTheSameReferralsAtOnce) {
    for (int keep : {0, 1}) { // with the followed references kept too
        std::vector<std::string> want =
            expected(first->host(), first->port(), "ou=tree,dc=example,dc=com", 2, keep == 1);
        LDAP *ld = open(*first);
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_KEEP_FOLLOWED_REFERENCES, &keep), 0);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10; i++) {
                    int rc = -1;
                    if (chase(ld, "ou=tree,dc=example,dc=com", 2, &rc) != want || rc != 0)
                        wrong++;
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(wrong.load(), 0) << keep;
        EXPECT_EQ(korvtest::connection_count(ld), 3);
        EXPECT_TRUE(korvtest::all_rows_free(ld));
        ldap_unbind(ld);
    }
}

} // namespace
