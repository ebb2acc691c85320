"""Connection-length benchmark: RK4 steps per second per core.

Seeds on a patch of the plasma edge of a rippled tokamak field are followed
in both directions against a wall polygon just inside the grid: lines
outside the last surface that fits in the wall strike it within a fraction of
a turn, the others run the full max_turns. The timed call is
trace_connection_length_twall.

Step counting (exact, done once outside the timed runs):
- a direction that did not stop took the walk's full step count, obtained by
  replaying the walk's angle bookkeeping (d = min(DPhi, total - travelled),
  travelled += d while total - 1e-12 > travelled, total = 2*pi*max_turns);
- a direction that stopped took n steps, its stop lying in step n. With
  DPhi = 2*pi/M every step but the last one of the walk is exactly DPhi, so
  n = floor(s/DPhi) + 1 where s is the angle travelled at the hit. The hit
  angle from trace_wall_hits_twall gives s modulo 2*pi (it lies at least
  DPhi*2^-15 inside its step); the number of whole turns before the hit is
  the smallest t for which a run with max_turns = t stops the line, minus 1.

Usage: python benchmarks/bench_connection.py [--quick]
"""

import argparse
import math
import os
import time

import numpy as np

import quix
from quix import fields


def edge_wall(grid, margin=0.01, n_theta=128, n_phi_wall=16, power=4.0):
    """ToroidalWall of n_phi_wall equal superellipses |x/a|^p + |z/b|^p = 1
    inset by `margin` from the grid edges."""
    Rc, Zc = 0.5 * (grid.R[0] + grid.R[-1]), 0.5 * (grid.Z[0] + grid.Z[-1])
    a = 0.5 * (grid.R[-1] - grid.R[0]) - margin
    b = 0.5 * (grid.Z[-1] - grid.Z[0]) - margin
    th = np.linspace(0.0, 2 * np.pi, n_theta, endpoint=False)
    c, s = np.cos(th), np.sin(th)
    rad = (np.abs(c) ** power + np.abs(s) ** power) ** (-1.0 / power)
    R = np.tile(Rc + a * rad * c, (n_phi_wall, 1))
    Z = np.tile(Zc + b * rad * s, (n_phi_wall, 1))
    centers = np.arange(n_phi_wall) * 2 * np.pi / n_phi_wall
    return centers, R, Z


def edge_seeds(grid, n, margin=0.01):
    """n x n seeds about the upper outboard diagonal, at minor radii from 0.9
    to 1.1 times the wall's half-width: the outer ones are open lines."""
    Rc, Zc = 0.5 * (grid.R[0] + grid.R[-1]), 0.5 * (grid.Z[0] + grid.Z[-1])
    a = 0.5 * (grid.R[-1] - grid.R[0]) - margin
    # Minor radius varies fastest, so every contiguous block of seeds (one
    # per thread) holds open and closed lines alike.
    th, r = np.meshgrid(np.linspace(np.pi / 4 - 0.1, np.pi / 4 + 0.1, n),
                        np.linspace(0.9 * a, 1.1 * a, n), indexing="ij")
    return (Rc + r * np.cos(th)).ravel(), (Zc + r * np.sin(th)).ravel()


def walk_steps(max_turns, DPhi):
    """Steps of an unstopped walk over max_turns turns."""
    total = math.pi * (max_turns + max_turns)
    travelled, n = 0.0, 0
    while total - 1e-12 > travelled:
        travelled += min(DPhi, total - travelled)
        n += 1
    return n


def count_steps(grid, seeds_R, seeds_Z, wall, max_turns, DPhi, phi_start=0.0):
    """Exact RK4 step count of both directions of all seeds (see module doc)."""
    args = (*grid.field_args(), *wall)
    hits = quix.kernels.trace_wall_hits_twall(seeds_R, seeds_Z, phi_start, max_turns, DPhi, *args)
    phi0 = phi_start % (2 * np.pi)
    total = 0
    unresolved = []  # (seed index, direction index, angle travelled mod 2*pi)
    for k, (sgn, phi_hit, term) in enumerate(((1, hits[4], hits[8]), (-1, hits[7], hits[9]))):
        stopped = term != 0
        total += int(np.count_nonzero(~stopped)) * walk_steps(max_turns, DPhi)
        for i in np.flatnonzero(stopped):
            unresolved.append((i, k, (sgn * (phi_hit[i] - phi0)) % (2 * np.pi)))
    for t in range(1, max_turns + 1):
        if not unresolved:
            break
        idx = np.array(sorted({u[0] for u in unresolved}))
        L = quix.kernels.trace_connection_length_twall(seeds_R[idx], seeds_Z[idx], phi_start, t,
                                               DPhi, *args)
        stopped_by_t = {(i, k): L[k][j] < 1e30 for j, i in enumerate(idx) for k in (0, 1)}
        rest = []
        for i, k, rem in unresolved:
            if stopped_by_t[(i, k)]:
                n = math.floor((2 * np.pi * (t - 1) + rem) / DPhi) + 1
                assert walk_steps(t - 1, DPhi) < n <= walk_steps(t, DPhi)
                total += n
            else:
                rest.append((i, k, rem))
        unresolved = rest
    assert not unresolved
    return total, hits


def box_wall(grid):
    """One 4-vertex rectangle around the grid box: it never stops a line, so
    lines run until they leave the grid (the cost of the step without a wall)."""
    r0, r1, z0, z1 = grid.R[0] - 1, grid.R[-1] + 1, grid.Z[0] - 1, grid.Z[-1] + 1
    return (np.zeros(1), np.array([[r0, r1, r1, r0]]), np.array([[z0, z0, z1, z1]]))


def run_connection_case(grid, n_threads_list, n_seeds=16, max_turns=20,
                        steps_per_turn=256, repeats=3, wall=None):
    """Times trace_connection_length_twall on an n_seeds x n_seeds edge patch;
    returns one dict per entry of n_threads_list (0 or less = all cores)."""
    wall = edge_wall(grid) if wall is None else wall
    seeds_R, seeds_Z = edge_seeds(grid, n_seeds)
    DPhi = 2 * np.pi / steps_per_turn
    steps, hits = count_steps(grid, seeds_R, seeds_Z, wall, max_turns, DPhi)
    args = (seeds_R, seeds_Z, 0.0, max_turns, DPhi, *grid.field_args(), *wall)
    results = []
    reference = None
    for n_threads in n_threads_list:
        cores = n_threads if n_threads >= 1 else (os.cpu_count() or 1)
        best = math.inf
        for _ in range(repeats):
            t0 = time.perf_counter()
            out = quix.kernels.trace_connection_length_twall(*args, n_threads=n_threads)
            best = min(best, time.perf_counter() - t0)
        if reference is None:
            reference = out
        assert all(np.array_equal(a, b) for a, b in zip(out, reference))
        results.append(dict(n_threads=n_threads, cores=cores, seconds=best, steps=steps,
                            steps_per_s=steps / best,
                            steps_per_s_per_core=steps / best / min(cores, os.cpu_count() or 1)))
    stopped = int(np.count_nonzero(hits[8])) + int(np.count_nonzero(hits[9]))
    for r in results:
        r.update(seeds=len(seeds_R), stopped_directions=stopped)
    return results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small grid and few seeds")
    opts = parser.parse_args(argv)
    if opts.quick:
        shape, n_seeds, max_turns = (65, 65, 33), 8, 5
    else:
        shape, n_seeds, max_turns = (129, 129, 65), 16, 20
    grid = fields.tokamak_grid(nR=shape[0], nZ=shape[1], nPhi=shape[2],
                               ripple=0.02, n_ripple=16)
    results = run_connection_case(grid, [1, 0], n_seeds=n_seeds, max_turns=max_turns)
    r0 = results[0]
    print(f"quix {quix.__version__} connection length: grid {shape[0]} x {shape[1]} x "
          f"{shape[2]}, {r0['seeds']} edge seeds x 2 directions, max_turns {max_turns}, "
          f"256 steps/turn, wall 16 x 128 vertices")
    print(f"  {r0['steps']} RK4 steps in total, {r0['stopped_directions']} of "
          f"{2 * r0['seeds']} directions struck the wall")
    for r in results:
        print(f"  threads {r['n_threads']:>2} ({r['cores']} cores): {r['seconds']:.3f} s, "
              f"{r['steps_per_s'] / 1e6:.3f} M steps/s, "
              f"{r['steps_per_s_per_core'] / 1e6:.3f} M steps/s per core")
    free = run_connection_case(grid, [1], n_seeds=n_seeds, max_turns=max_turns,
                               wall=box_wall(grid))[0]
    print(f"  the same seeds inside a 4-vertex box (no strikes), 1 thread: "
          f"{free['steps_per_s_per_core'] / 1e6:.3f} M steps/s; the 16 x 128-vertex wall "
          f"costs {free['steps_per_s_per_core'] / r0['steps_per_s_per_core']:.2f}x")


if __name__ == "__main__":
    main()
