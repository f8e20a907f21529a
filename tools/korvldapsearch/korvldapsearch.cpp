// korvldapsearch: searches an LDAP directory with libkorvldap and prints what it finds as LDIF,
// with ldapsearch's command line (options.cpp) and output. Built on the library's internal
// interface, linked statically: results are printed message by message as they arrive, each
// entry walked once and written in large pieces. The password never reaches a trace, and one
// given with -w is wiped from the command line.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "conv.h"
#include "decode.h"
#include "ldap_bind.h"
#include "ldap_charset.h"
#include "ldap_controls.h"
#include "ldap_dn.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_free.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_tls.h"
#include "ldap_unbind.h"
#include "ldap_url.h"
#include "ldap_values.h"
#include "ldap_xlate.h"
#include "fber_io.h"
#include "fencode.h"
#include "ldif.h"
#include "options.h"

namespace {

constexpr const char *kManageDsaItOid = "2.16.840.1.113730.3.4.2";
constexpr const char *kDerefOid = "1.3.6.1.4.1.4203.666.5.16";
constexpr const char *kPasswordPolicyOid = "1.3.6.1.4.1.42.2.27.8.5.1";

// One server of -H: what the library's host list takes ("host:port", "[v6]:port" or a
// socket path) and what messages name.
struct Server {
    std::string host;    // host name, address or socket path
    int port = 0;        // 0 for a local socket
    bool secure = false; // ldaps://
};

// %XX escapes decoded with the URL parser's own unescaping.
std::string percent_decode(std::string text) {
    hex_unescape(text.data());
    text.resize(strlen(text.c_str()));
    return text;
}

// Splits the -H arguments into servers. false (with a message) for a URL that cannot be used.
bool parse_servers(const std::vector<std::string> &uris, std::vector<Server> &out) {
    std::vector<std::string> urls;
    for (const std::string &arg : uris) {
        size_t pos = 0;
        while (pos < arg.size()) {
            size_t end = arg.find_first_of(" \t,", pos);
            if (end == std::string::npos)
                end = arg.size();
            if (end > pos)
                urls.push_back(arg.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    if (urls.empty())
        urls.emplace_back("ldap://localhost");
    for (const std::string &url : urls) {
        size_t sep = url.find("://");
        std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
        for (char &ch : scheme)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        std::string rest = sep == std::string::npos ? "" : url.substr(sep + 3);
        rest = rest.substr(0, rest.find('/'));
        Server s;
        if (scheme == "ldapi") {
            s.host = percent_decode(rest);
            if (s.host.empty() || s.host[0] != '/') {
                fprintf(stderr, "korvldapsearch: %s: ldapi:// needs the socket's absolute path\n",
                        url.c_str());
                return false;
            }
        } else if (scheme == "ldap" || scheme == "ldaps") {
            s.secure = scheme == "ldaps";
            std::string port;
            if (!rest.empty() && rest[0] == '[') {
                size_t close = rest.find(']');
                if (close == std::string::npos) {
                    fprintf(stderr, "korvldapsearch: %s: unclosed '['\n", url.c_str());
                    return false;
                }
                s.host = rest.substr(1, close - 1);
                if (close + 1 < rest.size() && rest[close + 1] == ':')
                    port = rest.substr(close + 2);
            } else {
                size_t colon = rest.rfind(':');
                s.host = rest.substr(0, colon);
                if (colon != std::string::npos)
                    port = rest.substr(colon + 1);
            }
            s.host = percent_decode(s.host);
            if (s.host.empty())
                s.host = "localhost";
            char *end = nullptr;
            long p = port.empty() ? (s.secure ? 636 : 389) : strtol(port.c_str(), &end, 10);
            if (p <= 0 || p > 65535 || (end != nullptr && *end != '\0')) {
                fprintf(stderr, "korvldapsearch: %s: bad port\n", url.c_str());
                return false;
            }
            s.port = static_cast<int>(p);
        } else {
            fprintf(stderr, "korvldapsearch: %s: not an ldap://, ldaps:// or ldapi:// URL\n",
                    url.c_str());
            return false;
        }
        // A session is secure as a whole: its servers are all ldaps:// or none is.
        if (!out.empty() && out[0].secure != s.secure) {
            fprintf(stderr, "korvldapsearch: %s: ldaps:// and other servers cannot be mixed\n",
                    url.c_str());
            return false;
        }
        out.push_back(s);
    }
    return true;
}

std::string host_list(const std::vector<Server> &servers) {
    std::string list;
    for (const Server &s : servers) {
        if (!list.empty())
            list += ' ';
        if (s.port == 0)
            list += s.host;
        else if (s.host.find(':') != std::string::npos)
            list += "[" + s.host + "]:" + std::to_string(s.port);
        else
            list += s.host + ":" + std::to_string(s.port);
    }
    return list;
}

// Says why each server could not be reached: the library gives only 81 or 91, so each server
// is connected once more here, with the same time-out, to learn the system's error.
void explain_connect_failure(const std::vector<Server> &servers, int timeout) {
    for (const Server &s : servers) {
        std::string name = s.port == 0 ? s.host
                           : s.host.find(':') == std::string::npos
                               ? s.host + ":" + std::to_string(s.port)
                               : "[" + s.host + "]:" + std::to_string(s.port);
        int err = 0;
        if (s.port == 0) {
            struct sockaddr_un sun = {};
            sun.sun_family = AF_UNIX;
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (s.host.size() >= sizeof sun.sun_path)
                err = ENAMETOOLONG;
            else if (fd < 0)
                err = errno;
            else {
                memcpy(sun.sun_path, s.host.c_str(), s.host.size() + 1);
                if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0)
                    err = errno;
            }
            if (fd >= 0)
                close(fd);
        } else {
            struct addrinfo hints = {};
            hints.ai_socktype = SOCK_STREAM;
            struct addrinfo *res = nullptr;
            int gai = getaddrinfo(s.host.c_str(), std::to_string(s.port).c_str(), &hints, &res);
            if (gai != 0) {
                fprintf(stderr, "korvldapsearch: connect to %s: %s\n", name.c_str(),
                        gai_strerror(gai));
                continue;
            }
            err = ECONNREFUSED;
            for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
                int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
                if (fd < 0) {
                    err = errno;
                    continue;
                }
                if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                    err = 0;
                } else if (errno == EINPROGRESS) {
                    struct pollfd p = {fd, POLLOUT, 0};
                    int n = poll(&p, 1, timeout > 0 ? timeout * 1000 : -1);
                    socklen_t len = sizeof err;
                    if (n == 0)
                        err = ETIMEDOUT;
                    else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                        err = errno;
                } else {
                    err = errno;
                }
                close(fd);
                if (err == 0)
                    break;
            }
            freeaddrinfo(res);
        }
        if (err != 0)
            fprintf(stderr, "korvldapsearch: connect to %s: %s\n", name.c_str(), strerror(err));
        else
            fprintf(stderr, "korvldapsearch: connect to %s: the server accepts now\n",
                    name.c_str());
    }
}

// A password, read from the first line of file or, when file is empty, from the terminal
// without echo (from standard input, the prompt on standard error, when the process has no
// terminal). Echo goes off without flushing what was typed ahead, and standard input keeps
// what follows the line (for -f - and the prompts of pr= and vlv=).
bool read_password(const std::string &file, std::string &pw) {
    FILE *in = nullptr;
    bool tty = false;
    struct termios saved = {};
    if (!file.empty()) {
        in = fopen(file.c_str(), "r");
        if (in == nullptr) {
            fprintf(stderr, "korvldapsearch: cannot read %s: %s\n", file.c_str(), strerror(errno));
            return false;
        }
    } else {
        in = fopen("/dev/tty", "r+");
        if (in == nullptr)
            in = stdin;
        tty = tcgetattr(fileno(in), &saved) == 0;
        if (tty) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(fileno(in), TCSANOW, &quiet);
        }
        fputs("Enter LDAP Password: ", stderr);
        fflush(stderr);
    }
    int ch;
    while ((ch = fgetc(in)) != EOF && ch != '\n')
        pw += static_cast<char>(ch);
    if (!pw.empty() && pw.back() == '\r')
        pw.pop_back();
    if (tty) {
        tcsetattr(fileno(in), TCSANOW, &saved);
        fputs("\n", stderr);
    }
    if (in != stdin)
        fclose(in);
    return true;
}

void wipe(std::string &secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// The key database of the security environment: --keydb, else ldap.conf's TLS_CACERT, else
// TLS_CACERTDIR, else the library's default database (its name in *fallback, to be released).
const char *key_database(const Options &o, char **fallback) {
    *fallback = nullptr;
    for (const std::string *name : {&o.keydb, &o.tls_cacert, &o.tls_cacertdir})
        if (!name->empty())
            return name->c_str();
    getDefaultKeyName("ldapkey.kdb", '/', fallback);
    return *fallback;
}

// The security environment: the key database above with its password from --keydb-pass-file
// (a PKCS #12 database without one: its stash file), TLS_CERT/TLS_KEY as client identity and
// TLS_REQCERT. Once per run; 0, or the library's code after a message that names the database
// (kUsageError when the password file cannot be read).
int init_security(const Options &o) {
    static int done = -1;
    if (done >= 0)
        return done;
    std::string pw;
    if (!o.keydb_pass_file.empty() && !read_password(o.keydb_pass_file, pw))
        return done = kUsageError;
    char *fallback = nullptr;
    const char *db = key_database(o, &fallback);
    if (!o.tls_cert.empty())
        ldap_ssl_set_client_pem(o.tls_cert.c_str(),
                                o.tls_key.empty() ? nullptr : o.tls_key.c_str());
    if (o.tls_reqcert < 3) {
        ldap_ssl_set_peer_check(o.tls_reqcert == 2);
        fprintf(stderr,
                o.tls_reqcert == 2
                    ? "korvldapsearch: warning: TLS_REQCERT try: a server that shows no "
                      "certificate is not verified\n"
                    : "korvldapsearch: warning: TLS_REQCERT %s: the server's certificate is not "
                      "verified; anyone on the way can pose as the server\n",
                o.tls_reqcert == 0 ? "never" : "allow");
    }
    int reason = 0;
    int rc = ldap_ssl_client_init(db, pw.empty() ? nullptr : pw.c_str(), 0, &reason);
    wipe(pw);
    if (rc != 0)
        fprintf(stderr, "korvldapsearch: key database %s: %s (%d); %s (%d)\n",
                db != nullptr ? db : "(none)", ldap_err2string(rc), rc, ssl_err2string(reason),
                reason);
    free(fallback);
    return done = rc;
}

// A secure session on the security environment with the client certificate of --cert-label.
// Null after a message.
LDAP *open_secure(const Options &o, const std::string &hosts) {
    if (init_security(o) != 0)
        return nullptr;
    return ldap_ssl_init(const_cast<char *>(hosts.c_str()), 636,
                         o.cert_label.empty() ? nullptr : o.cert_label.c_str());
}

struct Search {
    const Options &o;
    LDAP *ld;
    LdifWriter w;
    std::vector<char *> attrs; // null-terminated, or empty for all
    long entries = 0;
    long references = 0;
    long responses = 0;
    bool sent = false; // the last search went out (its footer is printed)
    // -l counted from the first search request (unset before it, or without -l)
    std::chrono::steady_clock::time_point search_deadline = {};
    int page_size = 0; // pr= (0: no paging)
    bool page_prompt = true;
    bool page_critical = false;
    std::vector<LDAPControl *> fixed = {}; // request controls of every search, built once
    // vlv=: the window asked for next, and the target position and list size of the last
    // answer (the next window starts after that target, as in ldapsearch).
    bool vlv = false;
    bool vlv_critical = false;
    int vlv_before = 0, vlv_after = 0, vlv_offset = 0, vlv_count = 0;
    std::string vlv_value = {}; // the assertion value of the BEFORE/AFTER:VALUE form
    bool vlv_by_value = false;
    unsigned long vlv_target = 0, vlv_size = 0;
    std::string vlv_context = {}; // the server's context of the last answer, sent back with the
                                  // next window so that it keeps its sorted list
};

// The text ldapsearch gives a result code in its LDIF and its diagnostics (the library's
// table, ldap_err2string, is the library's own).
const char *result_text(int code) {
    static const char *const texts[] = {"Success",
                                        "Operations error",
                                        "Protocol error",
                                        "Time limit exceeded",
                                        "Size limit exceeded",
                                        "Compare False",
                                        "Compare True",
                                        "Authentication method not supported",
                                        "Strong(er) authentication required",
                                        "Partial results and referral received",
                                        "Referral",
                                        "Administrative limit exceeded",
                                        "Critical extension is unavailable",
                                        "Confidentiality required",
                                        "SASL bind in progress",
                                        nullptr,
                                        "No such attribute",
                                        "Undefined attribute type",
                                        "Inappropriate matching",
                                        "Constraint violation",
                                        "Type or value exists",
                                        "Invalid syntax"};
    static const struct {
        int code;
        const char *text;
    } others[] = {{32, "No such object"},
                  {33, "Alias problem"},
                  {34, "Invalid DN syntax"},
                  {35, "Entry is a leaf"},
                  {36, "Alias dereferencing problem"},
                  {47, "Proxy Authorization Failure (X)"},
                  {48, "Inappropriate authentication"},
                  {49, "Invalid credentials"},
                  {50, "Insufficient access"},
                  {51, "Server is busy"},
                  {52, "Server is unavailable"},
                  {53, "Server is unwilling to perform"},
                  {54, "Loop detected"},
                  {64, "Naming violation"},
                  {65, "Object class violation"},
                  {66, "Operation not allowed on non-leaf"},
                  {67, "Operation not allowed on RDN"},
                  {68, "Already exists"},
                  {69, "Cannot modify object class"},
                  {70, "Results too large"},
                  {71, "Operation affects multiple DSAs"},
                  {76, "Virtual List View error"},
                  {80, "Other (e.g., implementation specific) error"},
                  {113, "LCUP Resources Exhausted"},
                  {114, "LCUP Security Violation"},
                  {115, "LCUP Invalid Data"},
                  {116, "LCUP Unsupported Scheme"},
                  {117, "LCUP Reload Required"},
                  {118, "Cancelled"},
                  {119, "No Operation to Cancel"},
                  {120, "Too Late to Cancel"},
                  {121, "Cannot Cancel"},
                  {122, "Assertion Failed"},
                  {123, "Proxied Authorization Denied"},
                  {4096, "Content Sync Refresh Required"},
                  {16654, "No Operation (X)"}};
    if (code >= 0 && code < static_cast<int>(sizeof texts / sizeof texts[0]) &&
        texts[code] != nullptr)
        return texts[code];
    for (const auto &o : others)
        if (o.code == code)
            return o.text;
    if (code >= 4096 && code < 16384)
        return "Unknown (extension) error";
    if (code >= 16384 && code < 65536)
        return "Unknown (private extension) error";
    return "Unknown error";
}

// The error line of the library's last failure on ld for what ("bind", "search").
int report_failure(Search &s, const char *what, int rc, const std::vector<Server> &servers) {
    char *text = nullptr;
    ldap_get_lderrno(s.ld, nullptr, &text);
    fprintf(stderr, "korvldapsearch: %s: %s (%d)\n", what, ldap_err2string(rc), rc);
    if (text != nullptr && *text != '\0')
        fprintf(stderr, "\tadditional info: %s\n", text);
    ldap_memfree(text);
    if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR)
        explain_connect_failure(servers, s.o.net_timeout);
    return rc;
}

// Waits for the next message of id, bounded by -l (0: no bound): a wait before the search
// (bind, whoami) has the whole limit, and once the first search is sent every wait has only what
// is left of the limit counted from then, so that -l bounds the whole search. The type, 0 on
// time-out, -1 on failure.
int next_message(Search &s, int id, int all, LDAPMessage **msg) {
    if (s.o.time_limit <= 0) {
        // TIMEOUT of ldap.conf bounds each wait when -l does not bound the search.
        struct timeval each = {s.o.api_timeout, 0};
        return ldap_result(s.ld, id, all, s.o.api_timeout > 0 ? &each : nullptr, msg);
    }
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    auto end = s.search_deadline != clock::time_point{}
                   ? s.search_deadline
                   : now + std::chrono::seconds(s.o.time_limit);
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
    if (us < 0)
        us = 0;
    struct timeval limit = {static_cast<time_t>(us / 1000000),
                            static_cast<suseconds_t>(us % 1000000)};
    return ldap_result(s.ld, id, all, &limit, msg);
}

int timed_out(Search &s, const char *what) {
    fprintf(stderr, "korvldapsearch: %s: no answer from the server within %d seconds\n", what,
            s.o.time_limit > 0 ? s.o.time_limit : s.o.api_timeout);
    ldap_set_lderrno(s.ld, LDAP_TIMEOUT, nullptr, nullptr);
    return LDAP_TIMEOUT;
}

// SASL bind through the library's plug-in for the mechanism: -U, -X and -R go to it as the
// words of the bind's name, the password as its credentials.
int sasl_bind(Search &s, const std::string &password, const std::vector<Server> &servers) {
    const Options &o = s.o;
    std::string names = o.sasl_user;
    for (const auto &[key, value] :
         {std::pair<const char *, std::string>{"authzid=", o.sasl_authzid},
          {"realm=", o.sasl_realm},
          {"secprops=", o.sasl_secprops}})
        if (!value.empty())
            names += (names.empty() ? "" : " ") + std::string(key) + value;
    if (!o.sasl_quiet)
        fprintf(stderr, "SASL/%s authentication started\n", o.sasl_mech.c_str());
    std::string secret = password;
    berval cred = {static_cast<uint32_t>(secret.size()), secret.data()};
    int rc = ldap_sasl_bind_s(s.ld, names.c_str(), o.sasl_mech.c_str(),
                              secret.empty() ? nullptr : &cred, nullptr, nullptr, nullptr);
    explicit_bzero(secret.data(), secret.size());
    return rc == 0 ? 0 : report_failure(s, "bind", rc, servers);
}

inline uint32_t next_element(BerElement &it, const char **at, uint32_t *len);

// A cursor over the contents [at, at + len) of an element read from outer.
BerElement inner(const BerElement &outer, const char *at, uint32_t len) {
    BerElement in = outer;
    in.ber_ptr = const_cast<char *>(at);
    in.ber_end = const_cast<char *>(at) + len;
    return in;
}

// What a password-policy response control of a bind says, as ldapsearch appends it to the
// bind's line: "; ERROR" and " (WARNING)"; "" without one (or one that does not decode).
std::string policy_text(LDAPControl **ctrls) {
    static const char *const errors[] = {"Password expired",
                                         "Account locked",
                                         "Password must be changed",
                                         "Policy prevents password modification",
                                         "Policy requires old password in order to modify",
                                         "Password fails quality checks",
                                         "Password is too short for policy",
                                         "Password has been changed too recently",
                                         "New password is in list of old passwords"};
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
        if (strcmp((*c)->ctl_oid, kPasswordPolicyOid) != 0 || (*c)->ctl_value.bv_val == nullptr)
            continue;
        BerElement whole = inner(BerElement{}, (*c)->ctl_value.bv_val, (*c)->ctl_value.bv_len);
        const char *at = nullptr;
        uint32_t len = 0;
        if (next_element(whole, &at, &len) != 0x30)
            return "";
        BerElement seq = inner(whole, at, len);
        std::string error, warning;
        auto number = [](const char *p, uint32_t n) {
            long v = n > 0 && (static_cast<unsigned char>(p[0]) & 0x80) ? -1 : 0;
            for (uint32_t i = 0; i < n && i < sizeof v; i++)
                v = v << 8 | static_cast<unsigned char>(p[i]);
            return v;
        };
        while (seq.ber_ptr < seq.ber_end) {
            uint32_t tag = next_element(seq, &at, &len);
            if (tag == 0xa0) { // warning: [0] seconds before expiry or [1] grace logins left
                BerElement w = inner(seq, at, len);
                const char *v = nullptr;
                uint32_t n = 0;
                uint32_t which = next_element(w, &v, &n);
                if (which == 0x80)
                    warning = " (Password expires in " + std::to_string(number(v, n)) + " seconds)";
                else if (which == 0x81)
                    warning = " (Password expired, " + std::to_string(number(v, n)) +
                              " grace logins remain)";
            } else if (tag == 0x81) { // error
                long e = number(at, len);
                if (e >= 0 && e < static_cast<long>(sizeof errors / sizeof errors[0]))
                    error = std::string("; ") + errors[e];
            } else {
                return "";
            }
        }
        return error + warning;
    }
    return "";
}

// Simple bind (anonymous without -D), bounded by -l as every wait is; with -e ppolicy the
// password-policy request goes with it and what the answer says is added to the bind's line.
int bind(Search &s, const std::string &password, const std::vector<Server> &servers) {
    const Options &o = s.o;
    if (!o.sasl_mech.empty())
        return sasl_bind(s, password, servers);
    // BINDDN of the configuration names whom a password given is for.
    const char *dn = o.have_bind_dn      ? o.bind_dn.c_str()
                     : !password.empty() ? o.conf_bind_dn.c_str()
                                         : "";
    bool policy = find_extension(o, "ppolicy") != nullptr;
    LDAPControl *request[2] = {nullptr, nullptr};
    int rc = policy ? ldap_create_control(&request[0], kPasswordPolicyOid, 0, nullptr, 0) : 0;
    int id = -1;
    if (rc == 0 && (rc = ldap_start_operation(s.ld)) == 0) {
        rc = ldap_simple_bind_direct(s.ld, dn, password.c_str(), policy ? request : nullptr, &id,
                                     nullptr);
        ldap_end_operation(s.ld);
    }
    ldap_control_free(request[0]);
    if (rc != 0)
        return report_failure(s, "bind", rc, servers);
    LDAPMessage *res = nullptr;
    int type = next_message(s, id, LDAP_MSG_ALL, &res);
    if (type == 0)
        return timed_out(s, "bind");
    if (type < 0)
        return report_failure(s, "bind", ldap_get_errno(s.ld), servers);
    int code = 0;
    char *text = nullptr;
    LDAPControl **ctrls = nullptr;
    rc = ldap_parse_result(s.ld, res, &code, nullptr, &text, nullptr, &ctrls, 1);
    std::string said = rc == 0 ? policy_text(ctrls) : "";
    if (rc == 0 && (code != 0 || !said.empty())) {
        fprintf(stderr, "korvldapsearch: bind: %s (%d)%s\n", result_text(code), code, said.c_str());
        if (code != 0 && text != nullptr && *text != '\0')
            fprintf(stderr, "\tadditional info: %s\n", text);
        rc = code;
    } else if (rc != 0) {
        report_failure(s, "bind", rc, servers);
    }
    ldap_controls_free(ctrls);
    ldap_memfree(text);
    return rc;
}

// -Z: StartTLS before the bind, going on in clear with a warning when it fails (as ldapsearch
// does); -ZZ: StartTLS required. The security environment is the one of ldaps://.
int start_tls(Search &s, const std::vector<Server> &servers) {
    const Options &o = s.o;
    int rc = init_security(o);
    if (rc == kUsageError)
        return rc;
    if (rc == 0 && !o.cert_label.empty())
        rc = ldap_ssl_set_cert_label(s.ld, o.cert_label.c_str());
    if (rc != 0) {
        // Nothing was asked of the server: the connection is still in clear.
        if (o.starttls > 1)
            return rc;
        fprintf(stderr, "korvldapsearch: warning: StartTLS not tried (no security environment); "
                        "going on in clear\n");
        return 0;
    }
    rc = ldap_start_tls_s_np(s.ld);
    if (rc == 0)
        return 0;
    // 112 to 120 but 114 come after the server's consent: it now speaks TLS only, and the
    // connection can go on neither secure nor in clear.
    bool after_consent = rc >= LDAP_SSL_ALREADY_INITIALIZED &&
                         rc <= LDAP_SSL_PASSWORD_NOT_SPECIFIED && rc != LDAP_SSL_NOT_INITIALIZED;
    if (o.starttls > 1 || after_consent) {
        report_failure(s, "StartTLS", rc, servers);
        if (after_consent)
            fprintf(stderr, "korvldapsearch: the server accepted StartTLS and the TLS handshake "
                            "failed: the connection is closed\n");
        return rc;
    }
    char *text = nullptr;
    ldap_get_lderrno(s.ld, nullptr, &text);
    fprintf(stderr,
            "korvldapsearch: warning: the server refused StartTLS: %s (%d)%s%s; going on in "
            "clear\n",
            ldap_err2string(rc), rc, text != nullptr && *text != '\0' ? ": " : "",
            text != nullptr ? text : "");
    ldap_memfree(text);
    return 0;
}

// Prints the identity the server holds for the session, as ldapwhoami does: "dn:..." or
// "anonymous"; bounded by -l.
int print_whoami(Search &s, const std::vector<Server> &servers) {
    int id = -1;
    int rc =
        ldap_extended_operation(s.ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &id);
    if (rc != 0)
        return report_failure(s, "whoami", rc, servers);
    LDAPMessage *res = nullptr;
    int type = next_message(s, id, LDAP_MSG_ALL, &res);
    if (type == 0)
        return timed_out(s, "whoami");
    if (type < 0)
        return report_failure(s, "whoami", ldap_get_errno(s.ld), servers);
    struct berval *identity = nullptr;
    rc = ldap_parse_extended_result(s.ld, res, nullptr, &identity, 1);
    if (rc != 0) {
        ber_bvfree(identity);
        return report_failure(s, "whoami", rc, servers);
    }
    if (identity == nullptr || identity->bv_len == 0)
        puts("anonymous");
    else
        printf("%.*s\n", static_cast<int>(identity->bv_len), identity->bv_val);
    ber_bvfree(identity);
    return 0;
}

const char *scope_name(int scope) {
    static const char *const names[] = {"baseObject", "oneLevel", "subtree", "children"};
    return names[scope];
}

// Reads a VLV window, "BEFORE/AFTER/OFFSET/COUNT" or "BEFORE/AFTER:VALUE", into s.
bool parse_window(Search &s, const std::string &text) {
    int before = 0, after = 0, offset = 0, count = 0, used = 0;
    const char *v = text.c_str();
    if (sscanf(v, "%d/%d/%d/%d%n", &before, &after, &offset, &count, &used) == 4 &&
        v[used] == '\0') {
        s.vlv_by_value = false;
        s.vlv_offset = offset;
        s.vlv_count = count;
    } else if (sscanf(v, "%d/%d:%n", &before, &after, &used) == 2 && used > 0) {
        s.vlv_by_value = true;
        s.vlv_value = v + used;
    } else {
        return false;
    }
    s.vlv_before = before;
    s.vlv_after = after;
    return true;
}

std::string window_text(const Search &s) {
    std::string w = std::to_string(s.vlv_before) + "/" + std::to_string(s.vlv_after);
    if (s.vlv_by_value)
        return w + ":" + s.vlv_value;
    return w + "/" + std::to_string(s.vlv_offset) + "/" + std::to_string(s.vlv_count);
}

// The VLV request control of the current window: 0 or the library's code.
int make_window_control(Search &s, LDAPControl **out) {
    LDAPVLVInfo info = {};
    struct berval assertion = {};
    struct berval context = {static_cast<uint32_t>(s.vlv_context.size()), s.vlv_context.data()};
    if (!s.vlv_context.empty())
        info.vlv_context = &context;
    info.vlv_before_count = s.vlv_before;
    info.vlv_after_count = s.vlv_after;
    if (s.vlv_by_value) {
        assertion.bv_len = static_cast<uint32_t>(s.vlv_value.size());
        assertion.bv_val = s.vlv_value.data();
        info.vlv_attrvalue = &assertion;
    } else {
        info.vlv_offset = s.vlv_offset;
        info.vlv_count = s.vlv_count;
    }
    int rc = ldap_create_vlv_control(s.ld, &info, out);
    if (rc == 0)
        (*out)->ctl_iscritical = s.vlv_critical;
    return rc;
}

// The comment lines and version line that start the output, as ldapsearch writes them.
void print_header(Search &s, const std::string &base) {
    const Options &o = s.o;
    std::string h;
    if (o.ldif_level == 0)
        h += "# extended LDIF\n";
    else if (o.ldif_level < 3)
        h += "version: 1\n\n";
    if (o.ldif_level < 2) {
        h += "#\n# LDAPv" + std::to_string(o.version) + "\n";
        h += "# base <" + base + ">" + (o.have_base ? "" : " (default)") + " with scope " +
             scope_name(o.scope) + "\n";
        h += std::string("# filter") + (o.file.empty() ? "" : " pattern") + ": " + o.filter + "\n";
        h += "# requesting: ";
        if (o.attrs.empty())
            h += "ALL";
        for (const std::string &a : o.attrs)
            h += a + " ";
        h += "\n";
        auto critical = [](bool c) { return c ? " critical" : ""; };
        if (o.manage_dsait > 0)
            h += std::string("# with manageDSAit") + critical(o.manage_dsait > 1) + " control\n";
        if (s.page_size > 0)
            h += std::string("# with pagedResults") + critical(s.page_critical) +
                 " control: size=" + std::to_string(s.page_size) + "\n";
        if (const Extension *e = find_extension(o, "sss"))
            h += std::string("# with server side sorting") + critical(e->critical) + " control\n";
        if (s.vlv)
            h += std::string("# with virtual list view") + critical(s.vlv_critical) +
                 " control: " + window_text(s) + "\n";
        if (const Extension *e = find_extension(o, "ps"))
            h += std::string("# with persistent search") + critical(e->critical) + " control\n";
        if (const Extension *e = find_extension(o, "deref"))
            h += std::string("# with dereference") + critical(e->critical) + " control\n";
        if (const Extension *e = find_extension(o, "noop"))
            h += std::string("# with noop") + critical(e->critical) + " control\n";
        if (const Extension *e = find_extension(o, "mv"))
            h += std::string("# with valuesReturnFilter") + critical(e->critical) +
                 " control: " + e->value + "\n";
        if (const Extension *e = find_extension(o, "subentries"))
            h += std::string("# with subentries") + critical(e->critical) +
                 " control: " + (e->value == "false" ? "false" : "true") + "\n";
        h += "#\n\n";
    }
    ldif_put_raw(s.w, h);
    ldif_flush(s.w);
}

// A BER element of tag and contents (definite length, shortest form).
std::string ber_tlv(unsigned char tag, const std::string &contents) {
    std::string out(1, static_cast<char>(tag));
    size_t n = contents.size();
    if (n < 128) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n > 0; n >>= 8)
            len.insert(len.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + contents;
}

// The value of the matched-values control: the filter list of mv= as a sequence of filters.
int values_return_filter(const std::string &list, std::string &value) {
    BerElement *ber = fber_alloc();
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    std::string text = list;
    struct berval *bv = nullptr;
    int rc = fber_printf(ber, "{") == -1 || put_filter_list(ber, text.data()) == -1 ||
                     fber_printf(ber, "}") == -1 || fber_flatten(ber, &bv) == -1
                 ? LDAP_FILTER_ERROR
                 : 0;
    if (rc == 0)
        value.assign(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
    fber_free(ber);
    return rc;
}

// The controls of the named extensions of -e and -E other than those with a handling of their
// own (manageDSAit, assert, pr, sss, vlv, ps). 0, or an exit status after a message.
int build_extension_controls(Search &s) {
    static const struct {
        const char *name;
        const char *oid;
    } oids[] = {{"authzid", LDAP_CONTROL_PROXYAUTH},
                {"chaining", "1.3.6.1.4.1.4203.666.11.3"},
                {"noop", "1.3.6.1.4.1.4203.666.5.2"},
                {"relax", "1.3.6.1.4.1.4203.666.5.12"},
                {"preread", "1.3.6.1.1.13.1"},
                {"postread", "1.3.6.1.1.13.2"},
                {"domainScope", "1.2.840.113556.1.4.1339"},
                {"dontUseCopy", "1.3.6.1.1.22"},
                {"mv", "1.2.826.0.1.3344810.2.3"},
                {"subentries", "1.3.6.1.4.1.4203.1.10.1"},
                {"accountUsability", "1.3.6.1.4.1.42.2.27.9.5.8"},
                {"showDeleted", "1.2.840.113556.1.4.417"},
                {"extendedDn", "1.2.840.113556.1.4.529"},
                {"deref", kDerefOid}};
    static const char *const behaviours[] = {"chainingPreferred", "chainingRequired",
                                             "referralsPreferred", "referralsRequired"};
    for (const Extension &e : s.o.extensions) {
        const char *oid = nullptr;
        for (const auto &o : oids)
            if (e.name == o.name)
                oid = o.oid;
        if (oid == nullptr)
            continue;
        std::string value;
        bool has_value = true;
        if (e.name == "authzid") {
            value = e.value;
        } else if (e.name == "chaining" && !e.value.empty()) {
            std::string items;
            size_t pos = 0;
            while (pos <= e.value.size()) {
                size_t end = e.value.find('/', pos);
                std::string word = e.value.substr(pos, end == std::string::npos ? end : end - pos);
                for (int i = 0; i < 4; i++)
                    if (word == behaviours[i])
                        items += ber_tlv(0x0a, std::string(1, static_cast<char>(i)));
                if (end == std::string::npos)
                    break;
                pos = end + 1;
            }
            value = ber_tlv(0x30, items);
        } else if (e.name == "preread" || e.name == "postread") {
            std::string attrs;
            size_t pos = 0;
            while (!e.value.empty() && pos <= e.value.size()) {
                size_t end = e.value.find(',', pos);
                attrs +=
                    ber_tlv(0x04, e.value.substr(pos, end == std::string::npos ? end : end - pos));
                if (end == std::string::npos)
                    break;
                pos = end + 1;
            }
            value = ber_tlv(0x30, attrs);
        } else if (e.name == "mv") {
            if (values_return_filter(e.value, value) != 0) {
                fprintf(stderr, "Bad ValuesReturnFilter: %s\n", e.value.c_str());
                return kUsageError;
            }
        } else if (e.name == "subentries") {
            value = ber_tlv(0x01, std::string(1, e.value == "false" ? '\0' : '\xff'));
        } else if (e.name == "deref") {
            // "ATTR:A,B;ATTR2:C": a sequence of {ATTR, {A, B}}.
            std::string specs;
            for (size_t pos = 0; pos < e.value.size();) {
                size_t end = std::min(e.value.find(';', pos), e.value.size());
                std::string one = e.value.substr(pos, end - pos);
                pos = end + 1;
                size_t colon = one.find(':');
                if (colon == std::string::npos)
                    continue;
                std::string attrs;
                for (size_t at = colon + 1; at < one.size();) {
                    size_t comma = std::min(one.find(',', at), one.size());
                    if (comma > at)
                        attrs += ber_tlv(0x04, one.substr(at, comma - at));
                    at = comma + 1;
                }
                specs += ber_tlv(0x30, ber_tlv(0x04, one.substr(0, colon)) + ber_tlv(0x30, attrs));
            }
            value = ber_tlv(0x30, specs);
        } else if (e.name == "extendedDn") {
            int flag = atoi(e.value.c_str());
            value = ber_tlv(0x30, ber_tlv(0x02, std::string(1, static_cast<char>(flag & 0x7f))));
        } else {
            has_value = false;
        }
        LDAPControl *made = nullptr;
        int rc = ldap_create_control(&made, oid, static_cast<uint32_t>(value.size()),
                                     has_value ? value.data() : nullptr, e.critical);
        if (rc != 0)
            return rc;
        s.fixed.push_back(made);
    }
    return 0;
}

// Builds the controls that stay the same for every search. 0, or an exit status.
int build_fixed_controls(Search &s) {
    const Options &o = s.o;
    int rc = 0;
    LDAPControl *made = nullptr;
    if (o.manage_dsait > 0) {
        rc = ldap_create_control(&made, kManageDsaItOid, 0, nullptr, o.manage_dsait > 1);
        if (rc != 0)
            return rc;
        s.fixed.push_back(made);
    }
    if (const Extension *e = find_extension(o, "sss")) {
        std::string keys = e->value;
        std::replace(keys.begin(), keys.end(), '/', ' ');
        LDAPsortkey **list = nullptr;
        rc = ldap_create_sort_keylist(&list, keys.c_str());
        if (rc == 0)
            rc = ldap_create_sort_control(s.ld, list, e->critical ? 'T' : 'F', &made);
        ldap_free_sort_keylist(list);
        if (rc != 0) {
            fprintf(stderr, "korvldapsearch: sss=%s: %s (%d)\n", e->value.c_str(),
                    ldap_err2string(rc), rc);
            return kUsageError;
        }
        s.fixed.push_back(made);
    }
    if (const Extension *e = find_extension(o, "vlv")) {
        if (!parse_window(s, e->value)) {
            fprintf(stderr,
                    "korvldapsearch: vlv=%s: want BEFORE/AFTER/OFFSET/COUNT or "
                    "BEFORE/AFTER:VALUE\n",
                    e->value.c_str());
            return kUsageError;
        }
        if (find_extension(o, "sss") == nullptr) {
            fputs("korvldapsearch: vlv= needs a server-side sort (-E sss=)\n", stderr);
            return kUsageError;
        }
        s.vlv = true;
        s.vlv_critical = e->critical;
    }
    if (const Extension *e = find_extension(o, "ps")) {
        int types = 0, changes_only = 1, echg = 1;
        std::string ps_value = e->value;
        std::string list = ps_value.substr(0, ps_value.find('/'));
        size_t p1 = ps_value.find('/');
        size_t p2 = p1 == std::string::npos ? p1 : ps_value.find('/', p1 + 1);
        if (p1 != std::string::npos)
            changes_only = atoi(ps_value.substr(p1 + 1).c_str());
        if (p2 != std::string::npos)
            echg = atoi(ps_value.substr(p2 + 1).c_str());
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t end = list.find(',', pos);
            std::string t = list.substr(pos, end == std::string::npos ? end : end - pos);
            if (t == "any")
                types |= 15;
            else if (t == "add")
                types |= 1;
            else if (t == "delete")
                types |= 2;
            else if (t == "modify")
                types |= 4;
            else if (t == "modrdn")
                types |= 8;
            else {
                fprintf(stderr, "korvldapsearch: ps=%s: unknown change type \"%s\"\n",
                        ps_value.c_str(), t.c_str());
                return kUsageError;
            }
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        rc = ldap_create_persistentsearch_control(s.ld, types, changes_only, echg,
                                                  e->critical ? 'T' : 'F', &made);
        if (rc != 0)
            return rc;
        s.fixed.push_back(made);
    }
    if (const Extension *e = find_extension(o, "assert")) {
        rc = ldap_create_assertion_control(s.ld, e->value.c_str(), e->critical, &made);
        if (rc != 0) {
            fprintf(stderr, "korvldapsearch: assert=%s: %s (%d)\n", e->value.c_str(),
                    ldap_err2string(rc), rc);
            return rc;
        }
        s.fixed.push_back(made);
    }
    rc = build_extension_controls(s);
    if (rc != 0)
        return rc;
    // Controls named by their OID: "=:text" or "=::base64" gives the value.
    for (const Extension &e : o.extensions) {
        if (!isdigit(static_cast<unsigned char>(e.name[0])))
            continue;
        std::string value;
        bool has_value = e.value.compare(0, 1, ":") == 0;
        if (e.value.compare(0, 2, "::") == 0) {
            if (!ldif_unbase64(e.value.substr(2), value)) {
                fprintf(stderr, "korvldapsearch: %s: the value is not base64\n", e.name.c_str());
                return kUsageError;
            }
        } else if (has_value) {
            value = e.value.substr(1);
        }
        rc = ldap_create_control(&made, e.name.c_str(), static_cast<uint32_t>(value.size()),
                                 has_value ? value.data() : nullptr, e.critical);
        if (rc != 0)
            return rc;
        s.fixed.push_back(made);
    }
    return 0;
}

// A value of a user-friendly name as ldapsearch writes it: the characters that a DN escapes,
// NUL and every octet above 127 as \XX.
std::string ufn_value(const std::string &v) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        bool escape = c == 0 || c >= 0x80 || strchr(",+\"\\<>;=", c) != nullptr ||
                      (i == 0 && (c == '#' || c == ' ')) || (i + 1 == v.size() && c == ' ');
        if (escape) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// For each AVA of the DN as written (RDN after RDN), its value when that is in the hexadecimal
// form ("#..."), which a user-friendly name keeps as it stands (the parser decodes it), else "".
std::vector<std::vector<std::string>> hex_values(const char *dn) {
    std::vector<std::vector<std::string>> out(1);
    const char *p = dn;
    while (*p != '\0') {
        const char *eq = strchr(p, '=');
        if (eq == nullptr)
            break;
        const char *end = eq + 1;
        while (*end != '\0' && *end != ',' && *end != ';' && *end != '+')
            end += *end == '\\' && end[1] != '\0' ? 2 : 1;
        out.back().push_back(eq[1] == '#' ? std::string(eq + 1, end) : "");
        if (*end == ',' || *end == ';')
            out.emplace_back();
        p = *end != '\0' ? end + 1 : end;
    }
    return out;
}

// The user-friendly name of an entry's comment line, as ldapsearch writes it: the values of
// each RDN (joined by " + "), RDNs joined by ", ", and a trailing run of two or more dc= RDNs
// as one domain name ("uid=a,ou=people,dc=example,dc=com" gives "a, people, example.com"). A
// DN the parser refuses has the empty name.
std::string friendly_name(const char *dn) {
    char **rdns = ldap_explode_dn(dn, 0);
    if (rdns == nullptr || strchr(dn, '=') == nullptr) {
        ldap_value_free(rdns);
        return "";
    }
    std::vector<std::vector<std::string>> values;
    std::vector<bool> is_dc;
    std::vector<std::vector<std::string>> hex = hex_values(dn);
    for (char **r = rdns; *r != nullptr; r++) {
        size_t i = values.size();
        char **avas = ldap_explode_rdn(*r, 0);
        std::vector<std::string> v;
        bool dc = false;
        size_t n = 0;
        for (char **a = avas; a != nullptr && *a != nullptr; a++, n++) {
            const char *eq = strchr(*a, '=');
            std::string value = eq != nullptr ? eq + 1 : *a;
            bool as_written = i < hex.size() && n < hex[i].size() && !hex[i][n].empty();
            v.push_back(as_written ? hex[i][n] : ufn_value(value));
            dc = eq != nullptr && eq - *a == 2 && strncasecmp(*a, "dc", 2) == 0;
        }
        ldap_value_free(avas);
        is_dc.push_back(dc && v.size() == 1);
        values.push_back(v);
    }
    ldap_value_free(rdns);
    size_t domain = values.size();
    while (domain > 0 && is_dc[domain - 1])
        domain--;
    if (values.size() - domain < 2)
        domain = values.size();
    std::string out;
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0)
            out += i > domain ? "." : ", ";
        for (size_t j = 0; j < values[i].size(); j++)
            out += (j > 0 ? " + " : "") + values[i][j];
    }
    return out;
}

// The dereference response of an entry, as ldapsearch prints it at every level: a comment per
// entry dereferenced, "ATTR: " then "<type=value>;" for each value it gave ("<type:=base64>;"
// for one that needs base64), then the entry's DN. Printing stops where the value does not
// decode.
void print_deref(Search &s, const struct berval &value) {
    if (value.bv_val == nullptr)
        return;
    BerElement whole = inner(BerElement{}, value.bv_val, value.bv_len);
    const char *at = nullptr;
    uint32_t len = 0;
    if (next_element(whole, &at, &len) != 0x30)
        return;
    BerElement results = inner(whole, at, len);
    while (results.ber_ptr < results.ber_end) {
        if (next_element(results, &at, &len) != 0x30)
            return;
        BerElement r = inner(results, at, len);
        const char *attr = nullptr, *dn = nullptr, *list = nullptr;
        uint32_t attr_len = 0, dn_len = 0, list_len = 0;
        if (next_element(r, &attr, &attr_len) != 0x04 || next_element(r, &dn, &dn_len) != 0x04)
            return;
        std::string line = std::string(attr, attr_len) + ": ";
        if (r.ber_ptr < r.ber_end && next_element(r, &list, &list_len) == 0xa0) {
            BerElement a = inner(r, list, list_len);
            while (a.ber_ptr < a.ber_end) {
                const char *one = nullptr, *type = nullptr, *vals = nullptr;
                uint32_t one_len = 0, type_len = 0, vals_len = 0;
                if (next_element(a, &one, &one_len) != 0x30)
                    return;
                BerElement t = inner(a, one, one_len);
                if (next_element(t, &type, &type_len) != 0x04 ||
                    next_element(t, &vals, &vals_len) != 0x31)
                    return;
                BerElement v = inner(t, vals, vals_len);
                while (v.ber_ptr < v.ber_end) {
                    const char *p = nullptr;
                    uint32_t n = 0;
                    if (next_element(v, &p, &n) != 0x04)
                        return;
                    line += "<" + std::string(type, type_len);
                    if (ldif_needs_base64(p, n))
                        line += ":=" + ldif_base64(reinterpret_cast<const unsigned char *>(p), n);
                    else
                        line += "=" + std::string(p, n);
                    line += ">;";
                }
            }
        }
        line.append(dn, dn_len);
        ldif_put_comment(s.w, line.c_str());
    }
}

// The controls of a response (an entry's or a result's) as ldapsearch prints them: a "control:"
// line in the extended form, a comment with -L, none after; then what the known ones say, as a
// comment once -L is given. The paged-results cookie of a result goes to *cookie (null for an
// entry).
void print_controls(Search &s, LDAPControl **ctrls, struct berval **cookie) {
    const Options &o = s.o;
    LdifWriter &w = s.w;
    // A line as ldapsearch folds it: a comment once -L is given, else a line of the record.
    auto emit = [&](const std::string &text) {
        if (o.ldif_level > 0)
            ldif_put_comment(w, text.c_str());
        else
            ldif_put_line(w, text);
    };
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
        if (o.ldif_level < 2) {
            std::string line = std::string("control: ") + (*c)->ctl_oid +
                               ((*c)->ctl_iscritical ? " true" : " false");
            if ((*c)->ctl_value.bv_val != nullptr)
                line += " " +
                        ldif_base64(reinterpret_cast<const unsigned char *>((*c)->ctl_value.bv_val),
                                    (*c)->ctl_value.bv_len);
            emit(line);
        }
        if (strcmp((*c)->ctl_oid, LDAP_CONTROL_PAGEDRESULTS) == 0 && cookie != nullptr &&
            s.page_size > 0) {
            int size = 0;
            ldap_parse_page_control(s.ld, ctrls, &size, cookie);
            std::string line = "pagedresults: ";
            if (size > 0)
                line += "estimate=" + std::to_string(size) + " ";
            line += "cookie=";
            if (*cookie != nullptr)
                line += ldif_base64(reinterpret_cast<const unsigned char *>((*cookie)->bv_val),
                                    (*cookie)->bv_len);
            emit(line);
        } else if (strcmp((*c)->ctl_oid, LDAP_CONTROL_SORTRESPONSE) == 0) {
            unsigned long sorted = 0;
            char *attr = nullptr;
            if (ldap_parse_sort_control(s.ld, ctrls, &sorted, &attr) == 0) {
                int sort_code = static_cast<int>(sorted);
                std::string line =
                    "sortResult: (" + std::to_string(sort_code) + ") " + result_text(sort_code);
                if (attr != nullptr)
                    line += std::string(" (") + attr + ")";
                emit(line);
            }
            ldap_memfree(attr);
        } else if (strcmp((*c)->ctl_oid, LDAP_CONTROL_VLVRESPONSE) == 0) {
            unsigned long pos = 0, count = 0;
            struct berval *context = nullptr;
            int vlv_code = 0;
            if (ldap_parse_vlv_control(s.ld, ctrls, &pos, &count, &context, &vlv_code) == 0) {
                s.vlv_target = pos;
                s.vlv_size = count;
                s.vlv_context.assign(context != nullptr ? context->bv_val : "",
                                     context != nullptr ? context->bv_len : 0);
                std::string line = "vlvResult: pos=" + std::to_string(pos) +
                                   " count=" + std::to_string(count) + " context=";
                if (context != nullptr)
                    line += ldif_base64(reinterpret_cast<const unsigned char *>(context->bv_val),
                                        context->bv_len);
                line += " (" + std::to_string(vlv_code) + ") " + result_text(vlv_code);
                emit(line);
            }
            ber_bvfree(context);
        } else if (strcmp((*c)->ctl_oid, kDerefOid) == 0) {
            print_deref(s, (*c)->ctl_value);
        } else if (strcmp((*c)->ctl_oid, LDAP_CONTROL_ENTRYCHANGE) == 0) {
            static const char *const names[] = {"add", "delete", "modify", "modrdn"};
            int type = 0, has_number = 0, number = 0;
            char *previous = nullptr;
            if (ldap_parse_entrychange_control(s.ld, ctrls, &type, &previous, &has_number,
                                               &number) == 0) {
                std::string line = "persistentSearch: ";
                for (int i = 0; i < 4; i++)
                    if (type == 1 << i)
                        line += names[i];
                emit(line);
            }
            ldap_memfree(previous);
        }
    }
}

// Whether the n bytes at p are well-formed UTF-8, as text values are (binary ones mostly not).
bool is_utf8(const char *p, size_t n) {
    for (size_t i = 0; i < n;) {
        unsigned char b = static_cast<unsigned char>(p[i]);
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (len > 1 &&
            (i + len > n || validate_utf8(reinterpret_cast<const unsigned char *>(p) + i) != 0))
            return false;
        i += len;
    }
    return true;
}

// With --charset, the text at p (well-formed UTF-8) as the code page writes it, in out; false
// for binary values and without --charset: the bytes are then written as received.
bool in_code_page(const Search &s, const char *p, size_t n, std::string &out) {
    if (s.o.charset.empty() || !is_utf8(p, n))
        return false;
    uint32_t len = static_cast<uint32_t>(n) + 1;
    char *local = static_cast<char *>(malloc(len));
    if (local == nullptr)
        return false;
    memcpy(local, p, n);
    local[n] = '\0';
    bool ok = xlate_utf8_to_local(&local, &len, 1) == 0 && len > 0;
    if (ok)
        out.assign(local, len - 1);
    free(local);
    return ok;
}

// The header of the element at it's position: its tag, with it moved past the header and
// *len the length of the contents; LBER_ERROR when the header is not one an entry holds (a tag
// of one octet, a definite length of at most four octets) or the contents do not fit in what is
// left. Read here rather than by the decoder, since it runs for every value of every entry.
// Inlined: it runs for every element of every entry.
[[gnu::always_inline]] inline uint32_t element_header(BerElement &it, uint32_t *len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(it.ber_ptr);
    const unsigned char *end = reinterpret_cast<const unsigned char *>(it.ber_end);
    if (end - p < 2 || (p[0] & 0x1f) == 0x1f)
        return LBER_ERROR;
    uint32_t tag = p[0];
    size_t n = p[1];
    p += 2;
    if (n & 0x80) {
        size_t octets = n & 0x7f;
        if (octets == 0 || octets > 4 || static_cast<size_t>(end - p) < octets)
            return LBER_ERROR;
        n = 0;
        for (size_t i = 0; i < octets; i++)
            n = n << 8 | p[i];
        p += octets;
    }
    if (n > static_cast<size_t>(end - p))
        return LBER_ERROR;
    it.ber_ptr = reinterpret_cast<char *>(const_cast<unsigned char *>(p));
    *len = static_cast<uint32_t>(n);
    return tag;
}

// The next element of it: its tag, with its contents in [*at, *at + *len), it moved past it;
// LBER_ERROR as element_header.
[[gnu::always_inline]] inline uint32_t next_element(BerElement &it, const char **at,
                                                    uint32_t *len) {
    uint32_t tag = element_header(it, len);
    if (tag == LBER_ERROR)
        return LBER_ERROR;
    *at = it.ber_ptr;
    it.ber_ptr += *len;
    return tag;
}

// Writes an entry: its DN, then each attribute and its values in one pass over the entry's
// BER with a cursor of its own (a bare copy of the message's element that reads the buffer in
// place, as the attribute walk of the library does), so that no value is copied or allocated
// on the way to the LDIF. The DN and types are printed as the server sent them (the handle
// translates nothing), and with --charset the DN and text values in the code page. false when
// the entry cannot be decoded.
bool print_entry(Search &s, LDAPMessage *entry) {
    LdifWriter &w = s.w;
    if (entry->msg_ber == nullptr)
        return false;
    BerElement it = *entry->msg_ber;
    const char *at = nullptr;
    uint32_t len = 0;
    if (element_header(it, &len) != LDAP_RES_SEARCH_ENTRY)
        return false;
    const char *op_end = it.ber_ptr + len;
    if (next_element(it, &at, &len) != 0x04)
        return false;
    std::string dn(at, len);
    in_code_page(s, at, len, dn);
    if (s.o.ldif_level < 2)
        ldif_put_comment(w, friendly_name(dn.c_str()).c_str());
    ldif_put_inline(w, "dn", dn);
    if (s.o.friendly_names)
        ldif_put_inline(w, "ufn", friendly_name(dn.c_str()));
    if (op_end < it.ber_end && static_cast<unsigned char>(*op_end) == 0xa0) {
        LDAPControl **ctrls = nullptr; // the entry's controls follow its protocol operation
        if (ldap_get_entry_controls(s.ld, entry, &ctrls) != 0)
            return false;
        print_controls(s, ctrls, nullptr);
        ldap_controls_free(ctrls);
    }
    if (element_header(it, &len) != 0x30)
        return false;
    const char *end = it.ber_ptr + len;
    while (it.ber_ptr < end) {
        const char *attr = nullptr;
        if (next_element(it, &attr, &len) != 0x30)
            return false;
        BerElement a = it;
        a.ber_ptr = const_cast<char *>(attr);
        a.ber_end = const_cast<char *>(attr) + len;
        const char *type = nullptr;
        uint32_t type_len = 0;
        const char *values = nullptr;
        uint32_t values_len = 0;
        if (next_element(a, &type, &type_len) != 0x04 ||
            next_element(a, &values, &values_len) != 0x31)
            return false;
        std::string_view name(type, type_len);
        bool always_base64 = ldif_always_base64(name);
        a.ber_ptr = const_cast<char *>(values);
        a.ber_end = const_cast<char *>(values) + values_len;
        if (s.o.attrs_only || values_len == 0)
            ldif_put_value(w, name, "", 0);
        while (!s.o.attrs_only && a.ber_ptr < a.ber_end) {
            const char *v = nullptr;
            uint32_t n = 0;
            if (next_element(a, &v, &n) != 0x04)
                return false;
            std::string local;
            if (in_code_page(s, v, n, local))
                ldif_put_value(w, name, local.data(), local.size(), always_base64);
            else
                ldif_put_value(w, name, v, n, always_base64);
        }
    }
    ldif_put_raw(w, "\n");
    return true;
}

void print_reference(Search &s, LDAPMessage *ref) {
    char **urls = nullptr;
    ldap_parse_reference(s.ld, ref, &urls, nullptr, 0);
    if (s.o.ldif_level < 2)
        ldif_put_comment(s.w, "search reference");
    for (char **u = urls; u != nullptr && *u != nullptr; u++) {
        if (s.o.ldif_level == 0)
            ldif_put_value(s.w, "ref", *u, strlen(*u));
        else
            ldif_put_comment(s.w, (std::string("ref") + *u).c_str());
    }
    ldap_value_free(urls);
    ldif_put_raw(s.w, "\n");
}

// The non-empty lines of text as a null-terminated array (the caller's, ldap_value_free).
char **split_lines(const char *text) {
    std::vector<std::string> lines;
    for (const char *p = text; *p != '\0';) {
        size_t n = strcspn(p, "\n");
        if (n > 0 && !(n == 1 && *p == ' '))
            lines.emplace_back(p, n);
        p += n + (p[n] == '\n');
    }
    char **out = static_cast<char **>(calloc(lines.size() + 1, sizeof(char *)));
    for (size_t i = 0; out != nullptr && i < lines.size(); i++)
        out[i] = strdup(lines[i].c_str());
    return out;
}

// The result of one search (or page): the "# search result" block of the extended form, the
// diagnostics on stderr. The paged-results cookie replaces *cookie. The result code.
int print_result(Search &s, LDAPMessage *res, struct berval **cookie) {
    const Options &o = s.o;
    LdifWriter &w = s.w;
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    int id = ldap_msgid(res);
    int rc = ldap_parse_result(s.ld, res, &code, &matched, &text, &refs, &ctrls, 0);
    if (rc != 0) {
        fprintf(stderr, "korvldapsearch: search: %s (%d)\n", ldap_err2string(rc), rc);
        return rc;
    }
    if (code == 0 && text != nullptr && strncasecmp(text, "Referral:\n", 10) == 0 &&
        refs == nullptr) {
        // Chasing left referrals it could not follow: the library gives them as the final
        // text; report them as the referral they are.
        code = LDAP_REFERRAL;
        refs = split_lines(text + 10);
        ldap_memfree(text);
        text = nullptr;
    }
    if (o.ldif_level < 2) {
        ldif_put_comment(w, "search result");
        if (o.ldif_level == 0) {
            ldif_put_raw(w, "search: " + std::to_string(id) + "\n");
            ldif_put_raw(w, "result: " + std::to_string(code) + " " + result_text(code) + "\n");
            if (matched != nullptr && *matched != '\0')
                ldif_put_value(w, "matchedDN", matched, strlen(matched));
            if (text != nullptr && *text != '\0')
                ldif_put_value(w, "text", text, strlen(text));
            for (char **r = refs; r != nullptr && *r != nullptr; r++)
                ldif_put_value(w, "ref", *r, strlen(*r));
        }
    }
    ber_bvfree(*cookie);
    *cookie = nullptr;
    print_controls(s, ctrls, cookie);
    ldif_flush(w);
    // The extended form has said it all on standard output; the others say it here.
    if (o.ldif_level > 0) {
        if (code != 0)
            fprintf(stderr, "%s (%d)\n", result_text(code), code);
        if (matched != nullptr && *matched != '\0' && code != 0)
            fprintf(stderr, "Matched DN: %s\n", matched);
        if (text != nullptr && *text != '\0')
            fprintf(stderr, "Additional information: %s\n", text);
        for (char **r = refs; r != nullptr && *r != nullptr; r++)
            fprintf(stderr, "Referral: %s\n", *r);
    }
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_value_free(refs);
    ldap_controls_free(ctrls);
    return code;
}

// One entry kept for -S: its sort key and its LDIF.
struct Sorted {
    std::vector<std::string> key;
    std::string ldif;
};

std::vector<std::string> sort_key(Search &s, LDAPMessage *entry) {
    std::vector<std::string> key;
    if (s.o.sort_attr.empty()) {
        // By the DN's values, RDN after RDN, as ldapsearch sorts.
        char *dn = ldap_get_dn(s.ld, entry);
        char **rdns = dn != nullptr ? ldap_explode_dn(dn, 1) : nullptr;
        for (char **r = rdns; r != nullptr && *r != nullptr; r++)
            key.emplace_back(*r);
        if (rdns == nullptr && dn != nullptr)
            key.emplace_back(dn);
        ldap_value_free(rdns);
        ldap_memfree(dn);
        return key;
    }
    struct berval **vals = ldap_get_values_len(s.ld, entry, s.o.sort_attr.c_str());
    for (struct berval **v = vals; v != nullptr && *v != nullptr; v++)
        key.emplace_back((*v)->bv_val, (*v)->bv_len);
    ldap_value_free_len(vals);
    return key;
}

// Entries without the attribute go first; values compare case-insensitively, one by one.
bool sorts_before(const Sorted &a, const Sorted &b) {
    if (a.key.empty() || b.key.empty())
        return a.key.empty() && !b.key.empty();
    for (size_t i = 0; i < a.key.size() && i < b.key.size(); i++) {
        int c = strcasecmp(a.key[i].c_str(), b.key[i].c_str());
        if (c != 0)
            return c < 0;
    }
    return a.key.size() < b.key.size();
}

// Asks before the next page (pr=N/prompt), on standard output as ldapsearch does: a positive
// number becomes the page size, 0 stops, anything else (or the end of input) goes on.
bool next_page_wanted(Search &s) {
    fprintf(s.w.out, "Press [size] Enter for the next {%d|size} entries.\n", s.page_size);
    fflush(s.w.out);
    char line[64];
    if (fgets(line, sizeof line, stdin) == nullptr)
        return true;
    char *end = nullptr;
    long n = strtol(line, &end, 10);
    if (end == line)
        return true;
    if (n == 0)
        return false;
    if (n > 0 && n <= INT_MAX)
        s.page_size = static_cast<int>(n);
    return true;
}

// Asks for the next VLV window on standard output, as ldapsearch does: a window typed in is
// taken, anything else (or the end of input) moves the window on by one (the target of the
// last answer, plus AFTER, minus BEFORE, plus one). The windows end when the server refuses
// one (past the end of the list).
void next_window(Search &s) {
    fputs("Press [before/after(/offset/count|:value)] Enter for the next window.\n", s.w.out);
    fflush(s.w.out);
    char line[512];
    if (fgets(line, sizeof line, stdin) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0' && parse_window(s, line))
            return;
    }
    s.vlv_by_value = false;
    s.vlv_offset = static_cast<int>(s.vlv_target) + s.vlv_after - s.vlv_before + 1;
    s.vlv_count = static_cast<int>(s.vlv_size);
}

// Sends the search request; scope 3 (children, which the public functions refuse) goes to the
// request writer directly, the handle's default controls being none here. 0 or the code.
int send_search(Search &s, const std::string &base, const std::string &filter, LDAPControl **ctrls,
                int *id) {
    const Options &o = s.o;
    int limit = o.time_limit > 0 ? o.time_limit : o.conf_time_limit;
    struct timeval server_limit = {limit, 0};
    struct timeval *tv = limit > 0 ? &server_limit : nullptr;
    char **attrs = s.attrs.empty() ? nullptr : s.attrs.data();
    if (o.scope <= 2)
        return ldap_search_ext(s.ld, base.c_str(), o.scope, filter.c_str(), attrs,
                               o.attrs_only ? 1 : 0, ctrls, nullptr, tv, o.size_limit, id);
    int rc = ldap_start_operation(s.ld);
    if (rc != 0)
        return rc;
    rc = ldap_search_ext_direct(s.ld, base.c_str(), o.scope, filter.c_str(), attrs,
                                o.attrs_only ? 1 : 0, ctrls, o.size_limit, tv, id, nullptr);
    ldap_end_operation(s.ld);
    return rc;
}

// One search of filter, page after page with pr=, printing what arrives. The result code.
int run_search(Search &s, const std::string &base, const std::string &filter) {
    const Options &o = s.o;
    std::vector<Sorted> sorted;
    std::vector<std::string> refs_later;
    struct berval *cookie = nullptr;
    bool persistent = find_extension(o, "ps") != nullptr;
    int rc = 0;
    // Blanks around the filter are refused before anything is sent, as ldapsearch refuses them.
    if (!filter.empty() && (isblank(static_cast<unsigned char>(filter[0])) ||
                            isblank(static_cast<unsigned char>(filter.back())))) {
        s.sent = false;
        fputs("korvldapsearch: search: Bad search filter (-7)\n", stderr);
        return kFilterRefused;
    }
    for (;;) {
        std::vector<LDAPControl *> ctrls;
        for (LDAPControl *c : s.fixed)
            if (c != nullptr)
                ctrls.push_back(c);
        LDAPControl *page = nullptr;
        LDAPControl *window = nullptr;
        if (s.vlv) {
            rc = make_window_control(s, &window);
            if (rc != 0)
                break;
            ctrls.push_back(window);
        }
        if (s.page_size > 0) {
            rc = ldap_create_page_control(s.ld, s.page_size, cookie, s.page_critical ? 'T' : 'F',
                                          &page);
            if (rc != 0)
                break;
            ctrls.push_back(page);
        }
        ctrls.push_back(nullptr);
        int id = -1;
        if (o.time_limit > 0 && s.search_deadline == std::chrono::steady_clock::time_point{})
            s.search_deadline =
                std::chrono::steady_clock::now() + std::chrono::seconds(o.time_limit);
        rc = send_search(s, base, filter, ctrls.size() > 1 ? ctrls.data() : nullptr, &id);
        ldap_control_free(page);
        ldap_control_free(window);
        s.sent = rc == 0;
        if (rc != 0) {
            ber_bvfree(cookie);
            return report_failure(s, "search", rc, {});
        }
        for (;;) {
            LDAPMessage *msg = nullptr;
            int type = next_message(s, id, LDAP_MSG_ONE, &msg);
            if (type == 0) {
                ber_bvfree(cookie);
                return timed_out(s, "search");
            }
            if (type < 0) {
                ber_bvfree(cookie);
                return report_failure(s, "search", ldap_get_errno(s.ld), {});
            }
            s.responses++;
            if (type == LDAP_RES_SEARCH_ENTRY) {
                s.entries++;
                if (!print_entry(s, msg)) {
                    ldap_msgfree(msg);
                    ber_bvfree(cookie);
                    fprintf(stderr,
                            "korvldapsearch: search: an entry from the server cannot "
                            "be decoded: %s (%d)\n",
                            ldap_err2string(LDAP_DECODING_ERROR), LDAP_DECODING_ERROR);
                    return LDAP_DECODING_ERROR;
                }
                if (o.client_sort) {
                    sorted.push_back({sort_key(s, msg), ldif_take(s.w)});
                } else {
                    ldif_flush(s.w);
                    if (persistent) // changes come one by one: show each as it comes
                        fflush(s.w.out);
                }
                ldap_msgfree(msg);
                continue;
            }
            if (type == LDAP_RES_SEARCH_REFERENCE) {
                s.references++;
                print_reference(s, msg);
                if (o.client_sort) {
                    refs_later.push_back(ldif_take(s.w));
                } else {
                    ldif_flush(s.w);
                }
                ldap_msgfree(msg);
                continue;
            }
            if (o.client_sort) {
                std::stable_sort(sorted.begin(), sorted.end(), sorts_before);
                for (const Sorted &e : sorted)
                    fwrite(e.ldif.data(), 1, e.ldif.size(), s.w.out);
                for (const std::string &r : refs_later)
                    fwrite(r.data(), 1, r.size(), s.w.out);
                sorted.clear();
                refs_later.clear();
            }
            rc = print_result(s, msg, &cookie);
            ldap_msgfree(msg);
            break;
        }
        if (rc != 0 || s.page_size == 0 || cookie == nullptr || cookie->bv_len == 0)
            break;
        if (s.page_prompt && !next_page_wanted(s))
            break;
        print_header(s, base);
    }
    ber_bvfree(cookie);
    return rc;
}

void print_footer(Search &s) {
    if (s.o.ldif_level >= 2)
        return;
    std::string f = "\n# numResponses: " + std::to_string(s.responses) + "\n";
    if (s.entries > 0)
        f += "# numEntries: " + std::to_string(s.entries) + "\n";
    if (s.references > 0)
        f += "# numReferences: " + std::to_string(s.references) + "\n";
    ldif_put_raw(s.w, f);
    ldif_flush(s.w);
}

// The filter of one line of -f: the pattern with its %s replaced by the line (without a
// filter on the command line the pattern is the default filter, as in ldapsearch).
std::string filter_for_line(const Options &o, const std::string &line) {
    std::string f = o.filter;
    size_t at = f.find("%s");
    if (at != std::string::npos)
        f.replace(at, 2, line);
    return f;
}

int run_searches(Search &s, const std::string &base) {
    const Options &o = s.o;
    if (o.file.empty()) {
        for (;;) {
            int rc = run_search(s, base, o.filter);
            if (s.sent)
                print_footer(s);
            if (!s.vlv || rc != 0)
                return rc;
            next_window(s);
            s.entries = s.references = s.responses = 0;
            print_header(s, base);
        }
    }
    FILE *in = o.file == "-" ? stdin : fopen(o.file.c_str(), "r");
    if (in == nullptr) {
        fprintf(stderr, "korvldapsearch: cannot read %s: %s\n", o.file.c_str(), strerror(errno));
        return kUsageError;
    }
    int last = 0;
    bool first = true;
    std::string line;
    char chunk[4096];
    while (fgets(chunk, sizeof chunk, in) != nullptr) {
        line += chunk;
        if (line.back() != '\n' && !feof(in))
            continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::string filter = filter_for_line(o, line);
        line.clear();
        if (!first)
            ldif_put_raw(s.w, "\n");
        if (o.ldif_level < 2)
            ldif_put_raw(s.w, "#\n# filter: " + filter + "\n#\n");
        ldif_flush(s.w);
        first = false;
        s.entries = s.references = s.responses = 0;
        int rc = run_search(s, base, filter);
        if (s.sent)
            print_footer(s);
        if (rc != 0) {
            last = rc;
            if (!o.continue_on_error)
                break;
        }
    }
    if (in != stdin)
        fclose(in);
    return last;
}

} // namespace

int main(int argc, char **argv) {
    // Output goes out in large pieces (records are gathered by the LDIF writer, then here).
    static char out_buffer[256 * 1024];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    Options o;
    int rc = parse_command_line(argc, argv, o);
    if (rc >= 0)
        return rc;
    std::vector<Server> servers;
    if (!parse_servers(o.uris, servers))
        return kUsageError;
    std::string hosts = host_list(servers);
    std::string base = o.have_base || o.base_from_config ? o.base : "";

    Search s{o, nullptr, {}, {}};
    s.w.wrap = o.wrap;
    s.w.value_files = o.value_files;
    s.w.file_dir = o.file_dir;
    s.w.file_prefix = o.file_prefix;
    for (const std::string &a : o.attrs)
        s.attrs.push_back(const_cast<char *>(a.c_str()));
    if (!s.attrs.empty())
        s.attrs.push_back(nullptr);
    if (const Extension *e = find_extension(o, "pr")) {
        s.page_size = atoi(e->value.c_str());
        s.page_prompt = e->value.find("/noprompt") == std::string::npos;
        s.page_critical = e->critical;
    }
    if (o.verbose)
        fprintf(stderr, "korvldapsearch: servers %s\n", hosts.c_str());
    if (o.dry_run) {
        print_header(s, base);
        return 0;
    }

    std::string password;
    password.swap(o.password);
    if ((!o.password_file.empty() || o.prompt) && !read_password(o.password_file, password))
        return kUsageError;

    s.ld = servers[0].secure ? open_secure(o, hosts)
                             : ldap_init(const_cast<char *>(hosts.c_str()), 389);
    if (s.ld == nullptr) {
        fprintf(stderr, "korvldapsearch: cannot use the servers \"%s\"\n", hosts.c_str());
        wipe(password);
        return LDAP_PARAM_ERROR;
    }
    // Integer options are passed by address on a version-3 handle: set them before -P 2.
    ldap_set_option(s.ld, LDAP_OPT_DEREF, &o.deref);
    // -C prints each search reference it follows where it came, as ldapsearch does.
    int keep_followed = o.chase ? 1 : 0;
    ldap_set_option(s.ld, LDAP_OPT_KEEP_FOLLOWED_REFERENCES, &keep_followed);
    ldap_set_option(s.ld, LDAP_OPT_PROTOCOL_VERSION, &o.version);
    ldap_set_option(s.ld, LDAP_OPT_REFERRALS, reinterpret_cast<void *>(o.chase ? 1 : 0));
    if (!o.charset.empty() &&
        ((rc = ldap_set_iconv_local_charset(o.charset.c_str())) != 0 ||
         (rc = ldap_set_option(s.ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(0))) != 0)) {
        const char *tables = getenv("UCXDIR");
        fprintf(stderr, "korvldapsearch: cannot use the character set \"%s\": %s%s%s%s\n",
                o.charset.c_str(),
                rc == LDAP_PARAM_ERROR ? "not one of those --help lists" : ldap_err2string(rc),
                rc == LDAP_LOCAL_ERROR ? " (no code-set table in " : "",
                rc == LDAP_LOCAL_ERROR && tables != nullptr ? tables : "",
                rc == LDAP_LOCAL_ERROR ? ")" : "");
        ldap_unbind(s.ld);
        wipe(password);
        return kUsageError;
    }
    if (o.time_limit > 0) // also bounds StartTLS and the other extended operations
        ldap_set_option(s.ld, LDAP_OPT_TIMELIMIT,
                        o.version >= 3
                            ? static_cast<const void *>(&o.time_limit)
                            : reinterpret_cast<const void *>(static_cast<intptr_t>(o.time_limit)));
    if (o.net_timeout > 0) {
        struct timeval connect_limit = {o.net_timeout, 0};
        ldap_set_option(s.ld, LDAP_OPT_CONNECT_TIMEOUT, &connect_limit);
    }

    rc = o.starttls > 0 ? start_tls(s, servers) : 0;
    if (rc == 0)
        rc = bind(s, password, servers);
    wipe(password);
    if (rc == 0 && o.whoami) {
        rc = print_whoami(s, servers);
    } else if (rc == 0) {
        if (o.verbose) {
            fprintf(stderr, "filter%s: %s\nrequesting:", o.file.empty() ? "" : " pattern",
                    o.filter.c_str());
            for (const std::string &a : o.attrs)
                fprintf(stderr, " %s", a.c_str());
            fputs(o.attrs.empty() ? " All userApplication attributes\n" : "\n", stderr);
        }
        rc = build_fixed_controls(s);
        if (rc == 0) {
            print_header(s, base);
            rc = run_searches(s, base);
        }
    }
    for (LDAPControl *c : s.fixed)
        ldap_control_free(c);
    fflush(stdout);
    ldap_unbind(s.ld);
    return rc;
}
