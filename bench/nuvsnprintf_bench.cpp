// The bounded formatter beside the platform snprintf on the formats the library builds strings
// with, and on a wider mix.
#include "nuvsnprintf.h"

#include <benchmark/benchmark.h>
#include <stdio.h>

#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

// Each pair of functions formats the same arguments into this one buffer, first through
// nuv_snprintf and then through snprintf, so their times compare directly. Sharing it is sound
// while the benchmarks run on one thread.
char out[256];

// The bound of 20 leaves ample room: 389 takes three characters and the terminator.
void Nuv_Port(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(nuv_snprintf(out, 20, "%d", 389));
}
void Platform_Port(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(snprintf(out, 20, "%d", 389));
}

// Joins three pieces into 24 characters, with no numeric conversion.
void Nuv_Path(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            nuv_snprintf(out, sizeof out, "%s%c%s", "/opt/ZUN/ldap/V6.3.1", '/', "etc"));
}
void Platform_Path(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            snprintf(out, sizeof out, "%s%c%s", "/opt/ZUN/ldap/V6.3.1", '/', "etc"));
}

// Covers padding, sign, precision and hex in one call, giving "name      |0000beef|  -42|abc|z|7".
void Nuv_Mixed(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(nuv_snprintf(out, sizeof out, "%-10s|%08x|%+5ld|%.3s|%c|%u",
                                              "name", 0xbeefu, -42L, "abcdef", 'z', 7u));
}
void Platform_Mixed(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(snprintf(out, sizeof out, "%-10s|%08x|%+5ld|%.3s|%c|%u", "name",
                                          0xbeefu, -42L, "abcdef", 'z', 7u));
}

// Precision 3 makes the formatter round: 3.14159 becomes "3.142".
void Nuv_Float(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(nuv_snprintf(out, sizeof out, "%.3f", 3.14159));
}
void Platform_Float(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(snprintf(out, sizeof out, "%.3f", 3.14159));
}

// Registration order is run order, so each pair reports on adjacent lines.
BENCHMARK(Nuv_Port);
BENCHMARK(Platform_Port);
BENCHMARK(Nuv_Path);
BENCHMARK(Platform_Path);
BENCHMARK(Nuv_Mixed);
BENCHMARK(Platform_Mixed);
BENCHMARK(Nuv_Float);
BENCHMARK(Platform_Float);

} // namespace

// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
