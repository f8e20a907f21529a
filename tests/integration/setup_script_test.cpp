// tools/setup.sh run by a user who is not root: it re-runs itself through sudo when there is
// one, and says what to do when there is none. The user is "nobody" (setpriv, so the test
// needs root and skips otherwise); sudo is a stand-in that records how it was called, so that
// nothing is installed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "korv_test_support.h"

namespace {

const std::string kScript = std::string(KORV_SOURCE_DIR) + "/tools/setup.sh";

// A directory of the programs the script needs, and with_sudo a recording sudo.
std::string make_path(const std::string &dir, bool with_sudo) {
    std::string bin = dir + (with_sudo ? "/with" : "/without");
    mkdir(bin.c_str(), 0755);
    for (const char *tool : {"bash", "env", "dirname", "id"}) {
        std::string target = std::string("/usr/bin/") + tool;
        if (access(target.c_str(), X_OK) != 0)
            target = std::string("/bin/") + tool;
        EXPECT_EQ(symlink(target.c_str(), (bin + "/" + tool).c_str()), 0) << tool;
    }
    if (with_sudo) {
        korvtest::write_file(bin + "/sudo", "#!/bin/sh\necho \"sudo $*\" > " + dir + "/called\n");
        chmod((bin + "/sudo").c_str(), 0755);
    }
    return bin;
}

korvtest::CommandResult as_nobody(const std::string &path) {
    return korvtest::run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "/usr/bin/env", "-i", "PATH=" + path, kScript});
}

} // namespace

TEST(SetupScript, NotRootReRunsItselfThroughSudoOrSaysWhatToDo) {
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the script as another user";
    std::string dir = korvtest::make_temp_dir("setup-script");
    chmod(dir.c_str(), 0777);

    korvtest::CommandResult r = as_nobody(make_path(dir, true));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(korvtest::read_file(dir + "/called"), "sudo -- " + kScript + "\n");

    r = as_nobody(make_path(dir, false));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("needs root, and there is no sudo here"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("tools/packages.txt"), std::string::npos) << r.output;
    korvtest::remove_tree(dir);
}
