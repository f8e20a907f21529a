// The LDIF reader on valid files of every record kind, and on each kind of malformed input:
// the message names the file, the line and the entry, nothing of the record comes out, and the
// next record is read as usual.
#include "ldif_reader.h"

#include "korv_test_support.h"
#include "ldap_modify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string shown(const std::string &v) {
    std::string out;
    for (unsigned char c : v) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string join(const std::vector<std::string> &values) {
    std::string out;
    for (size_t i = 0; i < values.size(); i++)
        out += (i == 0 ? "" : ",") + shown(values[i]);
    return out;
}

// One line per record: its kind, DN and contents; "error: message" for an error.
std::string describe(const LdifRecord &rec) {
    static const char *kinds[] = {"content", "add", "delete", "modify", "modrdn"};
    std::string s = std::string(kinds[static_cast<int>(rec.change)]) + " " + shown(rec.dn);
    for (const LdifControl &c : rec.controls)
        s += " [" + c.oid + (c.critical ? " critical" : "") +
             (c.has_value ? " =" + shown(c.value) : "") + "]";
    for (const LdifAttribute &a : rec.attrs)
        s += " | " + a.type + "=" + join(a.values);
    static const char *ops[] = {"add", "delete", "replace", "increment"};
    for (const LdifModification &m : rec.mods)
        s += " | " + std::string(ops[m.op]) + ":" + m.type + "=" + join(m.values);
    if (rec.change == LdifChange::modrdn)
        s += " -> " + rec.newrdn + (rec.deleteoldrdn ? " delete" : " keep") +
             (rec.has_newsuperior ? " under " + rec.newsuperior : "");
    return s;
}

std::vector<std::string> read_all(const std::string &text, bool allow_urls = true) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    EXPECT_NE(f, nullptr);
    LdifReader r;
    r.in = f;
    r.name = "t.ldif";
    r.allow_urls = allow_urls;
    std::vector<std::string> out;
    LdifRecord rec;
    std::string error;
    for (int i = 0, rc; i < 100 && (rc = ldif_read_record(r, rec, error)) != 0; i++)
        out.push_back(rc > 0 ? describe(rec) : "error: " + error);
    fclose(f);
    return out;
}

struct Valid {
    const char *name;
    std::string ldif;
    std::vector<std::string> records;
};

TEST(LdifReader, ReadsEveryKindOfRecord) {
    const Valid cases[] = {
        {"version, folding, comments, base64, CR LF",
         "version: 1\r\n"
         "# a comment\r\n"
         "  folded into the comment\r\n"
         "dn: cn=Barbara Jensen,\r\n"
         " dc=example,dc=com\r\n"
         "cn: Barbara Jensen\r\n"
         "cn:: QmFyYmFyYSBKw7hyZ2Vu\r\n"
         "jpegPhoto:: AAEC/w==\r\n"
         "description:\r\n"
         "description:  two blanks before, kept after \r\n",
         {"content cn=Barbara Jensen,dc=example,dc=com | cn=Barbara Jensen,Barbara J\\c3\\b8rgen "
          "| jpegPhoto=\\00\\01\\02\\ff | description=,two blanks before, kept after "}},
        {"records between blank lines and comments, no final line end",
         "\n\ndn: cn=a\ncn: a\n\n\n# between\n\ndn:: Y249Yg==\ncn;lang-de: b\n2.5.4.3: c",
         {"content cn=a | cn=a", "content cn=b | cn;lang-de=b | 2.5.4.3=c"}},
        {"version line alone before the first record",
         "version: 1\n\ndn: cn=a\ncn: a\n",
         {"content cn=a | cn=a"}},
        {"change records",
         "dn: cn=a\nchangetype: add\nobjectClass: person\ncn: a\nsn: A\n\n"
         "dn: cn=b\nchangetype: delete\n\n"
         "dn: cn=c\nchangetype: modify\nadd: mail\nmail: c@x\nmail: d@x\n-\n"
         "delete: description\n-\ndelete: cn\ncn: old\n-\nreplace: sn\nsn:: Qw==\n-\n"
         "increment: uidNumber\nuidNumber: 5\n-\n\n"
         "dn: cn=d\nchangetype: modify\nreplace: sn\nsn: no final dash\n\n"
         "dn: cn=e\nchangetype: modrdn\nnewrdn: cn=f\ndeleteoldrdn: 1\n\n"
         "dn: cn=g,ou=x\nchangetype: moddn\nnewrdn: cn=g\ndeleteoldrdn: 0\nnewsuperior: ou=y\n\n"
         "dn: cn=h\nchangetype: modify\n",
         {"add cn=a | objectClass=person | cn=a | sn=A", "delete cn=b",
          "modify cn=c | add:mail=c@x,d@x | delete:description= | delete:cn=old | replace:sn=C | "
          "increment:uidNumber=5",
          "modify cn=d | replace:sn=no final dash", "modrdn cn=e -> cn=f delete",
          "modrdn cn=g,ou=x -> cn=g keep under ou=y", "modify cn=h"}},
        {"control lines",
         "dn: cn=a\ncontrol: 1.2.840.113556.1.4.805 true\ncontrol: 1.3.6.1.1.12 false: (sn=x)\n"
         "control: 1.2.3:: AAE=\nchangetype: delete\n",
         {"delete cn=a [1.2.840.113556.1.4.805 critical] [1.3.6.1.1.12 =(sn=x)] [1.2.3 "
          "=\\00\\01]"}},
        {"keywords in any case",
         "DN: cn=a\nChangeType: Modify\nREPLACE: sn\nsn: x\n-\n",
         {"modify cn=a | replace:sn=x"}},
    };
    for (const Valid &c : cases)
        EXPECT_EQ(read_all(c.ldif), c.records) << c.name;
}

TEST(LdifReader, ReadsFileUrlValues) {
    std::string dir = korvtest::make_temp_dir("ldif");
    std::string path = dir + "/photo one.bin";
    korvtest::write_file(path, std::string("\x00\xff\x01", 3));
    std::string ldif = "dn: cn=a\njpegPhoto:< file://" + path + "\njpegPhoto:< file://localhost" +
                       dir + "/photo%20one.bin\n";
    EXPECT_EQ(read_all(ldif),
              std::vector<std::string>{"content cn=a | jpegPhoto=\\00\\ff\\01,\\00\\ff\\01"});
    EXPECT_EQ(read_all(ldif, false)[0].rfind("error: t.ldif:2: the value of \"jpegPhoto\": URL "
                                             "values are not read here (entry \"cn=a\", line 1)",
                                             0),
              0u);
    korvtest::remove_tree(dir);
}

struct Malformed {
    std::string ldif; // a good record "cn=next" follows it
    long line;        // where the message points
    const char *reason;
    const char *entry; // the entry part of the message
};

TEST(LdifReader, EachMalformedInputGivesItsLineAndEntryAndNothingElse) {
    const Malformed cases[] = {
        {"version: 2\ndn: cn=a\ncn: a", 1, "LDIF version \"2\" is not supported", ""},
        {"cn: a\ndn: cn=a", 1, "a record must begin with \"dn:\"", "entry at line 1"},
        {" continued\ndn: cn=a\ncn: a", 1, "continues nothing", "entry at line 2"},
        {"dn: cn=a\ncn:: ***", 2, "the base64 value of \"cn\" is not valid",
         "entry \"cn=a\", line 1"},
        {"dn: cn=a\ncn:: QQ=", 2, "the base64 value of \"cn\" is not valid",
         "entry \"cn=a\", line 1"},
        {"dn:: ***\ncn: a", 1, "the base64 value of \"dn\" is not valid", "entry at line 1"},
        {"dn: cn=a\n# comment\ncn a", 3, "is not \"name: value\" (no ':')",
         "entry \"cn=a\", line 1"},
        {"dn: cn=a\nc n: a", 2, "\"c n\" is not an attribute description",
         "entry \"cn=a\", line 1"},
        {"dn: cn=a\n1cn: a", 2, "\"1cn\" is not an attribute description", "entry \"cn=a\""},
        {"dn: cn=a\ncn;: a", 2, "\"cn;\" is not an attribute description", "entry \"cn=a\""},
        {"dn: cn=a", 1, "the entry has no attributes", "entry \"cn=a\", line 1"},
        {"dn: cn=a\nchangetype: add", 2, "the entry has no attributes", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: rename\nnewrdn: cn=b", 2, "unknown changetype \"rename\"",
         "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: delete\ncn: a", 3, "a line after changetype: delete",
         "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: modify\nadd: cn\ncn: x\nreplace: sn\nsn: y", 5,
         "\"replace\" inside the change of \"cn\" (a \"-\" line is missing?)", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: modify\nput: cn\ncn: x\n-", 3,
         "\"put:\" where add:, delete:, replace: or increment: must be", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: modify\nreplace:: Y24=\n-", 3,
         "\"replace:\" must name an attribute description", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: modify\nincrement: n\nn: 1\nn: 2\n-", 3,
         "increment: of \"n\" needs exactly one value", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: modify\nadd: n\n-", 3, "add: of \"n\" has no value",
         "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: modrdn\ndeleteoldrdn: 1", 3,
         "\"newrdn:\" must follow changetype: modrdn", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b", 3,
         "\"deleteoldrdn:\" must follow newrdn:", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: yes", 4,
         "deleteoldrdn: must be 0 or 1", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: moddn\nnewrdn: cn=b\ndeleteoldrdn: 0\nnewsuperior: o=x\ncn: b", 6,
         "a line after the end of the modrdn change", "entry \"cn=a\""},
        {"dn: cn=a\nchangetype: moddn\nnewrdn: cn=b\ndeleteoldrdn: 0\ncn: b", 5,
         "only \"newsuperior:\" may follow deleteoldrdn:", "entry \"cn=a\""},
        {"dn: cn=a\ncontrol: 1.2.3\ncn: a", 3,
         "control lines must be followed by a changetype: line", "entry \"cn=a\""},
        {"dn: cn=a\ncontrol: manageDSAit\nchangetype: delete", 2,
         "a control line must begin with a numeric OID", "entry \"cn=a\""},
        {"dn: cn=a\ncontrol: 1.2.3 maybe\nchangetype: delete", 2,
         "a control's criticality must be \"true\" or \"false\"", "entry \"cn=a\""},
        {"dn: cn=a\njpegPhoto:< http://example.com/photo", 2,
         "the value of \"jpegPhoto\": only file:// URLs with an absolute path are read, not "
         "\"http://example.com/photo\"",
         "entry \"cn=a\""},
        {"dn: cn=a\njpegPhoto:< file:photo", 2, "only file:// URLs with an absolute path",
         "entry \"cn=a\""},
        {"dn: cn=a\njpegPhoto:< file:///nonexistent/photo", 2,
         "cannot open /nonexistent/photo: No such file or directory", "entry \"cn=a\""},
        {"dn: cn=a\njpegPhoto:< file:///tmp", 2, "/tmp is not a regular file", "entry \"cn=a\""},
        {"dn: cn=a\njpegPhoto:< file:///a%00b", 2, "bad %-escape", "entry \"cn=a\""},
        {"dn:< file:///etc/hostname\ncn: a", 1, "a record must begin with \"dn:\"",
         "entry at line 1"},
        {std::string("dn: cn=a\ncn: a\0b", 16), 2, "a line holds a NUL octet", "entry at line 1"},
    };
    for (const Malformed &c : cases) {
        std::vector<std::string> got = read_all(c.ldif + "\n\ndn: cn=next\ncn: next\n");
        ASSERT_EQ(got.size(), 2u) << c.ldif;
        std::string want = "error: t.ldif:" + std::to_string(c.line) + ": ";
        EXPECT_EQ(got[0].rfind(want, 0), 0u) << c.ldif << "\n" << got[0];
        EXPECT_NE(got[0].find(c.reason), std::string::npos) << c.ldif << "\n" << got[0];
        EXPECT_NE(got[0].find(c.entry), std::string::npos) << c.ldif << "\n" << got[0];
        EXPECT_EQ(got[1], "content cn=next | cn=next") << c.ldif;
    }
}

TEST(LdifReader, Base64DecodesOnlyWhatAnEncoderWrites) {
    const struct {
        const char *in;
        bool ok;
        std::string out;
    } cases[] = {
        {"", true, ""},          {"QQ==", true, "A"},        {"QQ", true, "A"},
        {"QUI=", true, "AB"},    {"QUJD", true, "ABC"},      {"QR==", false, ""},
        {"Q", false, ""},        {"QQ=", false, ""},         {"Q Q==", false, ""},
        {"QQ==QQ==", false, ""}, {"//8=", true, "\xff\xff"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(ldif_decode_base64(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(LdifReader, RecordsBecomeTheLibrarysModificationLists) {
    std::string text = "dn: cn=c\ncontrol: 1.2.3 true:: AAE=\nchangetype: modify\n"
                       "add: mail\nmail: a\nmail:: AP8=\n-\ndelete: sn\n-\n";
    FILE *f = fmemopen(&text[0], text.size(), "r");
    LdifReader r;
    r.in = f;
    LdifRecord rec;
    std::string error;
    ASSERT_EQ(ldif_read_record(r, rec, error), 1) << error;
    fclose(f);
    LdifMods mods;
    LDAPMod **list = ldif_record_mods(rec, mods);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(list[0]->mod_op, LDAP_MOD_ADD | LDAP_MOD_BVALUES);
    EXPECT_STREQ(list[0]->mod_type, "mail");
    ASSERT_NE(list[0]->mod_vals.modv_bvals[1], nullptr);
    EXPECT_EQ(std::string(list[0]->mod_vals.modv_bvals[1]->bv_val,
                          list[0]->mod_vals.modv_bvals[1]->bv_len),
              std::string("\0\xff", 2));
    EXPECT_EQ(list[0]->mod_vals.modv_bvals[2], nullptr);
    ASSERT_NE(list[1], nullptr);
    EXPECT_EQ(list[1]->mod_op, LDAP_MOD_DELETE | LDAP_MOD_BVALUES);
    EXPECT_EQ(list[1]->mod_vals.modv_bvals[0], nullptr);
    EXPECT_EQ(list[2], nullptr);
    LdifControls ctrls;
    LDAPControl **cl = ldif_record_controls(rec, ctrls);
    ASSERT_NE(cl, nullptr);
    EXPECT_STREQ(cl[0]->ctl_oid, "1.2.3");
    EXPECT_EQ(cl[0]->ctl_iscritical, 1);
    EXPECT_EQ(std::string(cl[0]->ctl_value.bv_val, cl[0]->ctl_value.bv_len),
              std::string("\0\1", 2));
    EXPECT_EQ(cl[1], nullptr);
}

} // namespace
