// Connecting and binding for every tool: the servers of -H, the security environment of
// ldaps:// and -Z (key database, ldap.conf's TLS keys), StartTLS, simple and SASL binds (-I
// asking on the terminal), the general controls of -e and -M, waiting for answers within -l
// or TIMEOUT, and the messages of ldap-utils for what fails. A password never reaches a trace
// and is wiped once the bind has used it.
//
//   ToolSession s{o};
//   if ((rc = tool_servers(s)) != kGo || (rc = tool_open(s, password)) != kGo) return rc;
//   rc = tool_bind(s, password);          // -Z/-ZZ, then the bind; the password wiped
#ifndef KORVTOOLS_TOOL_CONNECT_H
#define KORVTOOLS_TOOL_CONNECT_H

#include <chrono>
#include <string>
#include <vector>

#include "ldap_int.h"
#include "tool_options.h"

// One server of -H: what the library's host list takes ("host:port", "[v6]:port" or a
// socket path) and what messages name.
struct Server {
    std::string host;    // host name, address or socket path
    int port = 0;        // 0 for a local socket
    bool secure = false; // ldaps://
};

struct ToolSession {
    const ToolOptions &o;
    LDAP *ld = nullptr;
    std::vector<Server> servers = {};
    std::string hosts = {}; // the servers as the library's host list
    // The end of the wait of every answer once set (a search's -l); unset: each wait has -l,
    // else TIMEOUT, else no bound.
    std::chrono::steady_clock::time_point deadline = {};
    // The controls of -M and -e for every request, null-terminated (empty: none).
    std::vector<LDAPControl *> general = {};
};

// The servers of -H (or URI, else ldap://localhost) into s. kGo, or kUsageError after a message.
int tool_servers(ToolSession &s);
// Reads the password of -y or -W into password (-w's is there already), opens the session and
// sets the options every tool shares (protocol version, referrals, limits, time-outs). kGo,
// or the exit status after a message (the password then wiped).
int tool_open(ToolSession &s, std::string &password);
// -Z/-ZZ, then the simple or SASL bind; the password is wiped. 0 or the exit status (the
// result code) after a message.
int tool_bind(ToolSession &s, std::string &password);

// What a write tool does before its first request: tool_open, tool_bind, then the general
// controls into s.general. 0, or the exit status after a message.
int tool_start(ToolSession &s);
// s.general as a request's server controls (null when there are none).
LDAPControl **tool_controls(ToolSession &s);
// Releases the general controls, unbinds (when a session was opened) and flushes the output.
void tool_end(ToolSession &s);

// A password, read from the first line of file or, when file is empty, from the terminal
// without echo after prompt (from standard input, the prompt on standard error, when the
// process has no terminal). Echo goes off without flushing what was typed ahead, and standard
// input keeps what follows the line. false after a message.
bool read_password(const std::string &file, std::string &pw,
                   const char *prompt = "Enter LDAP Password: ");
void wipe(std::string &secret);

// The controls of -M and of the general extensions of -e (manageDSAit, assert, authzid,
// chaining, noop, relax, preread, postread), appended to out (the caller frees each with
// ldap_control_free). 0, or the code after a message.
int tool_general_controls(ToolSession &s, std::vector<LDAPControl *> &out);

// The text ldap-utils give a result code in their output and diagnostics (the library's
// table, ldap_err2string, is the library's own).
const char *result_text(int code);
// "NAME: what: TEXT (rc)" and the session's additional text; with explain, why each server
// could not be reached when rc says so. Returns rc.
int tool_report_failure(ToolSession &s, const char *what, int rc, bool explain);
// Waits for the next message of id within s.deadline, -l or TIMEOUT: the type, 0 on time-out
// (see tool_timed_out), -1 on failure.
int tool_next_message(ToolSession &s, int id, int all, LDAPMessage **msg);
// The message of a wait that ran out; LDAP_TIMEOUT.
int tool_timed_out(ToolSession &s, const char *what);
// The final result of a request: its code and what the server said with it.
struct ToolResult {
    int code = 0;
    std::string matched, text;
    std::vector<std::string> referrals;
    LDAPControl **controls = nullptr; // the response's controls (ldap_controls_free)
    LDAPMessage *message = nullptr;   // the result itself, kept with keep (ldap_msgfree)
};
// Waits for the final result of request id and parses it into r: the result code, or the
// library's code (timed out, connection lost) after a message. keep: r.message keeps the
// result for a parser of its own (an extended response).
int tool_wait_result(ToolSession &s, int id, const char *what, ToolResult &r, bool keep = false);
// ldap-utils' diagnostic of a failed operation: "what: TEXT (code)", then the matched DN, the
// additional information and the referrals, each on a line of its own.
void tool_print_error(const char *what, const ToolResult &r);

// The result as ldap-utils print it on standard output when it is worth saying: "LABEL: TEXT
// (code)", then "Additional info: ", "Matched DN: " and "Referral: " lines.
void tool_print_result(const char *label, const ToolResult &r);

// Prints the identity the server holds for the session as ldapwhoami does ("dn:..." or
// "anonymous"). 0 or the code after a message.
int tool_print_whoami(ToolSession &s);

#endif
