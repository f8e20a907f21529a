// The command line of korvldapsearch: see options.h. Every flag is one row of kFlags and one
// handler; a row without a handler is a flag of ldapsearch's that is not supported yet, listed
// as such by --help and the manual page and refused with a message naming it. Every key of
// ldap.conf is one row of kConfKeys.
#include "options.h"
#include "usage.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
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

// The extensions of -e and -E: each a control sent with every search, or one that only
// ldapsearch has, refused with ldapsearch's message. critical: 0 optional, 1 required, -1 not
// allowed; value: 0 none, 1 optional, 2 required.
struct ExtensionRule {
    const char *name;
    bool general; // -e (else -E)
    int critical;
    int value;
};

const ExtensionRule kExtensions[] = {
    {"manageDSAit", true, 0, 0},
    {"assert", true, 0, 2},
    {"authzid", true, 1, 2},
    {"chaining", true, 0, 1},
    {"noop", true, 0, 0},
    {"relax", true, 0, 0},
    {"postread", true, 0, 1},
    {"preread", true, 0, 1},
    {"pr", false, 0, 2},
    {"sss", false, 0, 2},
    {"vlv", false, 0, 2},
    {"ps", false, 0, 2},
    {"domainScope", false, 0, 0},
    {"dontUseCopy", false, 1, 0},
    {"mv", false, 0, 2},
    {"subentries", false, 0, 1},
    {"accountUsability", false, 0, 0},
    {"showDeleted", false, 0, 0},
    {"extendedDn", false, 0, 2},
    {"deref", false, 0, 2},
    {"ppolicy", true, -1, 0},
};

int refuse_extension(bool general, const char *name) {
    fprintf(stderr,
            general ? "Invalid general control name: %s\n" : "Invalid search extension name: %s\n",
            name);
    return usage_error("%s", general ? "-e knows the general extensions --help lists"
                                     : "-E knows the search extensions --help lists");
}

int on_extension(Options &o, const char *arg, bool general) {
    Extension e = split_extension(arg);
    bool oid = !general && !e.name.empty() && isdigit(static_cast<unsigned char>(e.name[0])) &&
               strspn(e.name.c_str(), "0123456789.") == e.name.size();
    if (oid) {
        if (!e.value.empty() && e.value[0] != ':')
            return usage_error("a control by OID takes =:VALUE or =::BASE64, not \"%s\"", arg);
        o.extensions.push_back(e);
        return kGo;
    }
    const ExtensionRule *rule = nullptr;
    for (const ExtensionRule &r : kExtensions)
        if (r.general == general && strcasecmp(r.name, e.name.c_str()) == 0)
            rule = &r;
    if (rule == nullptr)
        return refuse_extension(general, e.name.c_str());
    e.name = rule->name;
    if (rule->critical < 0 && e.critical)
        return usage_error("%s: critical flag not allowed", rule->name);
    if (rule->critical > 0 && !e.critical)
        return usage_error(strcmp(rule->name, "authzid") == 0 ? "%s: must be marked critical"
                                                              : "%s: critical flag required",
                           rule->name);
    if (rule->value == 0 && strchr(arg, '=') != nullptr)
        return usage_error("the extension \"%s\" takes no value", arg);
    if (rule->value == 2 && e.value.empty())
        return usage_error("the extension \"%s\" needs a value", arg);
    if (e.name == "manageDSAit") {
        o.manage_dsait = e.critical ? 2 : 1;
        return kGo;
    }
    if (e.name == "pr") {
        int size = 0;
        std::string n = e.value.substr(0, e.value.find('/'));
        std::string how = e.value.size() > n.size() ? e.value.substr(n.size() + 1) : "";
        if (!parse_limit(n.c_str(), false, &size) || size == 0 ||
            (how != "" && how != "prompt" && how != "noprompt"))
            return usage_error("paged results need pr=SIZE[/prompt|noprompt], not \"%s\"", arg);
    } else if (e.name == "chaining" && !e.value.empty()) {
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
    } else if (e.name == "deref") {
        for (size_t pos = 0; pos < e.value.size();) {
            size_t end = std::min(e.value.find(';', pos), e.value.size());
            if (end > pos && e.value.substr(pos, end - pos).find(':') == std::string::npos) {
                fprintf(stderr, "deref specs \"%s\" invalid\n", e.value.c_str());
                return kUsageError;
            }
            pos = end + 1;
        }
    } else if (e.name == "subentries" && !e.value.empty() && e.value != "true" &&
               e.value != "false") {
        fprintf(stderr, "subentries control value \"%s\" invalid\n", e.value.c_str());
        return kUsageError;
    }
    if (find_extension(o, e.name.c_str()) != nullptr)
        return usage_error("the extension \"%s\" is given twice", e.name.c_str());
    o.extensions.push_back(e);
    return kGo;
}

int on_general_extension(Options &o, const char *arg) {
    return on_extension(o, arg, true);
}

int on_search_extension(Options &o, const char *arg) {
    return on_extension(o, arg, false);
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

bool apply_conf(Options &o, const char *key, const char *value, bool user);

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
    // The keys of ldap.conf, as the command line gives them; the servers and the base are those
    // of -H and -b (ldapsearch takes URI=, BASE=, HOST= and PORT= here and does not use them).
    for (const char *fixed : {"URI", "BASE", "HOST", "PORT"})
        if (strcasecmp(name.c_str(), fixed) == 0)
            return kGo;
    if (apply_conf(o, name.c_str(), value, true))
        return kGo;
    fprintf(stderr, "Invalid general option name: %s\n", name.c_str());
    return usage_error("%s", "-o knows ldif-wrap, nettimeout and the keys of ldap.conf");
}

int on_version(Options &o, const char *arg) {
    if (strcmp(arg, "2") != 0 && strcmp(arg, "3") != 0)
        return usage_error("the protocol version (-P) must be 2 or 3, not \"%s\"", arg);
    o.version = arg[0] - '0';
    return kGo;
}

int on_scope(Options &o, const char *arg) {
    static const char *const names[] = {"base", "one", "sub", "children"};
    for (int i = 0; i < 4; i++)
        if (strcasecmp(arg, names[i]) == 0) {
            o.scope = i;
            return kGo;
        }
    return usage_error("the scope (-s) must be base, one, sub or children, not \"%s\"", arg);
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

// The password is taken and its text in the arguments overwritten, so that it no longer shows
// in the process's command line (/proc/PID/cmdline); the warning is written once.
int on_password_argument(Options &o, const char *arg) {
    if (!o.have_password)
        fputs("korvldapsearch: warning: a password given with -w can be seen by other users of "
              "this machine; use -W to be asked for it or -y FILE to read it from a file\n",
              stderr);
    explicit_bzero(o.password.data(), o.password.size());
    o.password = arg;
    o.have_password = true;
    explicit_bzero(const_cast<char *>(arg), strlen(arg));
    return kGo;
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
int on_manpage(Options &, const char *);

constexpr int kLongHelp = 256;
constexpr int kLongKeydb = 257;
constexpr int kLongKeydbPass = 258;
constexpr int kLongCertLabel = 259;
constexpr int kLongWhoami = 260;
constexpr int kLongCharset = 261;
constexpr int kLongManpage = 262;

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
     "general extension ('!': critical), a control of every search:\n"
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
    {'E', nullptr, true, "[!]EXT",
     "search extension ('!': critical):\n"
     "pr=SIZE[/prompt|noprompt]  paged results (default: prompt)\n"
     "sss=[-]ATTR[:RULE][/[-]ATTR[:RULE]...]  server-side sort\n"
     "vlv=BEFORE/AFTER(/OFFSET/COUNT|:VALUE)  virtual list view (with sss)\n"
     "ps=TYPES/CHANGESONLY/ECHG  persistent search (TYPES: any, or add,\n"
     "delete,modify,modrdn joined by commas)\n"
     "domainScope, !dontUseCopy, accountUsability, showDeleted  no value\n"
     "mv=FILTER  matched values (RFC 3876)\n"
     "subentries[=true|false]  subentries (RFC 3672)\n"
     "extendedDn=FLAG  extended DN\n"
     "deref=ATTR:A[,A...][;...]  dereference: attributes of the entries ATTR names\n"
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
     "the connect), or KEY=VALUE of ldap.conf (but URI, BASE, HOST and PORT:\n"
     "-H and -b)",
     on_option},
    {'P', nullptr, true, "VERSION", "protocol version, 2 or 3 (default 3)", on_version},
    {'R', nullptr, true, "REALM", "SASL realm (with -Y)", on_sasl_realm},
    {'s', nullptr, true, "SCOPE", "base, one, sub or children (default sub)", on_scope},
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
    {'w', nullptr, true, "PASSWORD",
     "bind password (visible to other users while the command starts: -W or\n-y are safer)",
     on_password_argument},
    {'W', nullptr, false, nullptr,
     "prompt for the bind password (not echoed); read from standard input\nwhen there is no "
     "terminal",
     on_prompt},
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
    {kLongManpage, "manpage", false, nullptr, "this text as a manual page (man(7))", on_manpage},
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

std::string flag_term(const Flag &f) {
    std::string term =
        f.key < 256 ? std::string("-") + static_cast<char>(f.key) : std::string("--") + f.name;
    if (f.argument != nullptr)
        term += std::string(" ") + f.argument;
    return term;
}

// One key of ldap.conf: the name of the line (and, after "LDAP", of the variable), whether
// only the user's files and the variables may set it, and what it sets. A value the key
// cannot use is ignored, as ldapsearch ignores it.
struct ConfKey {
    const char *name;
    bool user_only;
    void (*apply)(Options &o, const char *value);
    const char *help;
};

// HOST and PORT: the port that a later HOST without a port of its own takes.
int conf_port = 389;

void conf_uri(Options &o, const char *value) {
    o.uris.assign(1, value);
}

void conf_base(Options &o, const char *value) {
    o.base = value;
    o.base_from_config = true;
}

// HOST: servers as a URI list, each with PORT's port at this point unless it names its own
// (HOST and URI: the later wins).
void conf_host(Options &o, const char *value) {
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

void conf_set_port(Options &, const char *value) {
    int port = 0;
    if (parse_limit(value, false, &port) && port > 0 && port < 65536)
        conf_port = port;
}

void conf_size_limit(Options &o, const char *value) {
    parse_limit(value, true, &o.size_limit);
}

void conf_time_limit(Options &o, const char *value) {
    parse_limit(value, true, &o.conf_time_limit);
}

void conf_deref(Options &o, const char *value) {
    static const char *const names[] = {"never", "searching", "finding", "always"};
    for (int i = 0; i < 4; i++)
        if (strcasecmp(value, names[i]) == 0)
            o.deref = i;
}

void conf_network_timeout(Options &o, const char *value) {
    parse_limit(value, false, &o.net_timeout);
}

void conf_timeout(Options &o, const char *value) {
    parse_limit(value, false, &o.api_timeout);
}

void conf_bind_dn(Options &o, const char *value) {
    o.conf_bind_dn = value;
}

// TLS_REQCERT: never, allow and try check less than demand, which hard means too.
void conf_tls_reqcert(Options &o, const char *value) {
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
    {"TLS_CACERT", false, [](Options &o, const char *v) { o.tls_cacert = v; },
     "PEM file of the CA certificates a server's chain must lead to"},
    {"TLS_CACERTDIR", false, [](Options &o, const char *v) { o.tls_cacertdir = v; },
     "hashed directory of CA certificates"},
    {"TLS_CERT", true, [](Options &o, const char *v) { o.tls_cert = v; },
     "PEM certificate of the client's identity (not in system files)"},
    {"TLS_KEY", true, [](Options &o, const char *v) { o.tls_key = v; },
     "PEM private key of that certificate (not in system files)"},
    {"TLS_REQCERT", false, conf_tls_reqcert,
     "never, allow, try, demand or hard: how the server's certificate is checked"},
    {"SASL_MECH", false, [](Options &o, const char *v) { o.sasl_mech = v; }, "the mechanism of -Y"},
    {"SASL_REALM", false, [](Options &o, const char *v) { o.sasl_realm = v; }, "the realm of -R"},
    {"SASL_AUTHCID", true, [](Options &o, const char *v) { o.sasl_user = v; },
     "the user name of -U (not in system files)"},
    {"SASL_AUTHZID", true, [](Options &o, const char *v) { o.sasl_authzid = v; },
     "the authorisation identity of -X (not in system files)"},
    {"SASL_SECPROPS", false, [](Options &o, const char *v) { o.sasl_secprops = v; },
     "the security properties of -O"},
};

// Applies the key's value; false when there is no such key. user: whether a user's file or the
// command line gives it (else a system file).
bool apply_conf(Options &o, const char *key, const char *value, bool user) {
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
void read_config_file(const std::string &path, Options &o, bool user) {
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
void read_user_files(const std::string &name, Options &o) {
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
void read_configuration(Options &o) {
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

UsageDoc usage_doc() {
    UsageDoc doc;
    doc.name = "korvldapsearch";
    doc.summary = "search an LDAP directory and print the entries as LDIF";
    doc.synopsis = "[options] [filter [attribute ...]]";
    doc.sections.push_back(
        {"", "Searches an LDAP directory and prints the entries found as LDIF (RFC 2849), with\n"
             "ldapsearch's command line and output. The filter defaults to (objectclass=*); an\n"
             "argument that contains no '=' and does not start with '(' is an attribute. The\n"
             "exit status is 0 on success, the LDAP result code of a failed search or bind, the\n"
             "library's code (81 to 101) when the client failed, 1 for a bad command line, 249\n"
             "for a filter with blanks around it."});
    UsageSection flags{"Options", ""};
    UsageSection unsupported{"Not supported yet (refused)", ""};
    for (const Flag &f : kFlags)
        (f.handle != nullptr ? flags : unsupported).items.push_back({flag_term(f), f.help});
    doc.sections.push_back(flags);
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
    unsupported.items.push_back({"-E EXT", "sync, serverNotif, dirSync"});
    doc.sections.push_back(unsupported);
    return doc;
}

int on_help(Options &, const char *) {
    usage_print_help(stdout, usage_doc());
    return 0;
}

int on_manpage(Options &, const char *) {
    usage_print_man(stdout, usage_doc());
    return 0;
}

const Flag *find_flag(int key) {
    for (const Flag &f : kFlags)
        if (f.key == key)
            return &f;
    return nullptr;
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
    if (o.have_password && (o.prompt || !o.password_file.empty()))
        return usage_error("%s", o.prompt ? "-W incompatible with -w" : "-y incompatible with -w");
    if (optind < argc && (argv[optind][0] == '(' || strchr(argv[optind], '=') != nullptr))
        o.filter = argv[optind++];
    for (; optind < argc; optind++)
        o.attrs.emplace_back(argv[optind]);
    return kGo;
}
