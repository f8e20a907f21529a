// Connecting and binding for every tool: see tool_connect.h.
#include "tool_connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode.h"
#include "ldap_bind.h"
#include "ldap_clientosutils.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_exops.h"
#include "ldap_free.h"
#include "ldap_init.h"
#include "ldap_load.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_ssl.h"
#include "ldap_tls.h"
#include "ldap_unbind.h"
#include "ldap_url.h"
#include "ldap_values.h"
#include "tool_ber.h"

namespace {

constexpr const char *kManageDsaItOid = "2.16.840.1.113730.3.4.2";
constexpr const char *kPasswordPolicyOid = "1.3.6.1.4.1.42.2.27.8.5.1";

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
                fprintf(stderr, "%s: %s: ldapi:// needs the socket's absolute path\n", tool_name,
                        url.c_str());
                return false;
            }
        } else if (scheme == "ldap" || scheme == "ldaps") {
            s.secure = scheme == "ldaps";
            std::string port;
            if (!rest.empty() && rest[0] == '[') {
                size_t close = rest.find(']');
                if (close == std::string::npos) {
                    fprintf(stderr, "%s: %s: unclosed '['\n", tool_name, url.c_str());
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
                fprintf(stderr, "%s: %s: bad port\n", tool_name, url.c_str());
                return false;
            }
            s.port = static_cast<int>(p);
        } else {
            fprintf(stderr, "%s: %s: not an ldap://, ldaps:// or ldapi:// URL\n", tool_name,
                    url.c_str());
            return false;
        }
        // A session is secure as a whole: its servers are all ldaps:// or none is.
        if (!out.empty() && out[0].secure != s.secure) {
            fprintf(stderr, "%s: %s: ldaps:// and other servers cannot be mixed\n", tool_name,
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

// Seconds a connect may take, its name's look-up included (0: no bound): -o nettimeout, or -l
// when that is shorter, since -l bounds the bind and the connect it starts.
static int connect_bound(const ToolOptions &o) {
    if (o.time_limit > 0 && (o.net_timeout <= 0 || o.time_limit < o.net_timeout))
        return o.time_limit;
    return o.net_timeout;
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
            struct timeval limit = {timeout, 0};
            int why = 0;
            int gai = nuv_resolve(s.host.c_str(), std::to_string(s.port).c_str(), &hints,
                                  timeout > 0 ? &limit : nullptr, &res, &why);
            if (gai != 0) {
                fprintf(stderr, "%s: connect to %s: %s\n", tool_name, name.c_str(),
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
            fprintf(stderr, "%s: connect to %s: %s\n", tool_name, name.c_str(), strerror(err));
        else
            fprintf(stderr, "%s: connect to %s: the server accepts now\n", tool_name, name.c_str());
    }
}

} // namespace

// A password, read from the first line of file or, when file is empty, from the terminal
// without echo (from standard input, the prompt on standard error, when the process has no
// terminal). Echo goes off without flushing what was typed ahead, and standard input keeps
// what follows the line (for -f - and the prompts of pr= and vlv=).
bool read_password(const std::string &file, std::string &pw, const char *prompt) {
    FILE *in = nullptr;
    bool tty = false;
    struct termios saved = {};
    if (!file.empty()) {
        in = fopen(file.c_str(), "r");
        if (in == nullptr) {
            fprintf(stderr, "%s: cannot read %s: %s\n", tool_name, file.c_str(), strerror(errno));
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
        fputs(prompt, stderr);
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

namespace {

// The key database of the security environment: --keydb, else ldap.conf's TLS_CACERT, else
// TLS_CACERTDIR, else the library's default database (its name in *fallback, to be released).
const char *key_database(const ToolOptions &o, char **fallback) {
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
int init_security(const ToolOptions &o) {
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
                o.tls_reqcert == 2 ? "%s: warning: TLS_REQCERT try: a server that shows no "
                                     "certificate is not verified\n"
                                   : "%s: warning: TLS_REQCERT %s: the server's certificate is not "
                                     "verified; anyone on the way can pose as the server\n",
                tool_name, o.tls_reqcert == 0 ? "never" : "allow");
    }
    int reason = 0;
    int rc = ldap_ssl_client_init(db, pw.empty() ? nullptr : pw.c_str(), 0, &reason);
    wipe(pw);
    if (rc != 0)
        fprintf(stderr, "%s: key database %s: %s (%d); %s (%d)\n", tool_name,
                db != nullptr ? db : "(none)", ldap_err2string(rc), rc, ssl_err2string(reason),
                reason);
    free(fallback);
    return done = rc;
}

// A secure session on the security environment with the client certificate of --cert-label.
// Null after a message.
LDAP *open_secure(const ToolOptions &o, const std::string &hosts) {
    if (init_security(o) != 0)
        return nullptr;
    return ldap_ssl_init(const_cast<char *>(hosts.c_str()), 636,
                         o.cert_label.empty() ? nullptr : o.cert_label.c_str());
}

} // namespace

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
int tool_report_failure(ToolSession &s, const char *what, int rc, bool explain) {
    char *text = nullptr;
    ldap_get_lderrno(s.ld, nullptr, &text);
    fprintf(stderr, "%s: %s: %s (%d)\n", tool_name, what, ldap_err2string(rc), rc);
    if (text != nullptr && *text != '\0')
        fprintf(stderr, "\tadditional info: %s\n", text);
    ldap_memfree(text);
    if (explain && (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR))
        explain_connect_failure(s.servers, connect_bound(s.o));
    return rc;
}

// Waits for the next message of id, bounded by -l (0: no bound): a wait before the search
// (bind, whoami) has the whole limit, and once the first search is sent every wait has only what
// is left of the limit counted from then, so that -l bounds the whole search. The type, 0 on
// time-out, -1 on failure.
int tool_next_message(ToolSession &s, int id, int all, LDAPMessage **msg) {
    if (s.o.time_limit <= 0) {
        // TIMEOUT of ldap.conf bounds each wait when -l does not bound the search.
        struct timeval each = {s.o.api_timeout, 0};
        return ldap_result(s.ld, id, all, s.o.api_timeout > 0 ? &each : nullptr, msg);
    }
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    auto end =
        s.deadline != clock::time_point{} ? s.deadline : now + std::chrono::seconds(s.o.time_limit);
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
    if (us < 0)
        us = 0;
    struct timeval limit = {static_cast<time_t>(us / 1000000),
                            static_cast<suseconds_t>(us % 1000000)};
    return ldap_result(s.ld, id, all, &limit, msg);
}

int tool_timed_out(ToolSession &s, const char *what) {
    fprintf(stderr, "%s: %s: no answer from the server within %d seconds\n", tool_name, what,
            s.o.time_limit > 0 ? s.o.time_limit : s.o.api_timeout);
    ldap_set_lderrno(s.ld, LDAP_TIMEOUT, nullptr, nullptr);
    return LDAP_TIMEOUT;
}

namespace {

// -I: what a mechanism asks for, as Cyrus's client plug-ins ask: EXTERNAL and the Kerberos
// mechanisms only an authorisation identity, CRAM-MD5 and LOGIN a user name and password, the
// others all three.
struct Interaction {
    bool authzid, authcid, password;
};

Interaction interaction_of(const std::string &mech) {
    if (strcasecmp(mech.c_str(), "EXTERNAL") == 0 || strcasecmp(mech.c_str(), "GSSAPI") == 0 ||
        strcasecmp(mech.c_str(), "GSS-SPNEGO") == 0)
        return {true, false, false};
    if (strcasecmp(mech.c_str(), "CRAM-MD5") == 0 || strcasecmp(mech.c_str(), "LOGIN") == 0)
        return {false, true, true};
    return {true, true, true};
}

// One answer of -I, echoed, on standard error and standard input as ldapsearch asks: the
// value the command line gave, shown as "Default: ...", stays when the answer is empty.
void ask(const char *what, std::string &value) {
    if (!value.empty())
        fprintf(stderr, "Default: %s\n", value.c_str());
    fprintf(stderr, "Please enter your %s: ", what);
    fflush(stderr);
    std::string answer;
    int ch;
    while ((ch = fgetc(stdin)) != EOF && ch != '\n')
        answer += static_cast<char>(ch);
    if (!answer.empty() && answer.back() == '\r')
        answer.pop_back();
    if (!answer.empty())
        value = answer;
}

// SASL bind through the library's plug-in for the mechanism: -U, -X, -R, -O and -N go to it as the
// words of the bind's name, the password as its credentials. With -I (and without -Q) the
// user is asked for the names the mechanism takes, the command line's as defaults, and for
// the password when none was given (a password given is used, never shown).
int sasl_bind(ToolSession &s, const std::string &password) {
    const ToolOptions &o = s.o;
    std::string user = o.sasl_user, authzid = o.sasl_authzid;
    std::string secret = password;
    if (!o.sasl_quiet)
        fprintf(stderr, "SASL/%s authentication started\n", o.sasl_mech.c_str());
    if (o.sasl_interactive && !o.sasl_quiet) {
        Interaction asks = interaction_of(o.sasl_mech);
        fputs("SASL Interaction\n", stderr);
        if (asks.authzid)
            ask("authorization name", authzid);
        if (asks.authcid)
            ask("authentication name", user);
        if (asks.password && secret.empty() && o.password_file.empty() && !o.prompt &&
            !o.have_password && !read_password("", secret, "Please enter your password: "))
            return kUsageError;
    }
    std::string names = user;
    for (const auto &[key, value] : {std::pair<const char *, std::string>{"authzid=", authzid},
                                     {"realm=", o.sasl_realm},
                                     {"secprops=", o.sasl_secprops},
                                     {"nocanon=", o.sasl_nocanon ? "yes" : ""},
                                     {"cbinding=", o.sasl_cbinding}})
        if (!value.empty())
            names += (names.empty() ? "" : " ") + std::string(key) + value;
    berval cred = {static_cast<uint32_t>(secret.size()), secret.data()};
    int rc = ldap_sasl_bind_s(s.ld, names.c_str(), o.sasl_mech.c_str(),
                              secret.empty() ? nullptr : &cred, nullptr, nullptr, nullptr);
    explicit_bzero(secret.data(), secret.size());
    return rc == 0 ? 0 : tool_report_failure(s, "bind", rc, true);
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
int simple_bind(ToolSession &s, const std::string &password) {
    const ToolOptions &o = s.o;
    if (!o.sasl_mech.empty())
        return sasl_bind(s, password);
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
        return tool_report_failure(s, "bind", rc, true);
    LDAPMessage *res = nullptr;
    int type = tool_next_message(s, id, LDAP_MSG_ALL, &res);
    if (type == 0)
        return tool_timed_out(s, "bind");
    if (type < 0)
        return tool_report_failure(s, "bind", ldap_get_errno(s.ld), true);
    int code = 0;
    char *text = nullptr;
    LDAPControl **ctrls = nullptr;
    rc = ldap_parse_result(s.ld, res, &code, nullptr, &text, nullptr, &ctrls, 1);
    std::string said = rc == 0 ? policy_text(ctrls) : "";
    if (rc == 0 && (code != 0 || !said.empty())) {
        fprintf(stderr, "%s: bind: %s (%d)%s\n", tool_name, result_text(code), code, said.c_str());
        if (code != 0 && text != nullptr && *text != '\0')
            fprintf(stderr, "\tadditional info: %s\n", text);
        rc = code;
    } else if (rc != 0) {
        tool_report_failure(s, "bind", rc, true);
    }
    ldap_controls_free(ctrls);
    ldap_memfree(text);
    return rc;
}

// -Z: StartTLS before the bind, going on in clear with a warning when it fails (as ldapsearch
// does); -ZZ: StartTLS required. The security environment is the one of ldaps://.
int start_tls(ToolSession &s) {
    const ToolOptions &o = s.o;
    int rc = init_security(o);
    if (rc == kUsageError)
        return rc;
    if (rc == 0 && !o.cert_label.empty())
        rc = ldap_ssl_set_cert_label(s.ld, o.cert_label.c_str());
    if (rc != 0) {
        // Nothing was asked of the server: the connection is still in clear.
        if (o.starttls > 1)
            return rc;
        fprintf(stderr,
                "%s: warning: StartTLS not tried (no security environment); "
                "going on in clear\n",
                tool_name);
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
        tool_report_failure(s, "StartTLS", rc, true);
        if (after_consent)
            fprintf(stderr,
                    "%s: the server accepted StartTLS and the TLS handshake "
                    "failed: the connection is closed\n",
                    tool_name);
        return rc;
    }
    char *text = nullptr;
    ldap_get_lderrno(s.ld, nullptr, &text);
    fprintf(stderr,
            "%s: warning: the server refused StartTLS: %s (%d)%s%s; going on in "
            "clear\n",
            tool_name, ldap_err2string(rc), rc, text != nullptr && *text != '\0' ? ": " : "",
            text != nullptr ? text : "");
    ldap_memfree(text);
    return 0;
}

} // namespace

// Prints the identity the server holds for the session, as ldapwhoami does: "dn:..." or
// "anonymous"; bounded by -l.
int tool_print_whoami(ToolSession &s) {
    int id = -1;
    int rc =
        ldap_extended_operation(s.ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &id);
    if (rc != 0)
        return tool_report_failure(s, "whoami", rc, true);
    LDAPMessage *res = nullptr;
    int type = tool_next_message(s, id, LDAP_MSG_ALL, &res);
    if (type == 0)
        return tool_timed_out(s, "whoami");
    if (type < 0)
        return tool_report_failure(s, "whoami", ldap_get_errno(s.ld), true);
    struct berval *identity = nullptr;
    rc = ldap_parse_extended_result(s.ld, res, nullptr, &identity, 1);
    if (rc != 0) {
        ber_bvfree(identity);
        return tool_report_failure(s, "whoami", rc, true);
    }
    if (identity == nullptr || identity->bv_len == 0)
        puts("anonymous");
    else
        printf("%.*s\n", static_cast<int>(identity->bv_len), identity->bv_val);
    ber_bvfree(identity);
    return 0;
}

int tool_servers(ToolSession &s) {
    if (!parse_servers(s.o.uris, s.servers))
        return kUsageError;
    s.hosts = host_list(s.servers);
    return kGo;
}

int tool_open(ToolSession &s, std::string &password) {
    const ToolOptions &o = s.o;
    password.swap(const_cast<ToolOptions &>(o).password);
    if ((!o.password_file.empty() || o.prompt) && !read_password(o.password_file, password))
        return kUsageError;
    s.ld = s.servers[0].secure ? open_secure(o, s.hosts)
                               : ldap_init(const_cast<char *>(s.hosts.c_str()), 389);
    if (s.ld == nullptr) {
        fprintf(stderr, "%s: cannot use the servers \"%s\"\n", tool_name, s.hosts.c_str());
        wipe(password);
        return LDAP_PARAM_ERROR;
    }
    // Integer options are passed by address on a version-3 handle: set them before -P 2.
    ldap_set_option(s.ld, LDAP_OPT_DEREF, &o.deref);
    ldap_set_option(s.ld, LDAP_OPT_PROTOCOL_VERSION, &o.version);
    ldap_set_option(s.ld, LDAP_OPT_REFERRALS, reinterpret_cast<void *>(o.chase ? 1 : 0));
    if (o.time_limit > 0) // also bounds StartTLS and the other extended operations
        ldap_set_option(s.ld, LDAP_OPT_TIMELIMIT,
                        o.version >= 3
                            ? static_cast<const void *>(&o.time_limit)
                            : reinterpret_cast<const void *>(static_cast<intptr_t>(o.time_limit)));
    if (connect_bound(o) > 0) {
        struct timeval connect_limit = {connect_bound(o), 0};
        ldap_set_option(s.ld, LDAP_OPT_CONNECT_TIMEOUT, &connect_limit);
    }
    return kGo;
}

int tool_bind(ToolSession &s, std::string &password) {
    int rc = s.o.starttls > 0 ? start_tls(s) : 0;
    if (rc == 0)
        rc = simple_bind(s, password);
    wipe(password);
    return rc;
}

int tool_general_controls(ToolSession &s, std::vector<LDAPControl *> &out) {
    const ToolOptions &o = s.o;
    LDAPControl *made = nullptr;
    int rc = 0;
    if (o.manage_dsait > 0) {
        rc = ldap_create_control(&made, kManageDsaItOid, 0, nullptr, o.manage_dsait > 1);
        if (rc != 0)
            return rc;
        out.push_back(made);
    }
    if (const Extension *e = find_extension(o, "assert")) {
        rc = ldap_create_assertion_control(s.ld, e->value.c_str(), e->critical, &made);
        if (rc != 0) {
            fprintf(stderr, "%s: assert=%s: %s (%d)\n", tool_name, e->value.c_str(),
                    ldap_err2string(rc), rc);
            return rc;
        }
        out.push_back(made);
    }
    static const struct {
        const char *name;
        const char *oid;
    } oids[] = {{"authzid", LDAP_CONTROL_PROXYAUTH},  {"chaining", "1.3.6.1.4.1.4203.666.11.3"},
                {"noop", "1.3.6.1.4.1.4203.666.5.2"}, {"relax", "1.3.6.1.4.1.4203.666.5.12"},
                {"preread", "1.3.6.1.1.13.1"},        {"postread", "1.3.6.1.1.13.2"}};
    static const char *const behaviours[] = {"chainingPreferred", "chainingRequired",
                                             "referralsPreferred", "referralsRequired"};
    for (const Extension &e : o.extensions) {
        const char *oid = nullptr;
        for (const auto &one : oids)
            if (e.name == one.name)
                oid = one.oid;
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
        } else {
            has_value = false;
        }
        rc = ldap_create_control(&made, oid, static_cast<uint32_t>(value.size()),
                                 has_value ? value.data() : nullptr, e.critical);
        if (rc != 0)
            return rc;
        out.push_back(made);
    }
    return 0;
}

int tool_wait_result(ToolSession &s, int id, const char *what, ToolResult &r, bool keep) {
    LDAPMessage *res = nullptr;
    int type = tool_next_message(s, id, LDAP_MSG_ALL, &res);
    if (type == 0)
        return r.code = tool_timed_out(s, what);
    if (type < 0)
        return r.code = tool_report_failure(s, what, ldap_get_errno(s.ld), true);
    char *matched = nullptr, *text = nullptr, **refs = nullptr;
    int rc = ldap_parse_result(s.ld, res, &r.code, &matched, &text, &refs, &r.controls, 0);
    if (rc != 0) {
        ldap_msgfree(res);
        return r.code = tool_report_failure(s, what, rc, false);
    }
    r.matched = matched != nullptr ? matched : "";
    r.text = text != nullptr ? text : "";
    for (char **p = refs; p != nullptr && *p != nullptr; p++)
        r.referrals.emplace_back(*p);
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_value_free(refs);
    if (keep)
        r.message = res;
    else
        ldap_msgfree(res);
    return r.code;
}

void tool_print_error(const char *what, const ToolResult &r) {
    fprintf(stderr, "%s: %s (%d)\n", what, result_text(r.code), r.code);
    if (!r.matched.empty())
        fprintf(stderr, "\tmatched DN: %s\n", r.matched.c_str());
    if (!r.text.empty())
        fprintf(stderr, "\tadditional info: %s\n", r.text.c_str());
    if (!r.referrals.empty()) {
        fputs("\treferrals:\n", stderr);
        for (const std::string &url : r.referrals)
            fprintf(stderr, "\t\t%s\n", url.c_str());
    }
}

int tool_start(ToolSession &s) {
    std::string password;
    int rc = tool_open(s, password);
    if (rc != kGo)
        return rc;
    rc = tool_bind(s, password);
    if (rc == 0)
        rc = tool_general_controls(s, s.general);
    if (!s.general.empty())
        s.general.push_back(nullptr);
    return rc;
}

LDAPControl **tool_controls(ToolSession &s) {
    return s.general.empty() ? nullptr : s.general.data();
}

void tool_end(ToolSession &s) {
    for (LDAPControl *c : s.general)
        ldap_control_free(c);
    s.general.clear();
    fflush(stdout);
    if (s.ld != nullptr)
        ldap_unbind(s.ld);
    s.ld = nullptr;
}

void tool_print_result(const char *label, const ToolResult &r) {
    printf("%s: %s (%d)\n", label, result_text(r.code), r.code);
    if (!r.text.empty())
        printf("Additional info: %s\n", r.text.c_str());
    if (!r.matched.empty())
        printf("Matched DN: %s\n", r.matched.c_str());
    for (const std::string &url : r.referrals)
        printf("Referral: %s\n", url.c_str());
}
