import numpy as np
import pytest

from quix import fields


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
