// Ending a session: waiting for running operations, refusing new ones, closing the sockets
// without a word to the server, and the process-wide locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ber_io.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_init.h"
#include "ldap_lock.h"
#include "ldap_unbind.h"
#include "trace_capture.h"

namespace {

LDAP *new_handle() {
    return ldap_init(const_cast<char *>("localhost"), 0);
}

int unbind_started(LDAP *ld) {
    return (ld->ld_active_ops.load() & LDAP_OPS_UNBINDING) != 0;
}

} // namespace

TEST(LdapUnbind, ReleasesAHandleThatNeverConnected) {
    korvtest::TraceCapture trace;
    LDAP *ld = new_handle();
    ASSERT_NE(ld, nullptr);
    char line[64];
    snprintf(line, sizeof line, "ldap_unbind: ld(%p)\n", (void *)ld);
    EXPECT_EQ(ldap_unbind(ld), 0);
    EXPECT_TRUE(trace.has_line(line));
}

TEST(LdapUnbind, RefusesNullAndInvalidHandles) {
    korvtest::TraceCapture trace;
    EXPECT_EQ(ldap_unbind(nullptr), 89);
    LDAP fake{};
    memcpy(fake.ld_eyecatcher, "NOT LDAP", 8);
    EXPECT_EQ(ldap_unbind(&fake), 89);
    char line[80];
    snprintf(line, sizeof line, "INVALID: ldap_unbind: bad ld provided ld(%p)\n", (void *)&fake);
    EXPECT_TRUE(trace.has_line(line));
    EXPECT_EQ(ldap_unbind_s(nullptr), 89);
    EXPECT_EQ(ldap_unbind_ext(&fake, nullptr, nullptr), 89);
}

TEST(LdapUnbind, UnbindSAndExtBehaveLikeUnbind) {
    korvtest::TraceCapture trace;
    LDAP *ld = new_handle();
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_unbind_s(ld), 0);
    EXPECT_TRUE(trace.has_line("ldap_unbind_s\n"));
    ld = new_handle();
    ASSERT_NE(ld, nullptr);
    LDAPControl ctl{};
    ctl.ctl_oid = const_cast<char *>("1.2.3");
    LDAPControl *ctls[] = {&ctl, nullptr};
    EXPECT_EQ(ldap_unbind_ext(ld, ctls, ctls), 0);
    EXPECT_TRUE(trace.has_line("ldap_unbind_ext\n"));
}

// One thread holds an operation open; the unbind on another thread waits for it, and every
// operation tried meanwhile is refused with 89.
TEST(LdapUnbind, WaitsForRunningOperationsAndRefusesNewOnes) {
    LDAP *ld = new_handle();
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_start_operation(ld), 0);

    std::atomic<bool> unbind_returned{false};
    std::atomic<bool> operation_ended{false};
    std::atomic<bool> ended_before_return{false};
    std::atomic<int> unbind_rc{-1};
    std::thread unbinder([&] {
        unbind_rc = ldap_unbind(ld);
        ended_before_return = operation_ended.load();
        unbind_returned = true;
    });

    for (int i = 0; i < 2000 && unbind_started(ld) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(unbind_started(ld), 1);

    std::atomic<int> other_rc{-1};
    std::thread other([&] { other_rc = ldap_start_operation(ld); });
    other.join();
    EXPECT_EQ(other_rc, 89);
    EXPECT_EQ(ldap_start_operation(ld), 89);
    EXPECT_EQ(ldap_get_errno(ld), -1);
    EXPECT_EQ(ldap_set_lderrno(ld, 1, nullptr, nullptr), -1);

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unbind_returned.load());
    // The refused starts left the count as it was: the one operation still running.
    EXPECT_EQ(ld->ld_active_ops.load(), LDAP_OPS_UNBINDING | 1u);

    operation_ended = true;
    ldap_end_operation(ld);
    unbinder.join();
    EXPECT_TRUE(unbind_returned.load());
    EXPECT_TRUE(ended_before_return.load());
    EXPECT_EQ(unbind_rc, 0);
}

// Operations that end while unbind waits: the last one to end wakes it, and no thread touches
// the handle after its own end, so the release never races an ending operation (the sanitizers
// see any access to the released block).
TEST(LdapUnbind, OperationsEndingDuringUnbindReleaseTheHandleOnlyOnceAllAreOut) {
    for (int round = 0; round < 50; round++) {
        LDAP *ld = new_handle();
        ASSERT_NE(ld, nullptr);
        const int threads = 8;
        std::atomic<int> started{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&] {
                ASSERT_EQ(ldap_start_operation(ld), 0);
                started++;
                for (int i = 0; i < 100000 && !unbind_started(ld); i++)
                    std::this_thread::yield();
                ldap_end_operation(ld);
            });
        for (int i = 0; i < 100000 && started.load() < threads; i++)
            std::this_thread::yield();
        ASSERT_EQ(started.load(), threads);
        EXPECT_EQ(ldap_unbind(ld), 0);
        for (std::thread &th : pool)
            th.join();
    }
}

// Unbinding closes the connection's socket and sends nothing: the peer reads end of file.
TEST(LdapUnbind, ClosesTheSocketWithoutSendingAnything) {
    LDAP *ld = new_handle();
    ASSERT_NE(ld, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ld->ld_defconn->lc_sb.sb_sd = sv[0];
    ld->ld_defconn->lc_connected = 1;
    EXPECT_EQ(ldap_unbind(ld), 0);
    char byte;
    EXPECT_EQ(read(sv[1], &byte, 1), 0);
    close(sv[1]);
}

TEST(LdapUnbind, SockbufFreeReleasesTheAddressList) {
    Sockbuf sb{};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    sb.sb_sd = sv[0];
    sb.sb_naddr = 2;
    sb.sb_addrs = static_cast<void **>(calloc(2, sizeof(void *)));
    sb.sb_addrs[0] = malloc(16);
    sb.sb_addrs[1] = malloc(16);
    sb.sb_fromaddr = malloc(16);
    ldap_sockbuf_free(&sb);
    EXPECT_EQ(sb.sb_addrs, nullptr);
    EXPECT_EQ(sb.sb_fromaddr, nullptr);
    char byte;
    EXPECT_EQ(read(sv[1], &byte, 1), 0);
    close(sv[1]);
}

// The classic reader's read-ahead buffer goes with the socket (it leaked with every connection
// that had been read with ber_get_next).
TEST(LdapUnbind, SockbufFreeReleasesTheReadAheadBuffer) {
    Sockbuf sb{};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    sb.sb_sd = sv[0];
    const char msg[] = "\x30\x03\x02\x01\x05";
    ASSERT_EQ(write(sv[1], msg, 5), 5);
    BerElement *ber = ber_alloc_t(0);
    uint32_t len = 0;
    EXPECT_EQ(ber_get_next(&sb, &len, ber), 0x30u);
    ber_free(ber, 1);
    ASSERT_NE(sb.sb_buf, nullptr);
    ldap_sockbuf_free(&sb);
    EXPECT_EQ(sb.sb_buf, nullptr);
    EXPECT_EQ(sb.sb_buf_ptr, nullptr);
    close(sv[1]);
}

TEST(LdapUnbind, DefaultConfigPath) {
    char *path = ldap_get_default_config_path('/');
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/opt/ZUN/ldap/V6.3.1/etc");
    ldap_memfree(path);
    path = ldap_get_default_config_path('\\');
    EXPECT_STREQ(path, "/opt/ZUN/ldap/V6.3.1\\etc");
    ldap_memfree(path);
}

TEST(LdapUnbind, GlobalLocksSerialiseTheirSections) {
    void (*const locks[][2])(void) = {
        {ldap_lock_def_ld_mutex, ldap_unlock_def_ld_mutex},
        {ldap_lock_sasl_pb_mutex, ldap_unlock_sasl_pb_mutex},
        {ldap_lock_ssl_mutex, ldap_unlock_ssl_mutex},
        {ldap_lock_xlate_mutex, ldap_unlock_xlate_mutex},
    };
    for (auto &pair : locks) {
        long counter = 0; // guarded by the lock under test only
        std::thread workers[4];
        for (auto &w : workers)
            w = std::thread([&] {
                for (int i = 0; i < 10000; i++) {
                    pair[0]();
                    counter++;
                    pair[1]();
                }
            });
        for (auto &w : workers)
            w.join();
        EXPECT_EQ(counter, 40000);
    }
    // The four locks are independent of each other.
    ldap_lock_ssl_mutex();
    ldap_lock_xlate_mutex();
    ldap_unlock_xlate_mutex();
    ldap_unlock_ssl_mutex();
}

TEST(LdapUnbind, GlobalLocksAreCreatedOnceWithTraces) {
    korvtest::TraceCapture trace;
    ldap_init_all_global_mutex();
    ldap_init_all_global_mutex();
    std::string text = trace.text();
    size_t count = 0;
    for (size_t pos = 0;
         (pos = text.find("src/libraries/libldap/ldap_lock", pos)) != std::string::npos; pos++)
        count++;
    EXPECT_EQ(count, 4u) << text;
}
