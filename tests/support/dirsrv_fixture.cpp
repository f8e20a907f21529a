/*
 * Runs private 389 Directory Server instances, each in a copy of one template tree that dscreate
 * builds once. dirsrv_template() makes or reuses the template under a file lock; the constructor
 * copies it, rewrites its paths, imports certificates and entries offline, then tries ports until
 * ns-slapd answers. dse_ holds the configuration in memory: edits to it reach the server only when
 * write_dse() runs before a start, while a running server is changed through ldapmodify. Only the
 * process that built the object stops the server and deletes its tree.
 */
#include "dirsrv_fixture.h"

#include "korv_test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef KORV_DIRSRV_TEMPLATE
#define KORV_DIRSRV_TEMPLATE "/tmp/korv-dirsrv-template"
#endif

namespace korvtest {

namespace {

namespace fs = std::filesystem;

constexpr const char *kInstance = "korv";
constexpr const char *kTemplateSuffix = "dc=example,dc=com";
constexpr const char *kTemplatePassword = "template-only-password"; // replaced in every copy
constexpr int kStartAttempts = 10;
constexpr auto kStartWait = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kStopWait = std::chrono::seconds(30);
constexpr int kToolTimeoutMs = 300000;

std::string template_root() {
    // A variable that is set but empty counts as unset. Programs that share a template must agree
    // on this path, because the lock's name is derived from it.
    const char *env = getenv("KORV_DIRSRV_TEMPLATE");
    return env != nullptr && *env != '\0' ? env : KORV_DIRSRV_TEMPLATE;
}

// The instance's own directories below a tree (the layout the rewritten defaults give).
std::string config_dir_of(const std::string &root) {
    return root + "/etc/dirsrv/slapd-" + kInstance;
}

std::string db_dir_of(const std::string &root) {
    return root + "/var/lib/dirsrv/slapd-" + kInstance + "/db";
}

// The user the server runs as: "dirsrv" for root, the caller otherwise.
struct RunAs {
    // Both ids stay -1 when the caller is not root; give_tree() and write_text() take that as
    // "leave the ownership alone".
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string user, group;
};

RunAs run_as() {
    RunAs r;
    struct passwd *pw = geteuid() == 0 ? getpwnam("dirsrv") : getpwuid(geteuid());
    if (pw == nullptr)
        throw std::runtime_error("no \"dirsrv\" user: is 389-ds-base installed?");
    r.user = pw->pw_name;
    struct group *gr = getgrgid(pw->pw_gid);
    // A gid without a group entry falls back to the user's name, so that the setup file still gets
    // a group line with a value.
    r.group = gr != nullptr ? gr->gr_name : r.user;
    if (geteuid() == 0) {
        r.uid = pw->pw_uid;
        r.gid = pw->pw_gid;
    }
    return r;
}

// Gives a whole tree to the server's user (only root can, and only root needs to).
void give_tree(const std::string &root, const RunAs &as) {
    if (as.uid == static_cast<uid_t>(-1))
        return;
    // lchown acts on a symbolic link itself, never on its target, which may lie outside the tree.
    // The root has a call of its own because the iterator below yields only what is inside it.
    if (lchown(root.c_str(), as.uid, as.gid) != 0)
        throw std::runtime_error("cannot chown " + root + ": " + strerror(errno));
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        if (lchown(e.path().c_str(), as.uid, as.gid) != 0)
            throw std::runtime_error("cannot chown " + e.path().string() + ": " + strerror(errno));
    }
}

void make_dirs(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        throw std::runtime_error("cannot create " + path + ": " + ec.message());
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again. from must not be empty: an empty string matches at every position and
    // the loop would not end.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// LDIF with its continuation lines joined, so that a value can be found and rewritten whole.
std::string unfold(const std::string &ldif) {
    std::string out;
    out.reserve(ldif.size());
    for (size_t i = 0; i < ldif.size(); i++) {
        // A newline followed by one space is a fold and both go: "cn=con", newline, " fig" becomes
        // "cn=config". Further spaces belong to the value and stay.
        if (ldif[i] == '\n' && i + 1 < ldif.size() && ldif[i + 1] == ' ') {
            i++;
            continue;
        }
        out += ldif[i];
    }
    return out;
}

// Sets attr to value in the entry dn of an unfolded dse.ldif: replaces the attribute's line
// when the entry has one, adds it after the dn line otherwise.
void set_dse_value(std::string &dse, const std::string &dn, const std::string &attr,
                   const std::string &value) {
    // The leading newline ties the match to the start of a line, and the one put before dse lets
    // the first entry match too. It also makes start, an offset in the prefixed copy, the offset
    // of "dn:" in dse itself.
    std::string head = "\ndn: " + dn + "\n";
    size_t start = ("\n" + dse).find(head);
    if (start == std::string::npos)
        throw std::runtime_error("dse.ldif has no entry " + dn);
    // The offset just after the dn line. For "cn=config" in the first entry, start is 0 and head
    // has 15 characters, so body is 14, the length of "dn: cn=config" and its newline.
    size_t body = start + head.size() - 1;
    size_t end = dse.find("\n\n", body);
    if (end == std::string::npos)
        end = dse.size();
    std::string line = attr + ": " + value + "\n";
    std::string key = "\n" + attr + ":";
    // Starting one character back takes in the newline that ends the dn line, so an attribute
    // directly below it is found. The match is case-sensitive and stops at the first value; a hit
    // at or past end belongs to a later entry and counts as absent.
    size_t at = dse.find(key, body - 1);
    if (at != std::string::npos && at < end) {
        size_t eol = dse.find('\n', at + 1);
        // The count eol - at covers the old line with its newline, which line brings along again.
        dse.replace(at + 1, eol - at, line);
    } else {
        dse.insert(body, line);
    }
}

void write_text(const std::string &path, const std::string &text, const RunAs &as) {
    write_file(path, text);
    // With mode 0600 only the owner can read the file, so under root it must also go to the
    // server's user, or ns-slapd could not open it.
    chmod(path.c_str(), 0600);
    if (as.uid != static_cast<uid_t>(-1) && chown(path.c_str(), as.uid, as.gid) != 0)
        throw std::runtime_error("cannot chown " + path);
}

CommandResult run_checked(const std::vector<std::string> &argv, const std::string &what) {
    CommandResult r = run_command(argv, "", kToolTimeoutMs);
    if (r.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.output);
    return r;
}

// dscreate into root: a private PREFIX whose defaults put every path of the instance below it.
void create_template(const std::string &root) {
    RunAs as = run_as();
    // Clears what an interrupted attempt may have left. The caller must hold the template lock, as
    // nothing in here keeps a second builder out.
    remove_tree(root);
    make_dirs(root + "/share/dirsrv/inf");
    std::string defaults = read_file("/usr/share/dirsrv/inf/defaults.inf");
    std::string rewritten;
    size_t pos = 0;
    while (pos < defaults.size()) {
        size_t nl = defaults.find('\n', pos);
        std::string line = defaults.substr(pos, nl == std::string::npos ? nl : nl - pos);
        pos = nl == std::string::npos ? defaults.size() : nl + 1;
        if (line.rfind("with_systemd", 0) == 0)
            line = "with_systemd = 0";
        for (const char *system : {"/etc", "/var", "/run", "/dev/shm"}) {
            std::string from = std::string("= ") + system;
            size_t at = line.find(from);
            // The prefix must end the line or be followed by a slash: "= /var/lib" is moved below
            // root, "= /variant" is not. One replacement per line is enough, hence the break.
            if (at != std::string::npos &&
                (at + from.size() == line.size() || line[at + from.size()] == '/')) {
                line.replace(at, from.size(), "= " + root + system);
                break;
            }
        }
        rewritten += line + "\n";
    }
    write_file(root + "/share/dirsrv/inf/defaults.inf", rewritten);
    make_dirs(root + "/etc/dirsrv");
    for (const char *part : {"schema", "config"}) {
        std::error_code ec;
        fs::copy(std::string("/etc/dirsrv/") + part, root + "/etc/dirsrv/" + part,
                 fs::copy_options::recursive, ec);
        if (ec)
            throw std::runtime_error(std::string("cannot copy /etc/dirsrv/") + part + ": " +
                                     ec.message());
    }
    for (const char *d : {"run/dirsrv", "run/lock/dirsrv", "var/log/dirsrv", "var/lib/dirsrv",
                          "dev/shm", "lib/dirsrv"})
        make_dirs(root + "/" + d);
    // With start = False the template itself is not started, so its two ports are not reserved for
    // anything: try_start() writes each copy's own port before launching it.
    std::string inf = "[general]\nfull_machine_name = localhost\nselinux = False\n"
                      "start = False\nsystemd = False\nstrict_host_checking = False\n"
                      "[slapd]\ninstance_name = " +
                      std::string(kInstance) + "\nuser = " + as.user + "\ngroup = " + as.group +
                      "\nport = " + std::to_string(pick_free_port()) +
                      "\nsecure_port = " + std::to_string(pick_free_port()) +
                      "\nroot_password = " + kTemplatePassword +
                      "\nself_sign_cert = False\n"
                      "[backend-userroot]\nsuffix = " +
                      std::string(kTemplateSuffix) +
                      "\nsample_entries = no\ncreate_suffix_entry = True\n";
    write_file(root + "/setup.inf", inf);
    chmod((root + "/setup.inf").c_str(), 0600);
    give_tree(root, as);
    run_checked({"env", "PREFIX=" + root, "dscreate", "from-file", root + "/setup.inf"},
                "dscreate");

    // Settings every copy shares: loopback only, no size or look-through limits, small caches
    // (several servers run at once on a shared machine).
    std::string dse_path = config_dir_of(root) + "/dse.ldif";
    // Unfolded first, because set_dse_value() compares whole dn lines and replaces a value only up
    // to the next newline. A missing entry throws here, before the template is marked ready.
    std::string dse = unfold(read_file(dse_path));
    set_dse_value(dse, "cn=config", "nsslapd-listenhost", "127.0.0.1");
    set_dse_value(dse, "cn=config", "nsslapd-securelistenhost", "127.0.0.1");
    set_dse_value(dse, "cn=config", "nsslapd-sizelimit", "-1");
    const std::string ldbm = "cn=config,cn=ldbm database,cn=plugins,cn=config";
    set_dse_value(dse, ldbm, "nsslapd-lookthroughlimit", "-1");
    const std::string bdb = "cn=bdb," + ldbm;
    // Automatic sizing is turned off so that the fixed sizes count: 33554432 octets are 32 MiB and
    // 67108864 are 64 MiB.
    set_dse_value(dse, bdb, "nsslapd-cache-autosize", "0");
    set_dse_value(dse, bdb, "nsslapd-import-cache-autosize", "0");
    set_dse_value(dse, bdb, "nsslapd-dbcachesize", "33554432");
    set_dse_value(dse, bdb, "nsslapd-import-cachesize", "67108864");
    set_dse_value(dse, "cn=userroot,cn=ldbm database,cn=plugins,cn=config", "nsslapd-cachememsize",
                  "67108864");
    write_text(dse_path, dse, as);
    // The copies start from dse.ldif alone, and the database environment's region files are
    // made again at start-up.
    for (const char *stale : {"/dse.ldif.bak", "/dse.ldif.startOK"})
        unlink((config_dir_of(root) + stale).c_str());
    unlink((root + "/run/slapd-" + kInstance + ".socket").c_str());
    unlink((root + "/run/dirsrv/slapd-" + kInstance + ".pid").c_str());
    for (const fs::directory_entry &e : fs::directory_iterator(db_dir_of(root))) {
        if (e.path().filename().string().rfind("__db.", 0) == 0)
            fs::remove(e.path());
    }
    unlink((root + "/setup.inf").c_str());
    // The marker comes last: a failure anywhere above leaves a tree without it, which the next
    // caller of dirsrv_template() rebuilds from nothing.
    write_file(root + "/ready", "");
}

} // namespace

std::string dirsrv_template(double *seconds) {
    std::string root = template_root();
    if (seconds != nullptr)
        *seconds = 0;
    std::string lock_path = root + ".lock";
    // The lock file lies beside the tree, since create_template() deletes the tree while the lock
    // is held. It is not unlinked afterwards: a process creating a new file under that name could
    // then hold a lock on it while another still held the old one.
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open " + lock_path + ": " + strerror(errno));
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            throw std::runtime_error("cannot lock " + lock_path);
        }
    }
    try {
        // Checked under the lock, so of several programs starting together one builds and the
        // others wait and find the marker. A finished template is not written again here, which
        // lets the constructor copy it without the lock. When it is reused, *seconds stays 0.
        if (access((root + "/ready").c_str(), F_OK) != 0) {
            auto t0 = std::chrono::steady_clock::now();
            create_template(root);
            if (seconds != nullptr)
                *seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    } catch (...) {
        flock(fd, LOCK_UN);
        close(fd);
        throw;
    }
    flock(fd, LOCK_UN);
    close(fd);
    return root;
}

Dirsrv::Dirsrv(DirsrvOptions options) : options_(std::move(options)), owner_(getpid()) {
    std::string root = dirsrv_template();
    dir_ = make_temp_dir("dirsrv");
    // A constructor that throws gets no destructor call, so the handler at the end must stop the
    // server and remove the tree itself.
    try {
        std::error_code ec;
        fs::copy(root, dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec)
            throw std::runtime_error("cannot copy " + root + ": " + ec.message());
        chmod(dir_.c_str(), 0755);
        dse_ = unfold(read_file(config_dir() + "/dse.ldif"));
        // The slash at the end keeps the match to paths inside the template; a sibling whose name
        // merely begins the same way, such as the lock file, is left alone.
        replace_all(dse_, root + "/", dir_ + "/");
        // The security database's module list names its directory too.
        std::string nss_path = config_dir() + "/pkcs11.txt";
        std::string nss = read_file(nss_path);
        replace_all(nss, root + "/", dir_ + "/");
        write_file(nss_path, nss);
        // Certificates go in before give_tree(), so that the files made here change owner with the
        // rest. What dsctl might change in dse.ldif does not last: import_ldif() writes dse_ over
        // it, and try_start() sets the TLS attributes.
        if (options_.tls) {
            write_dse(); // dsctl reads the instance's paths from it
            import_certificates();
        }
        // The root password is stored as it is (the CLEAR scheme), like the slapd fixture's:
        // hashing it costs a second per server and it protects nothing in a throw-away tree.
        set_dse_value(dse_, "cn=config", "nsslapd-rootpw", "{CLEAR}" + options_.root_password);
        // The copy and the files written so far belong to the calling user. They are handed over
        // before ns-slapd first runs, which is the import below.
        give_tree(dir_, run_as());
        import_ldif();
        std::string why;
        for (int attempt = 0; attempt < kStartAttempts; attempt++) {
            // Another process can take a port between the pick and the server's bind, so each
            // attempt picks new ones. Only a clash leads to another round; other start-up failures
            // throw out of the loop.
            port_ = pick_free_port();
            ldaps_port_ = options_.tls ? pick_free_port() : 0;
            if (try_start(why)) {
                // These changes go over LDAP and therefore need the running server. The restart is
                // for settings that take effect only at start-up, and it keeps the same ports.
                if (!options_.config_changes.empty()) {
                    modify(options_.config_changes);
                    if (options_.restart_after_changes) {
                        stop();
                        start();
                    }
                }
                return;
            }
        }
        throw std::runtime_error("ns-slapd found no free port: " + why);
    } catch (...) {
        stop();
        remove_tree(dir_);
        throw;
    }
}

Dirsrv::~Dirsrv() {
    stop();
    // A forked child that destroys its copy of the object must not delete the tree under the
    // parent's running server.
    if (getpid() == owner_)
        remove_tree(dir_);
}

DirectoryKind Dirsrv::kind() const {
    return DirectoryKind::dirsrv;
}

int Dirsrv::port() const {
    return port_;
}

std::string Dirsrv::host() const {
    return "127.0.0.1";
}

std::string Dirsrv::host_port() const {
    return host() + ":" + std::to_string(port_);
}

std::string Dirsrv::url() const {
    return "ldap://" + host_port();
}

std::string Dirsrv::ldapi_path() const {
    return dir_ + "/run/slapd-" + kInstance + ".socket";
}

const std::string &Dirsrv::suffix() const {
    return options_.suffix;
}

const std::string &Dirsrv::root_dn() const {
    return root_dn_;
}

const std::string &Dirsrv::root_password() const {
    return options_.root_password;
}

const std::string &Dirsrv::dir() const {
    return dir_;
}

pid_t Dirsrv::pid() const {
    return pid_;
}

int Dirsrv::ldaps_port() const {
    return ldaps_port_;
}

std::string Dirsrv::ldaps_url() const {
    // Without the tls option the port is 0 and this URL leads nowhere, so check ldaps_port()
    // first.
    return "ldaps://" + host() + ":" + std::to_string(ldaps_port_);
}

std::string Dirsrv::ca_cert_path() const {
    // When a certificate file is given in the options, the CA file must be given too:
    // import_certificates() generates ca.pem only when tls_cert_file is empty.
    return options_.tls_ca_file.empty() ? dir_ + "/tls/ca.pem" : options_.tls_ca_file;
}

std::string Dirsrv::config_dir() const {
    return config_dir_of(dir_);
}

std::string Dirsrv::errors_log() const {
    return dir_ + "/var/log/dirsrv/slapd-" + kInstance + "/errors";
}

// dsctl finds the instance through this tree's copy of the defaults, which names the template:
// it is pointed at the copy first.
void Dirsrv::import_certificates() {
    std::string tls = dir_ + "/tls";
    make_dirs(tls);
    if (options_.tls_cert_file.empty())
        make_test_certificates(tls);
    // dirsrv_template() is called again just for the template's path; the tree is ready by now, so
    // it returns without building.
    std::string defaults_path = dir_ + "/share/dirsrv/inf/defaults.inf";
    std::string defaults = read_file(defaults_path);
    replace_all(defaults, dirsrv_template() + "/", dir_ + "/");
    write_file(defaults_path, defaults);
    std::vector<std::string> dsctl = {"env", "PREFIX=" + dir_, "dsctl", kInstance, "tls"};
    std::vector<std::string> ca = dsctl, server = dsctl;
    bool own = options_.tls_cert_file.empty();
    ca.insert(ca.end(), {"import-ca", ca_cert_path(), "korv test CA"});
    server.insert(server.end(),
                  {"import-server-key-cert", own ? tls + "/server.pem" : options_.tls_cert_file,
                   own ? tls + "/server.key" : options_.tls_key_file});
    run_checked(ca, "dsctl tls import-ca");
    run_checked(server, "dsctl tls import-server-key-cert");
}

void Dirsrv::write_dse() {
    write_text(config_dir() + "/dse.ldif", dse_, run_as());
}

// The template's backend holds its own suffix; an import replaces the whole backend, so the
// suffix entry comes from here (and a suffix other than the template's is set first, in the
// three forms dse.ldif writes it: plain, and escaped in the mapping tree's DN and name).
void Dirsrv::import_ldif() {
    if (options_.suffix != kTemplateSuffix) {
        auto escaped = [](const std::string &dn, const char *eq, const char *comma) {
            std::string out;
            for (char c : dn)
                out += c == '=' ? eq : c == ',' ? comma : std::string(1, c);
            return out;
        };
        // For dc=example,dc=com the first form is dc\3Dexample\2Cdc\3Dcom and the second
        // dc\=example\,dc\=com. Neither contains the plain spelling, so each form needs its own
        // pass.
        replace_all(dse_, escaped(kTemplateSuffix, "\\3D", "\\2C"),
                    escaped(options_.suffix, "\\3D", "\\2C"));
        replace_all(dse_, escaped(kTemplateSuffix, "\\=", "\\,"),
                    escaped(options_.suffix, "\\=", "\\,"));
        replace_all(dse_, kTemplateSuffix, options_.suffix);
    }
    // Written before ldif2db runs, because the import reads the suffix and the database paths from
    // this file.
    write_dse();
    std::string ldif = options_.add_suffix_entry ? suffix_entry(options_.suffix) : std::string();
    ldif += options_.ldif;
    // The suffix entry, made here or given, carries the ACI that lets everybody read.
    std::string head = "dn: " + options_.suffix + "\n";
    // The dn must be spelled exactly like options_.suffix, including case and spacing; otherwise
    // no ACI is added.
    size_t at = ldif.rfind(head, 0) == 0 ? 0 : ldif.find("\n" + head);
    if (at != std::string::npos) {
        // Moves to the line after the dn. With the default suffix at the start, the dn line's
        // newline is at 21 and at becomes 22; a match further on begins with the preceding
        // newline, which the extra 1 steps over.
        at = ldif.find('\n', at + (at == 0 ? 0 : 1)) + 1;
        ldif.insert(at,
                    "aci: (targetattr != \"userPassword\")(version 3.0; acl \"everybody reads\"; "
                    "allow (read, search, compare) userdn = \"ldap:///anyone\";)\n");
    }
    // With nothing to import, the backend keeps the contents copied from the template.
    if (ldif.empty())
        return;
    RunAs as = run_as();
    write_text(errors_log(), "", as); // what the import says, alone
    std::string path = dir_ + "/import.ldif";
    write_text(path, ldif, as);
    CommandResult r = run_command(
        {"/usr/sbin/ns-slapd", "ldif2db", "-D", config_dir(), "-n", "userRoot", "-i", path}, "",
        kToolTimeoutMs);
    std::string log = read_file(errors_log());
    // The exit status alone is not enough: an import can finish and still have skipped entries, so
    // the log must report completion and no skips.
    if (r.status != 0 || log.find("Import complete") == std::string::npos ||
        log.find("skipped") != std::string::npos)
        throw std::runtime_error("ldif2db failed (" + std::to_string(r.status) + "): " + r.output +
                                 log);
    remove(path.c_str());
}

// Returns true once the server answers and false only when the log speaks of something "in use",
// with that log in why. Any other exit, or silence until the deadline, throws. port_ and, with
// tls, ldaps_port_ must be set before the call.
bool Dirsrv::try_start(std::string &why) {
    set_dse_value(dse_, "cn=config", "nsslapd-port", std::to_string(port_));
    if (options_.tls) {
        set_dse_value(dse_, "cn=config", "nsslapd-security", "on");
        set_dse_value(dse_, "cn=config", "nsslapd-securePort", std::to_string(ldaps_port_));
    }
    write_dse();
    // A socket file left by an earlier run would make a bind to the same path fail.
    unlink(ldapi_path().c_str());
    std::string log_path = dir_ + "/ns-slapd.out";
    std::string pid_file = dir_ + "/run/dirsrv/slapd-" + kInstance + ".pid";
    RunAs as = run_as();
    pid_ = spawn_server({"/usr/sbin/ns-slapd", "-D", config_dir(), "-i", pid_file, "-d", "0"},
                        log_path, as.uid, as.gid);
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int wstatus = 0;
        // The exit is checked before the port is tried, so a server already dead is noticed even
        // if another program answers there. waitpid has reaped the process, so pid_ is cleared
        // lest stop() signal a number the system may have reused.
        if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            pid_ = -1;
            std::string log = read_file(log_path) + read_file(errors_log());
            if (log.find("in use") != std::string::npos) {
                why = log;
                return false;
            }
            throw std::runtime_error("ns-slapd exited at start-up: " + log);
        }
        if (ldap_answers(port_))
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    std::string log = read_file(errors_log());
    // A server that hangs is not a port clash: it is stopped and reported instead of being tried
    // on another port.
    stop();
    throw std::runtime_error("ns-slapd did not answer in time: " + log);
}

void Dirsrv::start() {
    if (pid_ > 0)
        return;
    // The server rewrote dse.ldif while it ran: go on from its copy.
    dse_ = unfold(read_file(config_dir() + "/dse.ldif"));
    std::string why;
    // No other port is tried here, since callers may already hold URLs made from port_.
    if (!try_start(why))
        throw std::runtime_error("ns-slapd cannot listen again on port " + std::to_string(port_) +
                                 ": " + why);
}

void Dirsrv::stop() {
    // Does nothing when no server runs, which lets the destructor and the constructor's handler
    // call it at any stage. In a forked child it leaves the parent's server running.
    if (pid_ <= 0 || getpid() != owner_)
        return;
    stop_server(pid_, kStopWait);
}

void Dirsrv::run_ldapmodify(const std::string &ldif, const std::vector<std::string> &extra) {
    std::string pw_file = dir_ + "/rootpw";
    // The password goes through a file to stay off the command line. ldapmodify -y takes the whole
    // file as the password, so no newline may be added.
    write_file(pw_file, options_.root_password);
    chmod(pw_file.c_str(), 0600);
    std::vector<std::string> argv = {"ldapmodify", "-x",     "-H", url(),
                                     "-D",         root_dn_, "-y", pw_file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // ldapmodify stops at the first refused record, as -c is not given; the records before it stay
    // applied when this throws.
    CommandResult r = run_command(argv, ldif);
    if (r.status != 0)
        throw std::runtime_error("ldapmodify failed (" + std::to_string(r.status) +
                                 "): " + r.output);
}

void Dirsrv::add(const std::string &ldif, bool manage_dsa_it) {
    // With -a, records without a changetype are additions; modify() leaves it out, so there they
    // are modifications.
    std::vector<std::string> extra = {"-a"};
    if (manage_dsa_it)
        extra.push_back("-M");
    run_ldapmodify(ldif, extra);
}

void Dirsrv::modify(const std::string &ldif_changes) {
    run_ldapmodify(ldif_changes, {});
}

} // namespace korvtest
