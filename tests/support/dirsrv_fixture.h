// The 389 Directory Server fixture: runs ns-slapd in a private tree in a temporary directory,
// on 127.0.0.1 only (a free port, and an ldapi:// socket in the tree), loaded with an LDIF, and
// stops it by its process id. No systemd is involved and nothing outside the tree is touched.
//
// dscreate is slow (seconds), so it runs once per test run: the first server of a run makes a
// stopped template instance (under a file lock, so parallel test programs wait for one
// another) and every server is a copy of that tree with its own paths, ports and data. The
// template lives in KORV_DIRSRV_TEMPLATE (the build passes a path per build tree); ctest
// removes it before and after a run.
//
//   korvtest::DirsrvOptions o;
//   o.ldif = "dn: ou=people,dc=example,dc=com\n...";
//   korvtest::Dirsrv srv(o);                  // stopped when it goes out of scope
//
// When the test program runs as root, the tree belongs to the "dirsrv" user and the server is
// started as that user; otherwise the server runs as the calling user.
#ifndef KORV_DIRSRV_FIXTURE_H
#define KORV_DIRSRV_FIXTURE_H

#include "directory.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace korvtest {

struct DirsrvOptions {
    std::string suffix = "dc=example,dc=com";
    std::string root_password = "secret"; // of "cn=Directory Manager" (test only)
    // Imported offline (ldif2db) before the server starts. When add_suffix_entry is set, an
    // entry for the suffix goes first, shaped by the suffix's first attribute type as in the
    // slapd fixture. The suffix entry (that one, or the LDIF's own) gets an ACI that lets
    // everybody read, search and compare every attribute but userPassword (389 denies
    // anonymous reads otherwise).
    std::string ldif;
    bool add_suffix_entry = true;
    // LDIF change records applied as the root DN once the server runs (cn=config settings,
    // password policy...), then the server is restarted when restart_after_changes is set
    // (plug-in changes need it).
    std::string config_changes;
    bool restart_after_changes = false;
    // Serve TLS: a throw-away CA and a server certificate for 127.0.0.1 and localhost (the
    // slapd fixture's) are imported into the instance's security database with dsctl; StartTLS
    // is offered on the ldap:// port and ldaps:// is served on a second free port.
    bool tls = false;
    // With tls: the caller's certificate files in place of the fixture's own throw-away ones.
    std::string tls_ca_file, tls_cert_file, tls_key_file;
};

class Dirsrv : public Directory {
  public:
    // Copies the template (making it first if needed), imports the LDIF, starts ns-slapd and
    // waits until it answers an anonymous bind. Throws std::runtime_error with the server's
    // own messages when it cannot.
    explicit Dirsrv(DirsrvOptions options = DirsrvOptions());
    ~Dirsrv() override; // stops the server and removes its tree
    Dirsrv(const Dirsrv &) = delete;
    Dirsrv &operator=(const Dirsrv &) = delete;

    DirectoryKind kind() const override;
    int port() const override;
    std::string host() const override;
    std::string host_port() const override;
    std::string url() const override;
    std::string ldapi_path() const override;
    int ldaps_port() const override;
    std::string ldaps_url() const override;
    std::string ca_cert_path() const override;
    const std::string &suffix() const override;
    const std::string &root_dn() const override; // "cn=Directory Manager"
    const std::string &root_password() const override;
    const std::string &dir() const override;
    pid_t pid() const override;
    std::string config_dir() const; // the instance's dse.ldif and schema
    std::string errors_log() const; // the server's error log
    void add(const std::string &ldif, bool manage_dsa_it = false) override;
    void modify(const std::string &ldif_changes) override;
    // Starts the stopped server again on the same port.
    void start();
    // SIGTERM, then waitpid by the pid (SIGKILL after a bounded wait). Idempotent; only the
    // process that started the server stops it.
    void stop() override;

  private:
    void write_dse();
    void import_certificates();
    void import_ldif();
    bool try_start(std::string &why);
    void run_ldapmodify(const std::string &ldif, const std::vector<std::string> &extra);

    DirsrvOptions options_;
    std::string root_dn_ = "cn=Directory Manager";
    std::string dir_;
    std::string dse_; // dse.ldif, unfolded, with this tree's paths
    int port_ = 0;
    int ldaps_port_ = 0;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
};

// The path of the template instance, made (once per test run) if it is not there yet; how long
// making it took goes to *seconds (0 when it was there already).
std::string dirsrv_template(double *seconds = nullptr);

} // namespace korvtest

#endif
