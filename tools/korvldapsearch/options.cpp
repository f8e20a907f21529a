// The command line of korvldapsearch: see options.h. Every flag of its own is one row of
// kFlags and one handler; the connection, bind and ldap.conf settings are the shared ones of
// tool_options.cpp.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The handlers of korvldapsearch's rows get its own Options, which start with the shared ones.
Options &search_options(ToolOptions &o) {
    return static_cast<Options &>(o);
}

int on_attrs_only(ToolOptions &t, const char *) {
    Options &o = search_options(t);
    o.attrs_only = true;
    return kGo;
}

int on_deref(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    static const char *const names[] = {"never", "search", "find", "always"};
    for (int i = 0; i < 4; i++)
        if (strcmp(arg, names[i]) == 0) {
            o.deref = i;
            return kGo;
        }
    return tool_usage_error(
        "alias dereferencing (-a) must be never, search, find or always, not \"%s\"", arg);
}

int on_base(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    o.base = arg;
    o.have_base = true;
    o.base_from_config = false;
    return kGo;
}

int on_ldif(ToolOptions &t, const char *) {
    Options &o = search_options(t);
    o.ldif_level++;
    return kGo;
}

int on_time_limit(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    if (!tool_parse_limit(arg, true, &o.time_limit))
        return tool_usage_error("the time limit (-l) must be seconds, none or max, not \"%s\"",
                                arg);
    return kGo;
}

int on_scope(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    static const char *const names[] = {"base", "one", "sub", "children"};
    for (int i = 0; i < 4; i++)
        if (strcasecmp(arg, names[i]) == 0) {
            o.scope = i;
            return kGo;
        }
    return tool_usage_error("the scope (-s) must be base, one, sub or children, not \"%s\"", arg);
}

int on_sort(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    o.sort_attr = arg;
    o.client_sort = true;
    return kGo;
}

int on_value_files(ToolOptions &t, const char *) {
    Options &o = search_options(t);
    if (o.value_files < 2)
        o.value_files++;
    return kGo;
}

int on_charset(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    o.charset = arg;
    return kGo;
}

int on_file_dir(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    o.file_dir = arg;
    return kGo;
}

int on_file_prefix(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    o.file_prefix = arg;
    return kGo;
}

int on_friendly_names(ToolOptions &t, const char *) {
    Options &o = search_options(t);
    o.friendly_names = true;
    return kGo;
}

int on_whoami(ToolOptions &t, const char *) {
    Options &o = search_options(t);
    o.whoami = true;
    return kGo;
}

int on_size_limit(ToolOptions &t, const char *arg) {
    Options &o = search_options(t);
    if (!tool_parse_limit(arg, true, &o.size_limit))
        return tool_usage_error("the size limit (-z) must be a count, none or max, not \"%s\"",
                                arg);
    return kGo;
}

// The search extensions of -E; the general ones of -e are the shared ones.
const ExtensionRule kSearchExtensions[] = {
    {"pr", 0, 2},          {"sss", 0, 2},         {"vlv", 0, 2},
    {"ps", 0, 2},          {"domainScope", 0, 0}, {"dontUseCopy", 1, 0},
    {"mv", 0, 2},          {"subentries", 0, 1},  {"accountUsability", 0, 0},
    {"showDeleted", 0, 0}, {"extendedDn", 0, 2},  {"deref", 0, 2},
};

int on_search_extension(ToolOptions &o, const char *arg) {
    Extension e;
    const char *name = *arg == '!' ? arg + 1 : arg;
    bool oid = isdigit(static_cast<unsigned char>(*name)) &&
               strspn(name, "0123456789.") == strcspn(name, "=");
    if (oid) {
        e.critical = name != arg;
        const char *eq = strchr(name, '=');
        e.name.assign(name, eq != nullptr ? static_cast<size_t>(eq - name) : strlen(name));
        if (eq != nullptr)
            e.value = eq + 1;
        if (!e.value.empty() && e.value[0] != ':')
            return tool_usage_error("a control by OID takes =:VALUE or =::BASE64, not \"%s\"", arg);
        o.extensions.push_back(e);
        return kGo;
    }
    int rc = tool_parse_extension(arg, kSearchExtensions,
                                  sizeof kSearchExtensions / sizeof kSearchExtensions[0], false, e);
    if (rc != kGo)
        return rc;
    if (e.name == "pr") {
        int size = 0;
        std::string n = e.value.substr(0, e.value.find('/'));
        std::string how = e.value.size() > n.size() ? e.value.substr(n.size() + 1) : "";
        if (!tool_parse_limit(n.c_str(), false, &size) || size == 0 ||
            (how != "" && how != "prompt" && how != "noprompt"))
            return tool_usage_error("paged results need pr=SIZE[/prompt|noprompt], not \"%s\"",
                                    arg);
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
    return tool_add_extension(o, e);
}

constexpr int kLongWhoami = 260;
constexpr int kLongCharset = 261;

const std::vector<ToolFlag> kFlags = {
    {'A', nullptr, false, nullptr, "attribute names only, no values", on_attrs_only},
    {'a', nullptr, true, "DEREF", "alias dereferencing: never (default), search, find or always",
     on_deref},
    {'b', nullptr, true, "BASE", "search base (default: BASE of ldap.conf, else the empty DN)",
     on_base},
    {'c', nullptr, false, nullptr, "with -f, go on after a search that failed",
     tool_shared_handler('c')},
    {'C', nullptr, false, nullptr,
     "chase referrals and search references, printing each reference followed (default:\n"
     "print them without following)",
     tool_shared_handler('C')},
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
     tool_shared_handler('f')},
    {'l', nullptr, true, "LIMIT",
     "time limit in seconds, none or max: the server's limit and the\n"
     "client's wait for each answer",
     on_time_limit},
    {'L', nullptr, false, nullptr,
     "LDIFv1 output: -L with comments and version line, -LL without\n"
     "comments, -LLL without comments and version line",
     on_ldif},
    {'n', nullptr, false, nullptr, "show what would be done, without connecting or searching",
     tool_shared_handler('n')},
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
    {'z', nullptr, true, "LIMIT", "size limit in entries, none or max", on_size_limit},
    {kLongCharset, "charset", true, "NAME",
     "code page of the filter, base and output: ISO-8859-1, ISO-8859-2,\n"
     "-5, -6, -7, -8, -9, -15, ZUN437, ZUN850, ZUN852, ZUN857, ZUN862, ZUN864,\n"
     "ZUN866, ZUN869, TIS-620, ZUN1250, ZUN1251, ZUN-1252, ZUN1253 ... ZUN1256,\n"
     "EUC-JP, EUC-KR, EUC-CN, EUC-TW, Shift-JIS, GBK, Big5, KSC or GB18030\n"
     "(default: UTF-8 as the server sends it)",
     on_charset},
    {kLongWhoami, "whoami", false, nullptr,
     "print the bound identity (whoami extended operation) instead of\nsearching", on_whoami},
    // ldapsearch's flags that are not supported yet.
};

const ToolDoc kDoc = {
    "search an LDAP directory and print the entries as LDIF",
    "[options] [filter [attribute ...]]",
    "Searches an LDAP directory and prints the entries found as LDIF (RFC 2849), with\n"
    "ldapsearch's command line and output. The filter defaults to (objectclass=*); an\n"
    "argument that contains no '=' and does not start with '(' is an attribute. The\n"
    "exit status is 0 on success, the LDAP result code of a failed search or bind, the\n"
    "library's code (81 to 101) when the client failed, 1 for a bad command line, 249\n"
    "for a filter with blanks around it.",
    {{"-E EXT", "sync, serverNotif, dirSync"}},
};

} // namespace

int parse_command_line(int argc, char **argv, Options &o) {
    int first = 0;
    int rc = tool_parse_command_line(argc, argv, o, kFlags, kDoc, &first);
    if (rc != kGo)
        return rc;
    if (first < argc && (argv[first][0] == '(' || strchr(argv[first], '=') != nullptr))
        o.filter = argv[first++];
    for (; first < argc; first++)
        o.attrs.emplace_back(argv[first]);
    return kGo;
}
