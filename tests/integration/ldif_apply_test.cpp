// An LDIF file of every change type, read by the LDIF reader and sent record by record through
// the library's write operations to a real slapd: the good records land as written, a malformed
// record in their midst sends nothing, and the records after it still go.
#include "ldif_reader.h"

#include "ldap_add.h"
#include "ldap_bind.h"
#include "ldap_delete.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_modify.h"
#include "ldap_rename.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"
#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

int apply(LDAP *ld, const LdifRecord &rec) {
    LdifMods mods;
    LdifControls controls;
    LDAPControl **sctrls = ldif_record_controls(rec, controls);
    switch (rec.change) {
    case LdifChange::content:
    case LdifChange::add:
        return ldap_add_ext_s(ld, rec.dn.c_str(), ldif_record_mods(rec, mods), sctrls, nullptr);
    case LdifChange::modify:
        return ldap_modify_ext_s(ld, rec.dn.c_str(), ldif_record_mods(rec, mods), sctrls, nullptr);
    case LdifChange::del:
        return ldap_delete_ext_s(ld, rec.dn.c_str(), sctrls, nullptr);
    case LdifChange::modrdn:
        return ldap_rename_s(ld, rec.dn.c_str(), rec.newrdn.c_str(),
                             rec.has_newsuperior ? rec.newsuperior.c_str() : nullptr,
                             rec.deleteoldrdn, sctrls, nullptr);
    }
    return -1;
}

// Attribute "=" values, one string per attribute, of an entry; empty when it is not there.
std::vector<std::string> entry(LDAP *ld, const std::string &dn) {
    std::vector<std::string> out;
    LDAPMessage *res = nullptr;
    if (ldap_search_s(ld, dn.c_str(), 0, "(objectClass=*)", nullptr, 0, &res) == 0) {
        LDAPMessage *e = ldap_first_entry(ld, res);
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr;
             a = ldap_next_attribute(ld, e, ber)) {
            std::string line = std::string(a) + "=";
            struct berval **v = ldap_get_values_len(ld, e, a);
            for (int i = 0; v != nullptr && v[i] != nullptr; i++)
                line += (i ? "," : "") + std::string(v[i]->bv_val, v[i]->bv_len);
            ldap_value_free_len(v);
            ldap_memfree(a);
            out.push_back(line);
        }
        ldap_ber_free(ber);
    }
    ldap_msgfree(res);
    return out;
}

TEST(LdifApply, GoodRecordsLandAndAMalformedOneSendsNothing) {
    korvtest::Slapd &srv = korvtest::shared_slapd();
    const std::string ldif =
        "version: 1\n"
        "dn: ou=ldif,dc=example,dc=com\nobjectClass: organizationalUnit\nou: ldif\n\n"
        "dn: cn=one,ou=ldif,dc=example,dc=com\nchangetype: add\nobjectClass: person\n"
        "cn: one\nsn:: SsO8cmdlbg==\ndescription: first\n\n"
        "dn: cn=one,ou=ldif,dc=example,dc=com\nchangetype: modify\nreplace: description\n"
        "description: changed\n-\nadd: seeAlso\nseeAlso: cn=x\n-\n\n"
        // Malformed: the missing "-" would otherwise replace sn by "bad".
        "dn: cn=one,ou=ldif,dc=example,dc=com\nchangetype: modify\ndelete: seeAlso\n"
        "replace: sn\nsn: bad\n\n"
        "dn: cn=two,ou=ldif,dc=example,dc=com\nobjectClass: person\ncn: two\nsn: T\n\n"
        "dn: cn=two,ou=ldif,dc=example,dc=com\ncontrol: 1.3.6.1.1.12 true:: hwtvYmplY3RDbGFzcw==\n"
        "changetype: moddn\nnewrdn: cn=three\ndeleteoldrdn: 1\n\n"
        // The assertion (cn=nobody) fails: 122, and the entry stays.
        "dn: cn=three,ou=ldif,dc=example,dc=com\ncontrol: 1.3.6.1.1.12 true:: "
        "owwEAmNuBAZub2JvZHk=\n"
        "changetype: delete\n";
    std::string host = srv.host();
    LDAP *ld = ldap_init(&host[0], srv.port());
    ASSERT_EQ(ldap_simple_bind_s(ld, srv.root_dn().c_str(), srv.root_password().c_str()), 0);
    FILE *f = fmemopen(const_cast<char *>(ldif.data()), ldif.size(), "r");
    LdifReader r;
    r.in = f;
    r.name = "changes.ldif";
    LdifRecord rec;
    std::string error;
    std::vector<std::string> outcome;
    for (int rc; (rc = ldif_read_record(r, rec, error)) != 0;)
        outcome.push_back(rc < 0 ? error : rec.dn + " " + std::to_string(apply(ld, rec)));
    fclose(f);
    EXPECT_EQ(outcome,
              (std::vector<std::string>{
                  "ou=ldif,dc=example,dc=com 0", "cn=one,ou=ldif,dc=example,dc=com 0",
                  "cn=one,ou=ldif,dc=example,dc=com 0",
                  "changes.ldif:25: \"replace\" inside the change of \"seeAlso\" (a \"-\" "
                  "line is missing?) (entry \"cn=one,ou=ldif,dc=example,dc=com\", line 22)",
                  "cn=two,ou=ldif,dc=example,dc=com 0", "cn=two,ou=ldif,dc=example,dc=com 0",
                  "cn=three,ou=ldif,dc=example,dc=com 122"}));
    EXPECT_EQ(entry(ld, "cn=one,ou=ldif,dc=example,dc=com"),
              (std::vector<std::string>{"objectClass=person", "cn=one", "sn=J\xc3\xbcrgen",
                                        "description=changed", "seeAlso=cn=x"}));
    EXPECT_TRUE(entry(ld, "cn=two,ou=ldif,dc=example,dc=com").empty());
    EXPECT_EQ(entry(ld, "cn=three,ou=ldif,dc=example,dc=com"),
              (std::vector<std::string>{"objectClass=person", "sn=T", "cn=three"}));
    ldap_unbind(ld);
}

} // namespace
