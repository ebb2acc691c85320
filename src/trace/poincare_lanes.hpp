// Poincare sections of a block of seeds, several lines at a time.
#pragma once

#include "field/field.hpp"
#include "field/interleaved.hpp"
#include "field/wall_index.hpp"

namespace quix {

// The inputs and outputs of trace_one_seed for a whole batch; wall is null
// for a call without a wall.
struct PoincareJob {
    const double* R_seeds;
    const double* Z_seeds;
    double phi0;
    const double* phi_sections;
    int n_sec;
    int N_turns;
    double DPhi;
    FieldGrid field;
    const PolygonIndex* wall;
    int* counts;
    double* R_out;
    double* Z_out;
    int direction;
    // the field interleaved (field/interleaved.hpp), or null
    const double* B4 = nullptr;
};

// Traces seeds [start, end) of the job: for each seed exactly what
// trace_one_seed writes, with the lane kernel of the selected instruction
// set (or seed by seed when the lane switch is 1).
void poincare_block(const PoincareJob& job, int start, int end);

// The interleaved field for a job over N seeds when the lane kernels run
// and the call is long enough to repay it (empty otherwise).
FieldCopy poincare_field_copy(const PoincareJob& job, int N, int n_threads);

}  // namespace quix
