// The bounded soak run (tools/soak.sh; not part of the suite): 32 threads share 4 handles and
// run mixed binds and searches (all-messages and one-message mode, with and without time-outs)
// for a while; three handles talk to a slapd that is killed and restarted again and again, the
// fourth to a scripted server that misbehaves (messages cut short, closes, a notice of
// disconnection, garbage). Every call must return a code of the library's table; under load,
// resident memory and open descriptors at the end must be within a small bound of what they were
// once the run had warmed up; and once the handles are unbound, memory in use and open
// descriptors must be back at their baseline.
//   korv_soak [seconds]     default 120
#include <dirent.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_ldap_server.h"
#include "korv_test_support.h"
#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"
#include "slapd_fixture.h"

namespace {

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

// Under AddressSanitizer its allocator counts exactly; glibc's figure covers every arena.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "re")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

size_t heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    malloc_trim(0);
    return mallinfo2().uordblks;
}

std::mutex seen_mu;
std::map<int, long> seen; // code -> calls
std::atomic<long> unknown{0};

void note(int code) {
    if (strcmp(ldap_err2string(code), "Unknown error") == 0 && code != -1) {
        unknown++;
        fprintf(stderr, "soak: code %d is not in the table\n", code);
    }
    std::lock_guard<std::mutex> lock(seen_mu);
    seen[code]++;
}

void walk(LDAP *ld, LDAPMessage *chain) {
    for (LDAPMessage *e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
        BerElement *it = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &it); a != nullptr;
             a = ldap_next_attribute(ld, e, it)) {
            ldap_value_free(ldap_get_values(ld, e, a));
            ldap_memfree(a);
        }
        ldap_ber_free(it);
    }
}

// One operation picked by `op` on ld; the code it ends with.
int one_operation(LDAP *ld, unsigned op, const std::string &base) {
    struct timeval short_wait = {0, 200000};
    struct timeval long_wait = {10, 0};
    LDAPMessage *res = nullptr;
    int rc = 0;
    switch (op % 5) {
    case 0:
        rc = ldap_simple_bind_s(ld, "", "");
        break;
    case 1:
        rc = ldap_simple_bind_s(ld, ("cn=admin," + base).c_str(), op & 8 ? "secret" : "wrong");
        break;
    case 2:
        rc = ldap_search_st(ld, base.c_str(), 2, "(objectClass=*)", nullptr, 0, &long_wait, &res);
        walk(ld, res);
        ldap_msgfree(res);
        break;
    case 3:
        rc = ldap_search_st(ld, base.c_str(), 1, "(uid=user0000*)", nullptr, 0, &short_wait, &res);
        walk(ld, res);
        ldap_msgfree(res);
        break;
    default: {
        int id = ldap_search(ld, base.c_str(), 2, "(cn=*)", nullptr, 0);
        if (id < 0) {
            rc = ldap_get_errno(ld);
            break;
        }
        // One message at a time until the final result (bounded by the entries there are).
        for (int i = 0; i < 1000; i++) {
            LDAPMessage *m = nullptr;
            struct timeval wait = {2, 0};
            int type = ldap_result(ld, id, 0, &wait, &m);
            walk(ld, m);
            ldap_msgfree(m);
            if (type <= 0 || type == 0x65) {
                rc = type <= 0 ? ldap_get_errno(ld) : 0;
                break;
            }
        }
        break;
    }
    }
    return rc;
}

// Scripts of a server that misbehaves on every connection, one after another; each ends with a
// close, so that no call waits for an answer that never comes.
std::vector<korvtest::FakeScript> misbehaving_scripts() {
    using korvtest::FakeRequest;
    auto entry = [](const FakeRequest &r) {
        return korvtest::search_entry(r.id, "cn=x,o=fake", {{"cn", {"x"}}});
    };
    std::vector<korvtest::FakeScript> out(5);
    out[0].read().reply([entry](const FakeRequest &r) { return entry(r).substr(0, 7); }).close();
    out[1]
        .read()
        .reply([](const FakeRequest &) { return korvtest::notice_of_disconnection(); })
        .close();
    out[2].read().send(std::string("\x30\x84\x7f\xff\xff\xfe\x02\x01", 8)).close();
    out[3].read().reply([entry](const FakeRequest &r) { return entry(r) + entry(r); }).close();
    out[4].read().send("garbage that is no BER at all").close();
    return out;
}

} // namespace

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 120;
    korvtest::SlapdOptions o;
    o.ldif = korvtest::synthetic_entries("ou=people,dc=example,dc=com", 200);
    korvtest::Slapd slapd(o);

    // The baseline after one warm-up session, so that process-wide state made on first use
    // (trace facility, locks, tables) is already there.
    {
        std::string hp = slapd.host_port();
        LDAP *warm = ldap_init(&hp[0], 0);
        one_operation(warm, 2, slapd.suffix());
        ldap_unbind(warm);
    }
    const size_t heap_before = heap_in_use();
    const int fds_before = open_descriptors();
    // The scripted server records every request: it goes before the figures are taken again.
    auto fake = std::make_unique<korvtest::FakeLdapServer>(
        [] {
            std::vector<korvtest::FakeScript> scripts = misbehaving_scripts();
            std::vector<korvtest::FakeScript> all;
            for (int i = 0; i < 20000; i++)
                all.push_back(scripts[(size_t)i % scripts.size()]);
            return all;
        }(),
        true);
    fake->keep_requests = 0;
    // Its connections come by the hundred thousand: a pool, since a sanitizer keeps a record of
    // every thread ever started.
    fake->pool_workers = 8;

    // A handle whose connection failed stays failed (81): the thread that sees it replaces the
    // handle, under the slot's lock, so that the others never use one being unbound.
    struct Slot {
        std::shared_mutex mu;
        LDAP *ld = nullptr;
        std::string host;
        long replaced = 0;
    } slots[4];
    for (int h = 0; h < 4; h++) {
        slots[h].host = h < 3 ? slapd.host_port() : fake->host_port();
        slots[h].ld = ldap_init(&slots[h].host[0], 0);
        if (slots[h].ld == nullptr) {
            fprintf(stderr, "soak: ldap_init failed\n");
            return 1;
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 32; t++)
        workers.push_back(korvtest::start_thread([&, t] {
            Slot &slot = slots[t % 4];
            std::string base = t % 4 == 3 ? "o=fake" : slapd.suffix();
            for (unsigned op = (unsigned)t; !stop.load(); op += 7) {
                LDAP *used;
                int rc;
                {
                    std::shared_lock<std::shared_mutex> lock(slot.mu);
                    used = slot.ld;
                    rc = one_operation(used, op, base);
                }
                note(rc);
                calls++;
                if (rc != LDAP_SERVER_DOWN)
                    continue;
                std::unique_lock<std::shared_mutex> lock(slot.mu);
                if (slot.ld != used)
                    continue;
                LDAP *fresh = ldap_init(&slot.host[0], 0);
                if (fresh == nullptr)
                    continue;
                note(ldap_unbind(slot.ld));
                slot.ld = fresh;
                slot.replaced++;
            }
        }));
    // Figures under load: once warmed up (thread stacks, allocator caches, the sanitizer's
    // quarantine filled), every minute, and at the end.
    struct Sample {
        int at;
        long calls;
        long rss_kib;
        int fds;
    };
    auto sample = [&](int at) {
        Sample x = {at, calls.load(), resident_kib(), open_descriptors()};
        printf("soak: %4d s  %9ld calls  RSS %7ld KiB  heap %7zu KiB  %3d descriptors\n", x.at,
               x.calls, x.rss_kib, heap_in_use() / 1024, x.fds);
        fflush(stdout);
        return x;
    };
    const int warm_up = seconds / 5 < 60 ? seconds / 5 : 60;
    int restarts = 0, elapsed = 0, next_report = warm_up;
    Sample start = {0, 0, 0, 0};
    auto begin = std::chrono::steady_clock::now();
    auto end = begin + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        slapd.crash_and_restart();
        restarts++;
        elapsed = (int)std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
        if (elapsed >= next_report && std::chrono::steady_clock::now() < end) {
            Sample x = sample(elapsed);
            if (start.at == 0)
                start = x;
            next_report += 60;
        }
    }
    Sample last = sample(elapsed);
    if (start.at == 0)
        start = last;
    stop = true;
    for (std::thread &w : workers)
        w.join();
    long replaced = 0;
    for (Slot &slot : slots) {
        note(ldap_unbind(slot.ld));
        replaced += slot.replaced;
    }

    const int fake_connections = fake->connections();
    fake.reset();
    const size_t heap_after = heap_in_use();
    const int fds_after = open_descriptors();
    printf("soak: %d s, %ld calls, %d restarts of slapd, %ld handles replaced, %d connections to "
           "the scripted server\n",
           seconds, calls.load(), restarts, replaced, fake_connections);
    for (const auto &kv : seen)
        printf("soak:   code %3d (%s): %ld\n", kv.first, ldap_err2string(kv.first), kv.second);
    printf("soak: heap in use %zu -> %zu octets, descriptors %d -> %d\n", heap_before, heap_after,
           fds_before, fds_after);
    int failed = 0;
    printf("soak: under load from %d s to %d s: %ld calls, RSS %ld -> %ld KiB, descriptors %d -> "
           "%d\n",
           start.at, last.at, last.calls - start.calls, start.rss_kib, last.rss_kib, start.fds,
           last.fds);
    // Connections come and go under load, so descriptors may differ by a few; a leak per call
    // or per restart would not fit in either bound.
    if (last.rss_kib > start.rss_kib + 16 * 1024) {
        printf("soak: FAILED: resident memory grew by %ld KiB under load\n",
               last.rss_kib - start.rss_kib);
        failed = 1;
    }
    if (last.fds > start.fds + 32) {
        printf("soak: FAILED: %d descriptors more under load\n", last.fds - start.fds);
        failed = 1;
    }
    if (unknown.load() != 0) {
        printf("soak: FAILED: %ld calls returned codes outside the table\n", unknown.load());
        failed = 1;
    }
    if (fds_after > fds_before) {
        printf("soak: FAILED: %d descriptors more than before\n", fds_after - fds_before);
        failed = 1;
    }
    // Allocator caches and per-thread arenas may keep a little; a leak per call would not fit.
    if (heap_after > heap_before + 256 * 1024) {
        printf("soak: FAILED: %zu octets more in use than before\n", heap_after - heap_before);
        failed = 1;
    }
    return failed;
}
