// The command line and the ldap.conf defaults that every tool shares: connection, bind, TLS and
// SASL flags, the general controls of -e, -o, and the keys of ldap.conf, the user's ldaprc
// files and the LDAP<KEY> variables. A tool adds a table of its own flags (a row of its own
// wins over a shared row with the same letter) and keeps its settings in a structure that
// starts with ToolOptions; --help and the manual page are printed from the same rows.
#ifndef KORVTOOLS_TOOL_OPTIONS_H
#define KORVTOOLS_TOOL_OPTIONS_H

#include <cstddef>
#include <string>
#include <vector>

#include "usage.h"

// Exit status for a command line that cannot be used (as ldap-utils' tools).
constexpr int kUsageError = 1;
// What a flag handler returns to go on parsing; anything else is the exit status.
constexpr int kGo = -1;

// The program's name in every message ("korvldapsearch: ..."), set first by the tool's main.
extern const char *tool_name;

// An extension given with -e (general) or with a tool's own -E: "[!]name[=value]".
struct Extension {
    std::string name;
    std::string value;
    bool critical = false;
};

struct ToolOptions {
    std::vector<std::string> uris; // -H, each entry one or more URLs; empty: ldap.conf's URI
    std::string bind_dn;
    bool have_bind_dn = false;
    std::string conf_bind_dn;    // BINDDN: the bind DN when a password is given and -D is not
    std::string password_file;   // -y
    std::string password;        // -w (wiped from the command line as soon as it is read)
    bool have_password = false;  // -w given
    bool prompt = false;         // -W
    std::string keydb;           // --keydb: key database of ldaps:// and -Z (empty: the default)
    std::string keydb_pass_file; // --keydb-pass-file (empty: the database's stash file)
    std::string cert_label;      // --cert-label: client certificate of ldaps:// and -Z
    // ldap.conf's TLS_* keys (and LDAPTLS_*): a PEM CA bundle or hashed CA directory used when
    // --keydb is not given, a PEM client certificate and key, and TLS_REQCERT.
    std::string tls_cacert, tls_cacertdir, tls_cert, tls_key;
    int tls_reqcert = 3;           // 0 never, 1 allow, 2 try, 3 demand (hard is demand)
    std::string sasl_secprops;     // -O, SASL_SECPROPS (empty: the plug-in's default)
    bool sasl_nocanon = false;     // -N, SASL_NOCANON: the SASL host name as written
    std::string sasl_cbinding;     // SASL_CBINDING: none or tls-endpoint (empty: the plug-in's)
    bool sasl_quiet = false;       // -Q
    bool sasl_interactive = false; // -I: ask on the terminal for what the command line lacks
    std::string sasl_mech;         // -Y: SASL bind instead of the simple bind
    std::string sasl_user;         // -U
    std::string sasl_authzid;      // -X
    std::string sasl_realm;        // -R
    std::string base;              // BASE of ldap.conf (a tool's -b sets it too)
    bool base_from_config = false;
    int deref = 0;                     // DEREF: 0 never, 1 search, 2 find, 3 always
    int size_limit = 0;                // SIZELIMIT
    int time_limit = 0;                // a tool's -l: the server's limit and the client's wait
    int conf_time_limit = 0;           // TIMELIMIT: the server's limit when -l is not given
    int api_timeout = 0;               // TIMEOUT: bound of each wait when -l is not given (0: none)
    size_t wrap = 78;                  // -o ldif-wrap (0: no folding); ldap-utils' default width
    int net_timeout = 0;               // -o nettimeout or NETWORK_TIMEOUT, in seconds (0: none)
    std::string file;                  // -f
    bool continue_on_error = false;    // -c
    bool dry_run = false;              // -n
    bool verbose = false;              // -v
    bool chase = false;                // -C
    int manage_dsait = 0;              // -M (1), -MM (2: critical)
    int version = 3;                   // -P
    std::vector<Extension> extensions; // -e and a tool's -E
    int starttls = 0;                  // -Z (1), -ZZ (2: required)
};

// A flag: one row of a table and one handler. A row without a handler is a flag of the
// ldap-utils tool that is not supported yet, listed as such by --help and refused.
using ToolHandler = int (*)(ToolOptions &o, const char *arg);
struct ToolFlag {
    int key;          // the short letter, or a value above 255 for a long-only flag
    const char *name; // the long name, or null
    bool takes_argument;
    const char *argument; // the argument's name in --help
    const char *help;
    ToolHandler handle;
};

// The handler of a shared flag, for a tool's own row that documents it its own way.
ToolHandler tool_shared_handler(int key);

// What the documentation of a tool says besides its flags: the page's name line, synopsis and
// description, and what it lists as not supported beyond its flags.
struct ToolDoc {
    const char *summary;
    const char *synopsis;
    const char *description;
    std::vector<UsageItem> unsupported = {};
};

// The -e or -E extension of that name, or null.
const Extension *find_extension(const ToolOptions &o, const char *name);

// A usage error: "NAME: " and the message (fmt with arg), then the hint to --help; kUsageError.
int tool_usage_error(const char *fmt, const char *arg);

// A count or limit: digits, or "none" (0) and "max" (the protocol's largest integer) when
// names is set. false when the text is none of these.
bool tool_parse_limit(const char *text, bool names, int *out);

// How an extension of -e or -E is checked: critical 0 optional, 1 required, -1 not allowed;
// value 0 none, 1 optional, 2 required.
struct ExtensionRule {
    const char *name;
    int critical;
    int value;
};
// Reads "[!]name[=value]" against rules (general: the -e table, for the messages) into e, its
// name as the rule spells it. kGo, or the exit status after a message.
int tool_parse_extension(const char *arg, const ExtensionRule *rules, size_t n, bool general,
                         Extension &e);
// Adds e, refused when an extension of that name is there already.
int tool_add_extension(ToolOptions &o, const Extension &e);

// Splits an operand "name", "name:text" or "name::base64" (the value decoded) at its first
// colon; *has_value says whether there was one. false, after a message, for base64 that is
// not valid.
bool tool_split_value(const std::string &arg, std::string &name, std::string &value,
                      bool *has_value);

// Reads the configuration files and variables, then the command line: the tool's own flags
// (own) and the shared ones. *first_arg gets the index of the first operand. Returns kGo to go
// on, else the exit status (0 after --help or --manpage).
int tool_parse_command_line(int argc, char **argv, ToolOptions &o, const std::vector<ToolFlag> &own,
                            const ToolDoc &doc, int *first_arg);

#endif
