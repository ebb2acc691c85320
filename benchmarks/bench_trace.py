"""Field-line tracing throughput.

Poincare sections and connection lengths of a tokamak-like field with a
toroidal ripple sampled on 129 x 129 x 65 points over a full turn: RK4 steps
per second per core with one thread, for the trilinear model (each
instruction-set variant of the lane kernels, and the single-line code as
the baseline measured in the same run) and for the tricubic model; the
speed-up on all cores; the ratio to a NumPy-vectorised fixed-step RK4 tracer
(all seeds at once, same trilinear field) at 256 and 1024 seeds; and the
connection-length case against a 16 x 128-vertex toroidal wall beside the
same lines without one.

    .venv/bin/python benchmarks/bench_trace.py [--seeds 256] [--turns 100]
"""

import argparse
import os
import time

import numpy as np

import quix
from quix import _core, _quix_ext, fields

from bench_connection import box_wall, run_connection_case

E = np.array([])


def make_field():
    return fields.tokamak_grid(nR=129, nZ=129, nPhi=65, ripple=0.05, n_ripple=16)


def seeds(n):
    return np.linspace(1.05, 1.40, n), np.linspace(-0.05, 0.05, n)


def steps_per_seed(turns, dphi):
    # the tracer advances by dphi until it is within 1e-12 of the end angle
    return int(np.ceil(2 * np.pi * turns / dphi - 1e-9))


def best_of(fn, repeat):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def bench_poincare(g, n_seeds, turns, dphi, n_threads, repeat=3):
    R, Z = seeds(n_seeds)
    dt, (counts, _, _) = best_of(lambda: quix.kernels.trace_poincare_batch(
        R, Z, 0.0, turns, dphi, *g.field_args(), E, E, n_threads=n_threads), repeat)
    assert (counts == turns).all(), "every benchmark line must stay inside the grid"
    return n_seeds * steps_per_seed(turns, dphi) / dt


class NumpyTracer:
    """The straightforward NumPy tracer: trilinear field of all seeds at once."""

    def __init__(self, g):
        self.g = g
        nR, nZ, nP = len(g.R), len(g.Z), len(g.Phi)
        self.shape = (nR, nZ, nP)
        self.comps = [c.reshape(self.shape) for c in (g.BR, g.BZ, g.BPhi)]

    def field(self, R, Z, phi):
        g = self.g
        nR, nZ, nP = self.shape
        fR = (nR - 1) * (R - g.R[0]) / (g.R[-1] - g.R[0])
        fZ = (nZ - 1) * (Z - g.Z[0]) / (g.Z[-1] - g.Z[0])
        iR = np.clip(fR.astype(int), 0, nR - 2)
        iZ = np.clip(fZ.astype(int), 0, nZ - 2)
        tR, tZ = fR - iR, fZ - iZ
        P = g.Phi[-1] - g.Phi[0]
        p = np.mod(phi - g.Phi[0], P) + g.Phi[0]
        k = np.clip(np.searchsorted(g.Phi, p, side="right") - 1, 0, nP - 2)
        tP = (p - g.Phi[k]) / (g.Phi[k + 1] - g.Phi[k])
        out = []
        for c in self.comps:
            v = 0.0
            for a, wa in ((0, 1 - tR), (1, tR)):
                for b, wb in ((0, 1 - tZ), (1, tZ)):
                    v = v + c[iR + a, iZ + b, k] * wa * wb * (1 - tP) + c[iR + a, iZ + b, k + 1] * wa * wb * tP
            out.append(v)
        return out

    def slope(self, R, Z, phi):
        BR, BZ, BPhi = self.field(R, Z, phi)
        return R * BR / BPhi, R * BZ / BPhi

    def trace(self, R, Z, turns, dphi):
        n = steps_per_seed(turns, dphi)
        h = 2 * np.pi * turns / n
        phi = 0.0
        for _ in range(n):
            k1 = self.slope(R, Z, phi)
            k2 = self.slope(R + 0.5 * h * k1[0], Z + 0.5 * h * k1[1], phi + 0.5 * h)
            k3 = self.slope(R + 0.5 * h * k2[0], Z + 0.5 * h * k2[1], phi + 0.5 * h)
            k4 = self.slope(R + h * k3[0], Z + h * k3[1], phi + h)
            R = R + h / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0])
            Z = Z + h / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1])
            phi += h
        return R, Z, n


def bench_numpy(g, n_seeds, turns, dphi, repeat=3):
    # best of `repeat` runs, as for quix
    R, Z = seeds(n_seeds)
    tracer = NumpyTracer(g)
    dt, (_, _, n) = best_of(lambda: tracer.trace(R, Z, turns, dphi), repeat)
    return n_seeds * n / dt


def variant(isa, lanes):
    _quix_ext._set_kernel_variant(isa, lanes)
    _core._set_kernel_variant(isa, lanes)


def bench_cubic(g, n_seeds, turns, dphi, repeat=3):
    """Poincare sections on the tricubic spline of the same samples (the
    section lands on phi = 0 exactly: the last step of each turn is shortened)."""
    n = (len(g.R), len(g.Z), len(g.Phi))
    f = quix.Field(g.R, g.Z, g.Phi, *(c.reshape(n) for c in (g.BR, g.BZ, g.BPhi)),
                   interpolation="cubic")
    model = f._model_args()  # spline coefficients outside the timing
    R, Z = seeds(n_seeds)
    dt, (counts, _, _) = best_of(lambda: _core.trace_poincare(
        *model, R, Z, np.array([0.0]), turns, 1, "rk4", dphi, 0.0, np.pi / 8, E, E, E,
        n_threads=1), repeat)
    assert (counts == turns).all()
    return n_seeds * turns * int(np.ceil(2 * np.pi / dphi)) / dt


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=256)
    ap.add_argument("--turns", type=int, default=100)
    ap.add_argument("--dphi", type=float, default=0.02)
    args = ap.parse_args()
    cores = os.cpu_count() or 1
    g = make_field()
    isas = _quix_ext._isa_levels()
    start = _quix_ext._kernel_variant()
    print(f"field: 129 x 129 x 65 grid; {args.seeds} seeds x {args.turns} turns, DPhi = {args.dphi}")
    print(f"instruction sets this CPU runs: {', '.join(isas)} (default: {start[0]}, "
          f"{start[1]} lines per lane group)")

    variant("baseline", 1)
    single = bench_poincare(g, args.seeds, args.turns, args.dphi, 1)
    print(f"trace_poincare_batch, single-line code, 1 thread: {single / 1e6:7.2f} M RK4 steps/s per core")
    for isa in isas:
        variant(isa, 0)
        r = bench_poincare(g, args.seeds, args.turns, args.dphi, 1)
        print(f"trace_poincare_batch, lanes, {isa:8s} 1 thread: {r / 1e6:7.2f} M RK4 steps/s "
              f"per core ({r / single:.2f}x the single-line code)")
    variant(*start)
    one = bench_poincare(g, args.seeds, args.turns, args.dphi, 1)
    print(f"trace_poincare_batch, default, 1 thread : {one / 1e6:7.2f} M RK4 steps/s per core")
    if cores > 1:
        allc = bench_poincare(g, args.seeds, args.turns, args.dphi, cores)
        print(f"trace_poincare_batch, {cores} threads: {allc / 1e6:7.2f} M RK4 steps/s "
              f"(speed-up {allc / one:.2f}x)")

    # the same run as the trilinear case (each call builds its interleaved
    # copy of the coefficients, as the trilinear call builds one of the field)
    variant("baseline", 1)
    cubic_single = bench_cubic(g, args.seeds, args.turns, args.dphi, repeat=1)
    variant(*start)
    cubic = bench_cubic(g, args.seeds, args.turns, args.dphi)
    print(f"tricubic model, 1 thread: {cubic / 1e6:7.2f} M RK4 steps/s per core "
          f"({cubic / one:.2f} of the trilinear rate; single-line code {cubic_single / 1e6:.2f} M)")

    # The NumPy tracer's rate does not depend on the run's length (every step
    # redoes the same work for all seeds): it is measured on 2 turns (best of
    # 3) and once on the comparison's length, and the higher rate is taken.
    # quix is compared at equal work on 20 turns, the length of a first look
    # at a Poincare plot: such a call builds its interleaved copy of the field
    # (inside the timing). The 2-turn figure is that of a call too short to
    # repay the copy, which then reads the three field arrays.
    small_turns, turns_cmp = 2, 20
    for n in (256, 1024):
        base_short = bench_numpy(g, n, small_turns, args.dphi)
        base_long = bench_numpy(g, n, turns_cmp, args.dphi, repeat=1)
        base = max(base_short, base_long)
        ours = bench_poincare(g, n, turns_cmp, args.dphi, 1)
        short = bench_poincare(g, n, small_turns, args.dphi, 1)
        print(f"NumPy baseline, {n} seeds: {base_short / 1e6:.3f} M steps/s on {small_turns} turns, "
              f"{base_long / 1e6:.3f} M on {turns_cmp}")
        print(f"  quix 1 thread, {n} seeds x {turns_cmp} turns: {ours / 1e6:.2f} M steps/s = "
              f"{ours / base:.1f}x per core; x {small_turns} turns: {short / 1e6:.2f} M steps/s = "
              f"{short / base:.1f}x")

    # connection length: an edge patch of seeds against a 16 x 128 wall
    res = run_connection_case(g, [1, 0] if cores > 1 else [1])
    for r in res:
        print(f"trace_connection_length_twall, {r['cores']} thread(s): "
              f"{r['steps_per_s_per_core'] / 1e6:7.2f} M RK4 steps/s per core "
              f"({r['seeds']} edge seeds, {r['stopped_directions']} of {2 * r['seeds']} "
              f"directions hit the wall)")
    free = run_connection_case(g, [1], wall=box_wall(g))[0]
    print(f"  the same seeds without the wall (a 4-vertex box), 1 thread: "
          f"{free['steps_per_s_per_core'] / 1e6:.2f} M RK4 steps/s per core; the 16 x 128-vertex "
          f"wall costs {free['steps_per_s_per_core'] / res[0]['steps_per_s_per_core']:.2f}x")


if __name__ == "__main__":
    main()
