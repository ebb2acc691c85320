"""Newton fixed-point search and DP^k growth throughput on an island chain.

Seeds scattered in a band around the 3/2 resonant surface of
fields.island_field (129 x 129 x 65 grid over a full turn) are refined to
fixed points of the 3-turn map. Prints seeds per second with one thread and
with all cores, the share of seeds that converged, and the distinct X and O
points found. Then the DP^k growth of one line over 400 turns. Both on the
default kernels and, measured in the same run, on the single-line code
(lane switch at 1, plain x86-64), with the ratio.

    .venv/bin/python benchmarks/bench_newton.py [--seeds 512] [--band 0.01]
"""

import argparse
import os
import time

import numpy as np

import quix
from quix import _quix_ext, fields

M_TURNS = 3


def seeds(n, band, rng):
    r_res, _, _ = fields.island_chain()
    th = rng.uniform(0, 2 * np.pi, n)
    r = r_res + rng.uniform(-band, band, n)
    return 1.0 + r * np.cos(th), r * np.sin(th)


def run(g, R, Z, n_threads, repeat):
    best, out = np.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = quix.kernels.find_fixed_points_batch(R, Z, 0.0, M_TURNS, *([0.05, 1e-4, 40, 1e-9]),
                                           *g.field_args(), n_threads=n_threads)
        best = min(best, time.perf_counter() - t0)
    return len(R) / best, out


def distinct(out):
    ok = out[3] == 1
    keys = {(round(r, 6), round(z, 6), int(t)) for r, z, t in zip(out[0][ok], out[1][ok], out[7][ok])}
    return sum(k[2] == 1 for k in keys), sum(k[2] == 0 for k in keys)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=512)
    ap.add_argument("--band", type=float, default=0.01, help="half-width of the seed band in r (m)")
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    cores = os.cpu_count() or 1
    g = fields.island_grid(nR=129, nZ=129, nPhi=65)
    R, Z = seeds(args.seeds, args.band, np.random.default_rng(1))
    print(f"field: island_field on 129 x 129 x 65; {args.seeds} seeds within "
          f"+-{args.band} m of the q = 3/2 surface; {M_TURNS}-turn map, DPhi = 0.05")

    start = _quix_ext._kernel_variant()
    _quix_ext._set_kernel_variant("baseline", 1)
    single, out_single = run(g, R, Z, 1, args.repeat)
    _quix_ext._set_kernel_variant(*start)
    one, out = run(g, R, Z, 1, args.repeat)
    assert all(np.array_equal(a, b, equal_nan=a.dtype.kind == "f") for a, b in zip(out, out_single))
    share = (out[3] == 1).mean()
    n_x, n_o = distinct(out)
    print(f"find_fixed_points_batch, 1 thread : {one:8.1f} seeds/s ({start[0]}; single-line "
          f"code {single:.1f} seeds/s, {one / single:.2f}x, the same results)")
    if cores > 1:
        allc, out_all = run(g, R, Z, cores, args.repeat)
        same = all(np.array_equal(a, b, equal_nan=a.dtype.kind == "f") for a, b in zip(out, out_all))
        print(f"find_fixed_points_batch, {cores} threads: {allc:8.1f} seeds/s "
              f"(speed-up {allc / one:.2f}x, results identical: {same})")
    print(f"converged: {share:.1%} of the seeds; distinct points: {n_x} X, {n_o} O")
    print(f"median residual of the converged seeds: {np.median(out[2][out[3] == 1]):.1e}")

    returns, dphi = 400, 0.02
    rates = {}
    for v in (("baseline", 1), start):
        _quix_ext._set_kernel_variant(*v)
        best = np.inf
        # a call takes about 20 ms: best of many, as for any short timing
        for _ in range(10):
            t0 = time.perf_counter()
            quix.kernels.trace_poincare_dpk_growth(1.2, 0.0, 0.0, returns, 2 * np.pi, 1, dphi,
                                                   *g.field_args())
            best = min(best, time.perf_counter() - t0)
        rates[v] = returns * int(np.ceil(2 * np.pi / dphi)) / best
    _quix_ext._set_kernel_variant(*start)
    print(f"trace_poincare_dpk_growth, {returns} turns: {rates[start] / 1e6:.2f} M RK4 steps/s "
          f"(single-line code {rates[('baseline', 1)] / 1e6:.2f} M, "
          f"{rates[start] / rates[('baseline', 1)]:.2f}x)")


if __name__ == "__main__":
    main()
