// Small helpers shared by the test programs: temporary directories, files, child processes.
#ifndef KORV_TEST_SUPPORT_H
#define KORV_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace korvtest {

// A fresh directory under the system temporary directory, removed with remove_tree.
std::string make_temp_dir(const char *tag);
void remove_tree(const std::string &path);

// Writes (replaces) a whole file; throws std::runtime_error on failure.
void write_file(const std::string &path, const std::string &contents);
// The whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string &path);

struct CommandResult {
    int status = -1;    // exit status, or 128 + signal number when the program was killed
    std::string output; // what it wrote on stdout and stderr, interleaved
};

// Runs argv[0] (looked up in PATH) with the given arguments and standard input, waits for it
// and returns its exit status and output. No shell is involved. A program still running after
// timeout_ms is killed and reported with status 128 + SIGKILL.
CommandResult run_command(const std::vector<std::string> &argv, const std::string &input = "",
                          int timeout_ms = 60000);

// Stops a child process of this program: SIGTERM, a wait of at most wait_ms for it to end, then
// SIGKILL. The child is reaped either way.
void stop_child(pid_t pid, int wait_ms);

// A thread running fn. On a busy machine the system may refuse a new thread for a moment
// (EAGAIN): creation is retried for up to 5 s before the error is thrown.
std::thread start_thread(std::function<void()> fn);

// A loopback TCP port that was free a moment ago (bound to port 0 and released). Another
// process may take it before the caller binds it: callers retry on "Address already in use".
int pick_free_port();
// A socket listening on 127.0.0.1 on a free port, whose number goes to *port; throws
// std::runtime_error naming `who` when it cannot be made.
int listen_on_loopback(int backlog, int *port, const std::string &who);

// The LDIF record (ending in a blank line) of the entry for a suffix itself, shaped by its first
// attribute type: dcObject/organization, organization or organizationalUnit.
std::string suffix_entry(const std::string &suffix);

// A throw-away CA (dir/ca.pem, dir/ca.key) and a server certificate it signed for 127.0.0.1 and
// localhost (dir/server.pem, dir/server.key), made with openssl; throws with its output.
void make_test_certificates(const std::string &dir);

// Starts a server program as a direct child with stdin from /dev/null and stdout and stderr
// appended to log_path, as the user and group given (their ids; -1 keeps the caller's). The
// child gets SIGTERM when the calling thread ends, so that a killed test program leaves no
// server behind (a server that changed its own user would lose that: hand it the user here).
// `environment` holds "NAME=value" entries added to the caller's environment for the child.
// Throws std::runtime_error when it cannot fork.
pid_t spawn_server(const std::vector<std::string> &argv, const std::string &log_path,
                   uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1),
                   const std::vector<std::string> &environment = {});
// SIGTERM, then waitpid by the pid; SIGKILL once `wait` has passed. Sets pid to -1.
void stop_server(pid_t &pid, std::chrono::milliseconds wait);
// One anonymous bind over TCP to 127.0.0.1:port: true when a bind response comes back.
bool ldap_answers(int port);

// A loopback listener whose backlog is full and which never accepts: a connect to it gets no
// answer and hangs until its time-out. Closed with the object.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener &) = delete;
    FullBacklogListener &operator=(const FullBacklogListener &) = delete;
    int port() const {
        return port_;
    }

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

} // namespace korvtest

#endif
