// korvldapmodrdn: renames entries (modify DN) with ldapmodrdn's command line, output and exit
// statuses: a DN and its new RDN on the command line, or pairs of lines (DN, new RDN) in a
// file (-f) or on standard input; -r removes the old RDN's values, -s moves the entry.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ldap_controls.h"
#include "ldap_rename.h"
#include "tool_connect.h"
#include "tool_options.h"

namespace {

struct Options : ToolOptions {
    bool remove_old = false; // -r
    std::string superior;    // -s
    bool have_superior = false;
};

int on_remove_old(ToolOptions &o, const char *) {
    static_cast<Options &>(o).remove_old = true;
    return kGo;
}

int on_superior(ToolOptions &o, const char *arg) {
    static_cast<Options &>(o).superior = arg;
    static_cast<Options &>(o).have_superior = true;
    return kGo;
}

const std::vector<ToolFlag> kFlags = {
    {'r', nullptr, false, nullptr, "remove the values of the old RDN from the entry",
     on_remove_old},
    {'s', nullptr, true, "NEWSUP", "move the entry below NEWSUP", on_superior},
};

const ToolDoc kDoc = {
    "rename entries of an LDAP directory",
    "[options] [DN NEWRDN]",
    "Gives an entry a new RDN (and with -s a new superior), the DN and the RDN given on the\n"
    "command line or as pairs of lines of -f FILE or standard input, with ldapmodrdn's\n"
    "command line and output. The exit status is 0 on success, else the result code of\n"
    "the last rename that failed, 1 for a bad command line.",
};

int rename_one(ToolSession &s, const Options &o, const std::string &dn, const std::string &rdn) {
    if (o.verbose) {
        printf("Renaming \"%s\"\n", dn.c_str());
        printf("\tnew rdn=\"%s\" (%s old rdn)\n", rdn.c_str(), o.remove_old ? "delete" : "keep");
        if (o.have_superior)
            printf("\tnew parent=\"%s\"\n", o.superior.c_str());
    }
    if (o.dry_run)
        return 0;
    int id = -1;
    int rc =
        ldap_rename(s.ld, dn.c_str(), rdn.c_str(), o.have_superior ? o.superior.c_str() : nullptr,
                    o.remove_old ? 1 : 0, tool_controls(s), nullptr, &id);
    if (rc != 0)
        return tool_report_failure(s, "ldap_rename", rc, true);
    ToolResult r;
    tool_wait_result(s, id, "ldap_rename", r);
    ldap_controls_free(r.controls);
    if (o.verbose || r.code != 0 || !r.matched.empty() || !r.text.empty() || !r.referrals.empty()) {
        tool_print_result("Rename Result", r);
    }
    return r.code;
}

bool read_line(FILE *in, std::string &line) {
    line.clear();
    int c;
    while ((c = getc(in)) != EOF && c != '\n')
        line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return c != EOF || !line.empty();
}

} // namespace

int main(int argc, char **argv) {
    tool_name = "korvldapmodrdn";
    Options o;
    int first = 0;
    int rc = tool_parse_command_line(argc, argv, o, kFlags, kDoc, &first);
    if (rc != kGo)
        return rc;
    if (argc - first != 0 && argc - first != 2)
        return tool_usage_error("%s",
                                "give a DN and its new RDN, or neither (-f or standard input)");
    FILE *in = nullptr;
    if (first == argc) {
        in = o.file.empty() || o.file == "-" ? stdin : fopen(o.file.c_str(), "r");
        if (in == nullptr) {
            fprintf(stderr, "%s: %s\n", o.file.c_str(), strerror(errno));
            return kUsageError;
        }
    }
    ToolSession s{o};
    if ((rc = tool_servers(s)) != kGo)
        return rc;
    rc = 0;
    if (!o.dry_run)
        rc = tool_start(s);
    int last = 0;
    if (rc == 0 && in == nullptr) {
        last = rename_one(s, o, argv[first], argv[first + 1]);
    } else if (rc == 0) {
        std::string dn, rdn;
        while (read_line(in, dn)) {
            if (dn.empty())
                continue;
            if (!read_line(in, rdn) || rdn.empty()) {
                fprintf(stderr, "%s: missing the new RDN of \"%s\"\n", tool_name, dn.c_str());
                last = kUsageError;
                break;
            }
            int code = rename_one(s, o, dn, rdn);
            if (code != 0) {
                last = code;
                if (!o.continue_on_error)
                    break;
            }
        }
    }
    if (in != nullptr && in != stdin)
        fclose(in);
    tool_end(s);
    return rc != 0 ? rc : last;
}
