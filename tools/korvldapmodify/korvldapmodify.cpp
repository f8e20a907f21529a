// korvldapmodify (and korvldapadd, the same program built with KORVLDAP_ADD): applies the
// records of an LDIF file or of standard input to a directory, with ldapmodify's command line,
// output and exit statuses. A record is sent whole or not at all: one whose LDIF is malformed
// sends nothing; with -c the next record follows, and the exit status is the last error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ldap_add.h"
#include "ldap_controls.h"
#include "ldap_delete.h"
#include "ldap_modify.h"
#include "ldap_rename.h"
#include "ldap_result.h"
#include "ldif_reader.h"
#include "tool_connect.h"
#include "tool_options.h"

namespace {

#ifdef KORVLDAP_ADD
constexpr bool kAdd = true;
constexpr const char *kName = "korvldapadd";
#else
constexpr bool kAdd = false;
constexpr const char *kName = "korvldapmodify";
#endif

// Exit status for a record whose LDIF is malformed (ldapmodify's -9, as a byte).
constexpr int kBadRecord = 247;

struct Options : ToolOptions {
    bool add = kAdd;     // -a: records without a changetype are added
    std::string rejects; // -S: rejected records go to this file
};

Options &modify_options(ToolOptions &o) {
    return static_cast<Options &>(o);
}

int on_add(ToolOptions &o, const char *) {
    modify_options(o).add = true;
    return kGo;
}

int on_rejects(ToolOptions &o, const char *arg) {
    modify_options(o).rejects = arg;
    return kGo;
}

const std::vector<ToolFlag> kFlags = {
    {'a', nullptr, false, nullptr, "add the records that have no changetype (korvldapadd: always)",
     on_add},
    {'S', nullptr, true, "FILE", "write the records that failed to FILE, each after its error",
     on_rejects},
};

// The value as ldapmodify's -v shows it: the text, or its size when it is not printable ASCII.
void print_value(const std::string &v) {
    bool printable = true;
    for (unsigned char c : v)
        printable = printable && c >= 0x20 && c < 0x7f;
    if (printable)
        printf("\t%s\n", v.c_str());
    else
        printf("\tNOT ASCII (%zu bytes)\n", v.size());
}

void print_changes(const LdifRecord &rec) {
    static const char *const ops[] = {"add", "delete", "replace", "increment"};
    for (const LdifAttribute &a : rec.attrs) {
        printf("add %s:\n", a.type.c_str());
        for (const std::string &v : a.values)
            print_value(v);
    }
    for (const LdifModification &m : rec.mods) {
        printf("%s %s:\n", ops[m.op & 3], m.type.c_str());
        for (const std::string &v : m.values)
            print_value(v);
    }
}

struct Run {
    const Options &o;
    ToolSession s;
    FILE *rejects = nullptr;
};

// Writes a record that failed, after a comment with its error, to the file of -S (code 0: its
// LDIF is malformed).
void reject(Run &run, const std::string &record, int code, const ToolResult *r) {
    if (run.rejects == nullptr)
        return;
    if (code == 0)
        fputs("# Error: Bad parameter to an ldap routine (-9)", run.rejects);
    else
        fprintf(run.rejects, "# Error: %s (%d)", result_text(code), code);
    if (r != nullptr && !r->matched.empty())
        fprintf(run.rejects, ", matched DN: %s", r->matched.c_str());
    if (r != nullptr && !r->text.empty())
        fprintf(run.rejects, ", additional info: %s", r->text.c_str());
    fprintf(run.rejects, "\n%s\n", record.c_str());
}

// Sends one record and waits for its result: the result code (0 on success).
int apply(Run &run, const LdifRecord &rec, const std::string &record) {
    const Options &o = run.o;
    LdifChange change = rec.change == LdifChange::content ? LdifChange::add : rec.change;
    if (o.verbose)
        print_changes(rec);
    const char *bang = o.dry_run ? "!" : "";
    const char *what = nullptr;
    switch (change) {
    case LdifChange::add:
        printf("%sadding new entry \"%s\"\n", bang, rec.dn.c_str());
        what = "ldap_add";
        break;
    case LdifChange::modify:
        printf("%smodifying entry \"%s\"\n", bang, rec.dn.c_str());
        what = "ldap_modify";
        break;
    case LdifChange::del:
        printf("%sdeleting entry \"%s\"\n", bang, rec.dn.c_str());
        what = "ldap_delete";
        break;
    default:
        printf("%smodifying rdn of entry \"%s\"\n", bang, rec.dn.c_str());
        if (o.verbose) {
            printf("\tnew RDN: \"%s\" (%skeep existing values)\n", rec.newrdn.c_str(),
                   rec.deleteoldrdn ? "do not " : "");
        }
        what = "ldap_rename";
        break;
    }
    if (o.dry_run) {
        putchar('\n');
        return 0;
    }
    LdifMods mods;
    LDAPMod **list = ldif_record_mods(rec, mods);
    LdifControls own;
    ldif_record_controls(rec, own);
    std::vector<LDAPControl *> ctrls;
    for (LDAPControl *c : run.s.general)
        if (c != nullptr)
            ctrls.push_back(c);
    for (LDAPControl *c : own.list)
        if (c != nullptr)
            ctrls.push_back(c);
    ctrls.push_back(nullptr);
    LDAPControl **sctrls = ctrls.size() > 1 ? ctrls.data() : nullptr;
    int id = -1;
    LDAP *ld = run.s.ld;
    int rc = change == LdifChange::add
                 ? ldap_add_ext(ld, rec.dn.c_str(), list, sctrls, nullptr, &id)
             : change == LdifChange::modify
                 ? ldap_modify_ext(ld, rec.dn.c_str(), list, sctrls, nullptr, &id)
             : change == LdifChange::del
                 ? ldap_delete_ext(ld, rec.dn.c_str(), sctrls, nullptr, &id)
                 : ldap_rename(ld, rec.dn.c_str(), rec.newrdn.c_str(),
                               rec.has_newsuperior ? rec.newsuperior.c_str() : nullptr,
                               rec.deleteoldrdn ? 1 : 0, sctrls, nullptr, &id);
    ToolResult r;
    if (rc != 0) {
        tool_report_failure(run.s, what, rc, true);
        r.code = rc;
    } else {
        tool_wait_result(run.s, id, what, r);
        if (r.code != 0)
            tool_print_error(what, r);
        else if (o.verbose)
            puts(change == LdifChange::del      ? "delete complete"
                 : change == LdifChange::modrdn ? "rename complete"
                                                : "modify complete");
        ldap_controls_free(r.controls);
    }
    putchar('\n');
    if (r.code != 0)
        reject(run, record, r.code, &r);
    return r.code;
}

const ToolDoc kDoc = {
    kAdd ? "add entries to an LDAP directory from LDIF"
         : "apply LDIF change records to an LDAP directory",
    "[options] [-f FILE]",
    kAdd ? "Adds the entries of an LDIF file (RFC 2849) or of standard input to a directory, with\n"
           "ldapadd's command line and output; change records are applied as korvldapmodify\n"
           "applies them. The exit status is 0 on success, else the result code of the last\n"
           "operation that failed, 247 for malformed LDIF, 1 for a bad command line."
         : "Applies the records of an LDIF file (RFC 2849) or of standard input to a directory\n"
           "(changetype add, delete, modify, modrdn or moddn; with -a, records without one are\n"
           "added), with ldapmodify's command line and output. A malformed record sends\n"
           "nothing. The exit status is 0 on success, else the result code of the last\n"
           "operation that failed, 247 for malformed LDIF, 1 for a bad command line.",
};

} // namespace

int main(int argc, char **argv) {
    tool_name = kName;
    Options o;
    int first = 0;
    int rc = tool_parse_command_line(argc, argv, o, kFlags, kDoc, &first);
    if (rc != kGo)
        return rc;
    if (first < argc)
        return tool_usage_error("unexpected argument \"%s\"", argv[first]);
    LdifReader reader;
    reader.in = stdin;
    if (!o.file.empty() && o.file != "-") {
        reader.in = fopen(o.file.c_str(), "r");
        if (reader.in == nullptr) {
            fprintf(stderr, "%s: %s\n", o.file.c_str(), strerror(errno));
            return kUsageError;
        }
        reader.name = o.file;
    }
    Run run{o, {o}};
    if ((rc = tool_servers(run.s)) != kGo)
        return rc;
    rc = 0;
    if (!o.rejects.empty()) {
        run.rejects = fopen(o.rejects.c_str(), "w");
        if (run.rejects == nullptr) {
            fprintf(stderr, "%s: %s\n", o.rejects.c_str(), strerror(errno));
            return kUsageError;
        }
    }
    if (!o.dry_run)
        rc = tool_start(run.s);
    int last = 0;
    LdifRecord rec;
    std::string error;
    while (rc == 0) {
        int got = ldif_read_record(reader, rec, error);
        if (got == 0)
            break;
        int code = 0;
        if (got < 0) {
            fprintf(stderr, "%s: %s\n", kName, error.c_str());
            code = kBadRecord;
            reject(run, reader.record_text, 0, nullptr);
        } else if (rec.change == LdifChange::content && !o.add) {
            fprintf(stderr, "%s: %s:%ld: no changetype in entry \"%s\" (use -a to add it)\n", kName,
                    reader.name.c_str(), rec.line, rec.dn.c_str());
            code = kBadRecord;
            reject(run, reader.record_text, 0, nullptr);
        } else {
            code = apply(run, rec, reader.record_text);
        }
        fflush(stdout);
        if (code != 0) {
            last = code;
            if (!o.continue_on_error)
                break;
        }
    }
    if (rc == 0)
        rc = last;
    if (run.rejects != nullptr)
        fclose(run.rejects);
    if (reader.in != stdin)
        fclose(reader.in);
    tool_end(run.s);
    return rc;
}
