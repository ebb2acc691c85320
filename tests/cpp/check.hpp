// Minimal support shared by the C++ kernel checks: a failure counter, a
// CHECK macro that prints each failed condition, and bit-for-bit equality.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>

static int failures = 0;

#define CHECK(cond, ...)                     \
    do {                                     \
        if (!(cond)) {                       \
            ++failures;                      \
            std::printf("FAIL %s: ", #cond); \
            std::printf(__VA_ARGS__);        \
            std::printf("\n");               \
        }                                    \
    } while (0)

static inline bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Same bits, or both NaN (of any payload).
static inline bool same_bits_or_nan(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || same_bits(a, b);
}

// Exit status of a check program: 0 when nothing failed.
static inline int report() {
    if (failures) std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}
