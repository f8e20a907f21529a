// The command line of korvldapsearch: ldapsearch's flags wherever the meaning is the same, one
// row of a table and one handler per flag, documented by that table in --help and the manual
// page, beside the connection, bind and ldap.conf settings every tool shares (tool_options.h).
#ifndef KORVLDAPSEARCH_OPTIONS_H
#define KORVLDAPSEARCH_OPTIONS_H

#include <string>
#include <vector>

#include "tool_options.h"

// Exit status of a filter refused before it is sent (ldapsearch's -7, as a byte).
constexpr int kFilterRefused = 249;

struct Options : ToolOptions {
    bool have_base = false;        // -b given (otherwise the configured BASE, else "")
    int scope = 2;                 // 0 base, 1 one, 2 sub, 3 children
    bool attrs_only = false;       // -A
    int ldif_level = 0;            // number of -L
    int value_files = 0;           // -t, -tt
    std::string file_dir = "/tmp"; // -T
    std::string file_prefix;       // -F: URL prefix of the files (empty: "file://" + -T)
    bool friendly_names = false;   // -u: a "ufn:" line after each DN
    std::string sort_attr;         // -S: client-side sort of the output
    bool client_sort = false;
    std::string charset; // --charset: code page of filter, base and output ("": as they are)
    std::string filter = "(objectclass=*)";
    std::vector<std::string> attrs;
    bool whoami = false; // --whoami: print the bound identity instead of searching
};

// Reads the configuration files and variables, then the command line, into o. Returns -1 to
// go on, else the exit status (0 after --help).
int parse_command_line(int argc, char **argv, Options &o);

#endif
