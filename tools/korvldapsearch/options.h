// The command line of korvldapsearch: ldapsearch's flags wherever the meaning is the same, one
// row of a table and one handler per flag, documented by that table in --help and the manual
// page; and the defaults of ldap.conf, the user's ldaprc files and the LDAP<KEY> variables,
// one row of a table of keys each.
#ifndef KORVLDAPSEARCH_OPTIONS_H
#define KORVLDAPSEARCH_OPTIONS_H

#include <string>
#include <vector>

// Exit status for a command line that cannot be used (as ldapsearch's).
constexpr int kUsageError = 1;
// Exit status of a filter refused before it is sent (ldapsearch's -7, as a byte).
constexpr int kFilterRefused = 249;

// A search extension given with -E (or a general one with -e): "[!]name[=value]".
struct Extension {
    std::string name;
    std::string value;
    bool critical = false;
};

struct Options {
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
    int tls_reqcert = 3;       // 0 never, 1 allow, 2 try, 3 demand (hard is demand)
    std::string sasl_secprops; // -O, SASL_SECPROPS (empty: the plug-in's default)
    bool sasl_quiet = false;   // -Q
    std::string sasl_mech;       // -Y: SASL bind instead of the simple bind
    std::string sasl_user;       // -U
    std::string sasl_authzid;    // -X
    std::string sasl_realm;      // -R
    std::string base;
    bool have_base = false; // -b given (otherwise the configured BASE, else "")
    bool base_from_config = false;
    int scope = 2;                  // 0 base, 1 one, 2 sub, 3 children
    int deref = 0;                  // -a: 0 never, 1 search, 2 find, 3 always
    bool attrs_only = false;        // -A
    int size_limit = 0;             // -z
    int time_limit = 0;             // -l: the server's limit and the client's wait, in seconds
    int conf_time_limit = 0;        // TIMELIMIT: the server's limit when -l is not given
    int api_timeout = 0;            // TIMEOUT: bound of each wait when -l is not given (0: none)
    int ldif_level = 0;             // number of -L
    size_t wrap = 78;               // -o ldif-wrap (0: no folding); ldapsearch's default width
    int net_timeout = 0;            // -o nettimeout or NETWORK_TIMEOUT, in seconds (0: none)
    std::string file;               // -f: one search per line ("-": standard input)
    bool continue_on_error = false; // -c
    bool dry_run = false;           // -n
    bool verbose = false;           // -v
    int value_files = 0;            // -t, -tt
    std::string file_dir = "/tmp";  // -T
    std::string file_prefix;        // -F: URL prefix of the files (empty: "file://" + -T)
    bool friendly_names = false;    // -u: a "ufn:" line after each DN
    bool chase = false;             // -C
    int manage_dsait = 0;           // -M (1), -MM (2: critical)
    int version = 3;                // -P
    std::string sort_attr;          // -S: client-side sort of the output
    bool client_sort = false;
    std::vector<Extension> extensions; // -E and -e
    std::string charset; // --charset: code page of filter, base and output ("": as they are)
    std::string filter = "(objectclass=*)";
    std::vector<std::string> attrs;
    bool whoami = false; // --whoami: print the bound identity instead of searching
    int starttls = 0;    // -Z (1), -ZZ (2: required)
};

// The -E or -e extension of that name, or null.
const Extension *find_extension(const Options &o, const char *name);

// Reads the configuration files and variables, then the command line, into o. Returns -1 to
// go on, else the exit status (0 after --help).
int parse_command_line(int argc, char **argv, Options &o);

#endif
