// Allocation-failure harness: a malloc interposer, linked only into the test programs named
// *_oom_test.cpp, that makes the nth allocation inside a window fail, so that a test can walk an
// operation through every out-of-memory path and check what it returns and that it released
// what it took.
//
//   korvtest::alloc_fail_walk([&](long nth) {
//       int rc = ldap_something(...);       // runs with allocation nth failing
//       EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY) << nth;
//       ... release everything the call handed over ...
//   });
//
// Only the calling thread's malloc, calloc and realloc calls count. C++ allocations of the test
// itself (strings, vectors) inside the window count too: make them before the window opens.
// Under AddressSanitizer or ThreadSanitizer, which own malloc, the harness is not available and
// the tests skip (GTEST_SKIP when alloc_fail_available() is false).
#ifndef KORV_ALLOC_FAIL_H
#define KORV_ALLOC_FAIL_H

#include <functional>

namespace korvtest {

struct AllocWindow {
    long allocations = 0; // malloc/calloc/realloc calls made in the window
    bool failed = false;  // the chosen call was reached and returned null
    long outstanding = 0; // blocks allocated in the window and not yet freed (-1: too many)
};

bool alloc_fail_available();

// Opens a window on the calling thread in which allocation number nth (1 for the first) fails
// with ENOMEM; 0 only counts. Windows do not nest.
void alloc_fail_begin(long nth);
AllocWindow alloc_fail_end();

// Runs op once for every allocation it makes, with that allocation failing (nth = 1, 2, ...),
// until a run makes fewer than nth allocations; a run that leaves blocks allocated is a test
// failure. op must release everything it allocated before it returns. Returns the number of
// allocations of the run that went through (-1 when the limit of runs was reached).
long alloc_fail_walk(const std::function<void(long nth)> &op, long limit = 20000);

} // namespace korvtest

#endif
