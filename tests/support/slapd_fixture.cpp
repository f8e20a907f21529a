/*
 * Runs a private slapd for tests: it writes a configuration into a temporary directory, fills the
 * database offline with slapadd, starts the server and polls it with anonymous binds until it
 * answers. The configuration must exist before slapadd runs, and slapadd must finish before slapd
 * opens the database. Starting, stopping and restarting share the ports and pid_, where -1 means
 * no running server, while owner_ confines stopping and clean-up to the process that built the
 * object. Later changes go through ldapmodify over the ldapi socket as the root DN.
 */
#include "slapd_fixture.h"

#include "korv_test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvtest {

namespace {

constexpr int kStartAttempts = 20; // fresh ports tried when one is taken
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr size_t kMaxSocketPath = 100; // slapd fails on longer ldapi paths

// slapd and slapadd live in /usr/sbin, which an ordinary user's PATH often lacks.
std::string sbin(const char *name) {
    std::string p = std::string("/usr/sbin/") + name;
    return access(p.c_str(), X_OK) == 0 ? p : std::string(name);
}

} // namespace

Slapd::Slapd(SlapdOptions options) : options_(std::move(options)), owner_(getpid()) {
    root_dn_ = options_.root_dn.empty() ? "cn=admin," + options_.suffix : options_.root_dn;
    dir_ = make_temp_dir("slapd");
    // The 7 covers "/ldapi" and a terminating null. A directory name of 93 characters gives
    // exactly 100 and is kept; one of 94 is replaced by a short one under /tmp.
    if (dir_.size() + 7 > kMaxSocketPath) {
        // A long TMPDIR would give an ldapi path slapd cannot handle.
        remove_tree(dir_);
        char tmpl[] = "/tmp/korv-slapd-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp failed in /tmp");
        dir_ = tmpl;
    }
    ldapi_path_ = dir_ + "/ldapi";
    conf_path_ = dir_ + "/slapd.conf";
    try {
        if (mkdir((dir_ + "/db").c_str(), 0700) != 0)
            throw std::runtime_error("cannot create " + dir_ + "/db");
        // Only an empty tls_cert_file triggers generation. A caller who supplies a certificate
        // should supply the CA and key too, since each path left empty falls back to a file in
        // dir_ that is then not made.
        if (options_.tls && options_.tls_cert_file.empty())
            make_test_certificates(dir_);
        write_config();
        // Written without a trailing newline, because ldapmodify -y takes the complete file
        // contents as the password.
        write_file(dir_ + "/rootpw", options_.root_password);
        chmod((dir_ + "/rootpw").c_str(), 0600);
        load_ldif();
        std::string why;
        // Each round picks fresh ports. try_start returns false only when an address was in use;
        // other start-up failures throw and end the loop at once.
        for (int attempt = 0; attempt < kStartAttempts; attempt++) {
            if (try_start(why))
                return;
        }
        throw std::runtime_error("slapd found no free port: " + why);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the same clean-up happens
        // here, with the server stopped before its files go.
        stop();
        remove_tree(dir_);
        throw;
    }
}

Slapd::~Slapd() {
    stop();
    // A forked child that destroys its copy must not delete the directory under the parent's
    // running server.
    if (getpid() == owner_)
        remove_tree(dir_);
}

DirectoryKind Slapd::kind() const {
    return DirectoryKind::slapd;
}

int Slapd::port() const {
    return port_;
}

std::string Slapd::host() const {
    return "127.0.0.1";
}

int Slapd::ldaps_port() const {
    return ldaps_port_;
}

std::string Slapd::ldapi_path() const {
    return ldapi_path_;
}

std::string Slapd::ca_cert_path() const {
    return options_.tls_ca_file.empty() ? dir_ + "/ca.pem" : options_.tls_ca_file;
}

std::string Slapd::server_cert_path() const {
    return options_.tls_cert_file.empty() ? dir_ + "/server.pem" : options_.tls_cert_file;
}

std::string Slapd::server_key_path() const {
    return options_.tls_key_file.empty() ? dir_ + "/server.key" : options_.tls_key_file;
}

std::string Slapd::log_path() const {
    return dir_ + "/slapd.log";
}

const std::string &Slapd::suffix() const {
    return options_.suffix;
}

const std::string &Slapd::root_dn() const {
    return root_dn_;
}

const std::string &Slapd::root_password() const {
    return options_.root_password;
}

const std::string &Slapd::dir() const {
    return dir_;
}

pid_t Slapd::pid() const {
    return pid_;
}

std::string Slapd::host_port() const {
    return host() + ":" + std::to_string(port_);
}

std::string Slapd::url() const {
    return "ldap://" + host_port();
}

std::string Slapd::ldaps_url() const {
    return "ldaps://" + host() + ":" + std::to_string(ldaps_port_);
}

void Slapd::write_config() {
    std::string c;
    c += "modulepath /usr/lib/ldap\n";
    c += "moduleload back_mdb\n";
    // The order matters: nis and inetorgperson build on definitions from the schemas before them.
    for (const char *schema : {"core", "cosine", "nis", "inetorgperson"})
        c += std::string("include /etc/ldap/schema/") + schema + ".schema\n";
    c += "pidfile " + dir_ + "/slapd.pid\n";
    c += "argsfile " + dir_ + "/slapd.args\n";
    c += "sizelimit unlimited\n";
    if (options_.tls) {
        c += "TLSCACertificateFile " + ca_cert_path() + "\n";
        c += "TLSCertificateFile " + server_cert_path() + "\n";
        c += "TLSCertificateKeyFile " + server_key_path() + "\n";
    }
    // Position decides scope in slapd.conf. These lines must precede "database mdb", as everything
    // after it belongs to that database.
    for (const std::string &line : options_.global_config)
        c += line + "\n";
    c += "database mdb\n";
    c += "maxsize " + std::to_string(options_.mdb_maxsize) + "\n";
    c += "suffix \"" + options_.suffix + "\"\n";
    c += "rootdn \"" + root_dn_ + "\"\n";
    c += "rootpw " + options_.root_password + "\n";
    c += "directory " + dir_ + "/db\n";
    for (const std::string &line : options_.database_config)
        c += line + "\n";
    write_file(conf_path_, c);
    chmod(conf_path_.c_str(), 0600); // it holds the root password
}

void Slapd::load_ldif() {
    // The suffix entry goes first because it is the parent of the entries that follow. With
    // neither it nor any LDIF, slapadd is skipped and the server starts empty.
    std::string ldif = options_.add_suffix_entry ? suffix_entry(options_.suffix) : std::string();
    ldif += options_.ldif;
    if (ldif.empty())
        return;
    std::string path = dir_ + "/data.ldif";
    write_file(path, ldif);
    CommandResult r = run_command({sbin("slapadd"), "-q", "-f", conf_path_, "-l", path});
    if (r.status != 0)
        throw std::runtime_error("slapadd failed (" + std::to_string(r.status) + "): " + r.output);
    remove(path.c_str());
}

bool Slapd::try_start(std::string &why, int port) {
    // A restart passes the old port, which is kept, but with TLS the ldaps port is picked anew, so
    // callers must ask for ldaps_url() again after a crash_and_restart.
    if (port == 0 || options_.tls) {
        port_ = port != 0 ? port : pick_free_port();
        ldaps_port_ = options_.tls ? pick_free_port() : 0;
    }
    std::string listeners = url() + "/ " + ldapi_url() + "/";
    if (options_.tls)
        listeners += " " + ldaps_url() + "/";
    std::string log_path = dir_ + "/slapd.log";
    // A server killed with SIGKILL leaves its socket file behind.
    unlink(ldapi_path_.c_str());

    std::string slapd = sbin("slapd");
    // The -d option also keeps slapd in the foreground, so pid_ is the server's own process and
    // waitpid sees its exit.
    std::vector<std::string> argv = {slapd,     "-f", conf_path_,          "-h",
                                     listeners, "-d", options_.debug_level};
    // spawn_server appends to the log. Without this removal, an "Address already in use" from an
    // earlier attempt would make a different failure look like a taken port.
    unlink(log_path.c_str());
    pid_ = spawn_server(argv, log_path, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                        options_.environment);

    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            // The child has been reaped, so its pid may be reused. Clearing it keeps stop() from
            // signalling an unrelated process.
            pid_ = -1;
            std::string log = read_file(log_path);
            if (log.find("Address already in use") != std::string::npos) {
                why = log;
                return false;
            }
            throw std::runtime_error("slapd exited at start-up: " + log);
        }
        if (ldap_answers(port_))
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    std::string log = read_file(log_path);
    stop();
    throw std::runtime_error("slapd did not answer in time: " + log);
}

void Slapd::stop() {
    // Makes repeated calls harmless and leaves the server alone when a forked child calls this.
    if (pid_ <= 0 || getpid() != owner_)
        return;
    stop_server(pid_, kStopWait);
}

void Slapd::crash_and_restart() {
    if (pid_ <= 0 || getpid() != owner_)
        return;
    kill(pid_, SIGKILL);
    int wstatus = 0;
    // The dead server is reaped before the restart; a wait interrupted by a signal is repeated.
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR)
        ;
    pid_ = -1;
    std::string why;
    // The port stays fixed here, so a busy one can only be waited for: 20 attempts with 50 ms
    // pauses allow about one second beyond the start-up time itself.
    for (int attempt = 0; attempt < kStartAttempts; attempt++) {
        if (try_start(why, port_))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("slapd did not start again on port " + std::to_string(port_) + ": " +
                             why);
}

void Slapd::run_ldapmodify(const std::string &ldif, const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {"ldapmodify", "-x",     "-H", ldapi_url(),
                                     "-D",         root_dn_, "-y", dir_ + "/rootpw"};
    // The extra options follow the connection and login arguments, and the LDIF is fed through
    // standard input.
    argv.insert(argv.end(), extra.begin(), extra.end());
    CommandResult r = run_command(argv, ldif);
    if (r.status != 0)
        throw std::runtime_error("ldapmodify failed (" + std::to_string(r.status) +
                                 "): " + r.output);
}

void Slapd::add(const std::string &ldif, bool manage_dsa_it) {
    // The -a option makes ldapmodify treat records without a changetype as additions; -M sends the
    // ManageDSAIT control.
    std::vector<std::string> extra = {"-a"};
    if (manage_dsa_it)
        extra.push_back("-M");
    run_ldapmodify(ldif, extra);
}

void Slapd::modify(const std::string &ldif_changes) {
    run_ldapmodify(ldif_changes, {});
}

Slapd &shared_slapd() {
    static std::once_flag once;
    static Slapd *server = nullptr;
    // If the constructor throws, the once_flag stays unset and the next call tries again. The exit
    // handler is registered only after a successful start.
    std::call_once(once, [] {
        server = new Slapd();
        std::atexit([] { delete server; });
    });
    return *server;
}

std::string synthetic_entries(const std::string &parent_dn, size_t count, bool with_parent) {
    std::string out;
    out.reserve(count * 420 + 128);
    if (with_parent) {
        if (parent_dn.compare(0, 3, "ou=") != 0)
            throw std::runtime_error("synthetic parent must be an ou=: " + parent_dn);
        // For "ou=load,dc=example,dc=com" the comma is at 7, so four characters from position 3
        // give "load". Without a comma the rest of the string is taken.
        size_t comma = parent_dn.find(',');
        out += "dn: " + parent_dn + "\nobjectClass: organizationalUnit\nou: " +
               parent_dn.substr(3, comma == std::string::npos ? std::string::npos : comma - 3) +
               "\n\n";
    }
    char buf[1024];
    for (size_t i = 0; i < count; i++) {
        // The values depend only on the index and count, so runs are repeatable. Index 12345 gives
        // user012345, telephone number +1 555 0001 2345 and grade 4.
        int n = snprintf(buf, sizeof buf,
                         "dn: uid=user%06zu,%s\n"
                         "objectClass: top\nobjectClass: person\n"
                         "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
                         "uid: user%06zu\ncn: User Number %zu\nsn: Number%zu\n"
                         "givenName: User%zu\nmail: user%06zu@example.com\n"
                         "telephoneNumber: +1 555 %04zu %04zu\ntitle: Engineer grade %zu\n"
                         "description: Synthetic entry %zu of %zu for load tests\n\n",
                         i, parent_dn.c_str(), i, i, i, i, i, i / 10000 % 10000, i % 10000, i % 7,
                         i, count);
        // snprintf returns the length it needed, so 1024 or more means the entry was cut off; a
        // long parent DN can cause this.
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
            throw std::runtime_error("synthetic entry too long for " + parent_dn);
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace korvtest
