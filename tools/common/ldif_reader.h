// Reading LDIF (RFC 2849) for the tools that write to a directory: content records and change
// records (add, delete, modify with add/delete/replace/increment, modrdn/moddn), with folded
// lines, comments, base64 values, file:// URL values, control lines and the version line.
// The reader hands out whole records or an error that names the line and the entry, never part
// of a record, so a tool sends nothing for input that is malformed.
//
//   LdifReader r;
//   r.in = stdin;  r.name = "standard input";
//   LdifRecord rec;  std::string error;
//   for (int rc; (rc = ldif_read_record(r, rec, error)) != 0;)
//       if (rc < 0) fprintf(stderr, "%s\n", error.c_str());   // the next call goes on after it
//       else ... send rec ...
#ifndef KORVTOOLS_LDIF_READER_H
#define KORVTOOLS_LDIF_READER_H

#include <cstdio>
#include <string>
#include <vector>

#include "ldap_int.h"

// What a record asks for: a content record has no changetype line.
enum class LdifChange { content, add, del, modify, modrdn };

struct LdifControl {
    std::string oid;
    bool critical = false;
    bool has_value = false;
    std::string value;
};

struct LdifAttribute {
    std::string type; // attribute description as written (options included)
    std::vector<std::string> values;
};

struct LdifModification {
    int op = 0; // LDAP_MOD_ADD, LDAP_MOD_DELETE, LDAP_MOD_REPLACE or LDAP_MOD_INCREMENT
    std::string type;
    std::vector<std::string> values; // values are octets: base64 and file values decoded
};

struct LdifRecord {
    long line = 0; // line of its "dn:"
    std::string dn;
    LdifChange change = LdifChange::content;
    std::vector<LdifControl> controls;
    std::vector<LdifAttribute> attrs;   // content and add records
    std::vector<LdifModification> mods; // modify records
    std::string newrdn;                 // modrdn records
    bool deleteoldrdn = false;
    bool has_newsuperior = false;
    std::string newsuperior;
};

struct LdifReader {
    FILE *in = nullptr;
    std::string name = "standard input"; // in messages: "name:line: ..."
    bool allow_urls = true;              // false: ":<" values are refused as well

    // The lines of the last record as they were read (a tool's file of rejected records).
    std::string record_text;

    // Reading state.
    long line = 0;           // physical lines read so far
    bool at_start = true;    // no record read yet: a version line may come
    bool at_eof = false;     // the input has ended
    bool have_ahead = false; // a physical line read ahead, not yet used
    std::string ahead;
    long ahead_line = 0;
};

// 1: the next record is in rec. 0: the input has ended. -1: the next record is malformed (or
// the input cannot be read): error says why, with the file name, the line and the entry
// ("file:12: base64 value of "cn" is not valid (entry "cn=x,dc=example,dc=com", line 10)");
// rec holds nothing of it, and the next call goes on with the record after it.
int ldif_read_record(LdifReader &r, LdifRecord &rec, std::string &error);

// Standard base64 (padding optional) into out; false for anything else.
bool ldif_decode_base64(const std::string &text, std::string &out);

// A record's attributes (content and add records) or changes (modify records) as the null-
// terminated LDAPMod list of the library's add and modify operations, every value a berval
// (LDAP_MOD_BVALUES) pointing into the record: sent as it stands, as LDIF's values are already
// the directory's octets. Valid while the record and the list stay unchanged.
struct LdifMods {
    std::vector<LDAPMod> mods;
    std::vector<std::vector<struct berval>> values;
    std::vector<std::vector<struct berval *>> pointers;
    std::vector<LDAPMod *> list;
};
LDAPMod **ldif_record_mods(const LdifRecord &rec, LdifMods &out);

// The record's controls as a null-terminated LDAPControl list (null when it has none), pointing
// into the record in the same way.
struct LdifControls {
    std::vector<LDAPControl> controls;
    std::vector<LDAPControl *> list;
};
LDAPControl **ldif_record_controls(const LdifRecord &rec, LdifControls &out);

#endif
