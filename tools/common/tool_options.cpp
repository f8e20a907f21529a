// The shared command line of the tools: see tool_options.h. Every shared flag is one row of
// kCommonFlags and one handler, every key of ldap.conf one row of kConfKeys.
#include "tool_options.h"

#include "ldif_reader.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *tool_name = "korvldap";

const Extension *find_extension(const ToolOptions &o, const char *name) {
    for (const Extension &e : o.extensions)
        if (e.name == name)
            return &e;
    return nullptr;
}

int tool_usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "%s: ", tool_name);
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry '%s --help' for the list of flags.\n", tool_name);
    return kUsageError;
}

bool tool_parse_limit(const char *text, bool names, int *out) {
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

int tool_parse_extension(const char *arg, const ExtensionRule *rules, size_t n, bool general,
                         Extension &e) {
    const char *whole = arg;
    e = Extension();
    if (*arg == '!') {
        e.critical = true;
        arg++;
    }
    const char *eq = strchr(arg, '=');
    e.name.assign(arg, eq != nullptr ? static_cast<size_t>(eq - arg) : strlen(arg));
    if (eq != nullptr)
        e.value = eq + 1;
    const ExtensionRule *rule = nullptr;
    for (size_t i = 0; i < n; i++)
        if (strcasecmp(rules[i].name, e.name.c_str()) == 0)
            rule = &rules[i];
    if (rule == nullptr) {
        fprintf(stderr,
                general ? "Invalid general control name: %s\n"
                        : "Invalid search extension name: %s\n",
                e.name.c_str());
        return tool_usage_error("%s", general ? "-e knows the general extensions --help lists"
                                              : "-E knows the search extensions --help lists");
    }
    e.name = rule->name;
    if (rule->critical < 0 && e.critical)
        return tool_usage_error("%s: critical flag not allowed", rule->name);
    if (rule->critical > 0 && !e.critical)
        return tool_usage_error(strcmp(rule->name, "authzid") == 0 ? "%s: must be marked critical"
                                                                   : "%s: critical flag required",
                                rule->name);
    if (rule->value == 0 && eq != nullptr)
        return tool_usage_error("the extension \"%s\" takes no value", whole);
    if (rule->value == 2 && e.value.empty())
        return tool_usage_error("the extension \"%s\" needs a value", whole);
    return kGo;
}

int tool_add_extension(ToolOptions &o, const Extension &e) {
    if (find_extension(o, e.name.c_str()) != nullptr)
        return tool_usage_error("the extension \"%s\" is given twice", e.name.c_str());
    o.extensions.push_back(e);
    return kGo;
}

bool tool_split_value(const std::string &arg, std::string &name, std::string &value,
                      bool *has_value) {
    size_t colon = arg.find(':');
    name = arg.substr(0, colon);
    value.clear();
    *has_value = colon != std::string::npos;
    if (!*has_value || arg.compare(colon, 2, "::") != 0) {
        if (*has_value)
            value = arg.substr(colon + 1);
        return true;
    }
    if (ldif_decode_base64(arg.substr(colon + 2), value))
        return true;
    fprintf(stderr, "%s: base64 decoding of \"%s\" failed\n", tool_name, arg.c_str());
    return false;
}

namespace {

bool apply_conf(ToolOptions &o, const char *key, const char *value, bool user);

// The general extensions of -e: each a control of every request (see tool_connect.h).
const ExtensionRule kGeneralExtensions[] = {
    {"manageDSAit", 0, 0}, {"assert", 0, 2},  {"authzid", 1, 2},
    {"chaining", 0, 1},    {"noop", 0, 0},    {"relax", 0, 0},
    {"postread", 0, 1},    {"preread", 0, 1}, {"ppolicy", -1, 0},
};

int on_general_extension(ToolOptions &o, const char *arg) {
    Extension e;
    int rc = tool_parse_extension(
        arg, kGeneralExtensions, sizeof kGeneralExtensions / sizeof kGeneralExtensions[0], true, e);
    if (rc != kGo)
        return rc;
    if (e.name == "manageDSAit") {
        o.manage_dsait = e.critical ? 2 : 1;
        return kGo;
    }
    if (e.name == "chaining" && !e.value.empty()) {
        static const char *const names[] = {"chainingPreferred", "chainingRequired",
                                            "referralsPreferred", "referralsRequired"};
        std::string resolve = e.value.substr(0, e.value.find('/'));
        std::string cont =
            e.value.size() > resolve.size() ? e.value.substr(resolve.size() + 1) : "";
        for (const auto &[which, word] :
             {std::pair<const char *, std::string>{"resolve", resolve}, {"continuation", cont}}) {
            bool known = word.empty() && which[0] == 'c';
            for (const char *n : names)
                known = known || word == n;
            if (!known) {
                fprintf(stderr, "chaining behavior control %s value \"%s\" invalid\n", which,
                        word.c_str());
                return kUsageError;
            }
        }
    }
    return tool_add_extension(o, e);
}

int on_continue(ToolOptions &o, const char *) {
    o.continue_on_error = true;
    return kGo;
}

int on_chase(ToolOptions &o, const char *) {
    o.chase = true;
    return kGo;
}

int on_bind_dn(ToolOptions &o, const char *arg) {
    o.bind_dn = arg;
    o.have_bind_dn = true;
    return kGo;
}

int on_file(ToolOptions &o, const char *arg) {
    o.file = arg;
    return kGo;
}

int on_uri(ToolOptions &o, const char *arg) {
    o.uris.emplace_back(arg);
    return kGo;
}

int on_manage_dsait(ToolOptions &o, const char *) {
    if (o.manage_dsait < 2)
        o.manage_dsait++;
    return kGo;
}

int on_dry_run(ToolOptions &o, const char *) {
    o.dry_run = true;
    return kGo;
}

int on_option(ToolOptions &o, const char *arg) {
    const char *eq = strchr(arg, '=');
    std::string name(arg, eq != nullptr ? static_cast<size_t>(eq - arg) : strlen(arg));
    const char *value = eq != nullptr ? eq + 1 : "";
    if (name == "ldif-wrap" || name == "ldif_wrap") {
        int width = 0;
        if (strcmp(value, "no") == 0) {
            o.wrap = 0;
        } else if (tool_parse_limit(value, false, &width) && width > 1) {
            o.wrap = static_cast<size_t>(width);
        } else {
            return tool_usage_error(
                "ldif-wrap takes a width of 2 columns or more, or \"no\", not \"%s\"", value);
        }
        return kGo;
    }
    if (name == "nettimeout") {
        if (!tool_parse_limit(value, true, &o.net_timeout))
            return tool_usage_error("nettimeout takes seconds, none or max, not \"%s\"", value);
        return kGo;
    }
    // The keys of ldap.conf, as the command line gives them; the servers and the base are those
    // of -H and -b (ldap-utils take URI=, BASE=, HOST= and PORT= here and do not use them).
    for (const char *fixed : {"URI", "BASE", "HOST", "PORT"})
        if (strcasecmp(name.c_str(), fixed) == 0)
            return kGo;
    if (apply_conf(o, name.c_str(), value, true))
        return kGo;
    fprintf(stderr, "Invalid general option name: %s\n", name.c_str());
    return tool_usage_error("%s", "-o knows ldif-wrap, nettimeout and the keys of ldap.conf");
}

int on_version(ToolOptions &o, const char *arg) {
    if (strcmp(arg, "2") != 0 && strcmp(arg, "3") != 0)
        return tool_usage_error("the protocol version (-P) must be 2 or 3, not \"%s\"", arg);
    o.version = arg[0] - '0';
    return kGo;
}

int on_verbose(ToolOptions &o, const char *) {
    o.verbose = true;
    return kGo;
}

// The password is taken and its text in the arguments overwritten, so that it no longer shows
// in the process's command line (/proc/PID/cmdline); the warning is written once.
int on_password_argument(ToolOptions &o, const char *arg) {
    if (!o.have_password)
        fprintf(stderr,
                "%s: warning: a password given with -w can be seen by other users of "
                "this machine; use -W to be asked for it or -y FILE to read it from a file\n",
                tool_name);
    explicit_bzero(o.password.data(), o.password.size());
    o.password = arg;
    o.have_password = true;
    explicit_bzero(const_cast<char *>(arg), strlen(arg));
    return kGo;
}

int on_prompt(ToolOptions &o, const char *) {
    o.prompt = true;
    return kGo;
}

int on_starttls(ToolOptions &o, const char *) {
    if (o.starttls < 2)
        o.starttls++;
    return kGo;
}

constexpr int kLongHelp = 256;
constexpr int kLongKeydb = 257;
constexpr int kLongKeydbPass = 258;
constexpr int kLongCertLabel = 259;
constexpr int kLongManpage = 262;

// Flags that set nothing: -x (the simple bind is the default), --help and --manpage (the
// parser prints the tool's page itself).
int on_nothing(ToolOptions &, const char *) {
    return kGo;
}

// The flags that only store their argument, or only switch a setting on.
#define TOOL_SET(field)                                                                            \
    [](ToolOptions &o, const char *arg) {                                                          \
        o.field = arg;                                                                             \
        return kGo;                                                                                \
    }
#define TOOL_ON(field)                                                                             \
    [](ToolOptions &o, const char *) {                                                             \
        o.field = true;                                                                            \
        return kGo;                                                                                \
    }

const ToolFlag kCommonFlags[] = {
    {'c', nullptr, false, nullptr, "go on after an operation that failed", on_continue},
    {'C', nullptr, false, nullptr, "chase referrals", on_chase},
    {'D', nullptr, true, "DN", "bind as DN (simple bind)", on_bind_dn},
    {'e', nullptr, true, "[!]EXT",
     "general extension ('!': critical), a control of every request:\n"
     "manageDSAit  manage DSA IT (RFC 3296)\n"
     "assert=FILTER  assertion (RFC 4528)\n"
     "!authzid=dn:DN|u:USER  proxied authorization (RFC 4370)\n"
     "chaining[=RESOLVE[/CONTINUATION]]  chaining behaviour, each one of\n"
     "chainingPreferred, chainingRequired, referralsPreferred, referralsRequired\n"
     "noop, relax  no operation, relax rules\n"
     "ppolicy  password policy of the bind (what it says follows the bind's line)\n"
     "postread[=ATTRS], preread[=ATTRS]  read entry (RFC 4527; ATTRS joined by\n"
     "commas)",
     on_general_extension},
    {'f', nullptr, true, "FILE", "read the operations from FILE ('-': standard input)", on_file},
    {'H', nullptr, true, "URI",
     "server(s): ldap://host[:port] or ldapi://PATH (percent-encoded), several\n"
     "separated by blanks or commas, tried in turn (default: URI of ldap.conf,\n"
     "else ldap://localhost)",
     on_uri},
    {'I', nullptr, false, nullptr,
     "SASL interactive mode (with -Y): ask for the user names and the\n"
     "password the mechanism takes (-U, -X: the defaults; a password given\n"
     "with -w, -W or -y is not asked for)",
     TOOL_ON(sasl_interactive)},
    {'M', nullptr, false, nullptr, "manageDsaIT control (-MM: critical)", on_manage_dsait},
    {'n', nullptr, false, nullptr, "show what would be done, without connecting", on_dry_run},
    {'N', nullptr, false, nullptr,
     "SASL host name as written: no canonical name looked up for it (Kerberos\n"
     "then asks for ldap/HOST exactly)",
     TOOL_ON(sasl_nocanon)},
    {'o', nullptr, true, "OPT=VALUE",
     "ldif-wrap=COLUMNS|no (default 78), nettimeout=SECONDS|none|max (bounds\n"
     "the connect), or KEY=VALUE of ldap.conf (but URI, BASE, HOST and PORT:\n"
     "-H and -b)",
     on_option},
    {'O', nullptr, true, "PROPS",
     "SASL security properties (noplain, noactive, nodict, noanonymous,\n"
     "forwardsec, passcred, minssf=N, maxssf=N, maxbufsize=N, none); default\n"
     "noanonymous,noplain. PLAIN and LOGIN are never used without TLS",
     TOOL_SET(sasl_secprops)},
    {'P', nullptr, true, "VERSION", "protocol version, 2 or 3 (default 3)", on_version},
    {'Q', nullptr, false, nullptr, "SASL quiet mode: no SASL messages on stderr",
     TOOL_ON(sasl_quiet)},
    {'R', nullptr, true, "REALM", "SASL realm (with -Y)", TOOL_SET(sasl_realm)},
    {'U', nullptr, true, "AUTHCID", "SASL authentication identity (with -Y)", TOOL_SET(sasl_user)},
    {'v', nullptr, false, nullptr, "verbose: say what is done on stderr", on_verbose},
    {'w', nullptr, true, "PASSWORD",
     "bind password (visible to other users while the command starts: -W or\n-y are safer)",
     on_password_argument},
    {'W', nullptr, false, nullptr,
     "prompt for the bind password (not echoed); read from standard input\nwhen there is no "
     "terminal",
     on_prompt},
    {'x', nullptr, false, nullptr, "simple bind (the default)", on_nothing},
    {'X', nullptr, true, "AUTHZID", "SASL authorisation identity, u:USER or dn:DN (with -Y)",
     TOOL_SET(sasl_authzid)},
    {'y', nullptr, true, "FILE", "read the bind password from the first line of FILE",
     TOOL_SET(password_file)},
    {'Y', nullptr, true, "MECH",
     "SASL bind with MECH through the plug-in zunldap.conf names for it\n"
     "(password from -W or -y)",
     TOOL_SET(sasl_mech)},
    {'Z', nullptr, false, nullptr,
     "StartTLS, going on in clear with a warning when it fails (-ZZ: required)", on_starttls},
    {kLongHelp, "help", false, nullptr, "this text", on_nothing},
    {kLongManpage, "manpage", false, nullptr, "this text as a manual page (man(7))", on_nothing},
    {kLongKeydb, "keydb", true, "FILE",
     "key database of ldaps:// and -Z (PKCS #12: trusted CAs, client\nidentities)",
     TOOL_SET(keydb)},
    {kLongKeydbPass, "keydb-pass-file", true, "FILE",
     "password of the key database (default: its stash file, see korvkeydb)",
     TOOL_SET(keydb_pass_file)},
    {kLongCertLabel, "cert-label", true, "LABEL",
     "client certificate of ldaps:// and -Z by its label in the key database",
     TOOL_SET(cert_label)},
    // ldap-utils' shared flags that are not supported yet.
    {'d', nullptr, true, "LEVEL", "debugging level (the library's trace is LDAP_DEBUG)", nullptr},
};
#undef TOOL_SET
#undef TOOL_ON

// One key of ldap.conf: the name of the line (and, after "LDAP", of the variable), whether
// only the user's files and the variables may set it, and what it sets. A value the key
// cannot use is ignored, as ldapsearch ignores it.
struct ConfKey {
    const char *name;
    bool user_only;
    void (*apply)(ToolOptions &o, const char *value);
    const char *help;
};

// HOST and PORT: the port that a later HOST without a port of its own takes.
int conf_port = 389;

void conf_uri(ToolOptions &o, const char *value) {
    o.uris.assign(1, value);
}

void conf_base(ToolOptions &o, const char *value) {
    o.base = value;
    o.base_from_config = true;
}

// HOST: servers as a URI list, each with PORT's port at this point unless it names its own
// (HOST and URI: the later wins).
void conf_host(ToolOptions &o, const char *value) {
    std::string list;
    for (const char *p = value; *p != '\0';) {
        size_t n = strcspn(p, " \t");
        if (n > 0) {
            std::string host(p, n);
            bool has_port = host.find(':') != std::string::npos && host[0] != '[';
            list += (list.empty() ? "ldap://" : " ldap://") + host +
                    (has_port ? "" : ":" + std::to_string(conf_port));
        }
        p += n + strspn(p + n, " \t");
    }
    if (!list.empty())
        o.uris.assign(1, list);
}

void conf_set_port(ToolOptions &, const char *value) {
    int port = 0;
    if (tool_parse_limit(value, false, &port) && port > 0 && port < 65536)
        conf_port = port;
}

void conf_size_limit(ToolOptions &o, const char *value) {
    tool_parse_limit(value, true, &o.size_limit);
}

void conf_time_limit(ToolOptions &o, const char *value) {
    tool_parse_limit(value, true, &o.conf_time_limit);
}

void conf_deref(ToolOptions &o, const char *value) {
    static const char *const names[] = {"never", "searching", "finding", "always"};
    for (int i = 0; i < 4; i++)
        if (strcasecmp(value, names[i]) == 0)
            o.deref = i;
}

void conf_network_timeout(ToolOptions &o, const char *value) {
    tool_parse_limit(value, false, &o.net_timeout);
}

void conf_timeout(ToolOptions &o, const char *value) {
    tool_parse_limit(value, false, &o.api_timeout);
}

void conf_bind_dn(ToolOptions &o, const char *value) {
    o.conf_bind_dn = value;
}

// TLS_REQCERT: never, allow and try check less than demand, which hard means too.
void conf_tls_reqcert(ToolOptions &o, const char *value) {
    static const char *const levels[] = {"never", "allow", "try", "demand", "hard"};
    for (int i = 0; i < 5; i++)
        if (strcasecmp(value, levels[i]) == 0)
            o.tls_reqcert = i < 3 ? i : 3;
}

const ConfKey kConfKeys[] = {
    {"URI", false, conf_uri, "the servers of -H"},
    {"BASE", false, conf_base, "the base of -b"},
    {"HOST", false, conf_host, "servers host[:port] ... (the later of URI and HOST wins)"},
    {"PORT", false, conf_set_port, "the port of the HOST lines that follow"},
    {"SIZELIMIT", false, conf_size_limit, "the size limit of -z"},
    {"TIMELIMIT", false, conf_time_limit, "the server's time limit of -l"},
    {"DEREF", false, conf_deref, "never, searching, finding or always: -a"},
    {"NETWORK_TIMEOUT", false, conf_network_timeout, "seconds: -o nettimeout"},
    {"TIMEOUT", false, conf_timeout, "seconds to wait for each answer"},
    {"BINDDN", true, conf_bind_dn, "the DN of -D when a password is given (not in system files)"},
    {"TLS_CACERT", false, [](ToolOptions &o, const char *v) { o.tls_cacert = v; },
     "PEM file of the CA certificates a server's chain must lead to"},
    {"TLS_CACERTDIR", false, [](ToolOptions &o, const char *v) { o.tls_cacertdir = v; },
     "hashed directory of CA certificates"},
    {"TLS_CERT", true, [](ToolOptions &o, const char *v) { o.tls_cert = v; },
     "PEM certificate of the client's identity (not in system files)"},
    {"TLS_KEY", true, [](ToolOptions &o, const char *v) { o.tls_key = v; },
     "PEM private key of that certificate (not in system files)"},
    {"TLS_REQCERT", false, conf_tls_reqcert,
     "never, allow, try, demand or hard: how the server's certificate is checked"},
    {"SASL_MECH", false, [](ToolOptions &o, const char *v) { o.sasl_mech = v; },
     "the mechanism of -Y"},
    {"SASL_REALM", false, [](ToolOptions &o, const char *v) { o.sasl_realm = v; },
     "the realm of -R"},
    {"SASL_AUTHCID", true, [](ToolOptions &o, const char *v) { o.sasl_user = v; },
     "the user name of -U (not in system files)"},
    {"SASL_AUTHZID", true, [](ToolOptions &o, const char *v) { o.sasl_authzid = v; },
     "the authorisation identity of -X (not in system files)"},
    {"SASL_SECPROPS", false, [](ToolOptions &o, const char *v) { o.sasl_secprops = v; },
     "the security properties of -O"},
    {"SASL_NOCANON", false,
     [](ToolOptions &o, const char *v) {
         o.sasl_nocanon =
             strcasecmp(v, "on") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0;
     },
     "on, true or yes: -N"},
    {"SASL_CBINDING", false, [](ToolOptions &o, const char *v) { o.sasl_cbinding = v; },
     "none or tls-endpoint: the TLS channel binding of SASL binds (default: for -PLUS only)"},
};

// Applies the key's value; false when there is no such key. user: whether a user's file or the
// command line gives it (else a system file).
bool apply_conf(ToolOptions &o, const char *key, const char *value, bool user) {
    for (const ConfKey &k : kConfKeys)
        if (strcasecmp(key, k.name) == 0) {
            if (user || !k.user_only)
                k.apply(o, value);
            return true;
        }
    return false;
}

// Applies the lines of one configuration file ("KEY value"), when it exists; user says whether
// it is one of the user's files.
void read_config_file(const std::string &path, ToolOptions &o, bool user) {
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
        apply_conf(o, key.c_str(), std::string(value, n).c_str(), user);
    }
    fclose(in);
}

// The user's files of one name: in the home directory as it is and with a leading dot, then
// in the current directory.
void read_user_files(const std::string &name, ToolOptions &o) {
    const char *home = getenv("HOME");
    if (home != nullptr && *home != '\0') {
        read_config_file(std::string(home) + "/" + name, o, true);
        read_config_file(std::string(home) + "/." + name, o, true);
    }
    read_config_file(name, o, true);
}

// The order of ldap.conf(5), later settings winning: the system file, the user's ldaprc
// files, the file LDAPCONF names, the user's files LDAPRC names, the LDAP<KEY> variables.
// LDAPNOINIT set: none of these.
void read_configuration(ToolOptions &o) {
    if (getenv("LDAPNOINIT") != nullptr)
        return;
    read_config_file("/etc/ldap/ldap.conf", o, false);
    bool user = geteuid() == getuid();
    if (user)
        read_user_files("ldaprc", o);
    const char *conf = getenv("LDAPCONF");
    if (conf != nullptr && *conf != '\0')
        read_config_file(conf, o, false);
    const char *rc = getenv("LDAPRC");
    if (user && rc != nullptr && *rc != '\0')
        read_user_files(rc, o);
    for (const ConfKey &k : kConfKeys) {
        const char *value = getenv((std::string("LDAP") + k.name).c_str());
        if (value != nullptr && (*value != '\0' || strcmp(k.name, "BASE") == 0))
            k.apply(o, value);
    }
}

} // namespace

ToolHandler tool_shared_handler(int key) {
    for (const ToolFlag &f : kCommonFlags)
        if (f.key == key)
            return f.handle;
    return nullptr;
}

namespace {

std::string flag_term(const ToolFlag &f) {
    std::string term =
        f.key < 256 ? std::string("-") + static_cast<char>(f.key) : std::string("--") + f.name;
    if (f.argument != nullptr)
        term += std::string(" ") + f.argument;
    return term;
}

// Short flags by letter (upper case first), then the long ones, in the order of their rows.
bool flag_before(const ToolFlag *a, const ToolFlag *b) {
    if ((a->key < 256) != (b->key < 256))
        return a->key < 256;
    if (a->key >= 256)
        return false;
    int la = tolower(a->key), lb = tolower(b->key);
    return la != lb ? la < lb : a->key < b->key;
}

// The tool's rows and the shared rows it does not replace, in the order --help lists them.
std::vector<const ToolFlag *> all_flags(const std::vector<ToolFlag> &own) {
    std::vector<const ToolFlag *> flags;
    for (const ToolFlag &f : own)
        flags.push_back(&f);
    for (const ToolFlag &f : kCommonFlags) {
        bool replaced = false;
        for (const ToolFlag &mine : own)
            replaced = replaced || mine.key == f.key;
        if (!replaced)
            flags.push_back(&f);
    }
    std::stable_sort(flags.begin(), flags.end(), flag_before);
    return flags;
}

UsageDoc usage_doc(const std::vector<const ToolFlag *> &flags, const ToolDoc &d) {
    UsageDoc doc;
    doc.name = tool_name;
    doc.summary = d.summary;
    doc.synopsis = d.synopsis;
    doc.sections.push_back({"", d.description});
    UsageSection options{"Options", ""};
    UsageSection unsupported{"Not supported yet (refused)", ""};
    for (const ToolFlag *f : flags)
        (f->handle != nullptr ? options : unsupported).items.push_back({flag_term(*f), f->help});
    doc.sections.push_back(options);
    UsageSection conf{"Configuration",
                      "Defaults come from /etc/ldap/ldap.conf, then the user's files ldaprc and\n"
                      ".ldaprc in the home directory and ldaprc in the current directory, then\n"
                      "the file LDAPCONF names, then the files LDAPRC names (in the home\n"
                      "directory, with and without a leading dot, and in the current directory),\n"
                      "then the variables LDAP<KEY> (LDAPURI, LDAPBASE, LDAPSIZELIMIT, ...); a\n"
                      "later setting wins, the command line over all. LDAPNOINIT set: none of\n"
                      "these. Each line is \"KEY value\"; other keys and unusable values are\n"
                      "ignored. The keys:"};
    for (const ConfKey &k : kConfKeys)
        conf.items.push_back({k.name, k.help});
    doc.sections.push_back(conf);
    unsupported.items.push_back({"-e EXT", "bauthzid, sessiontracking, abandon, cancel, ignore"});
    for (const UsageItem &item : d.unsupported)
        unsupported.items.push_back(item);
    doc.sections.push_back(unsupported);
    return doc;
}

} // namespace

int tool_parse_command_line(int argc, char **argv, ToolOptions &o, const std::vector<ToolFlag> &own,
                            const ToolDoc &doc, int *first_arg) {
    read_configuration(o);
    std::vector<std::string> configured_uris = o.uris;
    o.uris.clear();
    std::vector<const ToolFlag *> flags = all_flags(own);

    std::string shorts = ":"; // ':' reports a missing argument apart from an unknown flag
    std::vector<struct option> longs;
    for (const ToolFlag *f : flags) {
        if (f->key < 256) {
            shorts += static_cast<char>(f->key);
            if (f->takes_argument)
                shorts += ':';
        }
        if (f->name != nullptr)
            longs.push_back(
                {f->name, f->takes_argument ? required_argument : no_argument, nullptr, f->key});
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        const ToolFlag *f = nullptr;
        for (const ToolFlag *one : flags)
            if (c != '?' && c != ':' && one->key == c)
                f = one;
        if (f == nullptr) {
            if (optopt != 0 && c == ':')
                return tool_usage_error("-%s needs an argument",
                                        std::string(1, static_cast<char>(optopt)).c_str());
            if (optopt != 0)
                return tool_usage_error("unknown flag -%s",
                                        std::string(1, static_cast<char>(optopt)).c_str());
            return tool_usage_error("unknown flag %s", argv[optind - 1]);
        }
        if (f->handle == nullptr) {
            std::string flag = f->key < 256 ? std::string("-") + static_cast<char>(f->key)
                                            : std::string("--") + f->name;
            return tool_usage_error("%s is not supported yet", flag.c_str());
        }
        if (f->key == kLongHelp || f->key == kLongManpage) {
            (f->key == kLongHelp ? usage_print_help : usage_print_man)(stdout,
                                                                       usage_doc(flags, doc));
            return 0;
        }
        int rc = f->handle(o, optarg);
        if (rc != kGo)
            return rc;
    }
    if (o.uris.empty())
        o.uris = configured_uris;
    if (!o.password_file.empty() && o.prompt)
        return tool_usage_error("%s", "-y and -W exclude each other");
    if (o.have_password && (o.prompt || !o.password_file.empty()))
        return tool_usage_error("%s",
                                o.prompt ? "-W incompatible with -w" : "-y incompatible with -w");
    *first_arg = optind;
    return kGo;
}
