// The Samba AD domain controller fixture: Samba's "samba" daemon as the domain controller of a
// throw-away domain (realm KORV.TEST, domain DC=korv,DC=test, host dc1.korv.test) with 2,000
// users and a group of 2,001 members, serving LDAP, ldaps with its own CA and its KDC.
//
// Everything stays off the machine's own configuration and ports: the test program moves
// itself, once, into private network, mount and host-name namespaces (loopback only, its own
// /etc/hosts naming dc1.korv.test at 127.0.0.1 and an /etc/resolv.conf whose server never
// answers, so the domain name korv.test itself does not resolve), and the DC runs in a private
// process namespace whose first process is samba itself: stopping it by its process id ends
// every process it forked. Every program the test runs is in the same namespaces; they end
// with the test program, so no namespace or mount outlives it.
//
// Provisioning takes seconds, so it runs once per test run: the first DC of a run makes a
// template (provisioned, users and groups added offline) under a file lock in
// KORV_SAMBA_TEMPLATE (the build passes a path in the build tree; ctest removes it before and
// after a run), and every DC is a copy of it in a temporary directory.
//
//   if (std::string why = korvtest::samba_dc_unavailable(); !why.empty()) GTEST_SKIP() << why;
//   korvtest::SambaDc dc;                            // stopped when it goes out of scope
//   dc.run({"ldapsearch", "-H", dc.ldaps_url(), ...}); // with the DC's CA and Kerberos files
#ifndef KORV_SAMBA_AD_FIXTURE_H
#define KORV_SAMBA_AD_FIXTURE_H

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvtest {

struct SambaDcOptions {
    // The domain's Administrator password (the test's own; AD's complexity rules apply).
    std::string admin_password = "Korv-Test-Adm1n!";
};

// Why this test program cannot run a DC (samba or its provisioning tools missing, not root, no
// right to make namespaces); empty when it can, and this process is then in the DC's
// namespaces. Tests skip with this text.
std::string samba_dc_unavailable();

struct ClientRun {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

class SambaDc {
  public:
    // Copies the template (making it first if needed), starts samba and waits until LDAP,
    // ldaps and the KDC answer. Throws std::runtime_error with samba's own messages when it
    // cannot. Start DCs from the test's main thread, one at a time per test program.
    explicit SambaDc(SambaDcOptions options = SambaDcOptions());
    ~SambaDc(); // stops the DC and removes its directory
    SambaDc(const SambaDc &) = delete;
    SambaDc &operator=(const SambaDc &) = delete;

    static constexpr size_t kUsers = 2000; // CN=userNNNN,OU=people,DC=korv,DC=test, 0000-1999

    std::string host() const;      // "dc1.korv.test"
    std::string domain() const;    // "korv.test": does not resolve
    std::string realm() const;     // "KORV.TEST"
    std::string domain_dn() const; // "DC=korv,DC=test"
    std::string people_dn() const; // "OU=people,DC=korv,DC=test"
    std::string group_dn() const;  // "CN=big,OU=people,...": every user and the group inner
    std::string inner_dn() const;  // "CN=inner,OU=people,...": Administrator
    std::string user_dn(size_t i) const;
    std::string ldap_url() const;  // "ldap://dc1.korv.test"
    std::string ldaps_url() const; // "ldaps://dc1.korv.test"
    std::string admin_dn() const;  // "CN=Administrator,CN=Users,DC=korv,DC=test"
    const std::string &admin_password() const;
    std::string ca_cert_path() const; // the DC's own CA (PEM), which signed its certificate
    std::string krb5_conf() const;    // realm KORV.TEST, KDC 127.0.0.1
    std::string ccache() const;       // the ticket cache the clients use
    const std::string &dir() const;   // the temporary directory
    pid_t pid() const;                // samba's, -1 once stopped

    // What the clients the test runs get in their environment (and this process does not):
    // LDAPCONF (an ldap.conf naming the DC's CA), HOME, KRB5_CONFIG and KRB5CCNAME.
    std::vector<std::string> client_environment() const;
    // Runs argv with that environment, standard output and standard error apart; a program
    // still running after timeout_ms is killed (status 128 + SIGKILL).
    ClientRun run(const std::vector<std::string> &argv, int timeout_ms = 120000) const;
    // Gets a ticket for Administrator into ccache(); false with kinit's output in *why.
    bool kinit(std::string *why = nullptr) const;

    // SIGTERM to samba, then SIGKILL after a bounded wait; the process namespace goes with it.
    // Idempotent; only the process that started the DC stops it.
    void stop();

  private:
    void start();

    SambaDcOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
};

} // namespace korvtest

#endif
