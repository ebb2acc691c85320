/*
 * Chooses which kernel variant and lane count are in use. Each choice lives in a function-local
 * static atomic, seeded from the environment on first access and replaced by its setter
 * afterwards. Neither path can select a level above the detected one.
 */
#include "common/isa.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quix::isa {

namespace {

int detect() {
#if QUIX_HAVE_ISA_VARIANTS
    __builtin_cpu_init();
    // Highest first, since a v4 CPU passes the v3 test too.
    if (__builtin_cpu_supports("x86-64-v4")) return AVX512;
    if (__builtin_cpu_supports("x86-64-v3")) return AVX2;
#endif
    return BASELINE;
}

int from_env() {
    const int top = supported();
    const char* v = std::getenv("QUIX_ISA");
    if (!v || !*v) return top;
    int want = top;
    if (std::strcmp(v, "baseline") == 0) want = BASELINE;
    else if (std::strcmp(v, "avx2") == 0) want = AVX2;
    else if (std::strcmp(v, "avx512") == 0) want = AVX512;
    // An unknown name leaves want at top; with top = AVX2 (1), "avx512" (2) is lowered to 1.
    return want < top ? want : top;
}

int lanes_from_env() {
    const char* v = std::getenv("QUIX_LANES");
    return (v && std::strcmp(v, "1") == 0) ? 1 : 0;
}

std::atomic<int>& level_slot() {
    static std::atomic<int> slot{from_env()};
    return slot;
}

std::atomic<int>& lanes_slot() {
    static std::atomic<int> slot{lanes_from_env()};
    return slot;
}

}  // namespace

int supported() {
    static const int top = detect();
    return top;
}

int level() { return level_slot().load(std::memory_order_relaxed); }

int set_level(int want) {
    const int top = supported();
    const int v = want < BASELINE ? BASELINE : (want > top ? top : want);
    level_slot().store(v);
    return v;
}

int lanes() {
    const int v = lanes_slot().load(std::memory_order_relaxed);
    return v == 1 ? 1 : DEFAULT_LANES;
}

int set_lanes(int n) {
    // Any count but 1 is stored as 0, so set_lanes(8) returns 16.
    lanes_slot().store(n == 1 ? 1 : 0);
    return lanes();
}

const char* name(int level) {
    switch (level) {
        case AVX2: return "avx2";
        case AVX512: return "avx512";
        default: return "baseline";
    }
}

}  // namespace quix::isa
