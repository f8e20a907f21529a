// The command line of korvldapsearch: see options.h. Every flag is one row of kFlags and one
// handler; a row without a handler is a flag of ldapsearch's that is not supported yet, listed
// as such by --help and refused with a message naming it.
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const Extension *find_extension(const Options &o, const char *name) {
    for (const Extension &e : o.extensions)
        if (e.name == name)
            return &e;
    return nullptr;
}

namespace {

// -1: go on; otherwise the exit status.
using Handler = int (*)(Options &o, const char *arg);

struct Flag {
    int key;          // the short letter, or a value above 255 for a long-only flag
    const char *name; // the long name, or null
    bool takes_argument;
    const char *argument; // the argument's name in --help
    const char *help;
    Handler handle; // null: not supported yet
};

constexpr int kGo = -1;

int usage_error(const char *fmt, const char *arg) {
    fputs("korvldapsearch: ", stderr);
    fprintf(stderr, fmt, arg);
    fputs("\nTry 'korvldapsearch --help' for the list of flags.\n", stderr);
    return kUsageError;
}

// A count or limit: digits, or "none" (0) and "max" (the protocol's largest integer) when
// names is set. false when the text is none of these.
bool parse_limit(const char *text, bool names, int *out) {
    if (names && strcmp(text, "none") == 0) {
        *out = 0;
        return true;
    }
    if (names && strcmp(text, "max") == 0) {
        *out = INT_MAX;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

int on_attrs_only(Options &o, const char *) {
    o.attrs_only = true;
    return kGo;
}

int on_deref(Options &o, const char *arg) {
    static const char *const names[] = {"never", "search", "find", "always"};
    for (int i = 0; i < 4; i++)
        if (strcmp(arg, names[i]) == 0) {
            o.deref = i;
            return kGo;
        }
    return usage_error("alias dereferencing (-a) must be never, search, find or always, not \"%s\"",
                       arg);
}

int on_base(Options &o, const char *arg) {
    o.base = arg;
    o.have_base = true;
    o.base_from_config = false;
    return kGo;
}

int on_continue(Options &o, const char *) {
    o.continue_on_error = true;
    return kGo;
}

int on_chase(Options &o, const char *) {
    o.chase = true;
    return kGo;
}

int on_bind_dn(Options &o, const char *arg) {
    o.bind_dn = arg;
    o.have_bind_dn = true;
    return kGo;
}

// "[!]name[=value]"
Extension split_extension(const char *arg) {
    Extension e;
    if (*arg == '!') {
        e.critical = true;
        arg++;
    }
    const char *eq = strchr(arg, '=');
    e.name.assign(arg, eq != nullptr ? static_cast<size_t>(eq - arg) : strlen(arg));
    if (eq != nullptr)
        e.value = eq + 1;
    return e;
}

int on_general_extension(Options &o, const char *arg) {
    Extension e = split_extension(arg);
    if (strcasecmp(e.name.c_str(), "manageDSAit") == 0 && e.value.empty()) {
        o.manage_dsait = e.critical ? 2 : 1;
        return kGo;
    }
    if (e.name == "assert" && !e.value.empty() && find_extension(o, "assert") == nullptr) {
        o.extensions.push_back(e);
        return kGo;
    }
    return usage_error(
        "the general extension \"%s\" is not supported (-e knows manageDSAit and assert=)", arg);
}

int on_search_extension(Options &o, const char *arg) {
    Extension e = split_extension(arg);
    if (e.name == "pr") {
        int size = 0;
        std::string n = e.value.substr(0, e.value.find('/'));
        std::string how = e.value.size() > n.size() ? e.value.substr(n.size() + 1) : "";
        if (!parse_limit(n.c_str(), false, &size) || size == 0 ||
            (how != "" && how != "prompt" && how != "noprompt"))
            return usage_error("paged results need pr=SIZE[/prompt|noprompt], not \"%s\"", arg);
    } else if (e.name == "sss" || e.name == "vlv" || e.name == "ps") {
        if (e.value.empty())
            return usage_error("the search extension \"%s\" needs a value", arg);
    } else if (isdigit(static_cast<unsigned char>(e.name[0])) &&
               strspn(e.name.c_str(), "0123456789.") == e.name.size()) {
        if (!e.value.empty() && e.value[0] != ':')
            return usage_error("a control by OID takes =:VALUE or =::BASE64, not \"%s\"", arg);
    } else {
        return usage_error(
            "the search extension \"%s\" is not supported (-E knows pr, sss, vlv and ps)", arg);
    }
    if (find_extension(o, e.name.c_str()) != nullptr)
        return usage_error("the search extension \"%s\" is given twice", e.name.c_str());
    o.extensions.push_back(e);
    return kGo;
}

int on_file(Options &o, const char *arg) {
    o.file = arg;
    return kGo;
}

int on_uri(Options &o, const char *arg) {
    o.uris.emplace_back(arg);
    return kGo;
}

int on_ldif(Options &o, const char *) {
    o.ldif_level++;
    return kGo;
}

int on_time_limit(Options &o, const char *arg) {
    if (!parse_limit(arg, true, &o.time_limit))
        return usage_error("the time limit (-l) must be seconds, none or max, not \"%s\"", arg);
    return kGo;
}

int on_manage_dsait(Options &o, const char *) {
    if (o.manage_dsait < 2)
        o.manage_dsait++;
    return kGo;
}

int on_dry_run(Options &o, const char *) {
    o.dry_run = true;
    return kGo;
}

int on_option(Options &o, const char *arg) {
    const char *eq = strchr(arg, '=');
    std::string name(arg, eq != nullptr ? static_cast<size_t>(eq - arg) : strlen(arg));
    const char *value = eq != nullptr ? eq + 1 : "";
    if (name == "ldif-wrap" || name == "ldif_wrap") {
        int width = 0;
        if (strcmp(value, "no") == 0) {
            o.wrap = 0;
        } else if (parse_limit(value, false, &width) && width > 1) {
            o.wrap = static_cast<size_t>(width);
        } else {
            return usage_error(
                "ldif-wrap takes a width of 2 columns or more, or \"no\", not \"%s\"", value);
        }
        return kGo;
    }
    if (name == "nettimeout") {
        if (!parse_limit(value, true, &o.net_timeout))
            return usage_error("nettimeout takes seconds, none or max, not \"%s\"", value);
        return kGo;
    }
    return usage_error("-o knows ldif-wrap=N|no and nettimeout=S, not \"%s\"", arg);
}

int on_version(Options &o, const char *arg) {
    if (strcmp(arg, "2") != 0 && strcmp(arg, "3") != 0)
        return usage_error("the protocol version (-P) must be 2 or 3, not \"%s\"", arg);
    o.version = arg[0] - '0';
    return kGo;
}

int on_scope(Options &o, const char *arg) {
    static const char *const names[] = {"base", "one", "sub"};
    for (int i = 0; i < 3; i++)
        if (strcasecmp(arg, names[i]) == 0) {
            o.scope = i;
            return kGo;
        }
    if (strcasecmp(arg, "children") == 0)
        return usage_error("the scope \"%s\" is not supported yet", arg);
    return usage_error("the scope (-s) must be base, one or sub, not \"%s\"", arg);
}

int on_sort(Options &o, const char *arg) {
    o.sort_attr = arg;
    o.client_sort = true;
    return kGo;
}

int on_value_files(Options &o, const char *) {
    if (o.value_files < 2)
        o.value_files++;
    return kGo;
}

int on_charset(Options &o, const char *arg) {
    o.charset = arg;
    return kGo;
}

int on_file_dir(Options &o, const char *arg) {
    o.file_dir = arg;
    return kGo;
}

int on_file_prefix(Options &o, const char *arg) {
    o.file_prefix = arg;
    return kGo;
}

int on_friendly_names(Options &o, const char *) {
    o.friendly_names = true;
    return kGo;
}

int on_verbose(Options &o, const char *) {
    o.verbose = true;
    return kGo;
}

int on_password_argument(Options &, const char *) {
    fputs("korvldapsearch: -w is refused: a password on the command line is visible to every "
          "user of the machine.\nUse -W to be asked for it, or -y FILE to read it from a file.\n",
          stderr);
    return kUsageError;
}

int on_prompt(Options &o, const char *) {
    o.prompt = true;
    return kGo;
}

int on_starttls(Options &o, const char *) {
    if (o.starttls < 2)
        o.starttls++;
    return kGo;
}

int on_whoami(Options &o, const char *) {
    o.whoami = true;
    return kGo;
}

int on_simple(Options &, const char *) {
    return kGo;
}

int on_password_file(Options &o, const char *arg) {
    o.password_file = arg;
    return kGo;
}

int on_keydb(Options &o, const char *arg) {
    o.keydb = arg;
    return kGo;
}

int on_keydb_pass_file(Options &o, const char *arg) {
    o.keydb_pass_file = arg;
    return kGo;
}

int on_cert_label(Options &o, const char *arg) {
    o.cert_label = arg;
    return kGo;
}

int on_sasl_secprops(Options &o, const char *arg) {
    o.sasl_secprops = arg;
    return kGo;
}

int on_sasl_quiet(Options &o, const char *) {
    o.sasl_quiet = true;
    return kGo;
}

// This client never asks the resolver for the SASL host's canonical name: -N is how it works.
int on_no_canonical_host(Options &, const char *) {
    return kGo;
}

int on_sasl_mech(Options &o, const char *arg) {
    o.sasl_mech = arg;
    return kGo;
}

int on_sasl_user(Options &o, const char *arg) {
    o.sasl_user = arg;
    return kGo;
}

int on_sasl_authzid(Options &o, const char *arg) {
    o.sasl_authzid = arg;
    return kGo;
}

int on_sasl_realm(Options &o, const char *arg) {
    o.sasl_realm = arg;
    return kGo;
}

int on_size_limit(Options &o, const char *arg) {
    if (!parse_limit(arg, true, &o.size_limit))
        return usage_error("the size limit (-z) must be a count, none or max, not \"%s\"", arg);
    return kGo;
}

int on_help(Options &, const char *);

constexpr int kLongHelp = 256;
constexpr int kLongKeydb = 257;
constexpr int kLongKeydbPass = 258;
constexpr int kLongCertLabel = 259;
constexpr int kLongWhoami = 260;
constexpr int kLongCharset = 261;

const Flag kFlags[] = {
    {'A', nullptr, false, nullptr, "attribute names only, no values", on_attrs_only},
    {'a', nullptr, true, "DEREF", "alias dereferencing: never (default), search, find or always",
     on_deref},
    {'b', nullptr, true, "BASE", "search base (default: BASE of ldap.conf, else the empty DN)",
     on_base},
    {'c', nullptr, false, nullptr, "with -f, go on after a search that failed", on_continue},
    {'C', nullptr, false, nullptr, "chase referrals and search references (default: print them)",
     on_chase},
    {'D', nullptr, true, "DN", "bind as DN (simple bind)", on_bind_dn},
    {'e', nullptr, true, "[!]EXT",
     "general extension ('!': critical): manageDSAit, assert=FILTER\n"
     "(assertion control)",
     on_general_extension},
    {'E', nullptr, true, "[!]EXT",
     "search extension ('!': critical):\n"
     "pr=SIZE[/prompt|noprompt]  paged results (default: prompt)\n"
     "sss=[-]ATTR[:RULE][/[-]ATTR[:RULE]...]  server-side sort\n"
     "vlv=BEFORE/AFTER(/OFFSET/COUNT|:VALUE)  virtual list view (with sss)\n"
     "ps=TYPES/CHANGESONLY/ECHG  persistent search (TYPES: any, or add,\n"
     "delete,modify,modrdn joined by commas)\n"
     "OID[=:VALUE|=::BASE64]  any control, its response not interpreted",
     on_search_extension},
    {'f', nullptr, true, "FILE",
     "one search per line of FILE ('-': standard input); the filter given\n"
     "is a pattern whose %s each line replaces",
     on_file},
    {'H', nullptr, true, "URI",
     "server(s): ldap://host[:port] or ldapi://PATH (percent-encoded), several\n"
     "separated by blanks or commas, tried in turn (default: URI of ldap.conf,\n"
     "else ldap://localhost)",
     on_uri},
    {'l', nullptr, true, "LIMIT",
     "time limit in seconds, none or max: the server's limit and the\n"
     "client's wait for each answer",
     on_time_limit},
    {'L', nullptr, false, nullptr,
     "LDIFv1 output: -L with comments and version line, -LL without\n"
     "comments, -LLL without comments and version line",
     on_ldif},
    {'M', nullptr, false, nullptr, "manageDsaIT control (-MM: critical)", on_manage_dsait},
    {'n', nullptr, false, nullptr, "show what would be done, without connecting or searching",
     on_dry_run},
    {'o', nullptr, true, "OPT=VALUE",
     "ldif-wrap=COLUMNS|no (default 78), nettimeout=SECONDS|none|max (bounds\n"
     "the connect)",
     on_option},
    {'P', nullptr, true, "VERSION", "protocol version, 2 or 3 (default 3)", on_version},
    {'R', nullptr, true, "REALM", "SASL realm (with -Y)", on_sasl_realm},
    {'s', nullptr, true, "SCOPE", "base, one or sub (default sub)", on_scope},
    {'S', nullptr, true, "ATTR",
     "sort the entries by ATTR on the client (\"\": by DN); server-side\n"
     "sorting is -E sss=",
     on_sort},
    {'t', nullptr, false, nullptr,
     "write values that need base64 to files (-tt: every value) and print\n"
     "their file:// URLs",
     on_value_files},
    {'T', nullptr, true, "DIR", "directory of the files of -t (default /tmp)", on_file_dir},
    {'F', nullptr, true, "PREFIX", "URL prefix of the files of -t (default: file://DIR/)",
     on_file_prefix},
    {'u', nullptr, false, nullptr, "a \"ufn:\" line with the user-friendly name of each entry",
     on_friendly_names},
    {'U', nullptr, true, "AUTHCID", "SASL authentication identity (with -Y)", on_sasl_user},
    {'v', nullptr, false, nullptr, "verbose: say what is done on stderr", on_verbose},
    {'w', nullptr, true, "PASSWORD", "refused: use -W or -y", on_password_argument},
    {'W', nullptr, false, nullptr, "prompt for the bind password (not echoed)", on_prompt},
    {'x', nullptr, false, nullptr, "simple bind (the default)", on_simple},
    {'X', nullptr, true, "AUTHZID", "SASL authorisation identity, u:USER or dn:DN (with -Y)",
     on_sasl_authzid},
    {'y', nullptr, true, "FILE", "read the bind password from the first line of FILE",
     on_password_file},
    {'Y', nullptr, true, "MECH",
     "SASL bind with MECH through the plug-in zunldap.conf names for it\n"
     "(password from -W or -y)",
     on_sasl_mech},
    {'z', nullptr, true, "LIMIT", "size limit in entries, none or max", on_size_limit},
    {kLongCharset, "charset", true, "NAME",
     "code page of the filter, base and output: ISO-8859-1, ISO-8859-2,\n"
     "-5, -6, -7, -8, -9, -15, ZUN437, ZUN850, ZUN852, ZUN857, ZUN862, ZUN864,\n"
     "ZUN866, ZUN869, TIS-620, ZUN1250, ZUN1251, ZUN-1252, ZUN1253 ... ZUN1256,\n"
     "EUC-JP, EUC-KR, EUC-CN, EUC-TW, Shift-JIS, GBK, Big5, KSC or GB18030\n"
     "(default: UTF-8 as the server sends it)",
     on_charset},
    {kLongHelp, "help", false, nullptr, "this text", on_help},
    {'Z', nullptr, false, nullptr,
     "StartTLS, going on in clear with a warning when it fails (-ZZ: required)", on_starttls},
    {kLongKeydb, "keydb", true, "FILE",
     "key database of ldaps:// and -Z (PKCS #12: trusted CAs, client\nidentities)", on_keydb},
    {kLongKeydbPass, "keydb-pass-file", true, "FILE",
     "password of the key database (default: its stash file, see korvkeydb)", on_keydb_pass_file},
    {'O', nullptr, true, "PROPS",
     "SASL security properties (noplain, noactive, nodict, noanonymous,\n"
     "forwardsec, passcred, minssf=N, maxssf=N, maxbufsize=N, none); default\n"
     "noanonymous,noplain. PLAIN and LOGIN are never used without TLS",
     on_sasl_secprops},
    {'Q', nullptr, false, nullptr, "SASL quiet mode: no SASL messages on stderr", on_sasl_quiet},
    {'N', nullptr, false, nullptr, "no reverse DNS for the SASL host name (always so)",
     on_no_canonical_host},
    {kLongCertLabel, "cert-label", true, "LABEL",
     "client certificate of ldaps:// and -Z by its label in the key database",
     on_cert_label},
    {kLongWhoami, "whoami", false, nullptr,
     "print the bound identity (whoami extended operation) instead of\nsearching", on_whoami},
    // ldapsearch's flags that are not supported yet.
    {'d', nullptr, true, "LEVEL", "debugging level (the library's trace is LDAP_DEBUG)", nullptr},
    {'I', nullptr, false, nullptr, "SASL interactive mode", nullptr},
};

void print_flag(FILE *out, const Flag &f) {
    std::string left =
        f.key < 256 ? std::string("-") + static_cast<char>(f.key) : std::string("--") + f.name;
    if (f.argument != nullptr)
        left += std::string(" ") + f.argument;
    const char *text = f.help;
    fprintf(out, "  %-18s", left.c_str());
    if (left.size() >= 18)
        fputs("\n                    ", out);
    for (const char *p = text; *p != '\0'; p++) {
        fputc(*p, out);
        if (*p == '\n')
            fputs("                    ", out);
    }
    fputc('\n', out);
}

int on_help(Options &, const char *) {
    fputs("usage: korvldapsearch [options] [filter [attribute ...]]\n"
          "\n"
          "Searches an LDAP directory and prints the entries found as LDIF (RFC 2849), with\n"
          "ldapsearch's command line and output. The filter defaults to (objectclass=*); an\n"
          "argument that contains no '=' and does not start with '(' is an attribute. The\n"
          "exit status is 0 on success, the LDAP result code of a failed search or bind, the\n"
          "library's code (81 to 101) when the client failed, 1 for a bad command line.\n"
          "Defaults for -H and -b come from the URI and BASE lines of /etc/ldap/ldap.conf,\n"
          "~/ldaprc, ~/.ldaprc, ./ldaprc and the file LDAPCONF names, read in that order,\n"
          "then from the variables LDAPURI and LDAPBASE (LDAPNOINIT set: none of these).\n"
          "\n",
          stdout);
    for (const Flag &f : kFlags)
        if (f.handle != nullptr)
            print_flag(stdout, f);
    fputs("\nNot supported yet (refused):\n", stdout);
    for (const Flag &f : kFlags)
        if (f.handle == nullptr)
            print_flag(stdout, f);
    fputs("  -s children, the search extensions other than pr, sss, vlv, ps and OIDs, the\n"
          "  general extensions other than manageDSAit and assert, -o options other than\n"
          "  ldif-wrap and nettimeout, and ldap.conf settings other than URI, BASE,\n"
          "  TLS_CACERT, TLS_CACERTDIR, TLS_CERT, TLS_KEY, TLS_REQCERT and SASL_MECH,\n"
          "  SASL_REALM, SASL_AUTHCID, SASL_AUTHZID, SASL_SECPROPS (also as LDAP<key>).\n",
          stdout);
    return 0;
}

const Flag *find_flag(int key) {
    for (const Flag &f : kFlags)
        if (f.key == key)
            return &f;
    return nullptr;
}

// The TLS and SASL keys of ldap.conf (and of the LDAP<key> variables); false for another key.
bool apply_security_key(Options &o, const char *key, const std::string &value) {
    struct Key {
        const char *name;
        std::string Options::*field;
    };
    static const Key keys[] = {
        {"TLS_CACERT", &Options::tls_cacert},     {"TLS_CACERTDIR", &Options::tls_cacertdir},
        {"TLS_CERT", &Options::tls_cert},         {"TLS_KEY", &Options::tls_key},
        {"SASL_MECH", &Options::sasl_mech},       {"SASL_REALM", &Options::sasl_realm},
        {"SASL_AUTHCID", &Options::sasl_user},    {"SASL_AUTHZID", &Options::sasl_authzid},
        {"SASL_SECPROPS", &Options::sasl_secprops},
    };
    for (const Key &k : keys)
        if (strcasecmp(key, k.name) == 0) {
            o.*k.field = value;
            return true;
        }
    if (strcasecmp(key, "TLS_REQCERT") != 0)
        return false;
    static const char *const levels[] = {"never", "allow", "try", "demand", "hard"};
    for (int i = 0; i < 5; i++)
        if (strcasecmp(value.c_str(), levels[i]) == 0)
            o.tls_reqcert = i < 3 ? i : 3;
    return true;
}

// Applies the URI and BASE lines of one configuration file, when it exists.
void read_config_file(const std::string &path, Options &o) {
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr)
        return;
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
        char *p = line + strspn(line, " \t");
        char *end = p + strcspn(p, " \t\r\n");
        if (*p == '#' || end == p)
            continue;
        std::string key(p, static_cast<size_t>(end - p));
        char *value = end + strspn(end, " \t");
        size_t n = strcspn(value, "\r\n");
        while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t'))
            n--;
        if (strcasecmp(key.c_str(), "URI") == 0) {
            o.uris.assign(1, std::string(value, n));
        } else if (strcasecmp(key.c_str(), "BASE") == 0) {
            o.base.assign(value, n);
            o.base_from_config = true;
        } else {
            apply_security_key(o, key.c_str(), std::string(value, n));
        }
    }
    fclose(in);
}

void read_configuration(Options &o) {
    if (getenv("LDAPNOINIT") != nullptr)
        return;
    // The order of libldap's tools: the system file, the user's files, then LDAPCONF's.
    read_config_file("/etc/ldap/ldap.conf", o);
    const char *home = getenv("HOME");
    if (home != nullptr && *home != '\0') {
        read_config_file(std::string(home) + "/ldaprc", o);
        read_config_file(std::string(home) + "/.ldaprc", o);
    }
    read_config_file("ldaprc", o);
    const char *conf = getenv("LDAPCONF");
    if (conf != nullptr && *conf != '\0')
        read_config_file(conf, o);
    for (const char *key : {"TLS_CACERT", "TLS_CACERTDIR", "TLS_CERT", "TLS_KEY", "TLS_REQCERT",
                            "SASL_MECH", "SASL_REALM", "SASL_AUTHCID", "SASL_AUTHZID",
                            "SASL_SECPROPS"}) {
        const char *v = getenv((std::string("LDAP") + key).c_str());
        if (v != nullptr && *v != '\0')
            apply_security_key(o, key, v);
    }
    const char *uri = getenv("LDAPURI");
    if (uri != nullptr && *uri != '\0')
        o.uris.assign(1, uri);
    const char *base = getenv("LDAPBASE");
    if (base != nullptr) {
        o.base = base;
        o.base_from_config = true;
    }
}

} // namespace

int parse_command_line(int argc, char **argv, Options &o) {
    read_configuration(o);
    std::vector<std::string> configured_uris = o.uris;
    o.uris.clear();

    std::string shorts = ":"; // ':' reports a missing argument apart from an unknown flag
    std::vector<struct option> longs;
    for (const Flag &f : kFlags) {
        if (f.key < 256) {
            shorts += static_cast<char>(f.key);
            if (f.takes_argument)
                shorts += ':';
        }
        if (f.name != nullptr)
            longs.push_back(
                {f.name, f.takes_argument ? required_argument : no_argument, nullptr, f.key});
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        const Flag *f = c == '?' || c == ':' ? nullptr : find_flag(c);
        if (f == nullptr) {
            if (optopt != 0 && c == ':')
                return usage_error("-%s needs an argument",
                                   std::string(1, static_cast<char>(optopt)).c_str());
            if (optopt != 0)
                return usage_error("unknown flag -%s",
                                   std::string(1, static_cast<char>(optopt)).c_str());
            return usage_error("unknown flag %s", argv[optind - 1]);
        }
        if (f->handle == nullptr) {
            std::string flag = f->key < 256 ? std::string("-") + static_cast<char>(f->key)
                                            : std::string("--") + f->name;
            return usage_error("%s is not supported yet", flag.c_str());
        }
        int rc = f->handle(o, optarg);
        if (rc != kGo)
            return rc;
    }
    if (o.uris.empty())
        o.uris = configured_uris;
    if (!o.password_file.empty() && o.prompt)
        return usage_error("%s", "-y and -W exclude each other");
    if (optind < argc && (argv[optind][0] == '(' || strchr(argv[optind], '=') != nullptr))
        o.filter = argv[optind++];
    for (; optind < argc; optind++)
        o.attrs.emplace_back(argv[optind]);
    return kGo;
}
