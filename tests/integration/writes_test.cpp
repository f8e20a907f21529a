// The write operations against real slapd servers: add, modify, delete, modify DN, compare,
// password modify and whoami, synchronous and asynchronous, with controls, translation and the
// server's refusals; and a write under a referral object chased to the server it names.
#include "korvldap/korvldap.h"
#include "ldap_add.h"
#include "ldap_bind.h"
#include "ldap_compare.h"
#include "ldap_controls.h"
#include "ldap_delete.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_modify.h"
#include "ldap_options.h"
#include "ldap_passwd.h"
#include "ldap_rename.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"
#include "ldap_whoami.h"
#include "decode.h"
#include "korv_test_support.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kBase[] = "ou=writes,dc=example,dc=com";

std::string in_base(const std::string &rdn) {
    return rdn + "," + kBase;
}

// Modification records over storage of their own, for the library's LDAPMod lists.
struct Mods {
    struct One {
        int op;
        std::string type;
        std::vector<std::string> values;
        bool binary;
    };
    std::vector<One> items;
    std::vector<LDAPMod> mods;
    std::vector<std::vector<char *>> strs;
    std::vector<std::vector<berval>> bvs;
    std::vector<std::vector<berval *>> bvps;
    std::vector<LDAPMod *> list;

    Mods &add(int op, const std::string &type, std::vector<std::string> values,
              bool binary = false) {
        items.push_back({op, type, std::move(values), binary});
        return *this;
    }
    LDAPMod **get() {
        size_t n = items.size();
        mods.assign(n, LDAPMod{});
        strs.assign(n, {});
        bvs.assign(n, {});
        bvps.assign(n, {});
        list.clear();
        for (size_t i = 0; i < n; i++) {
            One &o = items[i];
            mods[i].mod_type = &o.type[0];
            if (o.binary) {
                mods[i].mod_op = o.op | LDAP_MOD_BVALUES;
                for (std::string &v : o.values)
                    bvs[i].push_back({static_cast<uint32_t>(v.size()), &v[0]});
                for (berval &b : bvs[i])
                    bvps[i].push_back(&b);
                bvps[i].push_back(nullptr);
                mods[i].mod_vals.modv_bvals = bvps[i].data();
            } else {
                mods[i].mod_op = o.op;
                for (std::string &v : o.values)
                    strs[i].push_back(&v[0]);
                strs[i].push_back(nullptr);
                mods[i].mod_vals.modv_strvals = strs[i].data();
            }
            list.push_back(&mods[i]);
        }
        list.push_back(nullptr);
        return list.data();
    }
};

std::string binary_value() {
    std::string v;
    for (int i = 0; i < 256; i++)
        v += static_cast<char>(255 - i);
    return v;
}

const char kUtf8Name[] = "J\xc3\xbcrgen \xe6\x9d\x8e \xd0\x96";

LDAP *open_session(const korvtest::Slapd &srv, bool admin) {
    std::string host = srv.host();
    LDAP *ld = ldap_init(&host[0], srv.port());
    if (ld != nullptr && admin &&
        ldap_simple_bind_s(ld, srv.root_dn().c_str(), srv.root_password().c_str()) != 0) {
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

// Every value of each attribute of one entry, as the server holds them; empty when the entry
// is not there.
std::map<std::string, std::vector<std::string>> read_entry(LDAP *ld, const std::string &dn) {
    std::map<std::string, std::vector<std::string>> out;
    LDAPMessage *res = nullptr;
    char star[] = "*";
    char *attrs[] = {star, nullptr};
    if (ldap_search_s(ld, dn.c_str(), 0, "(objectClass=*)", attrs, 0, &res) == 0) {
        LDAPMessage *e = ldap_first_entry(ld, res);
        BerElement *ber = nullptr;
        for (char *a = e != nullptr ? ldap_first_attribute(ld, e, &ber) : nullptr; a != nullptr;
             a = ldap_next_attribute(ld, e, ber)) {
            struct berval **v = ldap_get_values_len(ld, e, a);
            for (struct berval **p = v; p != nullptr && *p != nullptr; p++)
                out[a].push_back(std::string((*p)->bv_val, (*p)->bv_len));
            ldap_value_free_len(v);
            ldap_memfree(a);
        }
        ldap_ber_free(ber);
    }
    ldap_msgfree(res);
    return out;
}

std::string error_text(LDAP *ld) {
    char *text = nullptr;
    ldap_get_lderrno(ld, nullptr, &text);
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

Mods person(const std::string &cn, const std::string &sn) {
    Mods m;
    m.add(0, "objectClass", {"inetOrgPerson", "posixAccount"})
        .add(0, "cn", {cn})
        .add(0, "sn", {sn})
        .add(0, "uid", {cn})
        .add(0, "uidNumber", {"1000"})
        .add(0, "gidNumber", {"100"})
        .add(0, "homeDirectory", {"/home/user"});
    return m;
}

class Writes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The code-set tables of the build tree, for the translating session.
        setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
        korvtest::shared_slapd().add("dn: " + std::string(kBase) +
                                     "\nobjectClass: organizationalUnit\nou: writes\n\n");
    }
    void SetUp() override {
        ld = open_session(korvtest::shared_slapd(), true);
        ASSERT_NE(ld, nullptr);
    }
    void TearDown() override {
        ldap_unbind(ld);
    }
    LDAP *ld = nullptr;
};

TEST_F(Writes, AddStoresUtf8AndBinaryValuesAsGiven) {
    std::string dn = in_base("cn=add1");
    Mods m = person("add1", kUtf8Name);
    m.add(0, "jpegPhoto", {binary_value()}, true).add(0, "description", {"two", "values"});
    ASSERT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 0) << error_text(ld);
    auto e = read_entry(ld, dn);
    EXPECT_EQ(e["sn"], std::vector<std::string>{kUtf8Name});
    EXPECT_EQ(e["jpegPhoto"], std::vector<std::string>{binary_value()});
    EXPECT_EQ(e["description"], (std::vector<std::string>{"two", "values"}));

    // The same entry again: the server's code and text, recorded for this thread.
    EXPECT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 68);
    EXPECT_EQ(ldap_get_errno(ld), 68);
    // A parent that does not exist: 32 with the matched DN the server names.
    EXPECT_EQ(ldap_add_s(ld, ("cn=x,ou=none," + std::string(kBase)).c_str(), m.get()), 32);
    char *matched = nullptr;
    ldap_get_lderrno(ld, &matched, nullptr);
    EXPECT_STREQ(matched, kBase);
    free(matched);
}

TEST_F(Writes, ModifyAddsDeletesReplacesAndIncrements) {
    std::string dn = in_base("cn=mod1");
    Mods m = person("mod1", "One");
    m.add(0, "description", {"a", "b", "c"});
    ASSERT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 0) << error_text(ld);
    Mods change;
    change.add(LDAP_MOD_ADD, "mail", {"m1@example.com", "m2@example.com"})
        .add(LDAP_MOD_DELETE, "description", {"b"})
        .add(LDAP_MOD_REPLACE, "sn", {kUtf8Name})
        .add(LDAP_MOD_INCREMENT, "uidNumber", {"5"})
        .add(LDAP_MOD_REPLACE, "jpegPhoto", {binary_value(), std::string("\0\1", 2)}, true);
    ASSERT_EQ(ldap_modify_s(ld, dn.c_str(), change.get()), 0) << error_text(ld);
    auto e = read_entry(ld, dn);
    EXPECT_EQ(e["mail"], (std::vector<std::string>{"m1@example.com", "m2@example.com"}));
    EXPECT_EQ(e["description"], (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(e["sn"], std::vector<std::string>{kUtf8Name});
    EXPECT_EQ(e["uidNumber"], std::vector<std::string>{"1005"});
    EXPECT_EQ(e["jpegPhoto"], (std::vector<std::string>{binary_value(), std::string("\0\1", 2)}));

    // Deleting every value, and a value that is not there (16): one change fails, none applies.
    Mods all;
    all.add(LDAP_MOD_DELETE, "mail", {}).add(LDAP_MOD_DELETE, "description", {"zz"});
    EXPECT_EQ(ldap_modify_s(ld, dn.c_str(), all.get()), 16);
    EXPECT_EQ(read_entry(ld, dn)["mail"].size(), 2u);
    Mods mail;
    mail.add(LDAP_MOD_DELETE, "mail", {});
    EXPECT_EQ(ldap_modify_s(ld, dn.c_str(), mail.get()), 0);
    EXPECT_EQ(read_entry(ld, dn).count("mail"), 0u);
    // An operation code outside 0 to 3 sends nothing.
    Mods bad;
    bad.add(7, "mail", {"x"});
    EXPECT_EQ(ldap_modify_s(ld, dn.c_str(), bad.get()), LDAP_PARAM_ERROR);
}

TEST_F(Writes, CompareGivesTrueAndFalseAsTheirCodes) {
    std::string dn = in_base("cn=cmp1");
    Mods m = person("cmp1", kUtf8Name);
    m.add(0, "userPassword", {binary_value()}, true);
    ASSERT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 0) << error_text(ld);
    EXPECT_EQ(ldap_compare_s(ld, dn.c_str(), "sn", kUtf8Name), 6);
    EXPECT_EQ(ldap_get_errno(ld), 6);
    EXPECT_EQ(ldap_compare_s(ld, dn.c_str(), "sn", "Other"), 5);
    std::string photo = binary_value();
    struct berval bv = {static_cast<uint32_t>(photo.size()), &photo[0]};
    EXPECT_EQ(ldap_compare_ext_s(ld, dn.c_str(), "userPassword", &bv, nullptr, nullptr), 6);
    bv.bv_len--;
    EXPECT_EQ(ldap_compare_ext_s(ld, dn.c_str(), "userPassword", &bv, nullptr, nullptr), 5);
    EXPECT_EQ(ldap_compare_s(ld, in_base("cn=nobody").c_str(), "sn", "x"), 32);

    // Asynchronously: the final result comes under the message id, read by ldap_parse_result.
    int id = ldap_compare(ld, dn.c_str(), "cn", "cmp1");
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_COMPARE);
    int code = -1;
    EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(code, 6);
}

TEST_F(Writes, DeleteRemovesLeavesAndRefusesEntriesWithChildren) {
    std::string parent = in_base("ou=del1");
    Mods unit;
    unit.add(0, "objectClass", {"organizationalUnit"}).add(0, "ou", {"del1"});
    ASSERT_EQ(ldap_add_s(ld, parent.c_str(), unit.get()), 0) << error_text(ld);
    std::string child = "cn=leaf," + parent;
    Mods leaf = person("leaf", "Leaf");
    ASSERT_EQ(ldap_add_s(ld, child.c_str(), leaf.get()), 0);
    EXPECT_EQ(ldap_delete_s(ld, parent.c_str()), 66);
    EXPECT_EQ(ldap_delete_s(ld, child.c_str()), 0);
    EXPECT_TRUE(read_entry(ld, child).empty());
    EXPECT_EQ(ldap_delete_s(ld, child.c_str()), 32);
    int id = ldap_delete(ld, parent.c_str());
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_DELETE);
    EXPECT_EQ(ldap_result2error(ld, res, 1), 0);
    EXPECT_TRUE(read_entry(ld, parent).empty());
}

TEST_F(Writes, RenameKeepsOrDropsTheOldRdnAndMovesUnderANewSuperior) {
    std::string dn = in_base("cn=ren1");
    Mods m = person("ren1", "Ren");
    ASSERT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 0) << error_text(ld);
    ASSERT_EQ(ldap_modrdn2_s(ld, dn.c_str(), "cn=ren2", 0), 0) << error_text(ld);
    auto e = read_entry(ld, in_base("cn=ren2"));
    EXPECT_EQ(e["cn"], (std::vector<std::string>{"ren1", "ren2"}));
    EXPECT_TRUE(read_entry(ld, dn).empty());
    ASSERT_EQ(ldap_modrdn2_s(ld, in_base("cn=ren2").c_str(), "cn=ren3", 1), 0);
    EXPECT_EQ(read_entry(ld, in_base("cn=ren3"))["cn"], (std::vector<std::string>{"ren1", "ren3"}));

    std::string other = in_base("ou=moved");
    Mods unit;
    unit.add(0, "objectClass", {"organizationalUnit"}).add(0, "ou", {"moved"});
    ASSERT_EQ(ldap_add_s(ld, other.c_str(), unit.get()), 0);
    int id = -1;
    ASSERT_EQ(ldap_rename(ld, in_base("cn=ren3").c_str(), "cn=ren4", other.c_str(), 1, nullptr,
                          nullptr, &id),
              0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_MODDN);
    EXPECT_EQ(ldap_result2error(ld, res, 1), 0);
    EXPECT_EQ(read_entry(ld, "cn=ren4," + other)["cn"], (std::vector<std::string>{"ren1", "ren4"}));
    EXPECT_TRUE(read_entry(ld, in_base("cn=ren3")).empty());
    // A new superior that does not exist.
    EXPECT_EQ(ldap_rename_s(ld, ("cn=ren4," + other).c_str(), "cn=ren5", in_base("ou=none").c_str(),
                            1, nullptr, nullptr),
              32);
}

TEST_F(Writes, ControlsGoToTheServerAndCriticalClientControlsAreRefused) {
    std::string dn = in_base("cn=ctl1");
    Mods m = person("ctl1", "Ctl");
    ASSERT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 0) << error_text(ld);
    LDAPControl *assertion = nullptr;
    ASSERT_EQ(ldap_create_assertion_control(ld, "(sn=Wrong)", 1, &assertion), 0);
    LDAPControl *sctrls[] = {assertion, nullptr};
    Mods change;
    change.add(LDAP_MOD_REPLACE, "sn", {"Changed"});
    EXPECT_EQ(ldap_modify_ext_s(ld, dn.c_str(), change.get(), sctrls, nullptr), 122);
    EXPECT_EQ(ldap_delete_ext_s(ld, dn.c_str(), sctrls, nullptr), 122);
    EXPECT_EQ(read_entry(ld, dn)["sn"], std::vector<std::string>{"Ctl"});

    int id = -1;
    ASSERT_EQ(ldap_modify_ext(ld, dn.c_str(), change.get(), sctrls, nullptr, &id), 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_MODIFY);
    int code = -1;
    EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(code, 122);

    LDAPControl critical = {const_cast<char *>("1.2.3.4"), {0, nullptr}, 1};
    LDAPControl *cctrls[] = {&critical, nullptr};
    id = 7;
    EXPECT_EQ(ldap_delete_ext(ld, dn.c_str(), nullptr, cctrls, &id), 12);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(ldap_get_errno(ld), 12);
    ldap_control_free(assertion);
    EXPECT_EQ(read_entry(ld, dn)["sn"], std::vector<std::string>{"Ctl"});
}

TEST_F(Writes, BadArgumentsSendNothing) {
    Mods m = person("p", "P");
    EXPECT_EQ(ldap_add_s(ld, nullptr, m.get()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_add_s(ld, in_base("cn=p").c_str(), nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_add(ld, nullptr, m.get()), -1);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_delete_s(ld, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_modrdn2_s(ld, in_base("cn=p").c_str(), nullptr, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_compare_s(ld, in_base("cn=p").c_str(), "cn", nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_compare_ext_s(ld, in_base("cn=p").c_str(), nullptr, nullptr, nullptr, nullptr),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_delete_s(nullptr, "cn=x"), LDAP_PARAM_ERROR);
    EXPECT_TRUE(read_entry(ld, in_base("cn=p")).empty());
}

// slapd refuses updates of anonymous sessions with 8 (stronger authentication required).
TEST_F(Writes, AnonymousWritesAreRefused) {
    LDAP *anon = open_session(korvtest::shared_slapd(), false);
    ASSERT_NE(anon, nullptr);
    Mods m = person("anon1", "Anon");
    EXPECT_EQ(ldap_add_s(anon, in_base("cn=anon1").c_str(), m.get()), 8);
    EXPECT_EQ(ldap_delete_s(anon, kBase), 8);
    EXPECT_EQ(ldap_compare_s(anon, kBase, "ou", "writes"), 6);
    ldap_unbind(anon);
    EXPECT_TRUE(read_entry(ld, in_base("cn=anon1")).empty());
}

// With translation on, DNs and string values go out in UTF-8 from the local code page, while
// berval values go out as they stand.
TEST_F(Writes, StringsAreTranslatedAndBervalsAreNot) {
    ASSERT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>("ISO-8859-1")), 0);
    LDAP *xl = open_session(korvtest::shared_slapd(), true);
    ASSERT_NE(xl, nullptr);
    ASSERT_EQ(ldap_set_option(xl, LDAP_OPT_UTF8_XLATE, nullptr), 0);
    Mods m = person("xl\xfc", "M\xfcller");
    m.add(0, "userPassword", {"\xfc"}, true);
    ASSERT_EQ(ldap_add_s(xl, in_base("cn=xl\xfc").c_str(), m.get()), 0) << error_text(xl);
    auto e = read_entry(ld, in_base("cn=xl\xc3\xbc"));
    EXPECT_EQ(e["sn"], std::vector<std::string>{"M\xc3\xbcller"});
    EXPECT_EQ(e["userPassword"], std::vector<std::string>{"\xfc"});
    EXPECT_EQ(ldap_compare_s(xl, in_base("cn=xl\xfc").c_str(), "sn", "M\xfcller"), 6);
    EXPECT_EQ(ldap_delete_s(xl, in_base("cn=xl\xfc").c_str()), 0);
    ldap_unbind(xl);
}

TEST_F(Writes, PasswordModifyThenBindsAndWhoami) {
    korvtest::Slapd &srv = korvtest::shared_slapd();
    std::string dn = in_base("cn=pw1");
    Mods m = person("pw1", "Pw");
    ASSERT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 0) << error_text(ld);
    char *gen = nullptr;
    ASSERT_EQ(ldap_passwd_s(ld, dn.c_str(), nullptr, "first-secret", &gen, nullptr, nullptr), 0)
        << error_text(ld);
    EXPECT_EQ(gen, nullptr);

    std::string host = srv.host();
    LDAP *user = ldap_init(&host[0], srv.port());
    ASSERT_EQ(ldap_simple_bind_s(user, dn.c_str(), "first-secret"), 0);
    struct berval *who = nullptr;
    ASSERT_EQ(ldap_whoami_s(user, &who, nullptr, nullptr), 0);
    ASSERT_NE(who, nullptr);
    EXPECT_EQ(std::string(who->bv_val, who->bv_len), "dn:" + dn);
    ber_bvfree(who);
    ldap_unbind(user);
    // A password the server generates.
    ASSERT_EQ(ldap_passwd_s(ld, dn.c_str(), nullptr, nullptr, &gen, nullptr, nullptr), 0)
        << error_text(ld);
    ASSERT_NE(gen, nullptr);
    std::string generated = gen;
    ldap_memfree(gen);
    EXPECT_FALSE(generated.empty());

    user = ldap_init(&host[0], srv.port());
    EXPECT_EQ(ldap_simple_bind_s(user, dn.c_str(), "first-secret"), 49);
    EXPECT_EQ(ldap_simple_bind_s(user, dn.c_str(), generated.c_str()), 0);
    // The shared server lets nobody but its root DN write passwords.
    EXPECT_EQ(ldap_passwd_s(user, nullptr, generated.c_str(), "x", nullptr, nullptr, nullptr), 50);
    ldap_unbind(user);

    // Anonymous: the server's empty identity, asynchronously.
    LDAP *anon = ldap_init(&host[0], srv.port());
    int id = -1;
    ASSERT_EQ(ldap_whoami(anon, nullptr, nullptr, &id), 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(anon, id, 1, nullptr, &res), LDAP_RES_EXTENDED);
    who = nullptr;
    EXPECT_EQ(ldap_parse_whoami(anon, res, &who, 1), 0);
    EXPECT_TRUE(who == nullptr || who->bv_len == 0);
    ber_bvfree(who);
    ldap_unbind(anon);
}

// Threads sharing one handle each add, compare, modify and delete entries of their own, the
// synchronous and the asynchronous forms in flight together; every result reaches its thread.
TEST_F(Writes, ThreadsSharingOneHandleEachGetTheirOwnResults) {
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                std::string cn = "t" + std::to_string(t) + "-" + std::to_string(i);
                std::string dn = in_base("cn=" + cn);
                Mods m = person(cn, "S" + cn);
                int id = ldap_add(ld, dn.c_str(), m.get());
                LDAPMessage *res = nullptr;
                if (id <= 0 || ldap_result(ld, id, 1, nullptr, &res) != LDAP_RES_ADD ||
                    ldap_result2error(ld, res, 1) != 0 ||
                    ldap_compare_s(ld, dn.c_str(), "sn", ("S" + cn).c_str()) != 6 ||
                    ldap_compare_s(ld, dn.c_str(), "sn", "other") != 5)
                    failures++;
                Mods change;
                change.add(LDAP_MOD_REPLACE, "sn", {"R" + cn});
                if (ldap_modify_s(ld, dn.c_str(), change.get()) != 0 ||
                    ldap_compare_s(ld, dn.c_str(), "sn", ("R" + cn).c_str()) != 6 ||
                    ldap_delete_s(ld, dn.c_str()) != 0 || ldap_delete_s(ld, dn.c_str()) != 32 ||
                    ldap_get_errno(ld) != 32)
                    failures++;
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

// A write under a referral object: the first server refers it to the second, where it lands;
// the rebind procedure gives the second server's root DN for the chase.
class WriteReferrals : public ::testing::Test {
  protected:
    static korvtest::Slapd *first, *second;
    static void SetUpTestSuite() {
        korvtest::SlapdOptions o2;
        o2.suffix = "ou=remote,dc=example,dc=com";
        o2.root_password = "second-secret";
        second = new korvtest::Slapd(o2);
        korvtest::SlapdOptions o1;
        o1.ldif = "dn: ou=remote,dc=example,dc=com\nobjectClass: referral\n"
                  "objectClass: extensibleObject\nou: remote\nref: " +
                  second->url() + "/ou=remote,dc=example,dc=com\n\n" +
                  "dn: ou=dead,dc=example,dc=com\nobjectClass: referral\n"
                  "objectClass: extensibleObject\nou: dead\nref: ldap://127.0.0.1:" +
                  std::to_string(korvtest::pick_free_port()) + "/ou=dead,dc=example,dc=com\n\n";
        first = new korvtest::Slapd(o1);
    }
    static void TearDownTestSuite() {
        delete first;
        delete second;
        first = second = nullptr;
    }
    static int rebind(LDAP *, char **dnp, char **passwdp, int *authmethodp, int freeit) {
        if (freeit == 0) {
            *dnp = strdup(second->root_dn().c_str());
            *passwdp = strdup(second->root_password().c_str());
            *authmethodp = 128;
        } else {
            free(*dnp);
            free(*passwdp);
        }
        return 0;
    }
};
korvtest::Slapd *WriteReferrals::first = nullptr;
korvtest::Slapd *WriteReferrals::second = nullptr;

TEST_F(WriteReferrals, EveryWriteIsChasedToTheReferredServer) {
    LDAP *ld = open_session(*first, true);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REBIND_FN, (void *)rebind), 0);
    LDAP *there = open_session(*second, true);
    ASSERT_NE(there, nullptr);
    const std::string dn = "cn=far,ou=remote,dc=example,dc=com";
    Mods m = person("far", "Far");
    m.add(0, "jpegPhoto", {binary_value()}, true);
    ASSERT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 0) << error_text(ld);
    EXPECT_EQ(read_entry(there, dn)["jpegPhoto"], std::vector<std::string>{binary_value()});
    EXPECT_EQ(ldap_compare_s(ld, dn.c_str(), "sn", "Far"), 6);
    EXPECT_EQ(ldap_compare_s(ld, dn.c_str(), "sn", "Near"), 5);
    Mods change;
    change.add(LDAP_MOD_REPLACE, "sn", {kUtf8Name});
    EXPECT_EQ(ldap_modify_s(ld, dn.c_str(), change.get()), 0) << error_text(ld);
    EXPECT_EQ(read_entry(there, dn)["sn"], std::vector<std::string>{kUtf8Name});
    EXPECT_EQ(ldap_add_s(ld, dn.c_str(), m.get()), 68);
    EXPECT_EQ(ldap_rename_s(ld, dn.c_str(), "cn=farther", "ou=remote,dc=example,dc=com", 1, nullptr,
                            nullptr),
              0)
        << error_text(ld);
    const std::string moved = "cn=farther,ou=remote,dc=example,dc=com";
    EXPECT_EQ(read_entry(there, moved)["cn"], std::vector<std::string>{"farther"});
    EXPECT_EQ(ldap_delete_s(ld, moved.c_str()), 0) << error_text(ld);
    EXPECT_TRUE(read_entry(there, moved).empty());

    // With chasing off the referral is the result, and nothing reaches the second server.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRALS, nullptr), 0);
    int id = -1;
    ASSERT_EQ(ldap_add_ext(ld, dn.c_str(), m.get(), nullptr, nullptr, &id), 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_ADD);
    int code = -1;
    char **refs = nullptr;
    EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, &refs, nullptr, 1), 0);
    EXPECT_EQ(code, LDAP_REFERRAL);
    ASSERT_NE(refs, nullptr);
    EXPECT_EQ(std::string(refs[0]).rfind(second->url(), 0), 0u) << refs[0];
    ldap_value_free(refs);
    EXPECT_TRUE(read_entry(there, dn).empty());
    ldap_unbind(there);
    ldap_unbind(ld);
}

// A referral that cannot be followed is no success: the write did not happen anywhere.
TEST_F(WriteReferrals, AWriteWhoseReferralCannotBeFollowedFails) {
    LDAP *ld = open_session(*first, true);
    ASSERT_NE(ld, nullptr);
    Mods m = person("lost", "Lost");
    int rc = ldap_add_s(ld, "cn=lost,ou=dead,dc=example,dc=com", m.get());
    EXPECT_EQ(rc, LDAP_REFERRAL) << error_text(ld);
    EXPECT_NE(error_text(ld).find("Referral:\nldap://127.0.0.1:"), std::string::npos)
        << error_text(ld);
    EXPECT_EQ(ldap_delete_s(ld, "cn=lost,ou=dead,dc=example,dc=com"), LDAP_REFERRAL);
    ldap_unbind(ld);
}

} // namespace
