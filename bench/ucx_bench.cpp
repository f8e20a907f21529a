// Code-set conversion throughput, to and from UTF-8, for a single-byte, a double-byte, a
// multi-byte and the GB18030 table, beside glibc iconv converting the same text in the same
// run. The text mixes a code set's non-ASCII characters with some ASCII; MB/s count the
// input bytes. The ratio table at the end divides our rate by iconv's.
#include <benchmark/benchmark.h>

#include "codeset.h"
#include "conv2.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

// Measures four code sets in both directions, each through the library and through iconv on
// identical input. For each code set a text is built once with iconv and kept in UTF-8 and native
// form; one form is the input and the length of the other is what the library's output is checked
// against. main registers the runs, a reporter records their rates by name while they print, and
// the final table looks up the same names, so the names built in both places must agree.
void *ucx_peer_open(const char *to, const char *from);
size_t ucx_peer_convert(void *peer, const char *in, size_t len, char *out, size_t room);
void ucx_peer_close(void *peer);

namespace {

struct Subject {
    const char *label, *table, *iconv_name;
    int ascii_percent; // share of ASCII characters in the text
};

const Subject subjects[] = {
    {"single-byte 1252", "1252", "CP1252", 50},
    {"double-byte GBK", "GBK", "GBK", 10},
    {"multi-byte EUC-JP", "EUCJP", "EUC-JP", 10},
    {"GB18030", "GB18030", "GB18030", 10},
};

// Encodes one character below U+10000 in one to three bytes; there is no four-byte form. U+00E9
// gives C3 A9, and U+4E2D gives E4 B8 AD.
std::string utf8_of(unsigned u) {
    std::string s;
    if (u < 0x80) {
        s += (char)u;
    } else if (u < 0x800) {
        s += (char)(0xC0 | u >> 6);
        s += (char)(0x80 | (u & 0x3F));
    } else {
        s += (char)(0xE0 | u >> 12);
        s += (char)(0x80 | ((u >> 6) & 0x3F));
        s += (char)(0x80 | (u & 0x3F));
    }
    return s;
}

struct Texts {
    std::string utf8, native;
};

// About 1 MB of UTF-8 made of characters iconv maps both ways, and the same in the code set.
const Texts &texts(const Subject &s) {
    // Elements of a std::map stay where they are when others are added, so the returned references
    // remain valid for later benchmarks.
    static std::map<std::string, Texts> cache;
    auto it = cache.find(s.table);
    if (it != cache.end())
        return it->second;
    void *enc = ucx_peer_open(s.iconv_name, "UTF-8"), *dec = ucx_peer_open("UTF-8", s.iconv_name);
    if (enc == nullptr || dec == nullptr)
        abort();
    std::vector<unsigned> chars;
    char out[16], back[16];
    // ASCII is left out because it is mixed in separately below.
    for (unsigned u = 0x80; u < 0xFFFE; u++) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        std::string c = utf8_of(u);
        size_t n = ucx_peer_convert(enc, c.data(), c.size(), out, sizeof out);
        // Nothing written means that the code set has no such character.
        if (n == 0)
            continue;
        size_t m = ucx_peer_convert(dec, out, n, back, sizeof back);
        // Only characters that come back unchanged are kept, so that converting the native text
        // must reproduce the UTF-8 text.
        if (std::string(back, m) == c)
            chars.push_back(u);
    }
    // The fixed seed gives the same text in every run of the program, which keeps results
    // comparable.
    std::mt19937 rng(7);
    Texts t;
    while (t.utf8.size() < (1u << 20)) {
        // The share counts characters, not bytes: with 10 percent, draws 0 to 9 out of 0 to 99
        // give ASCII.
        if ((int)(rng() % 100) < s.ascii_percent)
            t.utf8 += (char)(0x20 + rng() % 95);
        else
            t.utf8 += utf8_of(chars[rng() % chars.size()]);
    }
    // Twice the UTF-8 size is enough room: the tightest case is a two-byte character that takes
    // four bytes in GB18030. The second resize cuts the string to the bytes written.
    t.native.resize(t.utf8.size() * 2);
    t.native.resize(
        ucx_peer_convert(enc, t.utf8.data(), t.utf8.size(), &t.native[0], t.native.size()));
    ucx_peer_close(enc);
    ucx_peer_close(dec);
    return cache[s.table] = t;
}

// Opens each table once and shares the handle between both directions, so loading is not repeated;
// the handles stay open until the program ends.
UcxCodeSet *handle(const Subject &s) {
    static std::map<std::string, UcxCodeSet *> open;
    UcxCodeSet *&cs = open[s.table];
    if (cs == nullptr) {
        // Set before the table is opened, so that the directory is in place for the lookup.
        setenv("UCXDIR", KORV_BINARY_DIR "/ucx", 1);
        cs = ucx_cs_new(s.table);
        if (cs == nullptr)
            abort();
    }
    return cs;
}

void BM_ToUtf8Ucx(benchmark::State &state, const Subject *s) {
    const Texts &t = texts(*s);
    UcxCodeSet *cs = handle(*s);
    // The characters used take at most three UTF-8 bytes and at least one native byte, which
    // bounds the output at three times the input.
    std::string out(t.native.size() * 3 + 1, '\0');
    for (auto _ : state) {
        int n = ucx_to_utf8(cs, t.native.data(), (int)t.native.size(), &out[0], (int)out.size());
        // A negative result turns into a huge size_t and so fails this comparison too.
        if ((size_t)n != t.utf8.size())
            state.SkipWithError("length differs from iconv's");
        benchmark::DoNotOptimize(out.data());
    }
    // The input here is the native text, so rates of the two directions have different bases: a
    // GBK character counts as two bytes here but usually as three in the other direction.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.native.size());
}

void BM_ToUtf8Iconv(benchmark::State &state, const Subject *s) {
    const Texts &t = texts(*s);
    // Opened outside the timed loop, so that only the conversion is measured.
    void *cd = ucx_peer_open("UTF-8", s->iconv_name);
    std::string out(t.native.size() * 3 + 1, '\0');
    for (auto _ : state) {
        size_t n = ucx_peer_convert(cd, t.native.data(), t.native.size(), &out[0], out.size());
        benchmark::DoNotOptimize(n);
    }
    ucx_peer_close(cd);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.native.size());
}

void BM_FromUtf8Ucx(benchmark::State &state, const Subject *s) {
    const Texts &t = texts(*s);
    UcxCodeSet *cs = handle(*s);
    std::string out(t.utf8.size() * 2 + 1, '\0');
    for (auto _ : state) {
        int n = ucx_from_utf8(cs, t.utf8.data(), (int)t.utf8.size(), &out[0], (int)out.size());
        // The native length came from iconv, so this checks the library against the peer's output
        // size.
        if ((size_t)n != t.native.size())
            state.SkipWithError("length differs from iconv's");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.utf8.size());
}

void BM_FromUtf8Iconv(benchmark::State &state, const Subject *s) {
    const Texts &t = texts(*s);
    void *cd = ucx_peer_open(s->iconv_name, "UTF-8");
    std::string out(t.utf8.size() * 2 + 1, '\0');
    for (auto _ : state) {
        size_t n = ucx_peer_convert(cd, t.utf8.data(), t.utf8.size(), &out[0], out.size());
        benchmark::DoNotOptimize(n);
    }
    ucx_peer_close(cd);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)t.utf8.size());
}

// Keeps each run's rate for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Google Benchmark derives this counter from SetBytesProcessed.
            if (it != r.counters.end())
                rates[r.benchmark_name()] = it->second;
        }
        // The base class still prints the usual console lines.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    for (const Subject &s : subjects) {
        std::string l = s.label;
        // The run happens later and keeps the pointer, which is fine because subjects has static
        // storage.
        benchmark::RegisterBenchmark(("ToUtf8/" + l + "/ucx").c_str(), BM_ToUtf8Ucx, &s);
        benchmark::RegisterBenchmark(("ToUtf8/" + l + "/iconv").c_str(), BM_ToUtf8Iconv, &s);
        benchmark::RegisterBenchmark(("FromUtf8/" + l + "/ucx").c_str(), BM_FromUtf8Ucx, &s);
        benchmark::RegisterBenchmark(("FromUtf8/" + l + "/iconv").c_str(), BM_FromUtf8Iconv, &s);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n%-32s %12s %12s %8s\n", "conversion", "ucx MB/s", "iconv MB/s", "ratio");
    for (const char *dir : {"ToUtf8", "FromUtf8"})
        for (const Subject &s : subjects) {
            std::string base = std::string(dir) + "/" + s.label;
            // A run left out by a filter reads as 0 here; without an iconv rate the row is
            // skipped, which also avoids dividing by zero.
            double ours = reporter.rates[base + "/ucx"], peer = reporter.rates[base + "/iconv"];
            if (peer > 0)
                printf("%-32s %12.1f %12.1f %7.2fx\n", base.c_str(), ours / 1e6, peer / 1e6,
                       ours / peer);
        }
    benchmark::Shutdown();
    return 0;
}
