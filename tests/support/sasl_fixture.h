// What the SASL tests need around a slapd: a server configuration that maps SASL names to
// entries, the plug-in configuration file of the test program, and a throw-away MIT Kerberos
// KDC for GSSAPI, all in temporary directories and on loopback.
//
//   korvtest::Kdc kdc;                                  // realm TEST.LOCAL, alice/alicepw
//   korvtest::Slapd srv(korvtest::sasl_slapd_options(&kdc));
//   korvtest::PluginConf conf({"plugin sasl SCRAM-SHA-256 " + korvtest::sasl_plugin_path()});
#ifndef KORV_SASL_FIXTURE_H
#define KORV_SASL_FIXTURE_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "slapd_fixture.h"

namespace korvtest {

// The people of the SASL server, under ou=people of the suffix: alice (cleartext "alicepw"),
// carol (the hashed {SSHA} form of "carolpw"). ou=private holds an entry that only alice may
// read, the proof of who is bound.
extern const char kSaslPrivateDn[];

class Kdc;

// A SASL bind through ldap_sasl_bind_s with the words of the bind DN (names) and the password
// as credentials (none when null): the bind's code.
int sasl_bind(struct ldap *ld, const char *mechanism, const char *names, const char *password);
// Entries of `base` the handle's identity sees with the filter (a base search), or minus the
// search's code: 1 for alice on the private entry, -32 for anyone else.
int reads_private(struct ldap *ld, const char *base = kSaslPrivateDn,
                  const char *filter = "(objectClass=*)");

// slapd options with the SASL name mapping (authz-regexp), the people and the private entry;
// with a KDC also its service keytab, the host name "localhost" and the realm.
SlapdOptions sasl_slapd_options(const Kdc *kdc = nullptr);

// Under a sanitizer, the tools a test runs unwind allocation stacks in full as well (the
// suppression of Cyrus's DIGEST-MD5 leak needs it), and keep the suppression's report (on
// standard error, which tests compare with ldapsearch's) to themselves.
void sanitized_tools_unwind_in_full();

// The shipped Cyrus SASL plug-in and a test plug-in ("recorder", "init_fails", ...) as built.
std::string sasl_plugin_path();
std::string test_plugin_path(const char *name);

// Writes zunldap.conf with the given lines into a temporary directory and points
// "ZUNLDAP_CONF" at it. The library reads the file once per process, so a test program makes
// one before its first SASL bind and keeps it.
class PluginConf {
  public:
    explicit PluginConf(const std::vector<std::string> &lines);
    ~PluginConf();
    PluginConf(const PluginConf &) = delete;
    PluginConf &operator=(const PluginConf &) = delete;
    const std::string &dir() const;

  private:
    std::string dir_;
};

// A KDC of realm TEST.LOCAL on a free loopback port with principals alice (password
// "alicepw"), ldap/localhost and ldap/<host name> (the last two in keytab()). The constructor
// points this process's Kerberos settings (KRB5_CONFIG, KRB5CCNAME) into its directory; the
// destructor stops the KDC by its process id and removes the directory.
class Kdc {
  public:
    Kdc();
    ~Kdc();
    Kdc(const Kdc &) = delete;
    Kdc &operator=(const Kdc &) = delete;

    // Gets a ticket for alice into the cache; false with kinit's output in *why.
    bool kinit(std::string *why = nullptr) const;
    // Empties the ticket cache.
    void kdestroy() const;
    const std::string &dir() const;
    std::string krb5_conf() const;
    std::string keytab() const;

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace korvtest

#endif
