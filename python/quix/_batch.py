"""Running a batch kernel over many seeds in chunks.

A long call is split into chunks of seeds, each a fraction of a second of
work, so that a progress bar can follow it. The seeds are taken in a fixed
pseudo-random order, so every chunk (and every thread's block inside it)
gets a mix of cheap and expensive lines: a radial scan, whose outer lines
stop early, keeps all threads busy. Every seed is traced by one kernel call
from the same inputs and its outputs are put back in its slot, so the
results are bit-identical to one call over all seeds.
"""

from __future__ import annotations

import os
import time
from typing import Callable, Sequence

import numpy as np

# Wall time aimed at for one kernel call, and the step rate assumed (RK4
# steps per second per thread) to size the first chunk; later chunks are
# sized from the measured time of the previous one.
CHUNK_SECONDS = 0.3
STEP_RATE = 1e7
# Lines the kernels advance together per thread: chunks hold whole groups of
# them where they can.
LANES = 16
# Fixed seed of the interleaving order (any fixed value gives the same results).
ORDER_SEED = 20261215


def thread_count(threads: int) -> int:
    return threads if threads >= 1 else (os.cpu_count() or 1)


def interleaved_order(n: int) -> np.ndarray:
    if n <= 2:
        return np.arange(n)
    return np.random.default_rng(ORDER_SEED).permutation(n)


def run_chunked(n: int, call: Callable[[np.ndarray], Sequence[np.ndarray]], *,
                steps_per_seed: float, threads: int, progress: bool,
                desc: str, max_chunk: int | None = None) -> list[np.ndarray]:
    """Runs call(idx) over chunks of the seed indices [0, n).

    call returns arrays whose first axis runs over idx; the result is the
    list of those arrays for all n seeds, in seed order. No chunk holds more
    than max_chunk seeds (the kernels' per-call output limit).
    """
    if n == 0:
        return [np.asarray(a) for a in call(np.arange(0))]
    T = thread_count(threads)
    order = interleaved_order(n)
    per_seed = max(float(steps_per_seed), 1.0)
    cap = n if max_chunk is None else max(1, min(n, max_chunk))
    size = _whole_groups(int(min(cap, max(LANES * T, CHUNK_SECONDS * STEP_RATE * T / per_seed))),
                         T, cap)
    outputs: list[np.ndarray] | None = None
    bar = _progress_bar(n, desc) if progress else None
    try:
        pos = 0
        while pos < n:
            idx = order[pos:pos + size]
            t0 = time.perf_counter()
            res = call(idx)
            dt = time.perf_counter() - t0
            if outputs is None:
                outputs = [np.empty((n,) + np.shape(r)[1:], dtype=np.asarray(r).dtype)
                           for r in res]
            for o, r in zip(outputs, res):
                o[idx] = r
            pos += len(idx)
            if bar is not None:
                bar.update(len(idx))
            if dt > 0:
                want = int(len(idx) * CHUNK_SECONDS / dt)
                # never below a full lane group per thread: the kernels advance
                # that many lines together, and a chunk with fewer leaves lanes idle
                floor = min(cap, LANES * T)
                size = _whole_groups(int(min(max(want, size // 4, floor), max(4 * size, floor),
                                             cap)), T, cap)
    finally:
        if bar is not None:
            bar.close()
    return outputs


def _whole_groups(size: int, T: int, cap: int) -> int:
    """size rounded up to whole lane groups on each of T threads (at most cap)."""
    group = LANES * T
    if size <= group:
        return size
    return min(cap, -(-size // group) * group)


def _progress_bar(n: int, desc: str):
    from tqdm.auto import tqdm

    return tqdm(total=n, desc=desc, unit="seed", leave=False, dynamic_ncols=True)
