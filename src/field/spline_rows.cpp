#include "field/spline_rows.hpp"

#include <vector>

#include "common/parallel.hpp"

namespace quix {

namespace {

long coef_count(const SplineGrid& g) {
    return static_cast<long>(spline_coef_size(g.nR, g.nZ, g.nPhi));
}

}  // namespace

InterleavedField interleave_spline(const SplineGrid& g, int n_threads) {
    const int nP = g.nPhi > 1 ? g.nPhi - 1 : 1;
    const long rows = static_cast<long>(g.nR + 2) * (g.nZ + 2);
    const std::ptrdiff_t stride = spline_row_stride(g);
    InterleavedField f = allocate_copy(static_cast<std::size_t>(rows * stride));
    f.nodes = coef_count(g);
    double* d = f.raw.get();
    const double* c[3] = {g.cR, g.cZ, g.cPhi};
    // slot j of a row of the copy holds slot (j - 1) mod nP of the coefficients
    std::vector<int> slot(static_cast<std::size_t>(nP) + 3);
    for (int j = 0; j < nP + 3; ++j) slot[j] = (j - 1 + nP) % nP;
    // rows of R on the pool (each thread also touches its pages first)
    const long per_R = g.nZ + 2;
    parallel_blocks(g.nR + 2, n_threads, [&](int start, int end) {
        for (long r = start * per_R; r < end * per_R; ++r) {
            double* out = d + r * stride;
            const long in = r * nP;
            for (int j = 0; j < nP + 3; ++j)
                for (int q = 0; q < 3; ++q) out[3 * j + q] = c[q][in + slot[j]];
        }
    });
    return f;
}

bool interleave_spline_pays(const SplineGrid& g, double steps) {
    // an evaluation reads 16 rows; the build reads every coefficient once
    return steps >= 0.5 * static_cast<double>(coef_count(g));
}

std::shared_ptr<const InterleavedField> pin_spline(const SplineGrid& g, int n_threads) {
    return register_pin(PinKey{1, g.cR, g.cZ, g.cPhi, coef_count(g)},
                        std::make_shared<const InterleavedField>(interleave_spline(g, n_threads)));
}

std::shared_ptr<const InterleavedField> pinned_spline(const SplineGrid& g) {
    return find_pin(PinKey{1, g.cR, g.cZ, g.cPhi, coef_count(g)});
}

}  // namespace quix
