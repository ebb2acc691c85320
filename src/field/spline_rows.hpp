// The tricubic coefficients of the three components interleaved row by row.
//
// An evaluation contracts, for each of the 4 x 4 (R, Z) coefficient rows of
// its cell, four consecutive phi slots of BR, BZ and BPhi. Laid out as
// [nR+2][nZ+2][nP+3][3] (component fastest), the 12 numbers of a row are
// adjacent: two cache lines where three separate arrays take three to six.
// Slot j of the phi axis holds slot (j-1) mod nP of the coefficients, so
// the four slots of every cell are adjacent, across the seam of the period
// too. The copy holds the same values: results do not change.
#pragma once

#include <cstddef>
#include <memory>

#include "field/interleaved.hpp"
#include "field/spline.hpp"

namespace quix {

// Doubles per (R, Z) row of the copy: (nP + 3) phi slots of 3 components.
inline std::ptrdiff_t spline_row_stride(const SplineGrid& g) {
    const int nP = g.nPhi > 1 ? g.nPhi - 1 : 1;
    return 3 * static_cast<std::ptrdiff_t>(nP + 3);
}

// Builds the copy of g's coefficients (64-byte aligned, on huge pages when
// large; throws std::bad_alloc) on n_threads threads.
InterleavedField interleave_spline(const SplineGrid& g, int n_threads = 1);

// Whether a call of about `steps` RK4 steps on g should build one (the
// build reads every coefficient once).
bool interleave_spline_pays(const SplineGrid& g, double steps);

// Copies kept for coefficients that do not change (see pin() of the
// trilinear copy): registered under g's three coefficient arrays for as
// long as the returned object lives.
std::shared_ptr<const InterleavedField> pin_spline(const SplineGrid& g, int n_threads = 1);
std::shared_ptr<const InterleavedField> pinned_spline(const SplineGrid& g);

}  // namespace quix
