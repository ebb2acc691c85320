// The three components of a field interleaved node by node.
//
// The trilinear kernels read, for each corner of a cell, the same node of
// BR, BZ and BPhi. Interleaved as (BR, BZ, BPhi, 0) per node, the two phi
// planes of a corner share one 64-byte block (two cache lines at worst)
// instead of touching three arrays. The copy holds the same values, so
// results do not change; building it reads the field once, so a call uses
// one only when it takes many steps per grid node.
#pragma once

#include <cstddef>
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

// The copy a call reads: a pinned one (shared) or its own (or none).
struct FieldCopy {
    std::shared_ptr<const InterleavedField> shared;
    InterleavedField own;
    const double* get() const { return shared ? shared->get() : own.get(); }
};

// An uninitialised copy of n doubles (64-byte aligned, on huge pages when
// large; throws std::bad_alloc).
InterleavedField allocate_copy(std::size_t n_doubles);

// Builds the interleaved copy of g (64-byte aligned; throws std::bad_alloc),
// on n_threads threads (as the batch kernels count them).
InterleavedField interleave(const FieldGrid& g, int n_threads = 1);

// Whether a call of about `steps` RK4 steps on g should build one.
bool interleave_pays(const FieldGrid& g, double steps);

// Copies kept for fields whose arrays do not change (the Python Field's
// read-only arrays): pin() builds the copy of g and registers it under g's
// three component arrays for as long as the returned object lives; pinned()
// finds the copy registered for the arrays of g (null when there is none),
// so calls on such a field share one copy instead of building their own.
std::shared_ptr<const InterleavedField> pin(const FieldGrid& g, int n_threads = 1);
std::shared_ptr<const InterleavedField> pinned(const FieldGrid& g);

// The registry behind pin() and pinned(), shared by every kind of copy: a
// copy is found by its kind, its three source arrays and their size.
struct PinKey {
    int kind;  // 0 the trilinear field, 1 the tricubic coefficients
    const double* c0;
    const double* c1;
    const double* c2;
    long size;
};
std::shared_ptr<const InterleavedField> register_pin(const PinKey& key,
                                                     std::shared_ptr<const InterleavedField> copy);
std::shared_ptr<const InterleavedField> find_pin(const PinKey& key);

}  // namespace quix
