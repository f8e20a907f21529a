// Referral chasing pieces that need no server: re-encoding a request for a referred server,
// the referral text, fabricated final results and the response types.
#include "exchange_util.h"
#include "fake_ldap_server.h"
#include "korv_test_support.h"
#include "fber_io.h"
#include "fdecode.h"
#include "fencode.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_referrals.h"
#include "ldap_search.h"
#include "ldap_table.h"
#include "ldap_unbind.h"
#include "ldap_url.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using korvtest::FakeLdapServer;
using korvtest::FakeRequest;
using korvtest::FakeScript;

namespace {

struct Handle {
    LDAP *ld = nullptr;
    Handle() {
        char host[] = "127.0.0.1";
        ld = ldap_init(host, 389);
    }
    ~Handle() {
        ldap_unbind(ld);
    }
};

// The octets written into an element so far.
std::string octets(BerElement *ber) {
    return std::string(ber->ber_buf, (size_t)(ber->ber_ptr - ber->ber_buf));
}

// An element the way the operations build one: "{it" + body + "}", written by the encoder.
template <typename... Args>
BerElement *request(LDAP *ld, int id, unsigned tag, const char *body, Args... args) {
    BerElement *ber = alloc_ber_with_options(ld, 0);
    std::string fmt = std::string("{it") + body;
    EXPECT_NE(fber_printf(ber, fmt.c_str(), id, tag, args...), -1);
    return ber;
}

void close_message(BerElement *ber, LDAPControl **controls = nullptr) {
    if (controls != nullptr) {
        ASSERT_EQ(put_ctrls_into_ber(ber, controls), 0);
    }
    ASSERT_NE(fber_printf(ber, "}"), -1);
}

LDAPURLDesc *url(const char *text) {
    LDAPURLDesc *desc = nullptr;
    EXPECT_EQ(ldap_url_parse_internal(text, &desc), 0);
    return desc;
}

// The re-encoding of `initial` for id 7 and URL `u`, as octets ("" when it failed).
std::string reencoded(LDAP *ld, BerElement *initial, const char *u) {
    LDAPURLDesc *desc = url(u);
    BerElement *out = re_encode_request(ld, initial, 7, desc);
    std::string got = out != nullptr ? octets(out) : "";
    fber_free(out);
    ldap_free_urldesc(desc);
    return got;
}

TEST(Referrals, SearchTakesTheUrlsDnScopeAndFilterWhereGivenAndKeepsItsOwnOtherwise) {
    Handle h;
    const char *attrs[] = {"cn", "mail", nullptr};
    auto search = [&](int id, const char *base, int scope, const char *filter) {
        BerElement *b = request(h.ld, id, 0x63, "{seeiib", base, scope, 2, 50, 9, 0);
        EXPECT_EQ(put_filter(b, filter, 0), 0);
        EXPECT_NE(fber_printf(b, "{v}}", attrs), -1);
        close_message(b);
        return b;
    };
    BerElement *initial = search(3, "ou=people,dc=example,dc=com", 2, "(sn=Smith)");
    struct Case {
        const char *url;
        const char *base;
        int scope;
        const char *filter;
    } cases[] = {
        {"ldap://127.0.0.1:1389", "ou=people,dc=example,dc=com", 2, "(sn=Smith)"},
        {"ldap://127.0.0.1:1389/ou=remote,dc=example,dc=com", "ou=remote,dc=example,dc=com", 2,
         "(sn=Smith)"},
        {"ldap://127.0.0.1:1389/ou=remote,dc=example,dc=com??one", "ou=remote,dc=example,dc=com", 1,
         "(sn=Smith)"},
        {"ldap://h/o=x??base?(uid=a*)", "o=x", 0, "(uid=a*)"},
    };
    for (const Case &c : cases) {
        BerElement *expected = search(7, c.base, c.scope, c.filter);
        EXPECT_EQ(reencoded(h.ld, initial, c.url), octets(expected)) << c.url;
        fber_free(expected);
    }
    fber_free(initial);
}

TEST(Referrals, EveryWriteOperationIsReEncodedWithItsBodyCopied) {
    Handle h;
    const char *vals[] = {"a", "b", nullptr};
    struct Op {
        const char *name;
        BerElement *(*make)(LDAP *, int, const char *, const char **);
    } ops[] = {
        {"delete",
         [](LDAP *ld, int id, const char *dn, const char **) {
             BerElement *b = request(ld, id, 0x4a, "s", dn);
             close_message(b);
             return b;
         }},
        {"modify",
         [](LDAP *ld, int id, const char *dn, const char **v) {
             BerElement *b =
                 request(ld, id, 0x66, "{s{{e{s[v]}}}}", dn, 0, "description", (char **)v);
             close_message(b);
             return b;
         }},
        {"add",
         [](LDAP *ld, int id, const char *dn, const char **v) {
             BerElement *b = request(ld, id, 0x68, "{s{{s[v]}}}", dn, "cn", (char **)v);
             close_message(b);
             return b;
         }},
        {"modify DN",
         [](LDAP *ld, int id, const char *dn, const char **) {
             BerElement *b = request(ld, id, 0x6c, "{ssb}", dn, "cn=new", 1);
             close_message(b);
             return b;
         }},
        {"modify DN with new superior",
         [](LDAP *ld, int id, const char *dn, const char **) {
             BerElement *b = request(ld, id, 0x6c, "{ssbts}", dn, "cn=new", 0, 0x80u, "o=up");
             close_message(b);
             return b;
         }},
        {"compare",
         [](LDAP *ld, int id, const char *dn, const char **) {
             BerElement *b = request(ld, id, 0x6e, "{s{ss}}", dn, "cn", "x");
             close_message(b);
             return b;
         }},
    };
    for (const Op &op : ops) {
        BerElement *initial = op.make(h.ld, 4, "cn=old,dc=example,dc=com", vals);
        BerElement *same_dn = op.make(h.ld, 7, "cn=old,dc=example,dc=com", vals);
        BerElement *new_dn = op.make(h.ld, 7, "cn=old,ou=remote", vals);
        EXPECT_EQ(reencoded(h.ld, initial, "ldap://h:1"), octets(same_dn)) << op.name;
        EXPECT_EQ(reencoded(h.ld, initial, "ldap://h:1/cn=old,ou=remote"), octets(new_dn))
            << op.name;
        fber_free(initial);
        fber_free(same_dn);
        fber_free(new_dn);
    }
}

TEST(Referrals, ControlsAreCopiedWithoutThePagedResultsControl) {
    Handle h;
    LDAPControl sort = {(char *)"1.2.840.113556.1.4.473", {3, (char *)"\x30\x01\x00"}, 1};
    LDAPControl paged = {(char *)"1.2.840.113556.1.4.319", {5, (char *)"\x30\x03\x02\x01\x05"}, 0};
    LDAPControl manage = {(char *)"2.16.840.1.113730.3.4.2", {0, nullptr}, 0};
    LDAPControl *all[] = {&sort, &paged, &manage, nullptr};
    LDAPControl *kept[] = {&sort, &manage, nullptr};
    BerElement *initial = request(h.ld, 2, 0x4a, "s", "cn=x");
    close_message(initial, all);
    BerElement *expected = request(h.ld, 7, 0x4a, "s", "cn=x");
    close_message(expected, kept);
    EXPECT_EQ(reencoded(h.ld, initial, "ldap://h:1"), octets(expected));
    fber_free(initial);
    fber_free(expected);
}

// A referral's filter that cannot be encoded is a write failure of the new request: 83.
TEST(Referrals, UnwritableFilterOfTheUrlRecords83) {
    Handle h;
    BerElement *initial = request(h.ld, 3, 0x63, "{seeiib", "o=x", 2, 0, 0, 0, 0);
    EXPECT_EQ(put_filter(initial, "(cn=a)", 0), 0);
    EXPECT_NE(fber_printf(initial, "{v}}", (char **)nullptr), -1);
    close_message(initial);
    EXPECT_EQ(reencoded(h.ld, initial, "ldap://h/o=x??sub?(cn=a\\zz)"), "");
    EXPECT_EQ(ldap_get_errno_direct(h.ld), LDAP_ENCODING_ERROR);
    fber_free(initial);
}

TEST(Referrals, BindsAndUnknownOperationsAreNotReEncoded) {
    Handle h;
    BerElement *bind = request(h.ld, 1, 0x60, "{ists}", 3, "cn=me", 0x80u, "pw");
    close_message(bind);
    EXPECT_EQ(reencoded(h.ld, bind, "ldap://h:1"), "");
    EXPECT_EQ(ldap_get_errno_direct(h.ld), LDAP_OTHER);
    BerElement *extended = request(h.ld, 1, 0x77, "{ts}", 0x80u, "1.2.3");
    close_message(extended);
    EXPECT_EQ(reencoded(h.ld, extended, "ldap://h:1"), "");
    fber_free(bind);
    fber_free(extended);
}

TEST(Referrals, ReferralTextListsEachUrlOnALineAndABlankForAMissingOne) {
    char *text = nullptr;
    size_t len = 99; // stale values of a reused row: ignored while the text is null
    int urls = 7;
    ASSERT_EQ(append_referral(&text, &len, &urls, "ldap://a:1/o=x"), 0);
    EXPECT_STREQ(text, "Referral:\nldap://a:1/o=x\n");
    ASSERT_EQ(append_referral(&text, &len, &urls, nullptr), 0);
    ASSERT_EQ(append_referral(&text, &len, &urls, ""), 0);
    ASSERT_EQ(append_referral(&text, &len, &urls, "ldap://b"), 0);
    EXPECT_STREQ(text, "Referral:\nldap://a:1/o=x\n  ldap://b\n");
    EXPECT_EQ(len, strlen(text));
    EXPECT_EQ(urls, 4);
    free(text);
}

// The caps: the URLs beyond LDAP_REFERRAL_TEXT_URLS are dropped with one trace line, and so is a
// URL that would take the text past LDAP_REFERRAL_TEXT_MAX octets.
TEST(Referrals, ReferralTextStopsAtItsCapsWithOneTraceLine) {
    korvtest::TraceCapture trace;
    char *text = nullptr;
    size_t len = 0;
    int urls = 0;
    for (int i = 0; i < 4000; i++) {
        std::string url = "ldap://h" + std::to_string(i) + "/";
        ASSERT_EQ(append_referral(&text, &len, &urls, url.c_str()), 0);
    }
    EXPECT_EQ(len, strlen(text));
    std::string kept(text);
    EXPECT_NE(kept.find("ldap://h99/\n"), std::string::npos);
    EXPECT_EQ(kept.find("ldap://h100/"), std::string::npos);
    std::string lines = trace.text(); // before the second text below, which traces its own
    size_t first = lines.find("append_referral: referral text full (100 URLs");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(lines.find("append_referral: referral text full", first + 1), std::string::npos);
    free(text);

    text = nullptr;
    std::string huge = "ldap://h/" + std::string(LDAP_REFERRAL_TEXT_MAX, 'x');
    ASSERT_EQ(append_referral(&text, &len, &urls, "ldap://first/"), 0);
    ASSERT_EQ(append_referral(&text, &len, &urls, huge.c_str()), 0);
    ASSERT_EQ(append_referral(&text, &len, &urls, "ldap://after/"), 0);
    EXPECT_STREQ(text, "Referral:\nldap://first/\n");
    free(text);
}

TEST(Referrals, FabricatedResultReadsLikeAReceivedOne) {
    BerElement *ber = get_response_ber(32, "dc=example", "Referral:\nldap://x\n", 12, 0x65);
    ASSERT_NE(ber, nullptr);
    int code = -1;
    char *matched = nullptr, *text = nullptr;
    uint32_t tag = 0;
    ASSERT_NE(fber_scanf(ber, "t{iaa}", &tag, &code, &matched, &text), LBER_ERROR);
    EXPECT_EQ(tag, 0x65u);
    EXPECT_EQ(code, 32);
    EXPECT_STREQ(matched, "dc=example");
    EXPECT_STREQ(text, "Referral:\nldap://x\n");
    free(matched);
    free(text);
    fber_free(ber);
    const int pairs[][2] = {{0x4a, 0x6b}, {0x63, 0x65}, {0x66, 0x67}, {0x68, 0x69},
                            {0x6c, 0x6d}, {0x6e, 0x6f}, {0x77, 0x77}, {0x60, 0x60}};
    for (const auto &p : pairs)
        EXPECT_EQ(get_res_msgtype(p[0]), p[1]) << p[0];
}

// Code and text of a final result as it reads.
std::string result_of(LDAPMessage *m) {
    BerElement copy = *m->msg_ber;
    int code = -1;
    char *matched = nullptr, *text = nullptr;
    std::string out = "?";
    if (fber_scanf(&copy, "{iaa", &code, &matched, &text) != LBER_ERROR)
        out = std::to_string(m->msg_type) + " " + std::to_string(code) + " " + text;
    free(matched);
    free(text);
    return out;
}

// A result made up for a request stands alone; one made up for a response goes just before it in
// its row's chain, at the head when the response was the head.
TEST(Referrals, MadeUpResultGoesBeforeTheResponseInItsChain) {
    Handle h;
    LDAPConn *conn = h.ld->ld_defconn;
    LDAPMsgTable *t = conn->lc_msgtable;
    int id = ldap_msg_table_get_next_msgid(t);
    ASSERT_GT(id, 0);
    LDAPMessage *request = ldap_msginit(conn);
    request->msg_id = id;
    request->msg_type = 0x66;
    LDAPMessage *out = nullptr;
    ASSERT_EQ(get_return_error_msg(request, 53, "refused", &out), 0);
    EXPECT_EQ(result_of(out), std::to_string(0x67) + " 53 refused");
    EXPECT_EQ(out->msg_next, nullptr);
    ldap_msgfree(out);
    EXPECT_EQ(get_return_error_msg(request, LDAP_NO_MEMORY, "x", &out), LDAP_NO_MEMORY);
    free_msg(request, 0);

    LDAPMessage *entry = ldap_msginit(conn);
    LDAPMessage *done = ldap_msginit(conn);
    entry->msg_id = done->msg_id = id;
    entry->msg_type = 0x64;
    done->msg_type = 0x65;
    entry->msg_ber = get_response_ber(0, nullptr, nullptr, id, 0x64);
    done->msg_ber = get_response_ber(0, nullptr, nullptr, id, 0x65);
    entry->msg_next = done;
    done->msg_prev = entry;
    t->mt_rows[id].row_chain_head = entry;
    t->mt_rows[id].row_chain_tail = done;
    LDAPMessage *before_done = nullptr, *before_entry = nullptr;
    ASSERT_EQ(get_return_error_msg(done, 80, "late", &before_done), 0);
    ASSERT_EQ(get_return_error_msg(entry, 1, "early", &before_entry), 0);
    EXPECT_EQ(t->mt_rows[id].row_chain_head, before_entry);
    EXPECT_EQ(before_entry->msg_next, entry);
    EXPECT_EQ(entry->msg_next, before_done);
    EXPECT_EQ(before_done->msg_next, done);
    EXPECT_EQ(done->msg_prev, before_done);
    EXPECT_EQ(result_of(before_done), std::to_string(0x65) + " 80 late");
    EXPECT_EQ(result_of(before_entry), std::to_string(0x64) + " 1 early");
    ldap_msg_table_release_msgid(t, id);
}

// A received message of conn from its octets, positioned after the message id as read.
LDAPMessage *received(LDAPConn *conn, const std::string &octets, int type) {
    LDAPMessage *m = ldap_msginit(conn);
    struct berval bv = {static_cast<uint32_t>(octets.size()), const_cast<char *>(octets.data())};
    m->msg_ber = fber_init2(&bv);
    m->msg_type = type;
    int id = 0;
    fber_skip_tag(m->msg_ber, nullptr);
    fber_get_int(m->msg_ber, &id);
    m->msg_id = id;
    return m;
}

// The final result delivered for a request whose referral tree left referrals unfollowed or a
// referred server's error: the server's code, matched DN, rest of the result and response
// controls (byte for byte), with the referral text as the text; or the referred server's error
// with the server's controls; made up only when nothing of the server's is at hand.
TEST(Referrals, OutcomeKeepsTheServersCodeMatchedDnAndControls) {
    Handle h;
    LDAPConn *conn = h.ld->ld_defconn;
    const std::string paged("\x30\x05\x02\x01\x00\x04\x00", 7); // size 0, empty cookie
    const std::string cookie = korvtest::control("1.2.840.113556.1.4.319", false, &paged);
    const std::string server = korvtest::search_done(7, 4, "dc=m", "server's", cookie);
    const std::string referred = korvtest::search_done(9, 32, "ou=x", "gone");
    struct Case {
        int request_type;
        bool with_final;
        const char *text; // the row's referral text
        bool saved;       // a referred server's error kept at the row
        std::string want; // code, matched, text, controls' OIDs
    } cases[] = {
        {0x63, true, "Referral:\nldap://a/\n", false,
         "101 4 dc=m Referral:\nldap://a/\n 1.2.840.113556.1.4.319"},
        {0x63, true, "Referral:\nldap://a/\n", true,
         "101 4 dc=m Referral:\nldap://a/\n 1.2.840.113556.1.4.319"},
        {0x63, true, nullptr, true, "101 32 ou=x gone 1.2.840.113556.1.4.319"},
        {0x63, false, nullptr, true, "101 32 ou=x gone"},
        {0x63, false, "Referral:\nldap://a/\n", false, "101 0  Referral:\nldap://a/\n"},
        {0x66, false, "Referral:\nldap://a/\n", false, "103 10  Referral:\nldap://a/\n"},
    };
    for (const Case &c : cases) {
        LDAPMsgTableRow row = {};
        row.row_request = ldap_msginit(conn);
        row.row_request->msg_id = 7;
        row.row_request->msg_type = c.request_type;
        row.row_referral_text = c.text != nullptr ? strdup(c.text) : nullptr;
        row.row_saved_result = c.saved ? received(conn, referred, 0x65) : nullptr;
        LDAPMessage *final = c.with_final ? received(conn, server, 0x65) : nullptr;
        LDAPMessage *out = build_referral_outcome(&row, final);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(row.row_referral_text, nullptr);
        EXPECT_EQ(row.row_saved_result, nullptr);
        EXPECT_NE(out->msg_flags & MSG_REFERRAL_OUTCOME, 0);
        EXPECT_EQ(out->msg_id, 7);
        int code = -1;
        char *matched = nullptr, *text = nullptr;
        LDAPControl **ctrls = nullptr;
        ASSERT_EQ(ldap_parse_result(h.ld, out, &code, &matched, &text, nullptr, &ctrls, 0), 0);
        std::string got = std::to_string(out->msg_type) + " " + std::to_string(code) + " " +
                          (matched != nullptr ? matched : "") + " " + (text != nullptr ? text : "");
        for (LDAPControl **k = ctrls; k != nullptr && *k != nullptr; k++)
            got += std::string(" ") + (*k)->ctl_oid;
        EXPECT_EQ(got, c.want);
        if (ctrls != nullptr) {
            EXPECT_EQ(std::string(ctrls[0]->ctl_value.bv_val, ctrls[0]->ctl_value.bv_len), paged);
        }
        free(matched);
        free(text);
        ldap_controls_free(ctrls);
        free_msg(out, 0);
        free_msg(final, 0);
        free_msg(row.row_request, 0);
    }
}

// A session on a fake server, and what the chains it gets back look like.
struct Session : korvtest::FakeSession {
    using FakeSession::FakeSession;
    // "E dn" per entry, "F code text" per final result; the search's code in *rc.
    std::vector<std::string> search(const char *base, int *rc, struct timeval *timeout = nullptr) {
        LDAPMessage *res = nullptr;
        *rc = ldap_search_st(ld, base, 2, "(objectClass=*)", nullptr, 0, timeout, &res);
        std::vector<std::string> out;
        for (LDAPMessage *m = res; m != nullptr; m = m->msg_next) {
            BerElement copy = *m->msg_ber;
            char *a = nullptr, *b = nullptr;
            int code = -1;
            if (m->msg_type == 0x64 && fber_scanf(&copy, "{a", &a) != LBER_ERROR)
                out.push_back(std::string("E ") + a);
            else if (m->msg_type == 0x65 && fber_scanf(&copy, "{iaa", &code, &a, &b) != LBER_ERROR)
                out.push_back("F " + std::to_string(code) + " " + b);
            else
                out.push_back("? " + std::to_string(m->msg_type));
            free(a);
            free(b);
        }
        ldap_msgfree(res);
        return out;
    }
};

// The base DN of a search request as the fake read it.
std::string search_base(const FakeRequest &r) {
    BerElement *ber = nullptr;
    struct berval bv = {(uint32_t)r.bytes.size(), (char *)r.bytes.data()};
    ber = fber_init2(&bv);
    int id = 0;
    uint32_t tag = 0;
    char *base = nullptr;
    std::string out;
    if (fber_scanf(ber, "{it{a", &id, &tag, &base) != LBER_ERROR)
        out = base;
    free(base);
    fber_free(ber);
    return out;
}

TEST(ReferralsFake, VersionTwoReferralInTheErrorTextIsFollowedAfterAnAnonymousBind) {
    // The URL on its own line, and behind one that cannot be reached (tried first, noted).
    std::string dead = "ldap://127.0.0.1:" + std::to_string(korvtest::pick_free_port()) + "/o=v2";
    for (bool behind_dead : {false, true}) {
        FakeScript child;
        child.read().reply([](const FakeRequest &r) { return korvtest::bind_response(r.id); });
        child.read().reply([](const FakeRequest &r) {
            return korvtest::search_entry(r.id, "cn=x,o=v2", {{"cn", {"x"}}}) +
                   korvtest::search_done(r.id);
        });
        FakeLdapServer second(child);
        FakeScript parent;
        std::string text = std::string("partial\nReferral:\n") + (behind_dead ? dead + "\n" : "") +
                           second.url() + "/o=v2\n";
        parent.read().reply([text](const FakeRequest &r) {
            return korvtest::search_entry(r.id, "cn=a,o=one", {{"cn", {"a"}}}) +
                   korvtest::search_done(r.id, 9, "", text);
        });
        FakeLdapServer first(parent);
        Session s(first);
        int two = 2;
        ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_PROTOCOL_VERSION, &two), 0);
        int rc = -1;
        std::string final_text = behind_dead ? "Referral:\n" + dead + "\n" : "";
        EXPECT_EQ(s.search("o=one", &rc),
                  (std::vector<std::string>{"E cn=a,o=one", "E cn=x,o=v2", "F 0 " + final_text}))
            << behind_dead;
        EXPECT_EQ(rc, 0);
        ASSERT_TRUE(second.wait_for_requests(2));
        std::vector<FakeRequest> got = second.received();
        EXPECT_EQ(got[0].op, 0x60);
        EXPECT_EQ(got[1].op, 0x63);
        EXPECT_EQ(search_base(got[1]), "o=v2");
        EXPECT_TRUE(korvtest::all_rows_free(s.ld));
    }
}

TEST(ReferralsFake, TimeOutInTheMiddleOfAChildLeavesNoRowBehind) {
    // The referral as a search reference, and as the final result (the parent row is then done
    // while its child is still running, and is released at the time-out).
    for (bool as_result : {false, true}) {
        FakeScript child;
        child.read()
            .reply([](const FakeRequest &r) {
                return korvtest::search_entry(r.id, "cn=c1,o=two", {{"cn", {"c1"}}});
            })
            .sleep(800)
            .reply([](const FakeRequest &r) { return korvtest::search_done(r.id); });
        child.read().reply([](const FakeRequest &r) {
            return korvtest::search_entry(r.id, "cn=c2,o=two", {{"cn", {"c2"}}}) +
                   korvtest::search_done(r.id);
        });
        FakeLdapServer second(child);
        std::string ref = second.url() + "/o=two";
        FakeScript parent;
        auto answer = [ref, as_result](const FakeRequest &r) {
            std::string entry = korvtest::search_entry(r.id, "cn=a,o=one", {{"cn", {"a"}}});
            if (as_result)
                return entry + korvtest::search_done(r.id, LDAP_REFERRAL, "", "", "", {ref});
            return entry + korvtest::search_reference(r.id, {ref}) + korvtest::search_done(r.id);
        };
        parent.read().reply(answer).read().reply(answer);
        FakeLdapServer first(parent);
        Session s(first);
        int rc = -1;
        struct timeval tv = {0, 300000};
        EXPECT_TRUE(s.search("o=one", &rc, &tv).empty());
        EXPECT_EQ(rc, LDAP_TIMEOUT);
        if (as_result) {
            EXPECT_TRUE(korvtest::table_all_free(s.ld->ld_defconn->lc_msgtable));
        }
        // The next search reads what the first left unread and, through the same referral, the
        // late result of the first child: every discarded row is released.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(s.search("o=one", &rc),
                  (std::vector<std::string>{"E cn=a,o=one", "E cn=c2,o=two", "F 0 "}))
            << as_result;
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(korvtest::all_rows_free(s.ld)) << as_result;
    }
}

TEST(ReferralsFake, FailedChildIsNotedAndItsConnectionReplacedByTheNextReferral) {
    auto entry = [](const char *dn) {
        return [dn](const FakeRequest &r) {
            return korvtest::search_entry(r.id, dn, {{"cn", {"x"}}});
        };
    };
    FakeScript silent; // reads the request and goes away
    silent.read().close();
    FakeScript halfway; // one entry, then goes away
    halfway.read().reply(entry("cn=c2,o=two")).sleep(100).close();
    FakeScript answers;
    answers.read().reply([](const FakeRequest &r) {
        return korvtest::search_entry(r.id, "cn=c3,o=two", {{"cn", {"x"}}}) +
               korvtest::search_done(r.id);
    });
    FakeLdapServer second({silent, halfway, answers});
    std::string ref = second.url() + "/o=two";
    FakeScript parent;
    auto with_ref = [ref](const FakeRequest &r) {
        return korvtest::search_reference(r.id, {ref}) + korvtest::search_done(r.id);
    };
    parent.read().reply(with_ref).read().reply(with_ref).read().reply(with_ref);
    FakeLdapServer first(parent);
    Session s(first);
    const std::string noted = "F 0 Referral:\n" + ref + "\n";
    int rc = -1;
    // No answer at all: the referral is noted.
    EXPECT_EQ(s.search("o=one", &rc), (std::vector<std::string>{"F 0 ", noted}));
    EXPECT_EQ(rc, 0);
    // The failed connection is dropped and a new one made; it fails after one entry, which
    // stays, and the referral is noted.
    EXPECT_EQ(s.search("o=one", &rc), (std::vector<std::string>{"E cn=c2,o=two", "F 0 ", noted}));
    EXPECT_EQ(rc, 0);
    // And once more, now answered in full.
    EXPECT_EQ(s.search("o=one", &rc), (std::vector<std::string>{"E cn=c3,o=two", "F 0 "}));
    EXPECT_EQ(second.connections(), 3);
    EXPECT_EQ(korvtest::connection_count(s.ld), 2);
    EXPECT_TRUE(korvtest::all_rows_free(s.ld));
}

int rebind_as_user(LDAP *, char **dn, char **password, int *method, int freeit) {
    if (freeit) {
        free(*dn);
        free(*password);
        return 0;
    }
    *dn = strdup("cn=user,o=two");
    *password = strdup("pw");
    *method = 0x80;
    return 0;
}

TEST(ReferralsFake, ServerGoneDuringTheRebindIsReachedAgainOnANewConnection) {
    FakeScript gone; // reads the bind and goes away
    gone.read().close();
    FakeScript answers;
    answers.read().reply([](const FakeRequest &r) { return korvtest::bind_response(r.id); });
    answers.read().reply([](const FakeRequest &r) {
        return korvtest::search_entry(r.id, "cn=c1,o=two", {{"cn", {"x"}}}) +
               korvtest::search_done(r.id);
    });
    FakeLdapServer second({gone, answers});
    std::string ref = second.url() + "/o=two";
    FakeScript parent;
    parent.read().reply([ref](const FakeRequest &r) {
        return korvtest::search_reference(r.id, {ref}) + korvtest::search_done(r.id);
    });
    FakeLdapServer first(parent);
    Session s(first);
    ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_REBIND_FN, (void *)rebind_as_user), 0);
    int rc = -1;
    EXPECT_EQ(s.search("o=one", &rc), (std::vector<std::string>{"E cn=c1,o=two", "F 0 "}));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(second.connections(), 2);
    ASSERT_TRUE(second.wait_for_requests(3));
    std::vector<FakeRequest> got = second.received();
    EXPECT_EQ(got[0].op, 0x60);
    EXPECT_EQ(got[1].op, 0x60);
    EXPECT_EQ(got[2].op, 0x63);
    EXPECT_TRUE(korvtest::all_rows_free(s.ld));
}

} // namespace

namespace {

// A server that answers every search with `refs` search references and a final result; the
// references go back to the server itself, all to one base or each to a base never named before.
FakeScript referring_server(std::shared_ptr<std::string> self, int refs, bool distinct,
                            int answers) {
    auto named = std::make_shared<std::atomic<int>>(0);
    FakeScript s;
    for (int i = 0; i < answers; i++)
        s.read().reply([self, refs, distinct, named](const FakeRequest &r) {
            std::string out;
            for (int k = 0; k < refs; k++) {
                std::string dn = distinct ? "o=r" + std::to_string(++*named) : "o=loop";
                out += korvtest::search_reference(r.id, {*self + "/" + dn + "??sub"});
            }
            return out + korvtest::search_done(r.id);
        });
    return s;
}

int searches_received(const FakeLdapServer &srv) {
    int n = 0;
    for (const FakeRequest &r : srv.received())
        n += r.op == 0x63;
    return n;
}

struct FanOutCase {
    int refs;           // references in every answer
    bool distinct;      // each names a request of its own, or all the same one
    int hops;           // hop limit of the session
    int limit;          // referred requests allowed for the operation (0: the default)
    int searches;       // search requests the server sees in all
    const char *reason; // what bounds the chase
};

} // namespace

// A server whose answers refer back to itself: each URL of the operation is followed once, the
// referred requests of one operation are bounded by the session's setting, and no hop limit
// takes the chase deeper than LDAP_MAX_REFERRAL_DEPTH levels (the chase recurses per level).
// Before these bounds three references per answer kept a search busy for 3^10 requests, and a
// loop through a large hop limit overflowed the stack.
TEST(ReferralsFake, ReferralsBackToTheSameServerAreBounded) {
    const FanOutCase cases[] = {
        {3, false, 10, 0, 2, "the same URL is followed once"},
        {3, true, 10, 5, 6, "at most 5 referred requests"},
        {1, true, 30000, 30000, LDAP_MAX_REFERRAL_DEPTH + 1, "at most 64 levels"},
        {2, true, 10, 0, LDAP_DEFAULT_REFERRAL_REQUESTS + 1, "the default limit"},
    };
    for (const FanOutCase &c : cases) {
        auto self = std::make_shared<std::string>();
        FakeLdapServer srv(referring_server(self, c.refs, c.distinct, c.searches + 2));
        *self = srv.url();
        Session s(srv);
        ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_REFHOPLIMIT, &c.hops), 0);
        if (c.limit != 0) {
            ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_REFERRAL_REQUEST_LIMIT, &c.limit), 0);
        }
        int rc = -1;
        struct timeval limit = {30, 0};
        std::vector<std::string> got = s.search("o=top", &rc, &limit);
        EXPECT_EQ(rc, 0) << c.reason;
        ASSERT_FALSE(got.empty()) << c.reason;
        // Referrals not followed are listed in the final result's text.
        EXPECT_EQ(got.back().rfind("F 0 Referral:\n" + *self + "/o=", 0), 0u)
            << c.reason << ": " << got.back();
        EXPECT_EQ(searches_received(srv), c.searches) << c.reason;
        EXPECT_TRUE(korvtest::all_rows_free(s.ld)) << c.reason;
    }
}
