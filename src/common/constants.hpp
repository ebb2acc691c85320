// Physical constants shared by the kernels.
#pragma once

namespace quix {

// Vacuum permeability (T m / A), and mu0 / (4 pi) exactly as the SI value
// before 2019 defines it.
constexpr double MU0 = 1.2566370614359173e-06;
constexpr double MU0_OVER_4PI = 1e-7;

}  // namespace quix
