"""Throughput of the beta-corrected sweep and the surface-metrics tracer.

Prints field-line steps per second (best of three runs) next to the plain
multi-section tracer on the same seeds: 64 seeds, 50 turns, DPhi = 0.02, a
65 x 65 x 33 grid of the analytic tokamak field.
"""

import time

import numpy as np

from quix import _quix_ext as ext
from quix import fields

E = np.array([])
WALL = (np.array([0.0]), np.array([[0.55, 1.45, 1.45, 0.55]]), np.array([[-0.45, -0.45, 0.45, 0.45]]))


def best(f, repeat=3):
    t = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    g = fields.tokamak_grid(nR=65, nZ=65, nPhi=33, ripple=0.05, n_ripple=4)
    rng = np.random.default_rng(0)
    N, turns, DPhi = 64, 50, 0.02
    R, Z = 1 + rng.uniform(0.05, 0.3, N), np.zeros(N)
    S = np.array([0.0, 1.0, 2.0])
    steps = N * turns * 2 * np.pi / DPhi
    runs = {
        "trace_poincare_multi": lambda nt: ext.trace_poincare_multi(
            R, Z, S, turns, DPhi, *g.field_args(), E, E, n_threads=nt),
        "trace_poincare_beta_sweep, beta = 0": lambda nt: ext.trace_poincare_beta_sweep(
            R, Z, S, turns, DPhi, *g.field_args(), E, E, n_threads=nt),
        "trace_poincare_beta_sweep, beta > 0": lambda nt: ext.trace_poincare_beta_sweep(
            R, Z, S, turns, DPhi, *g.field_args(), E, E, beta=0.002, R_ax=1.0, a_eff=0.4,
            n_threads=nt),
        "trace_surface_metrics_batch_twall": lambda nt: ext.trace_surface_metrics_batch_twall(
            R, Z, 1.0, 0.0, 0.0, turns, DPhi, *g.field_args(), *WALL, n_threads=nt),
    }
    for nt in (1, 2):
        for name, f in runs.items():
            print(f"n_threads={nt}  {name:40s} {steps / best(lambda: f(nt)) / 1e6:6.2f} Msteps/s")


if __name__ == "__main__":
    main()
