"""Example analysis run by ``python -m quix demo``.

The built-in field is a tokamak-like field with a 3/2 magnetic island chain
(`fields.island_field`, sampled on a 129 x 129 x 65 grid over a full turn).
The demo

1. traces Poincare sections of lines across the minor radius and measures
   the rotational transform of each from its section points, against the
   field's exact profile 1/q(r);
2. finds the X and O points of the island chain with the Newton search on
   the 3-turn map and reports their tangent-map eigenvalues;
3. puts a limiter blade into the vessel and computes forward and backward
   connection lengths and strike points of a radial scan of lines;

and writes the results to the output directory (default: demo_output/).
"""

import argparse
import time
from pathlib import Path

import numpy as np

from . import _quix_ext as ext
from . import fields

PARAMS = dict(R0=1.0, B0=1.0, q0=1.1, q2=4.0, m=3, n=2, eps=1e-3)
E = np.array([])


def measured_iota(R, Z, R0):
    """Mean poloidal advance per turn / 2*pi from consecutive section points."""
    theta = np.arctan2(Z, R - R0)
    steps = np.mod(np.diff(theta, axis=-1), 2 * np.pi)
    return steps.mean(axis=-1) / (2 * np.pi)


def poincare_and_iota(g, out_dir, n_seeds=40, n_turns=300, dphi=0.02):
    r = np.linspace(0.02, 0.40, n_seeds)
    R_seeds, Z_seeds = PARAMS["R0"] + r, np.zeros(n_seeds)
    t0 = time.perf_counter()
    counts, poi_R, poi_Z = ext.trace_poincare_batch(R_seeds, Z_seeds, 0.0, n_turns, dphi,
                                                    *g.field_args(), E, E)
    dt = time.perf_counter() - t0
    steps = n_seeds * int(np.ceil(2 * np.pi * n_turns / dphi))
    print(f"[1] Poincare sections: {n_seeds} lines x {n_turns} turns, "
          f"{steps / 1e6:.1f} M RK4 steps in {dt:.2f} s")
    poi_R = poi_R.reshape(n_seeds, n_turns)
    poi_Z = poi_Z.reshape(n_seeds, n_turns)
    iota = measured_iota(poi_R, poi_Z, PARAMS["R0"])
    q = PARAMS["q0"] + PARAMS["q2"] * r ** 2
    r_res = fields.island_chain(**PARAMS)[0]
    core = r < r_res - 0.1
    err = np.abs(iota - 1 / q)
    resonant = PARAMS["n"] / PARAMS["m"]
    locked = np.abs(iota - resonant) < 1e-3
    print(f"    iota from the section points vs the exact 1/q(r) for r < {r_res - 0.1:.2f}: "
          f"max error {err[core].max():.1e}")
    if locked.any():
        print(f"    {int(locked.sum())} lines between r = {r[locked].min():.3f} and "
              f"{r[locked].max():.3f} lie in the island chain: iota locked to "
              f"{PARAMS['n']}/{PARAMS['m']}")
    lines = ["# r_seed  iota_measured  iota_exact(1/q)"]
    lines += ["%.4f  %.6f  %.6f" % row for row in zip(r, iota, 1 / q)]
    (out_dir / "iota_profile.txt").write_text("\n".join(lines) + "\n")
    np.savez_compressed(out_dir / "poincare.npz", R_seeds=R_seeds, Z_seeds=Z_seeds,
                        counts=counts, poi_R=poi_R, poi_Z=poi_Z, iota=iota)


def fixed_points(g, out_dir):
    m = PARAMS["m"]
    r_res, theta_O, theta_X = fields.island_chain(**PARAMS)
    th = np.concatenate([theta_O, theta_X])
    R_s = PARAMS["R0"] + r_res * np.cos(th) * 1.002
    Z_s = r_res * np.sin(th) * 1.002
    out = ext.find_fixed_points_batch(R_s, Z_s, 0.0, m, 0.05, 1e-4, 40, 1e-10, *g.field_args())
    R, Z, res, conv, DPm, eig_r, eig_i, kind = out
    print(f"[2] Newton search on the {m}-turn map from {len(R_s)} seeds near the q = "
          f"{m}/{PARAMS['n']} surface: {int(conv.sum())} converged")
    lines = ["# type  R  Z  residual  trace(DPm)  eig1  eig2"]
    for k in np.flatnonzero(conv == 1):
        name = {1: "X", 0: "O"}.get(int(kind[k]), "?")
        tr = DPm[k, 0] + DPm[k, 3]
        e = ("%.5f  %.5f" % tuple(eig_r[k]) if kind[k] == 1 else
             "%.5f%+.5fi  %.5f%+.5fi" % (eig_r[k, 0], eig_i[k, 0], eig_r[k, 1], eig_i[k, 1]))
        lines.append(f"{name}  {R[k]:.6f}  {Z[k]:.6f}  {res[k]:.1e}  {tr:.5f}  {e}")
        print(f"    {name} point at (R, Z) = ({R[k]:.5f}, {Z[k]:+.5f}), trace DPm = {tr:.5f}")
    (out_dir / "fixed_points.txt").write_text("\n".join(lines) + "\n")


def limiter_wall(R0=1.0, a=0.45, blade_tip=0.30, half_width=0.02):
    """Circular vessel of minor radius a with a blade at the outboard
    midplane reaching in to minor radius blade_tip; the same polygon at
    every toroidal angle (a ToroidalWall with one polygon)."""
    delta = np.arcsin(half_width / a)
    th = np.linspace(delta, 2 * np.pi - delta, 255)
    R = np.concatenate([R0 + a * np.cos(th), [R0 + blade_tip, R0 + blade_tip]])
    Z = np.concatenate([a * np.sin(th), [-half_width, half_width]])
    return np.array([0.0]), R[None, :], Z[None, :]


def connection_lengths(g, out_dir, max_turns=50, dphi=0.01):
    wall = limiter_wall()
    r = np.linspace(0.20, 0.44, 25)
    th0 = np.pi  # seeds on the inboard midplane
    R_s, Z_s = PARAMS["R0"] + r * np.cos(th0), r * np.sin(th0)
    t0 = time.perf_counter()
    out = ext.trace_wall_hits_twall(R_s, Z_s, 0.0, max_turns, dphi, *g.field_args(), *wall)
    dt = time.perf_counter() - t0
    L_f, L_b, Rf, Zf, pf, Rb, Zb, pb, tf, tb = out
    print(f"[3] Connection lengths against a limiter blade reaching r = 0.30: "
          f"{len(r)} lines, up to {max_turns} turns each way, {dt:.2f} s")
    lines = ["# r_seed  L_fwd  L_bwd  term_fwd  term_bwd  R_hit_fwd  Z_hit_fwd  phi_hit_fwd"]
    for k in range(len(r)):
        lines.append(f"{r[k]:.3f}  {L_f[k]:.3f}  {L_b[k]:.3f}  {tf[k]}  {tb[k]}  "
                     f"{Rf[k]:.4f}  {Zf[k]:.4f}  {pf[k]:.4f}")
    (out_dir / "connection_length.txt").write_text("\n".join(lines) + "\n")
    hit = (tf == 1) & (tb == 1)
    if hit.any():
        k = np.flatnonzero(hit)[0]
        print(f"    lines from r = {r[k]:.3f} outwards strike the blade; "
              f"L_fwd + L_bwd at r = {r[k]:.3f}: {L_f[k] + L_b[k]:.1f} m, "
              f"at r = {r[-1]:.3f}: {L_f[-1] + L_b[-1]:.1f} m")
    closed = (tf == 0) & (tb == 0)
    print(f"    {int(closed.sum())} lines inside r = 0.30 stay on closed surfaces "
          f"(no hit within {max_turns} turns)")


def run(out_dir):
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    g = fields.island_grid(nR=129, nZ=129, nPhi=65, **PARAMS)
    print(f"quix {ext.__version__}: tokamak-like field with a {PARAMS['m']}/{PARAMS['n']} "
          f"island chain on a {len(g.R)} x {len(g.Z)} x {len(g.Phi)} grid")
    poincare_and_iota(g, out_dir)
    fixed_points(g, out_dir)
    connection_lengths(g, out_dir)
    print(f"results written to {out_dir}/: poincare.npz, iota_profile.txt, "
          f"fixed_points.txt, connection_length.txt")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m quix")
    parser.add_argument("command", choices=["demo"])
    parser.add_argument("--out", default="demo_output", help="output directory")
    args = parser.parse_args(argv)
    return run(args.out)
