// The order in which a lane kernel takes the seeds of its block.
//
// Lanes advance together, so lines that start close together share the
// cache lines of the field for many steps. The seeds of a block are taken
// sorted by R, then Z (non-finite coordinates last, ties by index). Every
// line is traced from its own seed and writes only its own outputs, so the
// order changes nothing but the speed.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace quix {

inline std::vector<int> locality_order(const double* R, const double* Z, int start, int end) {
    std::vector<int> idx(static_cast<size_t>(end > start ? end - start : 0));
    std::iota(idx.begin(), idx.end(), start);
    const double inf = std::numeric_limits<double>::infinity();
    auto key = [inf](double x) { return std::isnan(x) ? inf : x; };
    std::sort(idx.begin(), idx.end(), [&](int a, int b) {
        const double ra = key(R[a]), rb = key(R[b]);
        if (ra != rb) return ra < rb;
        const double za = key(Z[a]), zb = key(Z[b]);
        if (za != zb) return za < zb;
        return a < b;
    });
    return idx;
}

}  // namespace quix
