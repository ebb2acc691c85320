import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from quix import _quix_ext as ext
from quix import fields


ROOT = Path(__file__).resolve().parents[1]

needs_cxx = pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")


def run_cpp_check(tmp_path, check, sources, flags=()):
    """Compiles tests/cpp/<check>.cpp with the given sources under src/ (same
    floating-point flags as the extension), runs it, and fails on its output."""
    src = ROOT / "src"
    exe = tmp_path / check
    subprocess.run(["g++", "-std=c++17", "-O2", "-ffp-contract=off", f"-I{src}",
                    str(ROOT / "tests/cpp" / f"{check}.cpp"), *[str(src / s) for s in sources],
                    *flags, "-o", str(exe)], check=True)
    run = subprocess.run([str(exe)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout


@pytest.fixture(scope="session")
def tok():
    """Small tokamak-like grid whose lines turn on circles (iota = 1/q(r))."""
    return fields.tokamak_grid(nR=33, nZ=33, nPhi=17, ripple=0.05, n_ripple=4)


def linear_grid(nR=5, nZ=4, nPhi=7, coef=(1.0, 2.0, -3.0, 0.5), R=(1.0, 2.0), Z=(-0.5, 0.5)):
    """Component a + b*R + c*Z + d*phi sampled on a full-turn grid."""
    a, b, c, d = coef
    Rg = np.linspace(*R, nR)
    Zg = np.linspace(*Z, nZ)
    Pg = np.linspace(0.0, 2 * np.pi, nPhi)
    RR, ZZ, PP = np.meshgrid(Rg, Zg, Pg, indexing="ij")
    return Rg, Zg, Pg, (a + b * RR + c * ZZ + d * PP).ravel()


def literal_rk4(R, Z, phi, h, g):
    """The field-line step written out with one interpolation per component."""
    BR, BZ, BPhi, Rg, Zg, Pg = g.field_args()

    def f(R, Z, phi):
        out = []
        for comp in (BR, BZ):
            b = ext.interp3d_test(R, Z, phi, BPhi, Rg, Zg, Pg)
            if not np.isfinite(b) or abs(b) <= 1e-12:
                out.append(0.0)
                continue
            n = ext.interp3d_test(R, Z, phi, comp, Rg, Zg, Pg)
            out.append((R * n) / b if np.isfinite(n) else 0.0)
        return out

    k1R, k1Z = f(R, Z, phi)
    k2R, k2Z = f(R + 0.5 * h * k1R, Z + 0.5 * h * k1Z, phi + 0.5 * h)
    k3R, k3Z = f(R + 0.5 * h * k2R, Z + 0.5 * h * k2Z, phi + 0.5 * h)
    k4R, k4Z = f(R + h * k3R, Z + h * k3Z, phi + h)
    return (R + (h / 6) * (((k1R + 2 * k2R) + 2 * k3R) + k4R),
            Z + (h / 6) * (((k1Z + 2 * k2Z) + 2 * k3Z) + k4Z))
