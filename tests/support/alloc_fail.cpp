// The malloc interposer behind alloc_fail.h. The program's malloc, calloc, realloc and free are
// replaced by these, which pass every call on to the C library's own allocator (__libc_*) and,
// while a window is open on the calling thread, count the calls, fail the chosen one and keep
// the blocks handed out in a table so that the window's end can tell what is still allocated.
#include "alloc_fail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KORV_ALLOC_FAIL_OFF)
#define KORV_INTERPOSE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define KORV_INTERPOSE 0
#endif
#endif
#ifndef KORV_INTERPOSE
#define KORV_INTERPOSE 1
#endif

namespace korvtest {

#if KORV_INTERPOSE

namespace {

struct ThreadWindow {
    bool open;
    bool failed;
    long nth;
    long count;
};
thread_local ThreadWindow window; // zero-initialised: no TLS constructor runs inside malloc

// Open-addressing set of the blocks allocated inside windows, shared by all threads because a
// block may be freed on another thread. Its memory comes from mmap, never from malloc.
constexpr size_t kSlots = size_t(1) << 18;
void *const kTombstone = reinterpret_cast<void *>(1);
void **slots = nullptr;
size_t *touched = nullptr; // the slots written since the table was last cleared
size_t ntouched = 0;
size_t used = 0; // live blocks in the table
bool overflowed = false;
std::atomic<int> windows_open{0};
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;

void lock_table() {
    while (table_lock.test_and_set(std::memory_order_acquire)) {
    }
}

void unlock_table() {
    table_lock.clear(std::memory_order_release);
}

size_t slot_of(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull % kSlots;
}

void track(void *p) {
    lock_table();
    if (used >= kSlots / 4 * 3) {
        overflowed = true;
    } else {
        size_t i = slot_of(p);
        while (slots[i] != nullptr && slots[i] != kTombstone)
            i = (i + 1) % kSlots;
        if (slots[i] == nullptr)
            touched[ntouched++] = i;
        slots[i] = p;
        used++;
    }
    unlock_table();
}

// True when p was allocated inside a window (it is then forgotten).
bool untrack(void *p) {
    bool found = false;
    lock_table();
    for (size_t i = slot_of(p), n = 0; slots[i] != nullptr && n < kSlots;
         i = (i + 1) % kSlots, n++) {
        if (slots[i] == p) {
            slots[i] = kTombstone;
            used--;
            found = true;
            break;
        }
    }
    unlock_table();
    return found;
}

// Counts one allocation of the window; true when it is the one that must fail.
bool fail_this_one() {
    if (!window.open || ++window.count != window.nth)
        return false;
    window.failed = true;
    errno = ENOMEM;
    return true;
}

} // namespace

#endif // KORV_INTERPOSE

bool alloc_fail_available() {
    return KORV_INTERPOSE != 0;
}

void alloc_fail_begin(long nth) {
#if KORV_INTERPOSE
    if (slots == nullptr) {
        const size_t size = kSlots * (sizeof(void *) + sizeof(size_t));
        void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            abort();
        lock_table();
        if (slots == nullptr) {
            slots = static_cast<void **>(m);
            touched = reinterpret_cast<size_t *>(slots + kSlots);
        } else {
            munmap(m, size);
        }
        unlock_table();
    }
    window = ThreadWindow{true, false, nth, 0};
    windows_open++;
#else
    (void)nth;
#endif
}

AllocWindow alloc_fail_end() {
    AllocWindow w;
#if KORV_INTERPOSE
    if (!window.open)
        return w;
    window.open = false;
    w.allocations = window.count;
    w.failed = window.failed;
    // The blocks still in the table (allocated by any window) not freed yet. With one window
    // at a time, those are this window's.
    lock_table();
    w.outstanding = overflowed ? -1 : static_cast<long>(used);
    for (size_t i = 0; i < ntouched; i++)
        slots[touched[i]] = nullptr;
    ntouched = 0;
    used = 0;
    overflowed = false;
    unlock_table();
    windows_open--;
#endif
    return w;
}

long alloc_fail_walk(const std::function<void(long nth)> &op, long limit) {
    if (!alloc_fail_available()) {
        ADD_FAILURE() << "alloc_fail_walk needs the malloc interposer (not available under "
                         "sanitizers): check alloc_fail_available() and skip first";
        return -1;
    }
    for (long nth = 1; nth <= limit; nth++) {
        alloc_fail_begin(nth);
        op(nth);
        AllocWindow w = alloc_fail_end();
        if (w.outstanding != 0)
            ADD_FAILURE() << "with allocation " << nth << " failing, " << w.outstanding
                          << " block(s) allocated in the run were not freed";
        if (!w.failed)
            return w.allocations;
    }
    ADD_FAILURE() << "still allocating after " << limit << " runs";
    return -1;
}

} // namespace korvtest

#if KORV_INTERPOSE

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);

void *malloc(size_t size) noexcept {
    using namespace korvtest;
    if (fail_this_one())
        return nullptr;
    void *p = __libc_malloc(size);
    if (p != nullptr && window.open)
        track(p);
    return p;
}

void *calloc(size_t count, size_t size) noexcept {
    using namespace korvtest;
    if (fail_this_one())
        return nullptr;
    void *p = __libc_calloc(count, size);
    if (p != nullptr && window.open)
        track(p);
    return p;
}

void *realloc(void *ptr, size_t size) noexcept {
    using namespace korvtest;
    if (ptr != nullptr && size == 0) { // a free in disguise
        if (windows_open.load(std::memory_order_relaxed) > 0)
            untrack(ptr);
        return __libc_realloc(ptr, size);
    }
    if (fail_this_one())
        return nullptr; // the old block stays as it was
    bool was_tracked =
        ptr != nullptr && windows_open.load(std::memory_order_relaxed) > 0 && untrack(ptr);
    void *p = __libc_realloc(ptr, size);
    if (p == nullptr) {
        if (was_tracked)
            track(ptr);
    } else if (was_tracked || (ptr == nullptr && window.open)) {
        track(p);
    }
    return p;
}

void free(void *ptr) noexcept {
    using namespace korvtest;
    if (ptr != nullptr && windows_open.load(std::memory_order_relaxed) > 0)
        untrack(ptr);
    __libc_free(ptr);
}
}

#endif // KORV_INTERPOSE
