#include "samba_ad_fixture.h"

#include "korv_test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef KORV_SAMBA_TEMPLATE
#define KORV_SAMBA_TEMPLATE "/tmp/korv-samba-template"
#endif

namespace korvtest {

namespace {

namespace fs = std::filesystem;

constexpr const char *kHost = "dc1";
constexpr const char *kDomain = "korv.test";
constexpr const char *kRealm = "KORV.TEST";
constexpr const char *kDomainDn = "DC=korv,DC=test";
constexpr auto kStartWait = std::chrono::seconds(120);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kStopWait = std::chrono::seconds(20);
constexpr int kToolTimeoutMs = 300000;
constexpr const char *kSamba = "/usr/sbin/samba";
constexpr const char *kSambaTool = "/usr/bin/samba-tool";
constexpr const char *kPython = "/usr/bin/python3";

std::string template_root() {
    const char *env = getenv("KORV_SAMBA_TEMPLATE");
    return env != nullptr && *env != '\0' ? env : KORV_SAMBA_TEMPLATE;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

std::string errno_text(const char *what) {
    return std::string(what) + ": " + strerror(errno);
}

void bind_file(const std::string &source, const char *target) {
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(errno_text(target));
}

// Moves this process into its own network, mount and host-name namespaces with the host files
// of the domain; once per process. Returns why it cannot, empty once inside.
std::string enter_namespaces() {
    static std::string why = [] {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0)
            return errno_text("cannot make namespaces");
        // Mounts made here stay here.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return errno_text("cannot make the mounts private");
        if (sethostname(kHost, strlen(kHost)) != 0)
            return errno_text("sethostname");
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strcpy(ifr.ifr_name, "lo");
        bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        if (s >= 0)
            close(s);
        if (!up)
            return errno_text("cannot bring up the loopback interface");
        // The files are bound by their inodes: their directory goes at once.
        std::string dir = make_temp_dir("samba-ns");
        try {
            write_file(dir + "/hosts", "127.0.0.1 dc1.korv.test dc1 localhost\n"
                                       "::1 localhost ip6-localhost ip6-loopback\n");
            // A name server that is not there: a look-up of korv.test fails at once.
            write_file(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1\n");
            bind_file(dir + "/hosts", "/etc/hosts");
            if (access("/etc/resolv.conf", F_OK) == 0)
                bind_file(dir + "/resolv.conf", "/etc/resolv.conf");
            // Samba's built-in directories, for whatever the configuration does not move: the
            // machine's own (another DC may run there) stay untouched.
            for (const char *d :
                 {"/run/samba", "/var/lib/samba", "/var/cache/samba", "/var/log/samba"})
                if (access(d, F_OK) == 0 &&
                    mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                    throw std::runtime_error(errno_text(d));
        } catch (const std::exception &e) {
            remove_tree(dir);
            return std::string(e.what());
        }
        remove_tree(dir);
        return std::string();
    }();
    return why;
}

CommandResult run_checked(const std::vector<std::string> &argv, const std::string &what) {
    CommandResult r = run_command(argv, "", kToolTimeoutMs);
    if (r.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.output);
    return r;
}

// The users, the group "inner" (Administrator) and the group "big" (every user and inner).
std::string people_ldif() {
    std::string people = std::string("OU=people,") + kDomainDn;
    std::string ldif = "dn: " + people + "\nobjectClass: organizationalUnit\nou: people\n\n";
    std::string members;
    for (size_t i = 0; i < SambaDc::kUsers; i++) {
        char name[16];
        snprintf(name, sizeof name, "user%04zu", i);
        std::string dn = std::string("CN=") + name + "," + people;
        ldif += "dn: " + dn + "\nobjectClass: user\nsAMAccountName: " + name +
                "\ngivenName: User\nsn: Number " + std::to_string(i) + "\n\n";
        members += "member: " + dn + "\n";
    }
    ldif += "dn: CN=inner," + people + "\nobjectClass: group\nsAMAccountName: inner\n" +
            "member: CN=Administrator,CN=Users," + kDomainDn + "\n\n";
    ldif += "dn: CN=big," + people + "\nobjectClass: group\nsAMAccountName: big\n" + members +
            "member: CN=inner," + people + "\n\n";
    return ldif;
}

// Adds an LDIF to a stopped DC's database in one transaction, through Samba's own modules
// (about 4 s for the people; over LDAP it takes several times longer).
void add_offline(const std::string &dc, const std::string &ldif_path) {
    static const char script[] = "import sys\n"
                                 "from samba.samdb import SamDB\n"
                                 "from samba.auth import system_session\n"
                                 "from samba.param import LoadParm\n"
                                 "lp = LoadParm()\n"
                                 "lp.load(sys.argv[1])\n"
                                 "db = SamDB(url=sys.argv[2], session_info=system_session(), "
                                 "lp=lp)\n"
                                 "db.transaction_start()\n"
                                 "db.add_ldif(open(sys.argv[3]).read())\n"
                                 "db.transaction_commit()\n";
    run_checked({kPython, "-c", script, dc + "/etc/smb.conf", dc + "/private/sam.ldb", ldif_path},
                "adding the people");
}

// Provisions the domain into root/dc and adds the people.
void create_template(const std::string &root, const std::string &password) {
    remove_tree(root);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        throw std::runtime_error("cannot create " + root + ": " + ec.message());
    std::string dc = root + "/dc";
    run_checked({kSambaTool, "domain", "provision", "--use-rfc2307",
                 std::string("--realm=") + kRealm, "--domain=KORV", "--server-role=dc",
                 "--dns-backend=NONE", "--adminpass=" + password,
                 std::string("--host-name=") + kHost, "--targetdir=" + dc, "--option=interfaces=lo",
                 "--option=bind interfaces only=yes", "--option=log file=" + dc + "/log.%m",
                 "--option=logging=file", "--option=pid directory=" + dc + "/run",
                 "--option=ncalrpc dir=" + dc + "/run/ncalrpc",
                 "--option=winbindd socket directory=" + dc + "/run/winbindd",
                 "--option=ntp signd socket directory=" + dc + "/run/ntp_signd"},
                "samba-tool domain provision");
    std::string ldif = root + "/people.ldif";
    write_file(ldif, people_ldif());
    add_offline(dc, ldif);
    remove(ldif.c_str());
    std::string pw = root + "/admin_password";
    write_file(pw, password);
    chmod(pw.c_str(), 0600);
    write_file(root + "/ready", "");
}

// The template, made under its lock when it is not there yet.
std::string samba_template(const std::string &password) {
    std::string root = template_root();
    std::string lock_path = root + ".lock";
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error(errno_text(lock_path.c_str()));
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    try {
        if (access((root + "/ready").c_str(), F_OK) != 0)
            create_template(root, password);
    } catch (...) {
        close(fd); // releases the lock
        throw;
    }
    close(fd);
    return root;
}

// Whether a TCP socket of this network namespace listens on the port (/proc/net/tcp: the
// local address and port in hexadecimal, state 0A for listening).
bool listening(int port) {
    std::ifstream in("/proc/net/tcp");
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

} // namespace

std::string samba_dc_unavailable() {
    for (const char *program : {kSamba, kSambaTool, kPython}) {
        if (access(program, X_OK) != 0)
            return std::string("no ") + program + ": install samba-ad-dc and samba-ad-provision";
    }
    // Provisioning sets the sysvol's owners and ACLs by switching users, which a user namespace
    // that maps one user cannot do: only root runs a DC.
    if (geteuid() != 0)
        return "the Samba AD DC needs root (provisioning switches users)";
    std::string why = enter_namespaces();
    return why.empty() ? why : "no private namespaces for the DC: " + why;
}

SambaDc::SambaDc(SambaDcOptions options) : options_(std::move(options)), owner_(getpid()) {
    std::string why = samba_dc_unavailable();
    if (!why.empty())
        throw std::runtime_error(why);
    std::string root = samba_template(options_.admin_password);
    dir_ = make_temp_dir("samba-dc");
    try {
        std::error_code ec;
        fs::copy(root + "/dc", dir_ + "/dc",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec)
            throw std::runtime_error("cannot copy " + root + ": " + ec.message());
        std::string conf_path = dir_ + "/dc/etc/smb.conf";
        std::string conf = read_file(conf_path);
        replace_all(conf, root + "/dc", dir_ + "/dc");
        write_file(conf_path, conf);
        if (read_file(root + "/admin_password") != options_.admin_password)
            run_checked({kSambaTool, "user", "setpassword", "Administrator",
                         "--newpassword=" + options_.admin_password, "-s", conf_path, "-H",
                         dir_ + "/dc/private/sam.ldb"},
                        "samba-tool user setpassword");
        write_file(krb5_conf(), std::string("[libdefaults]\n default_realm = ") + kRealm +
                                    "\n dns_lookup_realm = false\n dns_lookup_kdc = false\n"
                                    "[realms]\n " +
                                    kRealm + " = {\n  kdc = 127.0.0.1\n }\n");
        write_file(dir_ + "/ldap.conf", "TLS_CACERT " + ca_cert_path() + "\n");
        start();
    } catch (...) {
        stop();
        remove_tree(dir_);
        throw;
    }
}

SambaDc::~SambaDc() {
    stop();
    if (getpid() == owner_)
        remove_tree(dir_);
}

// samba becomes the first process of a process namespace of its own (the namespace for this
// process's later children is set back at once), so that its end ends all it forked.
void SambaDc::start() {
    std::string log_path = dir_ + "/samba.log";
    std::string conf = dir_ + "/dc/etc/smb.conf";
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int own_ns = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    auto close_all = [&] {
        for (int fd : {log_fd, null_fd, own_ns})
            if (fd >= 0)
                close(fd);
    };
    if (log_fd < 0 || null_fd < 0 || own_ns < 0) {
        close_all();
        throw std::runtime_error(errno_text("cannot open the DC's files"));
    }
    if (unshare(CLONE_NEWPID) != 0) {
        close_all();
        throw std::runtime_error(errno_text("cannot make a process namespace"));
    }
    const char *argv[] = {
        kSamba,           "-s",  conf.c_str(), "--foreground", "--no-process-group",
        "--debug-stdout", "-d1", nullptr};
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec. The first process of the namespace cannot
        // see its parent: the death signal alone ties it to this thread.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    int forked = errno;
    bool back = setns(own_ns, CLONE_NEWPID) == 0;
    close_all();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork failed: ") + strerror(forked));
    if (!back)
        throw std::runtime_error(errno_text("cannot return to this process's namespace"));

    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("samba exited at start-up: " + read_file(log_path));
        }
        if (ldap_answers(389) && listening(636) && listening(88) &&
            access(ca_cert_path().c_str(), R_OK) == 0)
            return;
        std::this_thread::sleep_for(kPollInterval);
    }
    std::string log = read_file(log_path);
    stop();
    throw std::runtime_error("samba did not answer in time: " + log);
}

void SambaDc::stop() {
    if (pid_ <= 0 || getpid() != owner_)
        return;
    stop_server(pid_, kStopWait);
}

std::string SambaDc::host() const {
    return std::string(kHost) + "." + kDomain;
}

std::string SambaDc::domain() const {
    return kDomain;
}

std::string SambaDc::realm() const {
    return kRealm;
}

std::string SambaDc::domain_dn() const {
    return kDomainDn;
}

std::string SambaDc::people_dn() const {
    return std::string("OU=people,") + kDomainDn;
}

std::string SambaDc::group_dn() const {
    return "CN=big," + people_dn();
}

std::string SambaDc::inner_dn() const {
    return "CN=inner," + people_dn();
}

std::string SambaDc::user_dn(size_t i) const {
    char name[16];
    snprintf(name, sizeof name, "user%04zu", i);
    return std::string("CN=") + name + "," + people_dn();
}

std::string SambaDc::ldap_url() const {
    return "ldap://" + host();
}

std::string SambaDc::ldaps_url() const {
    return "ldaps://" + host();
}

std::string SambaDc::admin_dn() const {
    return std::string("CN=Administrator,CN=Users,") + kDomainDn;
}

const std::string &SambaDc::admin_password() const {
    return options_.admin_password;
}

std::string SambaDc::ca_cert_path() const {
    return dir_ + "/dc/private/tls/ca.pem";
}

std::string SambaDc::krb5_conf() const {
    return dir_ + "/krb5.conf";
}

std::string SambaDc::ccache() const {
    return dir_ + "/ccache";
}

const std::string &SambaDc::dir() const {
    return dir_;
}

pid_t SambaDc::pid() const {
    return pid_;
}

std::vector<std::string> SambaDc::client_environment() const {
    return {"LDAPCONF=" + dir_ + "/ldap.conf", "HOME=" + dir_, "KRB5_CONFIG=" + krb5_conf(),
            "KRB5CCNAME=FILE:" + ccache()};
}

ClientRun SambaDc::run(const std::vector<std::string> &argv, int timeout_ms) const {
    std::string err_file = dir_ + "/stderr";
    std::vector<std::string> line = {"env"};
    for (const std::string &e : client_environment())
        line.push_back(e);
    line.insert(line.end(), {"sh", "-c", "exec \"$@\" 2>\"$0\"", err_file});
    line.insert(line.end(), argv.begin(), argv.end());
    CommandResult r = run_command(line, "", timeout_ms);
    ClientRun out;
    out.status = r.status;
    out.out = r.output;
    std::ifstream in(err_file, std::ios::binary);
    out.err.assign(std::istreambuf_iterator<char>(in), {});
    remove(err_file.c_str());
    return out;
}

bool SambaDc::kinit(std::string *why) const {
    std::string pw_file = dir_ + "/admin_password";
    write_file(pw_file, options_.admin_password + "\n");
    chmod(pw_file.c_str(), 0600);
    ClientRun r = run(
        {"sh", "-c", "exec kinit \"$0\" <\"$1\"", std::string("Administrator@") + kRealm, pw_file});
    remove(pw_file.c_str());
    if (r.status != 0 && why != nullptr)
        *why = r.out + r.err;
    return r.status == 0;
}

} // namespace korvtest
