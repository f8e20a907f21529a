// -I, SASL interactive mode, of the tools' shared bind code: run on a terminal against a slapd
// that knows alice, korvldapwhoami asks what ldapwhoami asks, keeps the command line's names as
// the answers' defaults, never shows a password given, and prints and exits as ldapwhoami.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "korv_test_support.h"
#include "sasl_fixture.h"

namespace {

struct Terminal {
    int status = -1;
    std::string screen; // what the program wrote on the terminal (its standard error)
    std::string out;    // its standard output
};

// Runs argv on a terminal of its own, standard output to a file, and gives the answers one by
// one, each once a prompt (": " at the end of the screen) is there; bounded to 20 s in all.
Terminal on_terminal(const std::vector<std::string> &argv, const std::vector<std::string> &answers,
                     const std::string &dir) {
    std::string out_file = dir + "/stdout";
    std::vector<std::string> sh = {"sh", "-c", "exec \"$@\" >\"$KORV_OUT\"", "sh"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &a : sh)
        args.push_back(a.data());
    args.push_back(nullptr);
    setenv("KORV_OUT", out_file.c_str(), 1);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    unsetenv("KORV_OUT");
    Terminal t;
    size_t next = 0, asked_at = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && std::chrono::steady_clock::now() < end) {
        if (next < answers.size() && t.screen.size() >= 2 && t.screen.size() > asked_at &&
            t.screen.compare(t.screen.size() - 2, 2, ": ") == 0) {
            std::string line = answers[next++] + "\n";
            EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            asked_at = t.screen.size();
        }
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break; // the program ended and closed the terminal
        t.screen.append(buf, static_cast<size_t>(n));
    }
    // The terminal is closed: the program has ended or is about to; bounded like the rest.
    int st = 0;
    pid_t done = 0;
    while (pid > 0 && (done = waitpid(pid, &st, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end)
        poll(nullptr, 0, 10);
    if (done == pid)
        t.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else if (pid > 0)
        korvtest::stop_child(pid, 1000);
    close(master);
    t.out = korvtest::read_file(out_file);
    return t;
}

class SaslInteractive : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new korvtest::Slapd(korvtest::sasl_slapd_options());
        conf_ =
            new korvtest::PluginConf({"plugin sasl DIGEST-MD5 " + korvtest::sasl_plugin_path()});
        dir_ = new std::string(korvtest::make_temp_dir("sasl-interactive"));
        korvtest::write_file(*dir_ + "/pw", "alicepw");
        setenv("LDAPNOINIT", "1", 1);
    }
    static void TearDownTestSuite() {
        unsetenv("LDAPNOINIT");
        korvtest::remove_tree(*dir_);
        delete dir_;
        delete conf_;
        delete server_;
    }
    static korvtest::Slapd *server_;
    static korvtest::PluginConf *conf_;
    static std::string *dir_;
};
korvtest::Slapd *SaslInteractive::server_;
korvtest::PluginConf *SaslInteractive::conf_;
std::string *SaslInteractive::dir_;

TEST_F(SaslInteractive, AsksAsLdapwhoamiAsksAndBindsWithTheAnswers) {
    const std::string uri = "ldap://localhost:" + std::to_string(server_->port());
    struct {
        std::vector<std::string> flags;
        std::vector<std::string> answers;
        std::vector<const char *> shown; // on our terminal, in this order
        int status;
    } cases[] = {
        // Names from the terminal, and the password.
        {{},
         {"", "alice", "alicepw"},
         {"SASL Interaction\r\n", "Please enter your authorization name: ",
          "Please enter your authentication name: ", "Please enter your password: "},
         0},
        // -U's name is the default an empty answer keeps.
        {{"-U", "alice"},
         {"", "", "alicepw"},
         {"Please enter your authorization name: ", "Default: alice\r\n",
          "Please enter your authentication name: ", "Please enter your password: "},
         0},
        {{"-U", "alice"}, {"", "", "wrong"}, {"Please enter your password: "}, 49},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-Y", "DIGEST-MD5", "-I", "-H", uri};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        std::vector<std::string> mine = {KORV_BINARY_DIR "/tools/korvldapwhoami/korvldapwhoami"};
        std::vector<std::string> peer = {"ldapwhoami"};
        mine.insert(mine.end(), args.begin(), args.end());
        peer.insert(peer.end(), args.begin(), args.end());
        Terminal want = on_terminal(peer, c.answers, *dir_);
        Terminal got = on_terminal(mine, c.answers, *dir_);
        EXPECT_EQ(want.status, c.status) << want.screen;
        EXPECT_EQ(got.status, want.status) << got.screen;
        EXPECT_EQ(got.out, want.out) << got.screen;
        size_t at = 0;
        for (const char *text : c.shown) {
            size_t found = got.screen.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n" << got.screen;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(got.screen.find("alicepw"), std::string::npos) << got.screen;
        EXPECT_EQ(got.screen.find("wrong"), std::string::npos) << got.screen;
    }
    // A password from -y is used and never shown (ldapwhoami shows it as the prompt's default).
    std::vector<std::string> mine = {KORV_BINARY_DIR "/tools/korvldapwhoami/korvldapwhoami",
                                     "-Y",
                                     "DIGEST-MD5",
                                     "-I",
                                     "-H",
                                     uri,
                                     "-U",
                                     "alice",
                                     "-y",
                                     *dir_ + "/pw"};
    Terminal got = on_terminal(mine, {"", ""}, *dir_);
    EXPECT_EQ(got.status, 0) << got.screen;
    EXPECT_NE(got.out.find("alice"), std::string::npos) << got.out;
    EXPECT_EQ(got.screen.find("Please enter your password"), std::string::npos) << got.screen;
    EXPECT_EQ(got.screen.find("alicepw"), std::string::npos) << got.screen;
}

} // namespace
