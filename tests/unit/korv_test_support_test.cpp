// The helpers every test program leans on: running commands with input, output and a deadline.
#include "korv_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using korvtest::CommandResult;
using korvtest::run_command;

TEST(RunCommand, PassesInputAndReturnsOutputAndStatus) {
    std::string big(300000, 'x'); // more than a pipe holds: input and output must interleave
    CommandResult r = run_command({"sh", "-c", "cat; echo err >&2; exit 3"}, big);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, big + "err\n");
    EXPECT_EQ(run_command({"no-such-program-korv"}).status, 127);
}

TEST(RunCommand, DeadlineKillsAProgramEvenAfterItClosedItsOutput) {
    for (const char *script : {"sleep 5", "exec >&- 2>&-; sleep 5"}) {
        auto start = std::chrono::steady_clock::now();
        CommandResult r = run_command({"sh", "-c", script}, "", 200);
        EXPECT_EQ(r.status, 128 + SIGKILL) << script;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << script;
    }
}
