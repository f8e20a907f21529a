// korvldapcompare: compares an attribute value assertion with an entry, with ldapcompare's
// command line, output ("TRUE", "FALSE", "UNDEFINED") and exit statuses (6 true, 5 false);
// the value is text ("attr:value") or base64 ("attr::base64").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ldap_compare.h"
#include "ldap_controls.h"
#include "tool_connect.h"
#include "tool_options.h"

namespace {

constexpr int kCompareFalse = 5;
constexpr int kCompareTrue = 6;

struct Options : ToolOptions {
    bool quiet = false; // -z
};

int on_quiet(ToolOptions &o, const char *) {
    static_cast<Options &>(o).quiet = true;
    return kGo;
}

const std::vector<ToolFlag> kFlags = {
    {'z', nullptr, false, nullptr, "quiet: print nothing, the exit status says it", on_quiet},
};

const ToolDoc kDoc = {
    "compare an attribute value with an entry of an LDAP directory",
    "[options] DN attr:value|attr::base64",
    "Asks the server whether the entry DN holds the value for the attribute, with\n"
    "ldapcompare's command line and output: TRUE (exit status 6), FALSE (5), or UNDEFINED\n"
    "and the result code as exit status when the server could not compare; 1 for a bad\n"
    "command line.",
};

} // namespace

int main(int argc, char **argv) {
    tool_name = "korvldapcompare";
    Options o;
    int first = 0;
    int rc = tool_parse_command_line(argc, argv, o, kFlags, kDoc, &first);
    if (rc != kGo)
        return rc;
    if (argc - first != 2)
        return tool_usage_error("%s", "give a DN and attr:value or attr::base64");
    std::string dn = argv[first], assertion = argv[first + 1];
    std::string attr, value;
    bool has_value = false;
    if (!tool_split_value(assertion, attr, value, &has_value))
        return kUsageError;
    if (!has_value || attr.empty())
        return tool_usage_error("\"%s\" is not attr:value or attr::base64", assertion.c_str());
    if (o.verbose)
        fprintf(stderr, "DN:%s, attr:%s, value:%s\n", dn.c_str(), attr.c_str(), value.c_str());
    ToolSession s{o};
    if ((rc = tool_servers(s)) != kGo)
        return rc;
    if (o.dry_run)
        return 0;
    rc = tool_start(s);
    if (rc == 0) {
        struct berval bv = {static_cast<uint32_t>(value.size()), value.data()};
        int id = -1;
        rc = ldap_compare_ext(s.ld, dn.c_str(), attr.c_str(), &bv, tool_controls(s), nullptr, &id);
        if (rc != 0) {
            tool_report_failure(s, "ldap_compare", rc, true);
        } else {
            ToolResult r;
            rc = tool_wait_result(s, id, "ldap_compare", r);
            ldap_controls_free(r.controls);
            bool decided = rc == kCompareTrue || rc == kCompareFalse;
            if (!o.quiet && (o.verbose || (rc != 0 && !decided) || !r.matched.empty() ||
                             !r.text.empty() || !r.referrals.empty())) {
                tool_print_result("Compare Result", r);
            }
            if (!o.quiet)
                puts(rc == kCompareTrue ? "TRUE" : rc == kCompareFalse ? "FALSE" : "UNDEFINED");
        }
    }
    tool_end(s);
    return rc;
}
