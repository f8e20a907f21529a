// A host whose strings are in one of the selectable code pages searches the real server (which
// stores UTF-8) through the exported functions only: filter and base go out in its code page,
// and DNs and values come back in it, byte-equal to what glibc iconv makes of the UTF-8 values,
// with '?' for the characters the code page lacks.
#include <gtest/gtest.h>

#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "korvldap/korvldap.h"
#include "slapd_fixture.h"

namespace {

const int kScopeSubtree = 2;
const int kOptUtf8Xlate = 224;
const char kParent[] = "ou=charset,dc=example,dc=com";

// UTF-8 text in code page `to`, character by character, '?' for what it lacks (as the
// library's code sets substitute).
std::string glibc_from_utf8(const std::string &utf8, const char *to) {
    iconv_t cd = iconv_open(to, "UTF-8");
    EXPECT_NE(cd, (iconv_t)-1) << to;
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char buf[16];
        char *in = const_cast<char *>(utf8.data() + i), *o = buf;
        size_t inleft = n, oleft = sizeof buf;
        if (iconv(cd, &in, &inleft, &o, &oleft) == (size_t)-1)
            out += '?';
        else
            out.append(buf, o);
        i += n;
    }
    iconv_close(cd);
    return out;
}

struct Person {
    const char *ou;   // the code page's own subtree, UTF-8
    const char *sn;   // searched for, in the code page
    const char *cn;   // returned; may hold characters the code page lacks
    const char *desc; // a longer returned value
};

struct CodePage {
    const char *charset; // name passed to korv_ldap_set_iconv_local_charset
    const char *iconv;   // glibc's name of the same code page
    Person person;
};

// 'ก' (Thai) and 'Ж' are missing from most of these code pages.
const CodePage kCodePages[] = {
    {"ISO-8859-1", "ISO-8859-1", {"Société", "Müller", "José Müller ก", "Ça coûte 5 € à Zürich"}},
    {"ISO-8859-7",
     "ISO-8859-7",
     {"Εταιρεία", "Παπαδόπουλος", "Αθηνά Παπαδόπουλος é", "Καλημέρα κόσμε"}},
    {"ZUN-1252", "CP1252", {"Firmaß", "Ärger", "Jürgen Ärger ก", "Preis 5 € – „gut“"}},
    {"Shift-JIS", "SJIS", {"営業部", "山田", "山田 太郎 ก", "カタカナとひらがなと漢字、ｶﾀｶﾅ"}},
    {"EUC-JP", "EUC-JP", {"開発部", "鈴木", "鈴木 一郎 ก", "東京都千代田区丸の内"}},
    {"EUC-KR", "EUC-KR", {"영업부", "김", "김 철수 ก", "서울특별시 중구 세종대로"}},
    {"Big5", "BIG5", {"業務部", "陳", "陳 大文 ก", "臺北市中正區重慶南路"}},
    {"GB18030", "GB18030", {"销售部", "张", "张 伟 𠀀😀 ก", "北京市海淀区中关村大街"}},
};

std::string person_dn(const CodePage &cp) {
    return std::string("cn=") + cp.person.cn + ",ou=" + cp.person.ou + "," + kParent;
}

class CharsetSearch : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
        std::string ldif =
            std::string("dn: ") + kParent + "\nobjectClass: organizationalUnit\nou: charset\n\n";
        for (const CodePage &cp : kCodePages) {
            ldif += std::string("dn: ou=") + cp.person.ou + "," + kParent +
                    "\nobjectClass: organizationalUnit\nou: " + cp.person.ou + "\n\n";
            ldif += "dn: " + person_dn(cp) + "\nobjectClass: person\ncn: " + cp.person.cn +
                    "\nsn: " + cp.person.sn + "\ndescription: " + cp.person.desc + "\n\n";
        }
        korvtest::shared_slapd().add(ldif);
    }

    void SetUp() override {
        korvtest::Slapd &s = korvtest::shared_slapd();
        ld = korv_ldap_init(const_cast<char *>(s.host().c_str()), s.port());
        ASSERT_NE(ld, nullptr);
    }
    void TearDown() override {
        korv_ldap_msgfree(res);
        korv_ldap_unbind(ld);
    }

    // Searches the subtree of `base` for `filter` and returns the rc.
    int search(const std::string &base, const std::string &filter, char **attrs = nullptr) {
        korv_ldap_msgfree(res);
        res = nullptr;
        return korv_ldap_search_s(ld, base.c_str(), kScopeSubtree, filter.c_str(), attrs, 0, &res);
    }

    std::vector<std::string> values(const char *attr) {
        std::vector<std::string> out;
        ldapmsg *e = korv_ldap_first_entry(ld, res);
        char **v = e != nullptr ? korv_ldap_get_values(ld, e, attr) : nullptr;
        for (int i = 0; v != nullptr && v[i] != nullptr; i++)
            out.push_back(v[i]);
        korv_ldap_value_free(v);
        return out;
    }

    std::string dn() {
        ldapmsg *e = korv_ldap_first_entry(ld, res);
        char *d = e != nullptr ? korv_ldap_get_dn(ld, e) : nullptr;
        std::string out = d != nullptr ? d : "<null>";
        korv_ldap_memfree(d);
        return out;
    }

    ldap *ld = nullptr;
    ldapmsg *res = nullptr;
};

TEST_F(CharsetSearch, HostCodePagesRoundTripFilterBaseDnAndValues) {
    for (const CodePage &cp : kCodePages) {
        SCOPED_TRACE(cp.charset);
        ASSERT_EQ(korv_ldap_set_option(ld, kOptUtf8Xlate, nullptr), 0); // translate
        ASSERT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>(cp.charset)), 0);
        std::string base =
            glibc_from_utf8(std::string("ou=") + cp.person.ou + "," + kParent, cp.iconv);
        std::string filter =
            "(&(objectClass=person)(sn=" + glibc_from_utf8(cp.person.sn, cp.iconv) + "))";
        ASSERT_EQ(search(base, filter), 0);
        EXPECT_EQ(korv_ldap_count_entries(ld, res), 1);
        EXPECT_EQ(dn(), glibc_from_utf8(person_dn(cp), cp.iconv));
        EXPECT_EQ(values("cn"), std::vector<std::string>{glibc_from_utf8(cp.person.cn, cp.iconv)});
        EXPECT_EQ(values("description"),
                  std::vector<std::string>{glibc_from_utf8(cp.person.desc, cp.iconv)});
        if (strcmp(cp.charset, "GB18030") != 0) {
            EXPECT_NE(values("cn")[0].find('?'), std::string::npos);
        }
    }
}

// The attribute walk returns names and values of every attribute in the code page.
TEST_F(CharsetSearch, AttributeWalkTranslatesEveryValue) {
    const CodePage &cp = kCodePages[3]; // Shift-JIS
    ASSERT_EQ(korv_ldap_set_option(ld, kOptUtf8Xlate, nullptr), 0);
    ASSERT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>(cp.charset)), 0);
    ASSERT_EQ(search(kParent, "(sn=" + glibc_from_utf8(cp.person.sn, cp.iconv) + ")"), 0);
    ldapmsg *e = korv_ldap_first_entry(ld, res);
    ASSERT_NE(e, nullptr);
    berelement *ber = nullptr;
    std::vector<std::string> seen;
    for (char *a = korv_ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = korv_ldap_next_attribute(ld, e, ber)) {
        seen.push_back(a);
        korv_ldap_memfree(a);
    }
    korv_ldap_ber_free(ber);
    EXPECT_EQ(seen, (std::vector<std::string>{"objectClass", "cn", "sn", "description"}));
    EXPECT_EQ(values("sn"), std::vector<std::string>{glibc_from_utf8(cp.person.sn, cp.iconv)});
}

// With option 224 at 1, as on a new handle, strings pass as they are whatever the code page.
TEST_F(CharsetSearch, UntranslatedHandlePassesUtf8Unchanged) {
    const CodePage &cp = kCodePages[0];
    ASSERT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>("ISO-8859-1")), 0);
    ASSERT_EQ(search(kParent, std::string("(sn=") + cp.person.sn + ")"), 0);
    EXPECT_EQ(dn(), person_dn(cp));
    EXPECT_EQ(values("cn"), std::vector<std::string>{cp.person.cn});
}

// A string the code page cannot have written changes nothing the server is asked: a lone
// lead byte before ')' is a substitute, so the filter keeps its shape and finds nothing.
TEST_F(CharsetSearch, LeadByteBeforeClosingParenthesisKeepsTheFilterIntact) {
    ASSERT_EQ(korv_ldap_set_option(ld, kOptUtf8Xlate, nullptr), 0);
    ASSERT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>("Shift-JIS")), 0);
    EXPECT_EQ(search(kParent, "(sn=\x8e)"), 0);
    EXPECT_EQ(korv_ldap_count_entries(ld, res), 0);
    ASSERT_EQ(korv_ldap_set_iconv_local_charset(const_cast<char *>("GB18030")), 0);
    EXPECT_EQ(search(kParent, "(|(sn=\x81)(sn=\xe5\xbc))"), 0);
    EXPECT_EQ(korv_ldap_count_entries(ld, res), 0);
}

} // namespace
