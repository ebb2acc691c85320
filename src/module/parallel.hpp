// Per-call worker pool for batch kernels.
//
// The seed range [0, N) is split into contiguous blocks, one task per block:
// T = n_threads when >= 1, else the hardware concurrency (1 when unknown);
// block size S = N / T, or S = 1 with N blocks when N < T; the last block
// ends at N and takes the remainder (N = 10, T = 4 gives 2, 2, 2, 4).
// Threads are started for the call and joined before it returns. A task
// writes only the output slots of its own seeds, so results do not depend
// on the thread count and nothing guards the outputs.
#pragma once

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quix {

inline int effective_threads(int n_threads) {
    if (n_threads >= 1) return n_threads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, 1u << 16));
}

// Block b of the split of [0, N) into `blocks` blocks of size `size`.
inline std::pair<int, int> block_range(int N, int blocks, int size, int b) {
    const int start = b * size;
    const int end = (b == blocks - 1) ? N : start + size;
    return {start, end};
}

// Runs body(start, end) once per block; returns when every block is done.
template <class Body>
void parallel_blocks(int N, int n_threads, Body&& body) {
    if (N <= 0) return;
    const int T = effective_threads(n_threads);
    int blocks = T;
    int size = N / T;
    if (size == 0) {
        size = 1;
        blocks = N;
    }
    if (blocks == 1) {
        body(0, N);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(blocks - 1);
    int next = 1;  // first block not yet handed to a thread
    for (; next < blocks; ++next) {
        const auto r = block_range(N, blocks, size, next);
        try {
            workers.emplace_back([&body, r] { body(r.first, r.second); });
        } catch (const std::system_error&) {
            break;  // no more threads: the caller runs the rest itself
        }
    }
    const auto r0 = block_range(N, blocks, size, 0);
    body(r0.first, r0.second);
    for (int b = next; b < blocks; ++b) {
        const auto r = block_range(N, blocks, size, b);
        body(r.first, r.second);
    }
    for (auto& w : workers) w.join();
}

}  // namespace quix
