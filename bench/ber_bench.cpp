// The BER codec beside OpenLDAP's liblber, same work in the same run: encoding a search
// request, decoding a search result entry of 12 attributes with 20 values each down to every
// value, and reading 10,000 concatenated messages from a socket pair. Prints time ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_util.h"
#include "decode.h"
#include "fber_io.h"
#include "fdecode.h"
#include "fencode.h"

namespace peer {
// These must match the definitions in bench/ber_peer.cpp by hand. A changed parameter type fails
// at link time, but a changed return type would not.
size_t encode_search(int msgid, const char *const *attrs);
size_t decode_entry(const char *data, size_t len);
int read_messages(int fd, int count, int readahead);
} // namespace peer

namespace {

// The null pointer ends the list for the v format, and both encoders are given this same array.
const char *const attrs[] = {"cn", "sn", "mail", "telephoneNumber", "uid", "objectClass", nullptr};

// A fast element as the handle makes it: with its copies of the translation option (strings
// pass untranslated, the default) and of the protocol version.
BerElement *handle_element(void) {
    BerElement *ber = fber_alloc();
    ber->ber_xlate_opt = 1;
    ber->ber_version = 3;
    return ber;
}

// The three calls write one message. The first leaves the message and the 0x63 operation open, the
// second adds a balanced filter, (&(objectClass=person)(cn=J*)), and the last closes the attribute
// list, the operation and the message, so their order and brace counts belong together.
size_t korv_encode_search(int msgid) {
    BerElement *ber = handle_element();
    fber_printf(ber, "{it{seeiib", msgid, 0x63u, "ou=people,dc=example,dc=com", 2, 0, 0, 0, 0);
    fber_printf(ber, "t{t{ss}t{s{ts}}}", 0xA0u, 0xA3u, "objectClass", "person", 0xA4u, "cn", 0x80u,
                "J");
    fber_printf(ber, "{v}}}", attrs);
    // The size comes from the element's own pointers, so it is taken before the element is freed.
    size_t n = (size_t)(ber->ber_ptr - ber->ber_buf);
    fber_free(ber);
    return n;
}

// Contents of a search result entry message (after the outer SEQUENCE header): message id,
// then the entry with 12 attributes of 20 values each, in minimal lengths as servers send.
std::string entry_contents() {
    // Built from the inside out, because each length precedes its contents. The values of
    // attribute 0 take 10 * 20 + 10 * 21 = 410 bytes, written after 0x82 as 0x01 0x9A. Changing
    // the counts or texts must keep the sizes after 0x82 between 256 and 65535, or two octets are
    // no longer the minimal form.
    std::string attrs_part;
    for (int a = 0; a < 12; a++) {
        std::string vals;
        for (int v = 0; v < 20; v++) {
            std::string val = "value-" + std::to_string(a) + "-" + std::to_string(v) + "-abcdefgh";
            vals += '\x04';
            // One length octet is enough, as a value has 18 to 20 characters.
            vals += (char)val.size();
            vals += val;
        }
        std::string name = "attribute" + std::to_string(a);
        std::string attr = std::string("\x04") + (char)name.size() + name;
        attr += "\x31\x82";
        attr += (char)(vals.size() >> 8);
        attr += (char)vals.size();
        attr += vals;
        attrs_part += "\x30\x82";
        attrs_part += (char)(attr.size() >> 8);
        attrs_part += (char)attr.size();
        attrs_part += attr;
    }
    std::string dn = "uid=jdoe,ou=people,dc=example,dc=com";
    std::string body = std::string("\x04") + (char)dn.size() + dn + "\x30\x82" +
                       (char)(attrs_part.size() >> 8) + (char)attrs_part.size() + attrs_part;
    return std::string("\x02\x01\x07\x64\x82") + (char)(body.size() >> 8) + (char)body.size() +
           body;
}

size_t korv_decode_entry(const std::string &contents) {
    struct berval in = {(uint32_t)contents.size(), (char *)contents.data()};
    BerElement *ber = fber_init2(&in);
    ber->ber_xlate_opt = 1;
    int id;
    char *dn = nullptr;
    size_t values = 0;
    // The two braces stay open on purpose: the element is left at the first attribute, and the
    // loop below takes one attribute per pass until the next tag is no SEQUENCE.
    if (fber_scanf(ber, "i{a{", &id, &dn) != LBER_ERROR) {
        uint32_t len;
        while (fber_peek_tag(ber, &len) == 0x30) {
            char *name = nullptr;
            struct berval **vals = nullptr;
            if (fber_scanf(ber, "{a[V]}", &name, &vals) == LBER_ERROR)
                break;
            for (struct berval **v = vals; v != nullptr && *v != nullptr; v++)
                values++;
            // The name and the value array are separate allocations, released for each attribute
            // by different functions.
            free(name);
            ber_bvecfree(vals);
        }
    }
    free(dn);
    fber_free(ber);
    return values;
}

void EncodeSearch_Korv(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korv_encode_search(5));
}

void EncodeSearch_Peer(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(peer::encode_search(5, attrs));
}

void DecodeEntry_Korv(benchmark::State &state) {
    std::string c = entry_contents();
    // 12 attributes of 20 values make 240. The check runs once before the timed loop, which is
    // skipped when it fails.
    if (korv_decode_entry(c) != 240)
        state.SkipWithError("korv decoded the wrong number of values");
    for (auto _ : state)
        benchmark::DoNotOptimize(korv_decode_entry(c));
}

void DecodeEntry_Peer(benchmark::State &state) {
    std::string c = entry_contents();
    if (peer::decode_entry(c.data(), c.size()) != 240)
        state.SkipWithError("liblber decoded the wrong number of values");
    for (auto _ : state)
        benchmark::DoNotOptimize(peer::decode_entry(c.data(), c.size()));
}

const int kMessages = 10000;

// Length octets below 256: short form, or 0x81 and one octet.
std::string short_len(size_t n) {
    // For example, 23 becomes 0x17 and 150 becomes 0x81 0x96.
    return n < 128 ? std::string(1, (char)n) : std::string("\x81") + (char)n;
}

// 10,000 small result messages of mixed sizes, concatenated.
std::string message_batch() {
    std::string batch;
    for (int i = 0; i < kMessages; i++) {
        std::string text(i % 7 == 0 ? 150 : 10, 't');
        // The explicit length 6 is needed because the literal holds zero bytes, at which a plain C
        // string would end.
        std::string op = std::string("\x0A\x01\x00\x04\x00\x04", 6) + short_len(text.size()) + text;
        // The id takes two octets whatever its value; the highest, 9999, is 0x27 0x0F. A text of
        // 10 gives an op of 17, a body of 23 and a message of 25 bytes; a text of 150 gives 158,
        // 165 and 168.
        std::string body =
            std::string("\x02\x02") + (char)(i >> 8) + (char)i + "\x65" + short_len(op.size()) + op;
        batch += "\x30" + short_len(body.size()) + body;
    }
    return batch;
}

// A socket pair whose buffers hold the whole batch, with the batch already written.
struct LoadedPair {
    // sv[0] is the end the benchmark reads, sv[1] the end the batch is written to.
    int sv[2] = {-1, -1};
    explicit LoadedPair(const std::string &batch) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        // Nobody reads while the constructor writes, so the socket must take the whole batch,
        // about 454 KB. If the system grants less, the write loop stops early and ReadMessages
        // reports the missing messages.
        int big = 4 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // The write end stays open during the run, so a blocking read after a short batch would
        // wait forever instead of failing.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        size_t off = 0;
        while (off < batch.size()) {
            ssize_t n = write(sv[1], batch.data() + off, batch.size() - off);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
    }
    ~LoadedPair() {
        close(sv[0]);
        close(sv[1]);
    }
};

int korv_read_messages(int fd, int count) {
    Sockbuf sb;
    // Everything but the descriptor starts at zero. What read-ahead gathers hangs on this local
    // Sockbuf across the loop, so it is released only after the last message.
    memset(&sb, 0, sizeof sb);
    sb.sb_sd = fd;
    int got = 0;
    for (int i = 0; i < count; i++) {
        BerElement *ber = fber_alloc();
        int st = 0;
        uint32_t tag = fber_get_next_nb(&sb, ber, &st);
        // The tag was returned by value, so the element can go before the check, on success and
        // failure alike.
        fber_free(ber);
        if (tag != 0x30)
            break;
        got++;
    }
    fber_readahead_free(&sb);
    return got;
}

// side is 0 for this library, 1 for liblber with plain reads and 2 for liblber with its readahead
// layer.
void ReadMessages(benchmark::State &state, int side) {
    std::string batch = message_batch();
    for (auto _ : state) {
        state.PauseTiming();
        // Reading drains the sockets, so each iteration needs a newly loaded pair, made and
        // deleted with the clock paused.
        LoadedPair *pair = new LoadedPair(batch);
        state.ResumeTiming();
        int got = side == 0 ? korv_read_messages(pair->sv[0], kMessages)
                            : peer::read_messages(pair->sv[0], kMessages, side == 2);
        state.PauseTiming();
        if (got != kMessages)
            state.SkipWithError("not every message was read");
        delete pair;
        state.ResumeTiming();
    }
}

void ReadMessages_Korv(benchmark::State &state) {
    ReadMessages(state, 0);
}
void ReadMessages_Peer(benchmark::State &state) {
    ReadMessages(state, 1);
}
void ReadMessages_PeerReadahead(benchmark::State &state) {
    ReadMessages(state, 2);
}

BENCHMARK(EncodeSearch_Korv);
BENCHMARK(EncodeSearch_Peer);
BENCHMARK(DecodeEntry_Korv);
BENCHMARK(DecodeEntry_Peer);
// The reported times are scaled to this unit, so benchmarks compared in main must share one.
BENCHMARK(ReadMessages_Korv)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadMessages_Peer)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadMessages_PeerReadahead)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names are lookup keys and must equal the registered ones; a mismatch silently drops its
    // ratio line.
    const char *pairs[][2] = {{"EncodeSearch_Korv", "EncodeSearch_Peer"},
                              {"DecodeEntry_Korv", "DecodeEntry_Peer"},
                              {"ReadMessages_Korv", "ReadMessages_Peer"},
                              {"ReadMessages_Korv", "ReadMessages_PeerReadahead"}};
    // A benchmark left out by a filter has no entry, and indexing the map would insert a zero
    // time. A ratio of 0.75 means the library took three quarters of the peer's CPU time.
    for (auto &p : pairs)
        if (reporter.cpu_times.count(p[0]) && reporter.cpu_times.count(p[1]))
            std::printf("%s / %s CPU time ratio %.2f\n", p[0], p[1],
                        reporter.cpu_times[p[0]] / reporter.cpu_times[p[1]]);
    return 0;
}
