#include "korv_test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace korvtest {

// mkdtemp replaces the six X in place, so the string returned is the name of the directory it
// created.
std::string make_temp_dir(const char *tag) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/korv-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

// The error_code overload keeps a failed removal from throwing, and the code is dropped: cleanup
// is best effort.
void remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Closed before the check because buffered data may reach the disk only here; a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// Follows the shell's convention for signals: a child ended by SIGKILL (9) yields 128 + 9 = 137.
int exit_status(int wstatus) {
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// A program may exit before it has read all of its input (a tool refusing its arguments, say);
// writing to its pipe then raises SIGPIPE, which would end the whole test program. The signal
// is blocked in this thread for the write and a pending one consumed, so the write just fails
// with EPIPE.
ssize_t write_without_sigpipe(int fd, const char *data, size_t size) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t w = write(fd, data, size);
    int saved = errno;
    if (w < 0 && errno == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return w;
}

} // namespace

CommandResult run_command(const std::vector<std::string> &argv, const std::string &input,
                          int timeout_ms) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    CommandResult res;
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        res.status = 127;
        res.output = "cannot run " + argv[0] + ": " + strerror(rc);
        return res;
    }

    // Feed the input and drain the output together so that neither side blocks the other.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool killed = false;
    for (;;) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int n = poll(fds, in_fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            break;
        if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write_without_sigpipe(in_fd, input.data() + written,
                                              input.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size();
            if (written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t r = read(out_pipe[0], buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
                break;
            if (r > 0)
                res.output.append(buf, static_cast<size_t>(r));
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out_pipe[0]);
    // A program that closed its output may still be running: the deadline holds for it too.
    int wstatus = 0;
    for (;;) {
        pid_t r = waitpid(pid, &wstatus, killed ? 0 : WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        if (r == 0 && std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            killed = true;
        } else if (r == 0) {
            usleep(1000);
        }
    }
    res.status = killed ? 128 + SIGKILL : exit_status(wstatus);
    return res;
}

// Asks with SIGTERM, polls for up to wait_ms and then uses SIGKILL; the child is reaped either
// way, leaving no zombie. Ids of zero or below are refused because kill would take them as a
// process group or as every process.
void stop_child(pid_t pid, int wait_ms) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int wstatus = 0;
    for (;;) {
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return;
        }
        usleep(1000);
    }
}

std::thread start_thread(std::function<void()> fn) {
    for (int attempt = 0;; attempt++) {
        try {
            return std::thread(fn);
        } catch (const std::system_error &e) {
            if (e.code() != std::errc::resource_unavailable_try_again || attempt >= 100)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Lets the kernel choose a port, then closes the listener so that the caller can bind the number
// itself.
int pick_free_port() {
    int port = 0;
    close(listen_on_loopback(1, &port, "free port"));
    return port;
}

// The address is left with port 0, so the kernel picks a free one and getsockname reads it back.
// *port is written only on success, and who starts the text of the exception.
int listen_on_loopback(int backlog, int *port, const std::string &who) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(who + ": socket failed");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(fd);
        throw std::runtime_error(who + ": cannot listen on loopback");
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// Builds the LDIF entry for the top of a tree from its first component. In "dc=example,dc=org" the
// '=' is at 2 and the comma at 10, so the value is the 10 - 2 - 1 = 7 characters "example".
std::string suffix_entry(const std::string &suffix) {
    size_t eq = suffix.find('=');
    size_t comma = suffix.find(',');
    if (eq == std::string::npos)
        throw std::runtime_error("suffix without '=': " + suffix);
    std::string type = suffix.substr(0, eq);
    std::string value =
        suffix.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
    // Only the copy used for the comparison is lowered; the dn line keeps the suffix as given.
    for (char &c : type)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string e = "dn: " + suffix + "\n";
    if (type == "dc")
        e += "objectClass: dcObject\nobjectClass: organization\ndc: " + value + "\no: " + value +
             "\n";
    else if (type == "o")
        e += "objectClass: organization\no: " + value + "\n";
    else if (type == "ou")
        e += "objectClass: organizationalUnit\nou: " + value + "\n";
    else
        throw std::runtime_error("no suffix entry for " + suffix + ": give it in the LDIF");
    // The blank line ends the LDIF record, so further entries can be appended directly.
    return e + "\n";
}

// Leaves ca.pem, server.pem and server.key in dir, among other files. The steps depend on their
// order: the CA comes first, then the server's key and request, then the signing, which reads the
// results of both.
void make_test_certificates(const std::string &dir) {
    const std::string ec = "ec_paramgen_curve:prime256v1";
    // The names cover both ways of reaching a loopback server, by address and as localhost, for
    // clients that check the host name.
    write_file(dir + "/server.ext", "basicConstraints = CA:FALSE\n"
                                    "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                    "extendedKeyUsage = serverAuth\n"
                                    "subjectAltName = IP:127.0.0.1, DNS:localhost\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-new",
         "-newkey",
         "ec",
         "-pkeyopt",
         ec,
         "-nodes",
         "-keyout",
         dir + "/ca.key",
         "-out",
         dir + "/ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=korvldap test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
         dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
         dir + "/server.ext"},
    };
    for (const std::vector<std::string> &argv : steps) {
        CommandResult r = run_command(argv);
        if (r.status != 0)
            throw std::runtime_error("openssl failed (" + std::to_string(r.status) +
                                     "): " + r.output);
    }
}

// A uid or gid of -1 leaves that identity unchanged. The id returned only means that the fork
// worked: a failed exec shows up later, as exit status 127.
pid_t spawn_server(const std::vector<std::string> &argv, const std::string &log_path, uid_t uid,
                   gid_t gid, const std::vector<std::string> &environment) {
    // Both pointer arrays are built before the fork because allocating memory in the child would
    // not be async-signal-safe.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The entries given come first, so that they win over the caller's of the same name.
    std::vector<char *> envp;
    for (const std::string &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e != nullptr; e++)
        envp.push_back(*e);
    envp.push_back(nullptr);
    // Appending keeps the output of earlier runs with the same log. The file is opened before the
    // child changes user, so that user needs no access to the path.
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) {
        if (log_fd >= 0)
            close(log_fd);
        if (null_fd >= 0)
            close(null_fd);
        throw std::runtime_error("cannot open " + log_path);
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The death signal is set after the change of
        // user, which would clear it.
        if (gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0))
            _exit(125);
        // The user changes after the groups, since an ordinary user may no longer change those.
        if (uid != static_cast<uid_t>(-1) && setuid(uid) != 0)
            _exit(125);
        // The kernel sends this signal when the thread that forked ends, not just the process, so
        // that thread has to outlive the server.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before the call above, no signal would ever come; a changed parent id
        // reveals that.
        if (getppid() != parent)
            _exit(126);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(log_fd);
    close(null_fd);
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

// Works on the caller's variable and sets it to -1 after reaping, so a second call does nothing
// and cannot signal a process that has since been given the same id.
void stop_server(pid_t &pid, std::chrono::milliseconds wait) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + wait;
    int wstatus = 0;
    for (;;) {
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid = -1;
}

// Makes a single attempt: an anonymous bind, then up to one second for the answer.
bool ldap_answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        // SEQUENCE { id 1, [APPLICATION 0] { version 3, name "", simple "" } }
        static const unsigned char bind[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
                                             0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
        if (send(fd, bind, sizeof bind, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof bind)) {
            pollfd p = {fd, POLLIN, 0};
            unsigned char buf[64];
            if (poll(&p, 1, 1000) == 1) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                // In a short answer the bytes are 30, length, 02 01 01, 61, so index 5 holds the
                // bind response tag. The result code is not looked at: a refused bind also shows
                // that the server is answering.
                ok = n >= 6 && buf[0] == 0x30 && buf[5] == 0x61;
            }
        }
    }
    close(fd);
    return ok;
}

// Provides a port on which a new connection attempt hangs instead of being accepted or refused:
// the backlog is the smallest possible and the constructor uses it up itself.
FullBacklogListener::FullBacklogListener() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 0) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        if (listen_fd_ >= 0)
            close(listen_fd_);
        throw std::runtime_error("cannot make a loopback listener");
    }
    port_ = ntohs(sa.sin_port);
    // Connections nobody accepts fill the queue; further SYNs are dropped.
    for (int i = 0; i < 8; i++) {
        // Non-blocking, because the later attempts find the queue full and would otherwise hang
        // here.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // The result is ignored, as "in progress" is expected. The sockets stay open until the
        // destructor, since closing them early would give up their hold on the queue.
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        fillers_.push_back(fd);
    }
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_)
        close(fd);
    close(listen_fd_);
}

} // namespace korvtest
