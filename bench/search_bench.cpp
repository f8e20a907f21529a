// Search of 10,000 and 100,000 entries (about twelve values each), every entry walked to every
// value: the library against OpenLDAP's libldap, both fed by a replay server that sends a
// recorded slapd response stream in large writes, so that the client's own cost is measured.
//
//   search_bench                         both sides, both sizes: wall time, peak memory, ratios
//   search_bench --client korv|peer N    one walk of N entries (for callgrind or strace -c);
//                                        instructions are counted only around the walk
//   valgrind --tool=callgrind --instr-atstart=no ./search_bench --client korv 100000
//   strace -c ./search_bench --client korv 100000
//
// The stream is recorded once from a slapd the benchmark starts itself and kept beside the
// binary. Each walk runs in a process of its own so that its peak memory is its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "korv_walk.h"
#include "ldap_free.h"
#include "ldap_getattr.h"
#include "ldap_getentry.h"
#include "ldap_init.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_unbind.h"
#include "ldap_values.h"
#include "search_peer.h"
#include "slapd_fixture.h"

namespace {

const char kParent[] = "ou=bench,dc=example,dc=com";

// One-level search of kParent for (objectClass=*), all attributes, message id 1.
std::string search_request() {
    std::string base(kParent);
    std::string op;
    op += '\x04';
    op += static_cast<char>(base.size());
    op += base;
    op += std::string("\x0a\x01\x01\x0a\x01\x00\x02\x01\x00\x02\x01\x00\x01\x01\x00", 15);
    op += "\x87\x0b"
          "objectClass";
    op += std::string("\x30\x00", 2);
    std::string msg = std::string("\x02\x01\x01", 3) + '\x63' + static_cast<char>(op.size()) + op;
    return '\x30' + std::string(1, static_cast<char>(msg.size())) + msg;
}

// Length of the complete BER element at the front of buf, or 0 when it is not complete yet.
size_t element_size(const std::string &buf, size_t at) {
    if (buf.size() < at + 2)
        return 0;
    unsigned char first = static_cast<unsigned char>(buf[at + 1]);
    size_t header = 2;
    size_t len = first;
    if (first & 0x80) {
        size_t n = first & 0x7f;
        if (buf.size() < at + 2 + n)
            return 0;
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = len << 8 | static_cast<unsigned char>(buf[at + 2 + i]);
        header += n;
    }
    return buf.size() >= at + header + len ? header + len : 0;
}

// Offset of the protocol operation's tag inside the message at `at`.
size_t op_offset(const std::string &buf, size_t at) {
    unsigned char first = static_cast<unsigned char>(buf[at + 1]);
    size_t p = at + 2 + ((first & 0x80) ? (first & 0x7f) : 0);
    return p + 2 + static_cast<unsigned char>(buf[p + 1]); // skip the message id
}

int connect_to(int port) {
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to the recording server");
    return sd;
}

std::string record_stream(size_t entries) {
    korvtest::SlapdOptions o;
    o.ldif = korvtest::synthetic_entries(kParent, entries);
    korvtest::Slapd srv(o);
    int sd = connect_to(srv.port());
    std::string req = search_request();
    if (write(sd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
        throw std::runtime_error("cannot send the search");
    std::string stream;
    char buf[1 << 16];
    size_t at = 0;
    for (;;) {
        ssize_t n = read(sd, buf, sizeof buf);
        if (n <= 0)
            throw std::runtime_error("the recording server closed early");
        stream.append(buf, static_cast<size_t>(n));
        size_t size;
        bool done = false;
        while ((size = element_size(stream, at)) != 0) {
            done = static_cast<unsigned char>(stream[op_offset(stream, at)]) == 0x65;
            at += size;
        }
        if (done)
            break;
    }
    close(sd);
    return stream;
}

std::string stream_for(size_t entries) {
    std::string path =
        std::string(KORV_BINARY_DIR) + "/bench/search_stream_" + std::to_string(entries) + ".ber";
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string s = record_stream(entries);
    std::ofstream(path, std::ios::binary) << s;
    return s;
}

// Serves the stream on every connection: reads one request, answers with the stream (its
// message ids set to the request's) in large writes, waits for the client to close.
[[noreturn]] void serve(int listener, std::string stream) {
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int sd = accept(listener, nullptr, nullptr);
        if (sd < 0)
            continue;
        std::string req;
        char buf[4096];
        while (element_size(req, 0) == 0) {
            ssize_t n = read(sd, buf, sizeof buf);
            if (n <= 0)
                break;
            req.append(buf, static_cast<size_t>(n));
        }
        if (element_size(req, 0) != 0) {
            unsigned char first = static_cast<unsigned char>(req[1]);
            size_t idpos = 2 + ((first & 0x80) ? (first & 0x7f) : 0) + 2;
            char id = req[idpos];
            for (size_t at = 0, size; (size = element_size(stream, at)) != 0; at += size) {
                unsigned char f = static_cast<unsigned char>(stream[at + 1]);
                stream[at + 2 + ((f & 0x80) ? (f & 0x7f) : 0) + 2] = id;
            }
            for (size_t off = 0; off < stream.size();) {
                size_t chunk = std::min<size_t>(1 << 20, stream.size() - off);
                ssize_t n = write(sd, stream.data() + off, chunk);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            while (read(sd, buf, sizeof buf) > 0) {
            }
        }
        close(sd);
    }
}

// A replay server in a child process; its pid in *pid, its port returned.
int start_replay(const std::string &stream, pid_t *pid) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(l, 8) != 0 ||
        getsockname(l, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    *pid = fork();
    if (*pid == 0)
        serve(l, stream);
    close(l);
    return ntohs(a.sin_port);
}

long korv_search_walk(int port, long *values) {
    LDAP *ld = ldap_init(const_cast<char *>("127.0.0.1"), port);
    if (ld == nullptr)
        return -1;
    int version = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_UTF8_XLATE, reinterpret_cast<void *>(1));
    long entries = korv_search_walk_session(ld, kParent, values);
    ldap_unbind(ld);
    return entries;
}

long walk(bool korv, int port, long *values) {
    if (korv)
        return korv_search_walk(port, values);
    std::string url = "ldap://127.0.0.1:" + std::to_string(port);
    return peer_search_walk(url.c_str(), kParent, values);
}

struct Run {
    double ms = 0;
    long entries = 0;
    long values = 0;
    long maxrss_kb = 0;
};

// One walk in a fresh process (this program run with --walk), so that its peak memory is the
// client's own: its time, counts and peak memory.
Run measure(const char *self, bool korv, int port) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        std::string p = std::to_string(port);
        execl(self, self, "--walk", korv ? "korv" : "peer", p.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Run r;
    ssize_t n = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    struct rusage ru = {};
    wait4(pid, &status, 0, &ru);
    if (n != static_cast<ssize_t>(sizeof r))
        throw std::runtime_error("a walk failed");
    r.maxrss_kb = ru.ru_maxrss;
    return r;
}

// The --walk child: one timed walk, its Run written to standard output.
int walk_once(bool korv, int port) {
    Run r;
    auto t0 = std::chrono::steady_clock::now();
    r.entries = walk(korv, port, &r.values);
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return write(1, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 4 && strcmp(argv[1], "--walk") == 0)
            return walk_once(strcmp(argv[2], "korv") == 0, atoi(argv[3]));
        if (argc == 4 && strcmp(argv[1], "--client") == 0) {
            bool korv = strcmp(argv[2], "korv") == 0;
            size_t n = strtoul(argv[3], nullptr, 10);
            pid_t server = -1;
            int port = start_replay(stream_for(n), &server);
            long values = 0;
            CALLGRIND_START_INSTRUMENTATION;
            long entries = walk(korv, port, &values);
            CALLGRIND_STOP_INSTRUMENTATION;
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            printf("%s: %ld entries, %ld values\n", korv ? "korv" : "libldap", entries, values);
            return entries == static_cast<long>(n) ? 0 : 1;
        }
        printf("%8s %-8s %10s %8s %10s %10s\n", "entries", "client", "wall ms", "values", "peak MB",
               "bytes");
        for (size_t n : {size_t(10000), size_t(100000)}) {
            std::string stream = stream_for(n);
            pid_t server = -1;
            int port = start_replay(stream, &server);
            Run best[2];
            for (int side = 0; side < 2; side++) {
                for (int rep = 0; rep < 3; rep++) {
                    Run r = measure("/proc/self/exe", side == 0, port);
                    if (r.entries != static_cast<long>(n))
                        throw std::runtime_error("wrong entry count");
                    if (rep == 0 || r.ms < best[side].ms)
                        best[side] = r;
                }
                printf("%8zu %-8s %10.1f %8ld %10.1f %10zu\n", n, side == 0 ? "korv" : "libldap",
                       best[side].ms, best[side].values, best[side].maxrss_kb / 1024.0,
                       stream.size());
            }
            printf("%8zu ratio korv/libldap: wall %.2f, peak memory %.2f\n", n,
                   best[0].ms / best[1].ms,
                   static_cast<double>(best[0].maxrss_kb) / static_cast<double>(best[1].maxrss_kb));
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "search_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
