// Eigenvalues and kind of the tangent map of a periodic point.
#pragma once

#include <cstdint>

namespace quix {

// Eigenvalues of DPm = (a, b, c, d) and point type: 1 (X point) when the
// eigenvalues are real, det is within 0.05 of 1 and one magnitude is above
// 1 + 1e-8 while the other is below 1 - 1e-8; otherwise 0.
int32_t classify_fixed_point(const double* DPm, double* eig_r, double* eig_i);

}  // namespace quix
