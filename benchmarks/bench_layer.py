"""Cost of the Python layer over one kernel call.

quix.poincare and quix.connection_length split the seeds into interleaved
chunks (a progress bar can follow them, Ctrl-C ends them) and put the results
back in seed order. This measures, in one run, a call of about a second in
the kernel against the same work through the layer: the layer's overhead
(target: under 5 %) and, for a radial scan whose outer lines stop early, the
gain from interleaving the seeds across the threads' blocks.

    .venv/bin/python benchmarks/bench_layer.py [--threads N]
"""

import argparse
import os
import time

import numpy as np

import quix
from quix import kernels
from quix import fields

E = np.array([])


def best_of(fn, repeat=3):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    args = ap.parse_args()
    T = args.threads
    g = fields.tokamak_grid(nR=129, nZ=129, nPhi=65, ripple=0.05, n_ripple=16)
    field = quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    print(f"quix {quix.__version__}: layer overhead, {T} threads")

    # Poincare: every line runs all its turns (equal work per seed)
    R = np.linspace(1.05, 1.40, 64)
    Z = np.zeros_like(R)
    turns = 1
    while best_of(lambda: kernels.trace_poincare_batch(R, Z, 0.0, turns, 0.02, *g.field_args(),
                                                       E, E, n_threads=T), 1) < 1.0:
        turns *= 2
    t_k = best_of(lambda: kernels.trace_poincare_batch(R, Z, 0.0, turns, 0.02,
                                                       *g.field_args(), E, E, n_threads=T))
    t_l = best_of(lambda: quix.poincare(field, R, Z, turns=turns, threads=T))
    print(f"poincare, {len(R)} lines x {turns} turns: kernel {t_k:.3f} s, layer {t_l:.3f} s, "
          f"overhead {100 * (t_l / t_k - 1):+.1f} %")

    # connection length of a radial scan: outer lines stop within a turn,
    # inner ones run all max_turns
    R = np.linspace(1.02, 1.49, 256)
    Z = np.zeros_like(R)
    wall = quix.Wall.box(0.75, 1.25, -0.25, 0.25)
    tw = wall.toroidal_args()
    mt = 1
    while best_of(lambda: kernels.trace_connection_length_twall(
            R, Z, 0.0, mt, 0.02, *g.field_args(), *tw, n_threads=T), 1) < 1.0:
        mt *= 2
    t_k = best_of(lambda: kernels.trace_connection_length_twall(R, Z, 0.0, mt, 0.02,
                                                                *g.field_args(), *tw,
                                                                n_threads=T))
    t_l = best_of(lambda: quix.connection_length(field, R, Z, wall=wall, max_turns=mt,
                                                 threads=T))
    print(f"connection length, radial scan of {len(R)} lines x {mt} turns: kernel in seed "
          f"order {t_k:.3f} s, layer (interleaved chunks) {t_l:.3f} s, "
          f"ratio {t_k / t_l:.2f}x")


if __name__ == "__main__":
    main()
