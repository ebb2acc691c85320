// Per-call worker pool for batch kernels.
//
// The seed range [0, N) is split into contiguous blocks, one task per block:
// T = n_threads when >= 1, else the hardware concurrency (1 when unknown);
// block size S = N / T, or S = 1 with N blocks when N < T; the last block
// ends at N and takes the remainder (N = 10, T = 4 gives 2, 2, 2, 4).
// Threads are started for the call and joined before it returns. A task
// writes only the output slots of its own seeds, so results do not depend
// on the thread count and nothing guards the outputs.
//
// Interruption: a host (the Python module) may install a check that the
// waiting thread calls about every 50 ms while the blocks run. When the check
// reports a pending interrupt, the stop flag is raised, the per-step loops of
// the kernels see it at their next step and return, and parallel_blocks
// throws quix::Interrupted once every worker has finished. Without a check
// (kernels called directly from C++) the flag never rises.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"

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
// Throws Interrupted when the installed check stopped the call.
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
    const interrupt::Check check = interrupt::check_slot().load();
    interrupt::stop_flag().store(false);
    if (!check) {
        // The calling thread takes block 0 (and any block no thread could
        // be started for).
        if (blocks == 1) {
            body(0, N);
            return;
        }
        std::vector<std::thread> workers;
        workers.reserve(blocks - 1);
        int next = 1;
        for (; next < blocks; ++next) {
            const auto r = block_range(N, blocks, size, next);
            try {
                workers.emplace_back([&body, r] { body(r.first, r.second); });
            } catch (const std::system_error&) {
                break;
            }
        }
        const auto r0 = block_range(N, blocks, size, 0);
        body(r0.first, r0.second);
        for (int b = next; b < blocks; ++b) {
            const auto r = block_range(N, blocks, size, b);
            body(r.first, r.second);
        }
        for (auto& w : workers) w.join();
        return;
    }

    // Every block on a worker; the calling thread waits and polls the check.
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::vector<std::thread> workers;
    workers.reserve(blocks);
    int next = 0;
    for (; next < blocks; ++next) {
        const auto r = block_range(N, blocks, size, next);
        try {
            workers.emplace_back([&, r] {
                body(r.first, r.second);
                {
                    std::lock_guard<std::mutex> lock(m);
                    ++done;
                }
                cv.notify_one();
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    for (int b = next; b < blocks; ++b) {
        const auto r = block_range(N, blocks, size, b);
        body(r.first, r.second);
    }
    const int started = next;
    for (;;) {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done == started; }))
            break;
        lock.unlock();
        if (!interrupt::requested() && check()) interrupt::stop_flag().store(true);
    }
    for (auto& w : workers) w.join();
    if (interrupt::requested()) {
        interrupt::stop_flag().store(false);
        throw Interrupted();
    }
}

// Runs a single-line kernel like one block: on a worker thread while the
// calling thread polls the installed check, so that it stops on an
// interrupt as a batch does (its loops test interrupt::requested()).
template <class Body>
void run_interruptible(Body&& body) {
    parallel_blocks(1, 1, [&](int, int) { body(); });
}

}  // namespace quix
