// The write operations with each allocation failing in turn, against a scripted server that
// answers every request with its response: each synchronous operation reports 90 (or the code
// of the step that failed) and leaves nothing allocated, and succeeds once nothing fails.
#include "alloc_fail.h"
#include "fake_ldap_server.h"
#include "ldap_add.h"
#include "ldap_compare.h"
#include "ldap_delete.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_modify.h"
#include "ldap_passwd.h"
#include "ldap_rename.h"
#include "ldap_unbind.h"
#include "ldap_whoami.h"
#include "decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace {

using korvtest::ber::octets;
using korvtest::ber::tlv;

// The response to any request: a result of the matching type, compare true, and for the
// extended operations a value ("gen" as a generated password, or an identity).
std::string respond(const korvtest::FakeRequest &r) {
    if (r.op == LDAP_REQ_EXTENDED) {
        static const std::string value = tlv(0x30, octets("gen", 0x80));
        return korvtest::extended_response(r.id, 0, "", "", "", &value);
    }
    int type = r.op == LDAP_REQ_DELETE ? LDAP_RES_DELETE : r.op + 1;
    int code = r.op == LDAP_REQ_COMPARE ? 6 : 0;
    return korvtest::ldap_message(
        r.id, tlv(static_cast<unsigned char>(type), korvtest::ldap_result_fields(code, "", "")));
}

struct Case {
    const char *name;
    int success;
    std::function<int(LDAP *)> run;
};

TEST(ModifyOom, EveryWriteFailsCleanly) {
    if (!korvtest::alloc_fail_available())
        GTEST_SKIP() << "the allocation-failure harness is not available in this build";
    korvtest::FakeScript s;
    s.read().reply(respond);
    korvtest::FakeLdapServer srv(s);
    std::string host = srv.host_port();

    char oc[] = "objectClass", person[] = "person", cn[] = "cn", x[] = "x", sn[] = "sn";
    char *ocv[] = {person, nullptr}, *xv[] = {x, nullptr};
    char photo[] = "\x01\x00\x02";
    struct berval bv = {3, photo};
    struct berval *bvv[] = {&bv, nullptr};
    LDAPMod m_oc = {LDAP_MOD_ADD, oc, {ocv}};
    LDAPMod m_cn = {LDAP_MOD_ADD, cn, {xv}};
    LDAPMod m_sn = {LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, sn, {nullptr}};
    m_sn.mod_vals.modv_bvals = bvv;
    LDAPMod *attrs[] = {&m_oc, &m_cn, &m_sn, nullptr};
    const Case cases[] = {
        {"add", 0, [&](LDAP *ld) { return ldap_add_s(ld, "cn=x,o=t", attrs); }},
        {"modify", 0, [&](LDAP *ld) { return ldap_modify_s(ld, "cn=x,o=t", attrs); }},
        {"delete", 0, [](LDAP *ld) { return ldap_delete_s(ld, "cn=x,o=t"); }},
        {"rename", 0,
         [](LDAP *ld) {
             return ldap_rename_s(ld, "cn=x,o=t", "cn=y", "o=u", 1, nullptr, nullptr);
         }},
        {"compare", 6, [](LDAP *ld) { return ldap_compare_s(ld, "cn=x,o=t", "cn", "x"); }},
        {"compare_ext", 6,
         [&](LDAP *ld) { return ldap_compare_ext_s(ld, "cn=x,o=t", "sn", &bv, nullptr, nullptr); }},
        {"passwd", 0,
         [](LDAP *ld) {
             char *gen = nullptr;
             int rc = ldap_passwd_s(ld, "cn=x,o=t", "old", nullptr, &gen, nullptr, nullptr);
             if (rc == 0 && (gen == nullptr || std::string(gen) != "gen"))
                 rc = -1;
             free(gen);
             return rc;
         }},
        {"whoami", 0,
         [](LDAP *ld) {
             struct berval *who = nullptr;
             int rc = ldap_whoami_s(ld, &who, nullptr, nullptr);
             if (rc == 0 && who == nullptr)
                 rc = -1;
             ber_bvfree(who);
             return rc;
         }},
    };
    for (const Case &c : cases) {
        const std::set<int> allowed = {c.success,           LDAP_NO_MEMORY,   LDAP_ENCODING_ERROR,
                                       LDAP_DECODING_ERROR, LDAP_SERVER_DOWN, LDAP_LOCAL_ERROR};
        long nth = 1;
        for (; nth < 3000; nth++) {
            LDAP *ld = ldap_init(&host[0], 0);
            ASSERT_NE(ld, nullptr);
            korvtest::alloc_fail_begin(nth);
            int rc = c.run(ld);
            ldap_unbind(ld);
            korvtest::AllocWindow w = korvtest::alloc_fail_end();
            EXPECT_TRUE(allowed.count(rc)) << c.name << ": allocation " << nth << " gave " << rc;
            EXPECT_EQ(w.outstanding, 0) << c.name << ": allocation " << nth;
            if (!w.failed) {
                EXPECT_EQ(rc, c.success) << c.name;
                break;
            }
        }
        EXPECT_LT(nth, 3000) << c.name;
        EXPECT_GT(nth, 10) << c.name << ": the walk must go through the exchange";
    }
}

} // namespace
