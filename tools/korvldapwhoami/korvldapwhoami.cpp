// korvldapwhoami: binds and prints the identity the server holds for the session ("Who am
// I?", RFC 4532), with ldapwhoami's command line, output and exit statuses.
#include <cstdio>
#include <string>
#include <vector>

#include "tool_connect.h"
#include "tool_options.h"

namespace {

const ToolDoc kDoc = {
    "print the identity an LDAP server holds for the session",
    "[options]",
    "Binds as the options say and prints the authorisation identity the server holds for the\n"
    "session (\"dn:DN\", \"u:USER\" or \"anonymous\"), with ldapwhoami's command line and\n"
    "output. The exit status is 0 on success, else the result code, 1 for a bad command\n"
    "line.",
};

} // namespace

int main(int argc, char **argv) {
    tool_name = "korvldapwhoami";
    ToolOptions o;
    int first = 0;
    int rc = tool_parse_command_line(argc, argv, o, {}, kDoc, &first);
    if (rc != kGo)
        return rc;
    if (first < argc)
        return tool_usage_error("unexpected argument \"%s\"", argv[first]);
    ToolSession s{o};
    if ((rc = tool_servers(s)) != kGo)
        return rc;
    if (o.dry_run)
        return 0;
    rc = tool_start(s);
    if (rc == 0)
        rc = tool_print_whoami(s);
    tool_end(s);
    return rc;
}
