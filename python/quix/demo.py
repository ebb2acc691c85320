"""Example analysis run by ``python -m quix demo``."""

import argparse

import numpy as np

from . import _quix_ext as ext
from . import fields


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m quix")
    parser.add_argument("command", choices=["demo"])
    parser.parse_args(argv)
    g = fields.tokamak_grid()
    R0 = 1.0
    print(f"quix {ext.__version__}: tokamak-like analytic field on a "
          f"{len(g.R)} x {len(g.Z)} x {len(g.Phi)} grid")
    for R in (1.1, 1.2, 1.3):
        b = [ext.interp3d_test(R, 0.0, 0.3, c, g.R, g.Z, g.Phi) for c in (g.BR, g.BZ, g.BPhi)]
        print(f"  B(R={R}, Z=0, phi=0.3) = ({b[0]:+.5f}, {b[1]:+.5f}, {b[2]:+.5f})")
    R, Z = 1.2, 0.0
    h = 2 * np.pi / 200
    for k in range(200):
        R, Z = ext.rk4_step_test(R, Z, k * h, h, g.BR, g.BZ, g.BPhi, g.R, g.Z, g.Phi)
    print(f"  one turn from (R, Z) = (1.2, 0): ({R:.6f}, {Z:.6f}), "
          f"poloidal angle advanced {np.arctan2(Z, R - R0):+.4f} rad")
    return 0
