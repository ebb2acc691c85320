// The three components of a field interleaved node by node.
//
// The trilinear kernels read, for each corner of a cell, the same node of
// BR, BZ and BPhi. Interleaved as (BR, BZ, BPhi, 0) per node, the two phi
// planes of a corner share one 64-byte block (two cache lines at worst)
// instead of touching three arrays. The copy holds the same values, so
// results do not change; building it reads the field once, so a call uses
// one only when it takes many steps per grid node.
#pragma once

#include <cstdlib>
#include <memory>

#include "field/field.hpp"

namespace quix {

struct InterleavedField {
    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    std::unique_ptr<double, Free> raw;
    const double* data = nullptr;  // 64-byte aligned
    long nodes = 0;
    const double* get() const { return data; }
};

// Builds the interleaved copy of g (64-byte aligned; throws std::bad_alloc),
// on n_threads threads (as the batch kernels count them).
InterleavedField interleave(const FieldGrid& g, int n_threads = 1);

// Whether a call of about `steps` RK4 steps on g should build one.
bool interleave_pays(const FieldGrid& g, double steps);

}  // namespace quix
