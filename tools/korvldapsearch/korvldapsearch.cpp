// korvldapsearch: searches an LDAP directory with libkorvldap and prints what it finds as LDIF
// (RFC 2849). Built on the library's internal interface, linked statically: it streams the
// results message by message, pages with the paged-results control and sorts on the server.
// The password is read from a file or a prompt; it never appears on the command line or in a
// trace.
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode.h"
#include "ldap_bind.h"
#include "ldap_controls.h"
#include "ldap_dn.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"

namespace {

const char kUsage[] =
    "usage: korvldapsearch [options] [filter [attribute ...]]\n"
    "\n"
    "Searches an LDAP directory and prints the entries found as LDIF (RFC 2849), followed by\n"
    "the final result code and text as comment lines. The exit status is 0 on success and the\n"
    "LDAP result code otherwise (89 for bad arguments).\n"
    "\n"
    "  -H, --host HOST|URL   server: a host name or address, \"host:port\", a blank-separated\n"
    "                        list of hosts, or an LDAP URL (ldap://host:port); default localhost\n"
    "  -p, --port PORT       port (default 389, or the URL's)\n"
    "  -D, --bind-dn DN      bind as DN (simple bind); without it the search is anonymous\n"
    "  -y, --password-file F read the bind password from file F (first line)\n"
    "  -W, --prompt          prompt for the bind password on the terminal (not echoed)\n"
    "  -b, --base DN         search base (default: the empty DN)\n"
    "  -s, --scope SCOPE     base, one or sub (default sub)\n"
    "  -A, --attrs-only      attribute names only, no values\n"
    "  -z, --size-limit N    at most N entries (0: no limit)\n"
    "  -l, --time-limit N    at most N seconds of server time (0: no limit)\n"
    "  -P, --page-size N     fetch the result in pages of N entries (paged results control)\n"
    "  -S, --sort KEYS       server-side sorting; KEYS like \"-cn:caseIgnoreOrderingMatch sn\"\n"
    "                        ('-' descending, ':rule' the ordering rule)\n"
    "  -E pr=N               the same as --page-size N\n"
    "      --help            this text\n"
    "\n"
    "The filter defaults to (objectClass=*); attributes default to all user attributes.\n"
    "Values that are not safe LDIF strings are written in base64, and lines are folded at 76\n"
    "columns. Strings are sent and printed as UTF-8, as they are.\n";

constexpr int kBadArguments = LDAP_PARAM_ERROR;

struct Options {
    std::string host = "localhost";
    int port = 0;
    std::string bind_dn;
    bool have_bind_dn = false;
    std::string password_file;
    bool prompt = false;
    std::string base;
    int scope = 2;
    bool attrs_only = false;
    int size_limit = 0;
    int time_limit = 0;
    int page_size = 0;
    std::string sort_keys;
    std::string filter = "(objectClass=*)";
    std::vector<std::string> attrs;
};

bool parse_number(const char *text, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 0x7fffffff)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// 0, or the exit status for bad arguments.
int parse_arguments(int argc, char **argv, Options &o) {
    static const struct option longopts[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"bind-dn", required_argument, nullptr, 'D'},
        {"password-file", required_argument, nullptr, 'y'},
        {"prompt", no_argument, nullptr, 'W'},
        {"base", required_argument, nullptr, 'b'},
        {"scope", required_argument, nullptr, 's'},
        {"attrs-only", no_argument, nullptr, 'A'},
        {"size-limit", required_argument, nullptr, 'z'},
        {"time-limit", required_argument, nullptr, 'l'},
        {"page-size", required_argument, nullptr, 'P'},
        {"sort", required_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 1},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "H:h:p:D:y:Wb:s:Az:l:P:S:E:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'H':
        case 'h':
            o.host = optarg;
            break;
        case 'p':
            if (!parse_number(optarg, &o.port) || o.port > 65535) {
                fprintf(stderr, "korvldapsearch: bad port \"%s\"\n", optarg);
                return kBadArguments;
            }
            break;
        case 'D':
            o.bind_dn = optarg;
            o.have_bind_dn = true;
            break;
        case 'y':
            o.password_file = optarg;
            break;
        case 'W':
            o.prompt = true;
            break;
        case 'b':
            o.base = optarg;
            break;
        case 's':
            if (strcmp(optarg, "base") == 0) {
                o.scope = 0;
            } else if (strcmp(optarg, "one") == 0) {
                o.scope = 1;
            } else if (strcmp(optarg, "sub") == 0) {
                o.scope = 2;
            } else {
                fprintf(stderr, "korvldapsearch: scope must be base, one or sub\n");
                return kBadArguments;
            }
            break;
        case 'A':
            o.attrs_only = true;
            break;
        case 'z':
        case 'l':
        case 'P':
            if (!parse_number(optarg, c == 'z'   ? &o.size_limit
                                      : c == 'l' ? &o.time_limit
                                                 : &o.page_size)) {
                fprintf(stderr, "korvldapsearch: -%c needs a number, not \"%s\"\n", c, optarg);
                return kBadArguments;
            }
            break;
        case 'E':
            if (strncmp(optarg, "pr=", 3) != 0 || !parse_number(optarg + 3, &o.page_size)) {
                fprintf(stderr, "korvldapsearch: -E knows only pr=N\n");
                return kBadArguments;
            }
            break;
        case 'S':
            o.sort_keys = optarg;
            break;
        case 1:
            fputs(kUsage, stdout);
            exit(0);
        default:
            fputs(kUsage, stderr);
            return kBadArguments;
        }
    }
    if (!o.password_file.empty() && o.prompt) {
        fprintf(stderr, "korvldapsearch: -y and -W exclude each other\n");
        return kBadArguments;
    }
    if (optind < argc)
        o.filter = argv[optind++];
    for (; optind < argc; optind++)
        o.attrs.emplace_back(argv[optind]);
    return 0;
}

// The password, read from the file's first line or from the terminal without echo.
bool read_password(const Options &o, std::string &pw) {
    FILE *in = nullptr;
    bool tty = false;
    struct termios saved = {};
    if (!o.password_file.empty()) {
        in = fopen(o.password_file.c_str(), "r");
        if (in == nullptr) {
            fprintf(stderr, "korvldapsearch: cannot read %s: %s\n", o.password_file.c_str(),
                    strerror(errno));
            return false;
        }
    } else {
        in = fopen("/dev/tty", "r+");
        if (in == nullptr) {
            fprintf(stderr, "korvldapsearch: no terminal to ask for the password\n");
            return false;
        }
        tty = tcgetattr(fileno(in), &saved) == 0;
        if (tty) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(fileno(in), TCSAFLUSH, &quiet);
        }
        fputs("Password: ", stderr);
        fflush(stderr);
    }
    int ch;
    while ((ch = fgetc(in)) != EOF && ch != '\n')
        pw += static_cast<char>(ch);
    if (!pw.empty() && pw.back() == '\r')
        pw.pop_back();
    if (tty) {
        tcsetattr(fileno(in), TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    fclose(in);
    return true;
}

void wipe(std::string &secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// RFC 2849 SAFE-STRING: printable ASCII, not starting with a blank, ':' or '<', and here also
// not ending with a blank (which a reader would strip).
bool is_safe(const char *v, size_t n) {
    if (n == 0)
        return true;
    unsigned char first = static_cast<unsigned char>(v[0]);
    if (first == ' ' || first == ':' || first == '<' || v[n - 1] == ' ')
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c == 0 || c == '\n' || c == '\r' || c > 127)
            return false;
    }
    return true;
}

std::string base64(const char *data, size_t n) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i < n) {
        unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < n ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Writes "name: value" or "name:: base64", folded at 76 columns.
void put_line(FILE *out, const char *name, const char *value, size_t n) {
    std::string line = name;
    if (is_safe(value, n)) {
        line += ':';
        if (n > 0) {
            line += ' ';
            line.append(value, n);
        }
    } else {
        line += ":: ";
        line += base64(value, n);
    }
    const size_t width = 76;
    fwrite(line.data(), 1, line.size() < width ? line.size() : width, out);
    for (size_t pos = width; pos < line.size(); pos += width - 1) {
        fputs("\n ", out);
        size_t chunk = line.size() - pos < width - 1 ? line.size() - pos : width - 1;
        fwrite(line.data() + pos, 1, chunk, out);
    }
    fputc('\n', out);
}

void print_entry(LDAP *ld, LDAPMessage *entry, bool attrs_only) {
    char *dn = ldap_get_dn(ld, entry);
    put_line(stdout, "dn", dn != nullptr ? dn : "", dn != nullptr ? strlen(dn) : 0);
    ldap_memfree(dn);
    BerElement *it = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &it); a != nullptr;
         a = ldap_next_attribute(ld, entry, it)) {
        struct berval **vals = attrs_only ? nullptr : ldap_get_values_len(ld, entry, a);
        if (vals == nullptr)
            put_line(stdout, a, "", 0);
        for (struct berval **v = vals; v != nullptr && *v != nullptr; v++)
            put_line(stdout, a, (*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
        ldap_memfree(a);
    }
    ldap_ber_free(it);
    fputc('\n', stdout);
}

void print_reference(LDAP *ld, LDAPMessage *ref) {
    char **urls = nullptr;
    fputs("# search reference\n", stdout);
    if (ldap_parse_reference(ld, ref, &urls, nullptr, 0) == 0)
        for (char **u = urls; u != nullptr && *u != nullptr; u++)
            put_line(stdout, "ref", *u, strlen(*u));
    ldap_value_free(urls);
    fputc('\n', stdout);
}

// One search (one page when paging): prints what arrives and gives the result code. The
// paged-results cookie of the response replaces *cookie.
int run_search(LDAP *ld, const Options &o, LDAPControl **ctrls, struct berval **cookie,
               long *entries) {
    std::vector<char *> attrs;
    for (const std::string &a : o.attrs)
        attrs.push_back(const_cast<char *>(a.c_str()));
    attrs.push_back(nullptr);
    struct timeval limit = {o.time_limit, 0};
    int id = -1;
    int rc = ldap_search_ext(ld, o.base.c_str(), o.scope, o.filter.c_str(),
                             o.attrs.empty() ? nullptr : attrs.data(), o.attrs_only ? 1 : 0, ctrls,
                             nullptr, o.time_limit > 0 ? &limit : nullptr, o.size_limit, &id);
    if (rc != 0)
        return rc;
    for (;;) {
        LDAPMessage *msg = nullptr;
        int type = ldap_result(ld, id, LDAP_MSG_ONE, nullptr, &msg);
        if (type <= 0)
            return ldap_get_errno(ld);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            print_entry(ld, msg, o.attrs_only);
            (*entries)++;
            ldap_msgfree(msg);
            continue;
        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
            print_reference(ld, msg);
            ldap_msgfree(msg);
            continue;
        }
        int code = 0;
        char *matched = nullptr;
        char *text = nullptr;
        LDAPControl **resp = nullptr;
        rc = ldap_parse_result(ld, msg, &code, &matched, &text, nullptr, &resp, 1);
        if (rc == 0) {
            rc = code;
            if (matched != nullptr && *matched != '\0')
                printf("# matched: %s\n", matched);
            if (text != nullptr && *text != '\0')
                printf("# text: %s\n", text);
            ber_bvfree(*cookie);
            *cookie = nullptr;
            if (o.page_size > 0) {
                int size = 0;
                ldap_parse_page_control(ld, resp, &size, cookie);
            }
        }
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_controls_free(resp);
        return rc;
    }
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    int rc = parse_arguments(argc, argv, o);
    if (rc != 0)
        return rc;
    std::string password;
    if ((!o.password_file.empty() || o.prompt) && !read_password(o, password))
        return kBadArguments;

    LDAP *ld = ldap_init(const_cast<char *>(o.host.c_str()), o.port);
    if (ld == nullptr) {
        fprintf(stderr, "korvldapsearch: cannot use the host \"%s\"\n", o.host.c_str());
        wipe(password);
        return LDAP_PARAM_ERROR;
    }
    int version = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(1));

    if (o.have_bind_dn || !password.empty()) {
        rc = ldap_simple_bind_s(ld, o.have_bind_dn ? o.bind_dn.c_str() : nullptr,
                                password.empty() ? nullptr : password.c_str());
        wipe(password);
        if (rc != 0) {
            char *text = nullptr;
            ldap_get_lderrno(ld, nullptr, &text);
            fprintf(stderr, "korvldapsearch: bind failed: %s (%d)%s%s\n", ldap_err2string(rc), rc,
                    text != nullptr && *text != '\0' ? ": " : "", text != nullptr ? text : "");
            ldap_memfree(text);
            ldap_unbind(ld);
            return rc;
        }
    }

    LDAPControl *sort = nullptr;
    if (!o.sort_keys.empty()) {
        LDAPsortkey **keys = nullptr;
        rc = ldap_create_sort_keylist(&keys, o.sort_keys.c_str());
        if (rc == 0)
            rc = ldap_create_sort_control(ld, keys, 'T', &sort);
        ldap_free_sort_keylist(keys);
        if (rc != 0) {
            fprintf(stderr, "korvldapsearch: bad sort keys \"%s\": %s\n", o.sort_keys.c_str(),
                    ldap_err2string(rc));
            ldap_unbind(ld);
            return rc;
        }
    }

    long entries = 0;
    struct berval *cookie = nullptr;
    for (;;) {
        std::vector<LDAPControl *> ctrls;
        LDAPControl *page = nullptr;
        if (sort != nullptr)
            ctrls.push_back(sort);
        if (o.page_size > 0) {
            rc = ldap_create_page_control(ld, o.page_size, cookie, 'T', &page);
            if (rc != 0)
                break;
            ctrls.push_back(page);
        }
        ctrls.push_back(nullptr);
        rc = run_search(ld, o, ctrls.size() > 1 ? ctrls.data() : nullptr, &cookie, &entries);
        ldap_control_free(page);
        if (rc != 0 || o.page_size == 0 || cookie == nullptr || cookie->bv_len == 0)
            break;
    }
    ber_bvfree(cookie);
    ldap_control_free(sort);

    printf("# result: %d %s\n# entries: %ld\n", rc, ldap_err2string(rc), entries);
    if (rc != 0) {
        char *text = nullptr;
        ldap_get_lderrno(ld, nullptr, &text);
        if (text != nullptr && *text != '\0')
            fprintf(stderr, "korvldapsearch: %s (%d): %s\n", ldap_err2string(rc), rc, text);
        else
            fprintf(stderr, "korvldapsearch: %s (%d)\n", ldap_err2string(rc), rc);
        ldap_memfree(text);
    }
    fflush(stdout);
    ldap_unbind(ld);
    return rc;
}
