// Small helpers shared by the test programs: temporary directories, files, child processes.
#ifndef KORV_TEST_SUPPORT_H
#define KORV_TEST_SUPPORT_H

#include <string>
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

// A loopback TCP port that was free a moment ago (bound to port 0 and released). Another
// process may take it before the caller binds it: callers retry on "Address already in use".
int pick_free_port();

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
