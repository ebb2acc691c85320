"""Example analysis run by ``python -m quix demo``.

Traces Poincare sections of a built-in tokamak-like field with a toroidal
ripple, measures the rotational transform of every traced surface from the
section points, compares it with the field's exact value, and writes the
points and a summary to the output directory (default: demo_output/).
"""

import argparse
import time
from pathlib import Path

import numpy as np

from . import _quix_ext as ext
from . import fields

PARAMS = dict(R0=1.0, B0=1.0, q0=1.1, q2=1.5, ripple=0.05, n_ripple=16)


def measured_iota(R, Z, R0):
    """Mean poloidal advance per turn / 2*pi from consecutive section points."""
    theta = np.unwrap(np.arctan2(Z, R - R0), axis=-1)
    steps = np.diff(theta, axis=-1)
    # the advance per turn lies in (0, 2*pi); unwrap keeps it in (-pi, pi]
    steps = np.where(steps < 0, steps + 2 * np.pi, steps)
    return steps.mean(axis=-1) / (2 * np.pi)


def run(out_dir, n_seeds=48, n_turns=200, dphi=0.02):
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    g = fields.tokamak_grid(nR=97, nZ=97, nPhi=129, **PARAMS)
    print(f"quix {ext.__version__}: tokamak-like field with a {PARAMS['n_ripple']}-fold ripple of "
          f"{PARAMS['ripple']:.0%}, grid {len(g.R)} x {len(g.Z)} x {len(g.Phi)}")

    r = np.linspace(0.02, 0.45, n_seeds)
    R_seeds, Z_seeds = PARAMS["R0"] + r, np.zeros(n_seeds)
    sections = np.array([0.0, np.pi / 2, np.pi])
    t0 = time.perf_counter()
    counts, poi_R, poi_Z = ext.trace_poincare_multi(R_seeds, Z_seeds, sections, n_turns, dphi,
                                                    *g.field_args(), np.array([]), np.array([]))
    dt = time.perf_counter() - t0
    steps = n_seeds * int(np.ceil(2 * np.pi * n_turns / dphi))
    print(f"traced {n_seeds} lines x {n_turns} turns, {len(sections)} sections, "
          f"{steps / 1e6:.1f} M RK4 steps in {dt:.2f} s")

    poi_R = poi_R.reshape(n_seeds, len(sections), n_turns)
    poi_Z = poi_Z.reshape(n_seeds, len(sections), n_turns)
    iota_meas = measured_iota(poi_R[:, 0], poi_Z[:, 0], PARAMS["R0"])
    iota_true = fields.iota(r, **PARAMS)
    radius = np.hypot(poi_R[:, 0] - PARAMS["R0"], poi_Z[:, 0])
    spread = radius.max(axis=1) - radius.min(axis=1)

    lines = ["# r_seed  iota_measured  iota_exact  abs_error  radius_spread"]
    for row in zip(r, iota_meas, iota_true, np.abs(iota_meas - iota_true), spread):
        lines.append("%.4f  %.6f  %.6f  %.2e  %.2e" % row)
    (out_dir / "iota_profile.txt").write_text("\n".join(lines) + "\n")
    np.savez_compressed(out_dir / "poincare.npz", R_seeds=R_seeds, Z_seeds=Z_seeds,
                        phi_sections=sections, counts=counts, poi_R=poi_R, poi_Z=poi_Z,
                        iota_measured=iota_meas, iota_exact=iota_true)

    print("  r_seed  iota (measured)  iota (exact)")
    for k in range(0, n_seeds, max(1, n_seeds // 8)):
        print(f"  {r[k]:.3f}   {iota_meas[k]:.6f}        {iota_true[k]:.6f}")
    print(f"max |iota error| = {np.abs(iota_meas - iota_true).max():.2e}, "
          f"max surface thickness = {spread.max():.2e} m")
    print(f"wrote {out_dir / 'poincare.npz'} and {out_dir / 'iota_profile.txt'}")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m quix")
    parser.add_argument("command", choices=["demo"])
    parser.add_argument("--out", default="demo_output", help="output directory")
    args = parser.parse_args(argv)
    return run(args.out)
