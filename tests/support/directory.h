// The directory server a test program runs against: OpenLDAP's slapd (tests/support/
// slapd_fixture.h) or 389 Directory Server (tests/support/dirsrv_fixture.h), chosen for the
// whole program by the environment variable KORV_TEST_DIRECTORY ("slapd", the default, or
// "389"). Tests that hold for both servers take their server through this interface:
//
//   korvtest::SlapdOptions so;   ... slapd's configuration
//   korvtest::DirsrvOptions ds;  ... the same directory on 389
//   static auto srv = korvtest::start_directory(so, ds);   // the chosen one
//   if (srv->kind() == korvtest::DirectoryKind::dirsrv) ... // where the servers differ
#ifndef KORV_DIRECTORY_H
#define KORV_DIRECTORY_H

#include <memory>
#include <string>
#include <sys/types.h>

namespace korvtest {

enum class DirectoryKind { slapd, dirsrv };

// The kind named by KORV_TEST_DIRECTORY; throws std::runtime_error on an unknown name.
DirectoryKind directory_kind();
const char *directory_name(DirectoryKind kind); // "slapd" or "389"

class Directory {
  public:
    virtual ~Directory() = default;
    virtual DirectoryKind kind() const = 0;
    virtual int port() const = 0;
    virtual std::string host() const = 0;      // "127.0.0.1"
    virtual std::string host_port() const = 0; // "127.0.0.1:PORT"
    virtual std::string url() const = 0;       // "ldap://127.0.0.1:PORT"
    virtual std::string ldapi_path() const = 0;
    std::string ldapi_url() const; // "ldapi://" and the socket path, percent-encoded
    // With the fixture's tls option: the ldaps:// port (0 without) and its URL, and the CA
    // certificate (PEM) that signed the server's certificate for 127.0.0.1 and localhost.
    virtual int ldaps_port() const = 0;
    virtual std::string ldaps_url() const = 0;
    virtual std::string ca_cert_path() const = 0;
    virtual const std::string &suffix() const = 0;
    virtual const std::string &root_dn() const = 0;
    virtual const std::string &root_password() const = 0;
    virtual const std::string &dir() const = 0; // the server's private directory
    virtual pid_t pid() const = 0;              // -1 once stopped
    // Adds the entries of an LDIF as the root DN (with manage_dsa_it referral objects are
    // stored as entries); applies an LDIF of changes. Both throw with the tool's output when
    // the server refuses.
    virtual void add(const std::string &ldif, bool manage_dsa_it = false) = 0;
    virtual void modify(const std::string &ldif_changes) = 0;
    virtual void stop() = 0;
};

struct SlapdOptions;
struct DirsrvOptions;

// Starts the server of directory_kind() with its options; stopped when the pointer goes.
std::unique_ptr<Directory> start_directory(const SlapdOptions &slapd, const DirsrvOptions &dirsrv);

// The test program's shared server of directory_kind() with the default options of its
// fixture (suffix dc=example,dc=com holding only the suffix entry), started on first use and
// stopped when the program exits.
Directory &shared_directory();

} // namespace korvtest

#endif
