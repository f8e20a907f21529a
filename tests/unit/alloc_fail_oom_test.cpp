// The allocation-failure harness: which call fails, what it counts, and that it sees leaks.
#include "alloc_fail.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>

using korvtest::alloc_fail_begin;
using korvtest::alloc_fail_end;
using korvtest::alloc_fail_walk;
using korvtest::AllocWindow;

namespace {

// Three allocations (malloc, calloc, strdup), each failure handled; 0 on success, 90 when out of
// memory, as a library function would answer.
int three_blocks() {
    int rc = 90;
    char *a = nullptr, *b = nullptr, *c = nullptr;
    a = static_cast<char *>(malloc(16));
    if (a == nullptr)
        goto done;
    b = static_cast<char *>(calloc(4, 4));
    if (b == nullptr)
        goto done;
    c = strdup("three");
    if (c == nullptr)
        goto done;
    rc = 0;
done:
    free(c);
    free(b);
    free(a);
    return rc;
}

// Forgets its first block when the second allocation fails.
int leaks_on_second_failure() {
    char *a = static_cast<char *>(malloc(8));
    if (a == nullptr)
        return 90;
    char *b = static_cast<char *>(malloc(8));
    if (b == nullptr)
        return 90;
    free(b);
    free(a);
    return 0;
}

} // namespace

class AllocFail : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!korvtest::alloc_fail_available())
            GTEST_SKIP() << "the malloc interposer is off under sanitizers";
    }
};

TEST_F(AllocFail, FailsExactlyTheChosenCallWithEnomem) {
    for (long nth = 1; nth <= 3; nth++) {
        alloc_fail_begin(nth);
        errno = 0;
        void *p1 = malloc(1), *p2 = malloc(1), *p3 = malloc(1);
        int saved = errno;
        AllocWindow w = alloc_fail_end();
        EXPECT_EQ(p1 == nullptr, nth == 1);
        EXPECT_EQ(p2 == nullptr, nth == 2);
        EXPECT_EQ(p3 == nullptr, nth == 3);
        EXPECT_EQ(saved, ENOMEM);
        EXPECT_EQ(w.allocations, 3);
        EXPECT_TRUE(w.failed);
        EXPECT_EQ(w.outstanding, 2);
        free(p1);
        free(p2);
        free(p3);
    }
    alloc_fail_begin(0);
    void *p = malloc(1);
    AllocWindow w = alloc_fail_end();
    EXPECT_NE(p, nullptr);
    EXPECT_FALSE(w.failed);
    free(p);
}

TEST_F(AllocFail, WalkVisitsEveryAllocationOfAnOperation) {
    std::vector<int> results(8, -1);
    long total =
        alloc_fail_walk([&](long nth) { results[static_cast<size_t>(nth)] = three_blocks(); });
    EXPECT_EQ(total, 3);
    EXPECT_EQ(results[1], 90);
    EXPECT_EQ(results[2], 90);
    EXPECT_EQ(results[3], 90);
    EXPECT_EQ(results[4], 0); // the last run, with nothing left to fail
}

TEST_F(AllocFail, WalkReportsBlocksLeftBehind) {
    EXPECT_NONFATAL_FAILURE(alloc_fail_walk([](long) { leaks_on_second_failure(); }),
                            "with allocation 2 failing, 1 block(s)");
}

TEST_F(AllocFail, FailedReallocKeepsTheOldBlockAndReallocKeepsTracking) {
    char *p = static_cast<char *>(malloc(4));
    memcpy(p, "abc", 4);
    alloc_fail_begin(1);
    char *q = static_cast<char *>(realloc(p, 1 << 20));
    AllocWindow w = alloc_fail_end();
    EXPECT_EQ(q, nullptr);
    if (q != nullptr)
        p = q;
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(w.outstanding, 0); // a block from before the window is not the window's

    alloc_fail_begin(0);
    char *r = static_cast<char *>(malloc(4));
    r = static_cast<char *>(realloc(r, 1 << 20)); // moves: the new block is the one tracked
    AllocWindow w2 = alloc_fail_end();
    EXPECT_EQ(w2.allocations, 2);
    EXPECT_EQ(w2.outstanding, 1);
    free(r);
    free(p);
}

TEST_F(AllocFail, OnlyTheWindowsThreadCounts) {
    std::atomic<int> stage{0};
    void *other = nullptr;
    std::thread t([&] { // created before the window: starting a thread allocates
        while (stage.load() == 0)
            std::this_thread::yield();
        other = malloc(32);
        stage = 2;
    });
    alloc_fail_begin(1);
    stage = 1;
    while (stage.load() != 2)
        std::this_thread::yield();
    AllocWindow w = alloc_fail_end();
    t.join();
    EXPECT_NE(other, nullptr);
    EXPECT_FALSE(w.failed);
    EXPECT_EQ(w.allocations, 0);
    free(other);
}
