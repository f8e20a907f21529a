// The slapd fixture: starts OpenLDAP's slapd in a temporary directory on a free loopback port
// (and on an ldapi:// socket in that directory), loaded with an LDIF, and stops it by its
// process id. No root rights are needed and nothing outside the temporary directory is touched.
//
//   korvtest::Slapd &srv = korvtest::shared_slapd();     // one server per test program
//   korvtest::SlapdOptions o;                             // or a special one for a suite
//   o.global_config = {"moduleload sssvlv"};
//   o.database_config = {"overlay sssvlv"};
//   korvtest::Slapd sorted(o);                            // stopped when it goes out of scope
//
// A suite that needs a special server keeps one in a static member created in
// SetUpTestSuite and deleted in TearDownTestSuite; several servers may run at once (referrals).
#ifndef KORV_SLAPD_FIXTURE_H
#define KORV_SLAPD_FIXTURE_H

#include "directory.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvtest {

struct SlapdOptions {
    std::string suffix = "dc=example,dc=com";
    std::string root_dn;                  // empty: "cn=admin," + suffix
    std::string root_password = "secret"; // the root DN's password (plain text, test only)
    // Loaded with slapadd before the server starts. When add_suffix_entry is set, an entry for
    // the suffix itself (dcObject/organization, organization or organizationalUnit, chosen by
    // the suffix's first attribute type) goes first.
    std::string ldif;
    bool add_suffix_entry = true;
    // Lines written before the database section (moduleload, authz-policy, referral, TLS...).
    std::vector<std::string> global_config;
    // Lines written inside the mdb database section, after the suffix (overlay, access...).
    std::vector<std::string> database_config;
    // Serve TLS: a throw-away CA and a server certificate for 127.0.0.1 and localhost are made
    // with openssl in the server's directory; StartTLS is offered on the ldap:// port and
    // ldaps:// is served on a second free port.
    bool tls = false;
    // With tls: the caller's certificate files in place of the fixture's own throw-away ones.
    std::string tls_ca_file, tls_cert_file, tls_key_file;
    // slapd's -d level; "stats" writes connections and TLS sessions to log_path().
    std::string debug_level = "none";
    // "NAME=value" settings added to slapd's environment (a keytab for GSSAPI, say).
    std::vector<std::string> environment;
    // Size of the mdb map; the default holds a few hundred thousand synthetic entries.
    size_t mdb_maxsize = size_t(2) << 30;
};

class Slapd : public Directory {
  public:
    // Writes the configuration, loads the LDIF, starts slapd and waits until it answers an
    // anonymous bind. Throws std::runtime_error with slapd's own messages when it cannot.
    // The server is bound to the life of the thread that starts it (it gets SIGTERM if that
    // thread ends, so that a killed test program leaves no server behind): start servers from
    // the test's main thread, not from a short-lived helper thread.
    explicit Slapd(SlapdOptions options = SlapdOptions());
    ~Slapd() override; // stops the server and removes its directory
    Slapd(const Slapd &) = delete;
    Slapd &operator=(const Slapd &) = delete;

    DirectoryKind kind() const override;
    int port() const override;
    std::string host() const override;       // "127.0.0.1"
    std::string host_port() const override;  // "127.0.0.1:PORT"
    std::string url() const override;        // "ldap://127.0.0.1:PORT"
    int ldaps_port() const override;         // 0 without options.tls
    std::string ldaps_url() const override;  // "ldaps://127.0.0.1:PORT"
    std::string ldapi_path() const override; // the socket's file name
    // With options.tls: the CA certificate (PEM) that signed the server's certificate, and the
    // server's certificate and key.
    std::string ca_cert_path() const override;
    std::string server_cert_path() const;
    std::string server_key_path() const;
    std::string log_path() const; // what slapd wrote on its standard output and error
    const std::string &suffix() const override;
    const std::string &root_dn() const override;
    const std::string &root_password() const override;
    const std::string &dir() const override; // the temporary directory
    pid_t pid() const override;              // -1 once stopped

    // Adds the entries of an LDIF to the running server as the root DN (ldapadd over ldapi;
    // with manage_dsa_it referral objects are stored as entries). Throws with ldapadd's output
    // when an entry is refused.
    void add(const std::string &ldif, bool manage_dsa_it = false) override;
    // Applies an LDIF of changes (changetype: modify/delete/...) as the root DN.
    void modify(const std::string &ldif_changes) override;

    // SIGTERM, then waitpid by the pid (SIGKILL after a bounded wait). Idempotent; only the
    // process that started the server stops it, so a forked child's exit leaves it running.
    void stop() override;
    // Kills the server with SIGKILL, as a crash would, and starts it again on the same port with
    // the same database; returns once it answers. Throws when it cannot start again.
    void crash_and_restart();

  private:
    void write_config();
    void load_ldif();
    // false when the port was taken (retry on another); port 0 picks a free one.
    bool try_start(std::string &why, int port = 0);
    void run_ldapmodify(const std::string &ldif, const std::vector<std::string> &extra);

    SlapdOptions options_;
    std::string root_dn_;
    std::string dir_;
    std::string conf_path_;
    std::string ldapi_path_;
    int port_ = 0;
    int ldaps_port_ = 0;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
};

// The test program's shared server (suffix dc=example,dc=com, root "cn=admin,dc=example,dc=com"
// with password "secret", holding only the suffix entry), started on first use and stopped when
// the program exits. Tests add their own subtrees with add() and keep to them.
Slapd &shared_slapd();

// An LDIF of `count` synthetic inetOrgPerson entries "uid=userNNNNNN,<parent_dn>" with twelve
// values each (four objectClass values, uid, cn, sn, givenName, mail, telephoneNumber, title,
// description), preceded by the parent organizationalUnit when with_parent is set (parent_dn
// must then begin with "ou=").
std::string synthetic_entries(const std::string &parent_dn, size_t count, bool with_parent = true);

} // namespace korvtest

#endif
