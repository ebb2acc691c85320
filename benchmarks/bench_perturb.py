"""Perturbation response throughput on an island chain.

From the O point of the 3/2 chain of fields.island_field (129 x 129 x 65 grid
over a full turn), compute_cycle_perturbation_shift integrates line, tangent
map and response over 30 turns (128 steps per turn, a row at every step), and
progress_delta_X_along_orbit carries a displacement along the recorded rows
(one sub-step per row). Prints RK4 steps per second of each (single thread;
both run on the calling thread).

    .venv/bin/python benchmarks/bench_perturb.py [--turns 30] [--repeat 5]
"""

import argparse
import time

import numpy as np

import quix
from quix import fields


def best_time(f, repeat):
    f()
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--turns", type=int, default=30)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    g = fields.island_grid()
    dB = fields.sample(lambda R, Z, phi: (0.02 * Z, 0.01 + 0 * R, 0 * R), g.R, g.Z, g.Phi)
    BRp, BZp, BPhip = g.BR + 1e-3 * dB.BR, g.BZ + 1e-3 * dB.BZ, g.BPhi + 1e-3 * dB.BPhi
    r, _, _ = fields.island_chain()
    h = 2 * np.pi / 128
    span = 2 * np.pi * args.turns
    steps = 128 * args.turns

    def shift():
        return quix.kernels.compute_cycle_perturbation_shift(1.0 + r, 0.0, 0.0, span, h, h, 1e-4,
                                                     g.BR, g.BZ, g.BPhi, BRp, BZp, BPhip,
                                                     g.R, g.Z, g.Phi)

    R, Z, phi, *_, alive = shift()
    assert alive.all()

    def displacement():
        return quix.kernels.progress_delta_X_along_orbit(R, Z, phi, [0.0, 0.0], g.BR, g.BZ, g.BPhi,
                                                 dB.BR, dB.BZ, dB.BPhi, g.R, g.Z, g.Phi,
                                                 1.001 * h)  # one sub-step per row

    print(f"compute_cycle_perturbation_shift: {steps / best_time(shift, args.repeat) / 1e6:.2f} "
          f"M RK4 steps/s ({steps} steps, 8 components)")
    print(f"progress_delta_X_along_orbit:     "
          f"{steps / best_time(displacement, args.repeat) / 1e6:.2f} M RK4 sub-steps/s "
          f"({steps} samples)")


if __name__ == "__main__":
    main()
