// The stepping rules shared by the fixed-step tracers.
//
// A trace runs from its start angle towards an end angle in direction s
// (+1 or -1) with steps of size h, the last one shortened to land on the
// end. It counts as arrived within END_MARGIN of the end, so rounding in
// the accumulated angle never adds a sliver of a step. At angles so large
// that a step no longer changes phi the end is out of reach: such a step
// stalls, and the tracers stop the line there instead of looping forever.
#pragma once

#include <algorithm>
#include <cmath>

namespace quix::stepping {

constexpr double END_MARGIN = 1e-12;

// Whether phi has not yet arrived at `end` going in direction s.
inline bool before_end(double phi, double end, int s) {
    return s > 0 ? end - END_MARGIN > phi : phi > end + END_MARGIN;
}

// The signed step from phi towards end: min(h, |end - phi|) * s (h > 0).
inline double step_towards(double phi, double end, double h, int s) {
    return std::min(h, std::fabs(end - phi)) * s;
}

// Whether the angle x lies beyond `end` in direction s by more than the
// margin (a NaN counts as beyond).
inline bool past_end(double x, double end, int s) {
    return !(s > 0 ? x <= end + END_MARGIN : x >= end - END_MARGIN);
}

// Whether a step still changes phi.
inline bool moves(double phi, double step) { return phi + step != phi; }

}  // namespace quix::stepping
