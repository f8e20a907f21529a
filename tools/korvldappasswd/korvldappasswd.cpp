// korvldappasswd: changes a user's password with the password modify extended operation
// (RFC 3062), with ldappasswd's command line, output and exit statuses; without a new password
// the server generates one, printed as "New password: ...".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ldap_controls.h"
#include "ldap_free.h"
#include "ldap_message.h"
#include "ldap_passwd.h"
#include "tool_connect.h"
#include "tool_options.h"

namespace {

struct Options : ToolOptions {
    std::string oldpw, newpw;              // -a, -s
    std::string oldpw_file, newpw_file;    // -t, -T
    bool ask_old = false, ask_new = false; // -A, -S
};

Options &passwd_options(ToolOptions &o) {
    return static_cast<Options &>(o);
}

// -a and -s, wiped from the command line as -w is.
int take_secret(std::string &into, const char *arg) {
    into = arg;
    explicit_bzero(const_cast<char *>(arg), strlen(arg));
    return kGo;
}

int on_old(ToolOptions &o, const char *arg) {
    return take_secret(passwd_options(o).oldpw, arg);
}

int on_new(ToolOptions &o, const char *arg) {
    return take_secret(passwd_options(o).newpw, arg);
}

int on_old_file(ToolOptions &o, const char *arg) {
    passwd_options(o).oldpw_file = arg;
    return kGo;
}

int on_new_file(ToolOptions &o, const char *arg) {
    passwd_options(o).newpw_file = arg;
    return kGo;
}

int on_ask_old(ToolOptions &o, const char *) {
    passwd_options(o).ask_old = true;
    return kGo;
}

int on_ask_new(ToolOptions &o, const char *) {
    passwd_options(o).ask_new = true;
    return kGo;
}

const std::vector<ToolFlag> kFlags = {
    {'a', nullptr, true, "OLDPW", "the old password (visible to other users: -A or -t are safer)",
     on_old},
    {'A', nullptr, false, nullptr, "prompt for the old password", on_ask_old},
    {'s', nullptr, true, "NEWPW", "the new password (visible to other users: -S or -T are safer)",
     on_new},
    {'S', nullptr, false, nullptr, "prompt for the new password", on_ask_new},
    {'t', nullptr, true, "FILE", "read the old password from the first line of FILE", on_old_file},
    {'T', nullptr, true, "FILE", "read the new password from the first line of FILE", on_new_file},
};

const ToolDoc kDoc = {
    "change the password of an LDAP entry",
    "[options] [USER]",
    "Changes the password of USER (a DN; default: the bound identity) with the password\n"
    "modify extended operation, with ldappasswd's command line and output. Without a new\n"
    "password the server generates one, printed as \"New password: ...\". The exit status\n"
    "is 0 on success, 1 when the server refused, the bind's result code when the bind\n"
    "failed, 1 for a bad command line.",
};

// A password twice on the terminal; false when the two differ (after a message).
bool ask_twice(const char *first, const char *again, std::string &pw) {
    std::string check;
    if (!read_password("", pw, first) || !read_password("", check, again))
        return false;
    bool same = pw == check;
    wipe(check);
    if (!same)
        fprintf(stderr, "passwords do not match\n");
    return same;
}

} // namespace

int main(int argc, char **argv) {
    tool_name = "korvldappasswd";
    Options o;
    int first = 0;
    int rc = tool_parse_command_line(argc, argv, o, kFlags, kDoc, &first);
    if (rc != kGo)
        return rc;
    if (argc - first > 1)
        return tool_usage_error("unexpected argument \"%s\"", argv[first + 1]);
    std::string user = first < argc ? argv[first] : "";
    std::string oldpw, newpw;
    oldpw.swap(o.oldpw);
    newpw.swap(o.newpw);
    bool ok = (o.oldpw_file.empty() || read_password(o.oldpw_file, oldpw)) &&
              (o.newpw_file.empty() || read_password(o.newpw_file, newpw)) &&
              (!o.ask_old || ask_twice("Old password: ", "Re-enter old password: ", oldpw)) &&
              (!o.ask_new || ask_twice("New password: ", "Re-enter new password: ", newpw));
    ToolSession s{o};
    if (!ok || (rc = tool_servers(s)) != kGo) {
        wipe(oldpw);
        wipe(newpw);
        return ok ? rc : kUsageError;
    }
    if (o.dry_run)
        return 0;
    rc = tool_start(s);
    if (rc == 0) {
        int id = -1;
        rc = ldap_passwd(s.ld, user.empty() ? nullptr : user.c_str(),
                         oldpw.empty() ? nullptr : oldpw.c_str(),
                         newpw.empty() ? nullptr : newpw.c_str(), tool_controls(s), nullptr, &id);
        ToolResult r;
        if (rc != 0) {
            tool_report_failure(s, "ldap_passwd", rc, true);
        } else if (tool_wait_result(s, id, "ldap_passwd", r, true) == 0 && r.message != nullptr) {
            char *generated = nullptr;
            rc = ldap_parse_passwd(s.ld, r.message, &generated, 0);
            if (rc == 0 && generated != nullptr)
                printf("New password: %s\n", generated);
            if (generated != nullptr) {
                explicit_bzero(generated, strlen(generated));
                ldap_memfree(generated);
            }
        } else if (r.message != nullptr) {
            rc = r.code;
        } else {
            rc = r.code; // the wait failed, and said so
        }
        if (r.message != nullptr && r.code != 0) {
            tool_print_result("Result", r);
        }
        ldap_controls_free(r.controls);
        ldap_msgfree(r.message);
        if (rc != 0)
            rc = 1;
    }
    wipe(oldpw);
    wipe(newpw);
    tool_end(s);
    return rc;
}
