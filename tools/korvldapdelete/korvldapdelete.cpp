// korvldapdelete: deletes entries named on the command line, in a file (-f) or on standard
// input, one DN a line, with ldapdelete's command line, output and exit statuses; -r deletes
// each entry's subtree from the leaves up.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ldap_controls.h"
#include "ldap_delete.h"
#include "ldap_dn.h"
#include "ldap_free.h"
#include "ldap_getentry.h"
#include "ldap_message.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "tool_connect.h"
#include "tool_options.h"

namespace {

struct Options : ToolOptions {
    bool recursive = false; // -r
};

int on_recursive(ToolOptions &o, const char *) {
    static_cast<Options &>(o).recursive = true;
    return kGo;
}

int on_size_limit(ToolOptions &o, const char *arg) {
    if (!tool_parse_limit(arg, true, &o.size_limit))
        return tool_usage_error("the size limit (-z) must be a count, none or max, not \"%s\"",
                                arg);
    return kGo;
}

const std::vector<ToolFlag> kFlags = {
    {'r', nullptr, false, nullptr, "delete each entry's whole subtree, the leaves first",
     on_recursive},
    {'z', nullptr, true, "LIMIT",
     "size limit of the searches of -r for the entries below (none or max)", on_size_limit},
};

const ToolDoc kDoc = {
    "delete entries from an LDAP directory",
    "[options] [DN ...]",
    "Deletes the entries whose DNs are given, or one DN a line of -f FILE or of standard\n"
    "input, with ldapdelete's command line and output. The exit status is 0 on success,\n"
    "else the result code of the last delete that failed, 1 for a bad command line.",
};

struct Run {
    const Options &o;
    ToolSession s;
};

// The DNs of the entries one level below dn (the search's code in *rc).
std::vector<std::string> children(Run &run, const std::string &dn, int *rc) {
    std::vector<std::string> out;
    const char *attrs[] = {"1.1", nullptr};
    LDAPMessage *res = nullptr;
    struct timeval *no_limit = nullptr;
    *rc = ldap_search_ext_s(run.s.ld, dn.c_str(), 1, "(objectClass=*)", const_cast<char **>(attrs),
                            1, tool_controls(run.s), nullptr, no_limit, run.o.size_limit, &res);
    for (LDAPMessage *e = ldap_first_entry(run.s.ld, res); e != nullptr;
         e = ldap_next_entry(run.s.ld, e)) {
        char *name = ldap_get_dn(run.s.ld, e);
        if (name != nullptr)
            out.emplace_back(name);
        ldap_memfree(name);
    }
    ldap_msgfree(res);
    return out;
}

int delete_one(Run &run, const std::string &dn) {
    const Options &o = run.o;
    if (o.verbose)
        printf("%sdeleting entry \"%s\"\n", o.dry_run ? "!" : "", dn.c_str());
    if (o.dry_run)
        return 0;
    int id = -1;
    int rc = ldap_delete_ext(run.s.ld, dn.c_str(), tool_controls(run.s), nullptr, &id);
    if (rc != 0)
        return tool_report_failure(run.s, "ldap_delete", rc, true);
    ToolResult r;
    tool_wait_result(run.s, id, "ldap_delete", r);
    ldap_controls_free(r.controls);
    if (r.code != 0)
        tool_print_error("ldap_delete", r);
    return r.code;
}

// -r: the entries below first, then dn itself. A search cut short by the size limit (-z) is
// made again once what it found is gone.
int delete_tree(Run &run, const std::string &dn, int depth) {
    for (int rc = LDAP_SIZELIMIT_EXCEEDED;
         run.o.recursive && !run.o.dry_run && depth < 1000 && rc == LDAP_SIZELIMIT_EXCEEDED;) {
        std::vector<std::string> below = children(run, dn, &rc);
        if (rc != 0 && rc != LDAP_SIZELIMIT_EXCEEDED && rc != LDAP_NO_SUCH_OBJECT) {
            ToolResult r;
            r.code = rc;
            tool_print_error("ldap_search", r);
            return rc;
        }
        if (below.empty())
            break;
        for (const std::string &child : below) {
            int code = delete_tree(run, child, depth + 1);
            if (code != 0)
                return code;
        }
    }
    return delete_one(run, dn);
}

} // namespace

int main(int argc, char **argv) {
    tool_name = "korvldapdelete";
    Options o;
    int first = 0;
    int rc = tool_parse_command_line(argc, argv, o, kFlags, kDoc, &first);
    if (rc != kGo)
        return rc;
    FILE *in = nullptr;
    if (first == argc) {
        in = o.file.empty() || o.file == "-" ? stdin : fopen(o.file.c_str(), "r");
        if (in == nullptr) {
            fprintf(stderr, "%s: %s\n", o.file.c_str(), strerror(errno));
            return kUsageError;
        }
    }
    Run run{o, {o}};
    if ((rc = tool_servers(run.s)) != kGo)
        return rc;
    rc = 0;
    if (!o.dry_run)
        rc = tool_start(run.s);
    int last = 0;
    auto one = [&](const std::string &dn) {
        int code = delete_tree(run, dn, 0);
        if (code != 0)
            last = code;
        return code == 0 || o.continue_on_error;
    };
    if (rc == 0 && in == nullptr) {
        for (int i = first; i < argc && one(argv[i]); i++)
            ;
    } else if (rc == 0) {
        char line[8192];
        while (fgets(line, sizeof line, in) != nullptr) {
            std::string dn = line;
            while (!dn.empty() && (dn.back() == '\n' || dn.back() == '\r'))
                dn.pop_back();
            if (!dn.empty() && !one(dn))
                break;
        }
    }
    if (in != nullptr && in != stdin)
        fclose(in);
    tool_end(run.s);
    return rc != 0 ? rc : last;
}
