"""Field-line tracing throughput.

Poincare sections and connection lengths of a tokamak-like field with a toroidal ripple sampled on
129 x 129 x 65 points over a full turn: RK4 steps per second per core with one
thread, the speed-up on all cores, and the ratio to a NumPy-vectorised
fixed-step RK4 tracer (all seeds at once, same trilinear field) measured in the
same run on a smaller case.

    .venv/bin/python benchmarks/bench_trace.py [--seeds 256] [--turns 100]
"""

import argparse
import os
import time

import numpy as np

import quix
from quix import fields

from bench_connection import run_connection_case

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


def bench_numpy(g, n_seeds, turns, dphi):
    R, Z = seeds(n_seeds)
    tracer = NumpyTracer(g)
    dt, (_, _, n) = best_of(lambda: tracer.trace(R, Z, turns, dphi), 1)
    return n_seeds * n / dt


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=256)
    ap.add_argument("--turns", type=int, default=100)
    ap.add_argument("--dphi", type=float, default=0.02)
    args = ap.parse_args()
    cores = os.cpu_count() or 1
    g = make_field()
    print(f"field: 129 x 129 x 65 grid; {args.seeds} seeds x {args.turns} turns, DPhi = {args.dphi}")

    one = bench_poincare(g, args.seeds, args.turns, args.dphi, 1)
    print(f"trace_poincare_batch, 1 thread : {one / 1e6:7.2f} M RK4 steps/s per core")
    if cores > 1:
        allc = bench_poincare(g, args.seeds, args.turns, args.dphi, cores)
        print(f"trace_poincare_batch, {cores} threads: {allc / 1e6:7.2f} M RK4 steps/s "
              f"(speed-up {allc / one:.2f}x)")

    small_turns = 2
    ours = bench_poincare(g, args.seeds, small_turns, args.dphi, 1)
    base = bench_numpy(g, args.seeds, small_turns, args.dphi)
    print(f"NumPy baseline ({args.seeds} seeds x {small_turns} turns): {base / 1e6:7.3f} M steps/s; "
          f"quix 1 thread {ours / 1e6:.2f} M steps/s = {ours / base:.1f}x per core")

    # connection length: an edge patch of seeds against a 16 x 128 wall
    for r in run_connection_case(g, [1, 0] if cores > 1 else [1]):
        print(f"trace_connection_length_twall, {r['cores']} thread(s): "
              f"{r['steps_per_s_per_core'] / 1e6:7.2f} M RK4 steps/s per core "
              f"({r['seeds']} edge seeds, {r['stopped_directions']} of {2 * r['seeds']} "
              f"directions hit the wall)")


if __name__ == "__main__":
    main()
