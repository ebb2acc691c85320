// Stopping a batch call early.
//
// The waiting thread of a batch call polls a check installed by the host
// (the Python module checks for pending signals there). When it fires, the
// stop flag rises; per-step loops of the kernels test it and return, and the
// call throws Interrupted once its workers are done.
#pragma once

#include <atomic>
#include <exception>

namespace quix {

// Thrown by parallel_blocks on the calling thread after an interrupted call
// has wound down; the outputs it leaves behind are incomplete.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

namespace interrupt {

// Returns true when the call should stop. Called on the waiting thread only.
using Check = bool (*)();

inline std::atomic<Check>& check_slot() {
    static std::atomic<Check> check{nullptr};
    return check;
}

inline std::atomic<bool>& stop_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

inline void set_check(Check check) { check_slot().store(check); }

// True while an interrupted call winds down; the per-step loops of the batch
// kernels test it (a relaxed load: no ordering is needed to stop early).
inline bool requested() { return stop_flag().load(std::memory_order_relaxed); }

}  // namespace interrupt

}  // namespace quix
