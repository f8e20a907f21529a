// SASL test set-up: the slapd configuration for SASL binds, the plug-in configuration file and
// a throw-away MIT KDC.
#include "sasl_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "korv_test_support.h"
#include "ldap_bind.h"
#include "ldap_getentry.h"
#include "ldap_message.h"
#include "ldap_search.h"

namespace korvtest {

// The header's extern declaration gives this constant external linkage, which a const array at
// namespace scope would otherwise lack. Its value must match the DN of the last entry in the LDIF
// below.
const char kSaslPrivateDn[] = "cn=secret,ou=private,dc=example,dc=com";

// Under AddressSanitizer the stacks of allocations are unwound in full for the programs that use
// this fixture and for the tools they run: a leak of Cyrus's DIGEST-MD5 inside libcrypto (see
// tools/lsan.supp) shows its module only so.
extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

namespace {

// The realm is written into krb5.conf, kdc.conf and slapd's sasl-realm, and passed to kdb5_util.
// Using one constant keeps the clients, the KDC and the server in agreement.
const char kRealm[] = "TEST.LOCAL";

std::string local_host_name() {
    char name[256] = {};
    // The last byte of the zeroed buffer is withheld from gethostname, so a truncated name still
    // ends in a null. A failed call yields an empty string.
    gethostname(name, sizeof name - 1);
    return name;
}

// Only tests that something accepts a connection on the loopback port; no Kerberos message is
// exchanged. The caller therefore also watches its child process.
bool tcp_answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

void run_or_throw(const std::vector<std::string> &argv, const std::string &input = "") {
    CommandResult r = run_command(argv, input);
    if (r.status != 0)
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(r.status) +
                                 "): " + r.output);
}

} // namespace

int sasl_bind(LDAP *ld, const char *mechanism, const char *names, const char *password) {
    berval cred = {password != nullptr ? static_cast<uint32_t>(strlen(password)) : 0,
                   const_cast<char *>(password)};
    return ldap_sasl_bind_s(ld, names, mechanism, password != nullptr ? &cred : nullptr, nullptr,
                            nullptr, nullptr);
}

int reads_private(LDAP *ld, const char *base, const char *filter) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_s(ld, base, 0, filter, nullptr, 0, &res);
    int n = rc == 0 ? ldap_count_entries(ld, res) : -rc;
    ldap_msgfree(res);
    return n;
}

SlapdOptions sasl_slapd_options(const Kdc *kdc) {
    SlapdOptions o;
    // The optional group in the pattern covers a realm component. Both uid=alice,cn=plain,cn=auth
    // and uid=alice,cn=test.local,cn=gssapi,cn=auth become uid=alice,ou=people,dc=example,dc=com,
    // so every mechanism ends at the same entry.
    o.global_config = {
        "authz-regexp \"uid=([^,]+),(cn=[^,]+,)?cn=[^,]+,cn=auth\" "
        "\"uid=$1,ou=people,dc=example,dc=com\"",
        "sasl-secprops none", // PLAIN and LOGIN in the clear too
    };
    // Only alice reads the private subtree; passwords serve authentication only.
    o.database_config = {
        "access to dn.subtree=\"ou=private,dc=example,dc=com\" "
        "by dn.exact=\"uid=alice,ou=people,dc=example,dc=com\" read by * none",
        "access to attrs=userPassword by self read by anonymous auth by * none",
        "access to * by * read",
    };
    o.ldif = "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
             "dn: uid=alice,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: alice\n"
             "cn: Alice\nsn: A\nuserPassword: alicepw\n\n"
             "dn: uid=carol,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: carol\n"
             "cn: Carol\nsn: C\nuserPassword: {SSHA}bi3nJIqQWtVV6mYp6mLr0SzE0n6ahqmP\n\n"
             "dn: ou=private,dc=example,dc=com\nobjectClass: organizationalUnit\nou: private\n\n"
             "dn: cn=secret,ou=private,dc=example,dc=com\nobjectClass: organizationalRole\n"
             "cn: secret\ndescription: only alice reads this\n\n";
    // The host name set here makes the service principal ldap/localhost, one of the two in the
    // keytab. The environment is assigned rather than appended to, and it keeps the replay cache
    // in the KDC's directory, so the Kdc must outlive the server.
    if (kdc != nullptr) {
        o.global_config.push_back("sasl-host localhost");
        o.global_config.push_back(std::string("sasl-realm ") + kRealm);
        o.environment = {"KRB5_CONFIG=" + kdc->krb5_conf(), "KRB5_KTNAME=" + kdc->keytab(),
                         "KRB5RCACHEDIR=" + kdc->dir()};
    }
    return o;
}

std::string sasl_plugin_path() {
    return KORV_BINARY_DIR "/plugins/sasl/libkorvsasl.so";
}

std::string test_plugin_path(const char *name) {
    return std::string(KORV_BINARY_DIR "/tests/plugins/libkorv_test_") + name + ".so";
}

void sanitized_tools_unwind_in_full() {
    for (const auto &[name, option] :
         {std::pair<const char *, const char *>{"ASAN_OPTIONS", "fast_unwind_on_malloc=0"},
          {"LSAN_OPTIONS", "print_suppressions=0"}}) {
        const char *now = getenv(name);
        if (now != nullptr && strstr(now, option) == nullptr)
            setenv(name, (std::string(now) + ":" + option).c_str(), 1);
    }
}

PluginConf::PluginConf(const std::vector<std::string> &lines) : dir_(make_temp_dir("conf")) {
    sanitized_tools_unwind_in_full();
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    write_file(dir_ + "/zunldap.conf", text);
    setenv("ZUNLDAP_CONF", dir_.c_str(), 1);
}

PluginConf::~PluginConf() {
    // The variable is unset rather than put back to an earlier value, so two overlapping objects
    // would not restore each other's setting.
    unsetenv("ZUNLDAP_CONF");
    remove_tree(dir_);
}

const std::string &PluginConf::dir() const {
    return dir_;
}

// Builds the database once, then tries up to 20 ports until a krb5kdc child accepts TCP
// connections. pid_ stays negative until that happens, which is what keeps the loop going. The
// environment variables remain set after the object is gone.
Kdc::Kdc() : dir_(make_temp_dir("kdc")) {
    try {
        const std::string host = local_host_name();
        // These are set before any tool runs because kdb5_util, kadmin.local, krb5kdc and later
        // kinit inherit them and find their files that way.
        setenv("KRB5_CONFIG", krb5_conf().c_str(), 1);
        setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + dir_ + "/ccache").c_str(), 1);
        write_file(dir_ + "/kadm5.acl", "");
        for (int attempt = 0; attempt < 20 && pid_ < 0; attempt++) {
            port_ = pick_free_port();
            const std::string kdc = "127.0.0.1:" + std::to_string(port_);
            // Both files name the port, so they are rewritten for each attempt. DNS lookups are
            // off to keep name resolution out of the tests, and udp_preference_limit = 1 makes
            // clients try TCP first, the transport that the readiness check probes.
            write_file(krb5_conf(), std::string("[libdefaults]\n default_realm = ") + kRealm +
                                        "\n dns_lookup_realm = false\n dns_lookup_kdc = false\n"
                                        " rdns = false\n ignore_acceptor_hostname = true\n"
                                        " udp_preference_limit = 1\n[realms]\n " +
                                        kRealm + " = {\n  kdc = " + kdc + "\n }\n");
            write_file(dir_ + "/kdc.conf",
                       "[kdcdefaults]\n kdc_listen = " + kdc + "\n kdc_tcp_listen = " + kdc +
                           "\n[realms]\n " + kRealm + " = {\n  database_name = " + dir_ +
                           "/principal\n  key_stash_file = " + dir_ + "/stash\n  acl_file = " +
                           dir_ + "/kadm5.acl\n }\n[logging]\n kdc = FILE:" + dir_ + "/kdc.log\n");
            // The database does not depend on the port, and creating it a second time would fail
            // because it already exists. The -s option stashes the master key, so krb5kdc can
            // start without asking for the password.
            if (attempt == 0) {
                run_or_throw({"kdb5_util", "create", "-s", "-P", "pw", "-r", kRealm, "-d",
                              dir_ + "/principal"});
                for (const std::string &q :
                     {std::string("addprinc -pw alicepw alice"),
                      std::string("addprinc -randkey ldap/localhost"),
                      "addprinc -randkey ldap/" + host,
                      "ktadd -k " + keytab() + " ldap/localhost ldap/" + host})
                    run_or_throw({"kadmin.local", "-q", q});
            }
            int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            // The parent's id is taken before the fork. If the parent dies before prctl takes
            // effect, no death signal will come, but getppid then differs from this value and the
            // child exits by itself.
            pid_t parent = getpid();
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != parent)
                    _exit(126);
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
                // With -n the KDC stays in the foreground, so the forked pid is the server itself
                // and can be watched and stopped directly.
                execlp("krb5kdc", "krb5kdc", "-n", static_cast<char *>(nullptr));
                _exit(127);
            }
            close(null_fd);
            if (pid < 0)
                throw std::runtime_error("fork failed");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                int wstatus = 0;
                // The exit check comes before the connection test, so a child that has already
                // ended is not taken for a running KDC when another process answers on its port.
                if (waitpid(pid, &wstatus, WNOHANG) == pid)
                    break; // the port was taken: try another
                if (tcp_answers(port_)) {
                    pid_ = pid;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (pid_ < 0)
                stop_child(pid, 1000);
        }
        if (pid_ < 0)
            throw std::runtime_error("krb5kdc did not start: " + read_file(dir_ + "/kdc.log"));
    } catch (...) {
        // A constructor that throws gets no destructor call, so the directory is removed here.
        remove_tree(dir_);
        throw;
    }
}

Kdc::~Kdc() {
    stop_child(pid_, 5000);
    remove_tree(dir_);
}

bool Kdc::kinit(std::string *why) const {
    // The password goes in on standard input. The output is stored in *why on success as well as
    // on failure.
    CommandResult r = run_command({"kinit", "alice"}, "alicepw\n");
    if (why != nullptr)
        *why = r.output;
    return r.status == 0;
}

void Kdc::kdestroy() const {
    // The status is ignored, so calling this with no ticket cache is not an error.
    run_command({"kdestroy"});
}

const std::string &Kdc::dir() const {
    return dir_;
}

std::string Kdc::krb5_conf() const {
    return dir_ + "/krb5.conf";
}

std::string Kdc::keytab() const {
    return dir_ + "/ldap.keytab";
}

} // namespace korvtest
