"""g-EQDSK equilibria: sign conventions checked by tracing, file dialects, errors."""

import math
import re
import warnings

import numpy as np
import pytest

import quix
from quix import Equilibrium, Field
from quix._equilibrium import cocos_signs
from quix._solovev import _HOMOGENEOUS, SolovevShape, _derive, _evaluate, diverted_tokamak

PSI_N = np.array([0.2, 0.4, 0.6, 0.8, 0.9])


@pytest.fixture(scope="module")
def eq():
    return diverted_tokamak()


def grad_shafranov(terms, x, y):
    """x d/dx(1/x dpsi/dx) + d2psi/dy2 of a sum of terms, by exact derivatives."""
    return (_evaluate(_derive(terms, 2, 0), x, y) - _evaluate(_derive(terms, 1, 0), x, y) / x
            + _evaluate(_derive(terms, 0, 2), x, y))


def test_solovev_solution_and_its_boundary_conditions():
    rng = np.random.default_rng(1)
    x, y = rng.uniform(0.6, 1.4, 20), rng.uniform(-0.6, 0.6, 20)
    for h in _HOMOGENEOUS:
        assert np.abs(grad_shafranov(h, x, y)).max() < 1e-9
    s = SolovevShape(eps=0.32, kappa=1.7, delta=0.33, A=-0.155)
    assert np.allclose(grad_shafranov(s.terms, x, y), (1 - s.A) * x ** 2 + s.A, atol=1e-9)
    xs, ys = s.x_point
    for x0, y0 in ((1.32, 0.0), (0.68, 0.0), (1 - 0.33 * 0.32, 1.7 * 0.32), (xs, ys)):
        assert abs(s(x0, y0)) < 1e-12
    assert abs(s(xs, ys, 1, 0)) < 1e-12 and abs(s(xs, ys, 0, 1)) < 1e-12
    assert s(1.0, 0.0) < 0  # negative inside


def traced_q(field, eq, psi_n, turns=600):
    R0, Z0 = eq.seeds(psi_n)
    assert np.allclose(eq.psi_n(R0, Z0), psi_n, atol=1e-9)
    ip = quix.iota_profile(field, R0, Z0, turns=turns, axis=eq.axis)
    assert ip.complete.all()
    return 1.0 / ip.iota


def geometric_rotation(field, eq):
    """Sign of the change of the geometric poloidal angle (counter-clockwise in
    the R-Z plane) along a line followed towards increasing phi."""
    R0, Z0 = eq.seeds([0.5])
    sm = quix.span_map(field, R0, Z0, span=0.05, iterates=60)
    th = np.unwrap(np.arctan2(np.r_[Z0[0], sm.Z[0]] - eq.axis[1],
                              np.r_[R0[0], sm.R[0]] - eq.axis[0]))
    return np.sign(th[-1] - th[0])


@pytest.mark.parametrize("cocos", [1, 3, 5, 11, 17, 2, 14])
def test_traced_q_matches_the_file_in_every_convention(eq, tmp_path, cocos):
    """A file written in each convention is identified, and the field lines of
    the field read from it give the file's q (within 0.5 %) and turn the way
    the file's q says: following +phi, the geometric poloidal angle turns as
    -sigma_rhothetaphi * sign(q)."""
    path = tmp_path / f"g{cocos}"
    eq.to_geqdsk(path, cocos=cocos)
    back = Equilibrium.from_geqdsk(path, clockwise_phi=cocos % 2 == 0)
    assert back.cocos == cocos
    field = back.field()
    q_file = back.q(PSI_N)
    assert np.abs(traced_q(field, back, PSI_N) / np.abs(q_file) - 1).max() < 5e-3
    from freeqdsk import geqdsk

    with open(path) as fh:
        raw = geqdsk.read(fh)
    e, sBp, sRphiZ, srtp = cocos_signs(cocos)
    assert geometric_rotation(field, back) == -srtp * np.sign(raw.qpsi[1])
    # the physical field does not depend on the file's convention
    ref = eq.field()
    for a, b in ((field.BR, ref.BR), (field.BZ, ref.BZ), (field.BPhi, ref.BPhi)):
        assert np.allclose(a, b, rtol=1e-6, atol=1e-6 * np.abs(b).max())  # 9-digit file


def test_a_stated_cocos_that_the_signs_contradict_warns(eq, tmp_path):
    path = tmp_path / "g"
    eq.to_geqdsk(path, cocos=1)
    with pytest.warns(UserWarning, match="COCOS 1"):
        back = Equilibrium.from_geqdsk(path, cocos=3)
    assert back.cocos == 3


def rewrite(path, out, edit):
    from freeqdsk import geqdsk

    with open(path) as fh:
        d = geqdsk.read(fh)
    d = {k: getattr(d, k) for k in ("nx", "ny", "rdim", "zdim", "rcentr", "rleft", "zmid",
                                    "rmagx", "zmagx", "simagx", "sibdry", "bcentr", "cpasma",
                                    "fpol", "pres", "ffprime", "pprime", "psi", "qpsi", "nbdry",
                                    "nlim", "rbdry", "zbdry", "rlim", "zlim")}
    edit(d)
    with open(out, "w") as fh:
        geqdsk.write(d, fh)


def _neg(key):
    def edit(d):
        d[key] = -np.asarray(d[key])
    return edit


def _q_mixed(d):
    d["qpsi"] = np.asarray(d["qpsi"]).copy()
    d["qpsi"][::2] *= -1


@pytest.mark.parametrize("edit,match", [
    (_neg("fpol"), "F .fpol. and of the vacuum field"),
    (_q_mixed, "q changes sign"),
])
def test_contradicting_signs_are_refused(eq, tmp_path, edit, match):
    eq.to_geqdsk(tmp_path / "g", cocos=1)
    rewrite(tmp_path / "g", tmp_path / "bad", edit)
    with pytest.raises(ValueError, match=match):
        Equilibrium.from_geqdsk(tmp_path / "bad")


def test_pressure_rising_outwards_warns(eq, tmp_path):
    eq.to_geqdsk(tmp_path / "g", cocos=1)
    rewrite(tmp_path / "g", tmp_path / "bad", _neg("pprime"))
    with pytest.warns(UserWarning, match="pprime"):
        Equilibrium.from_geqdsk(tmp_path / "bad")


def test_q_neither_per_radian_nor_per_turn_is_refused(eq, tmp_path):
    eq.to_geqdsk(tmp_path / "g", cocos=1)

    def scale_q(d):
        d["qpsi"] = 3.0 * np.asarray(d["qpsi"])

    rewrite(tmp_path / "g", tmp_path / "bad", scale_q)
    with pytest.raises(ValueError, match="neither the flux per radian nor the flux per turn"):
        Equilibrium.from_geqdsk(tmp_path / "bad")


# -- dialects -------------------------------------------------------------------------

@pytest.mark.parametrize("n", [65, 513])
def test_grid_sizes_and_run_together_numbers(tmp_path, n):
    eq = diverted_tokamak(nR=n, nZ=n)
    eq.to_geqdsk(tmp_path / "g")
    text = (tmp_path / "g").read_text()
    # negative numbers follow the previous one without a space
    assert re.search(r"\dE[+-]\d\d-\d", text)
    back = Equilibrium.from_geqdsk(tmp_path / "g")
    assert back.psi.shape == (n, n)
    assert np.allclose(back.psi, eq.psi, rtol=1e-8, atol=1e-9 * np.abs(eq.psi).max())
    assert back.wall is not None and back.wall.R.shape[1] == len(eq.wall.R[0])


def test_free_text_header_and_no_limiter(eq, tmp_path):
    eq.to_geqdsk(tmp_path / "g")
    lines = (tmp_path / "g").read_text().splitlines(keepends=True)
    nx, ny = len(eq.R), len(eq.Z)
    lines[0] = f"  EFIT-like run 12/05/2026 shot #41234, t = 3.2 s (free text)   3 {nx} {ny}\n"
    (tmp_path / "h").write_text("".join(lines))
    assert Equilibrium.from_geqdsk(tmp_path / "h").cocos == 1

    def no_limiter(d):
        d["nlim"], d["rlim"], d["zlim"] = 0, np.zeros(0), np.zeros(0)

    rewrite(tmp_path / "g", tmp_path / "nolim", no_limiter)
    assert Equilibrium.from_geqdsk(tmp_path / "nolim").wall is None


def _truncated(path):
    text = path.read_text()
    path.write_text(text[: len(text) // 2])


def _binary(path):
    path.write_bytes(bytes(range(256)) * 10)


def _npz(path):
    with open(path, "wb") as fh:
        np.savez(fh, a=np.zeros(3))


def _negative_size(path):
    lines = path.read_text().splitlines(keepends=True)
    head = lines[0].rsplit(maxsplit=2)
    lines[0] = f"{head[0]} -{head[1]} {head[2]}\n"
    path.write_text("".join(lines))


def _nan_psi(path):
    # a field in the middle of the file lies in the psi block
    lines = path.read_text().splitlines(keepends=True)
    k = len(lines) // 2
    lines[k] = f"{'NaN':>16}" + lines[k][16:]
    path.write_text("".join(lines))


@pytest.mark.parametrize("damage,match", [
    (_truncated, "not a readable g-EQDSK file"),
    (_binary, "not a g-EQDSK file|not a readable g-EQDSK file"),
    (_npz, "not a g-EQDSK file|not a readable g-EQDSK file"),
    (_negative_size, "not a readable g-EQDSK file|grid size"),
    (_nan_psi, "psi holds non-finite values"),
])
def test_damaged_files_give_one_clear_error(eq, tmp_path, damage, match):
    path = tmp_path / "g"
    eq.to_geqdsk(path)
    damage(path)
    with pytest.raises(ValueError, match=match) as err:
        Equilibrium.from_geqdsk(path)
    assert "\n" not in str(err.value)


# -- flux surfaces, field, sums -------------------------------------------------------

def test_flux_coordinates(eq):
    assert abs(eq.psi_n(*eq.axis)) < 1e-6
    bR, bZ = eq.boundary
    assert np.abs(eq.psi_n(bR, bZ) - 1).max() < 1e-5
    R, Z = eq.seeds([0.3, 0.7], theta=[0.0, math.pi / 2])
    assert np.allclose(eq.psi_n(R, Z), [0.3, 0.7], atol=1e-9)
    assert R[0] > eq.axis[0] and abs(Z[0] - eq.axis[1]) < 1e-12
    assert abs(R[1] - eq.axis[0]) < 1e-12 and Z[1] > eq.axis[1]
    with pytest.raises(ValueError, match="psi_n"):
        eq.seeds([1.2])


def test_field_outside_the_plasma_is_the_vacuum_field(eq):
    f = eq.field()
    R = np.array([eq.R[2], eq.R[-3]])
    Z = np.array([eq.axis[1], eq.axis[1]])
    B = eq.B(R, Z)
    assert np.allclose(B[:, 2] * R, eq.F_profile[-1])
    inside = eq.B(np.array([eq.axis[0]]), np.array([eq.axis[1]]))
    assert np.isclose(inside[0, 2] * eq.axis[0], eq.F_profile[0])
    assert f.axisymmetric and f.shape == (len(eq.R), len(eq.Z), 1)


def test_field_from_geqdsk_and_a_perturbation_added(eq, tmp_path):
    eq.to_geqdsk(tmp_path / "g")
    f = Field.from_geqdsk(tmp_path / "g", nR=65, nZ=81)
    assert f.shape == (65, 81, 1)
    Phi = np.linspace(0, 2 * math.pi, 9)
    dB = Field.from_function(lambda R, Z, p: (1e-3 * np.cos(2 * p), 0 * R, 0 * R), f.R, f.Z, Phi)
    total = f + dB
    assert total.shape == (65, 81, 9) and total.nfp == 1
    assert np.array_equal(total.BR, f.BR + dB.BR)
    assert np.array_equal((dB + f).BPhi, total.BPhi)
    with pytest.raises(ValueError, match="same grid"):
        f + Field.from_function(lambda R, Z, p: (R, R, R), f.R[:-1], f.Z, Phi)


def test_coil_perturbation_on_the_file_grid_adds(eq, tmp_path):
    eq.to_geqdsk(tmp_path / "g")
    back = Equilibrium.from_geqdsk(tmp_path / "g")
    ring = quix.Loop([0.0, 0.0, 0.0], [0.0, 0.0, 1.0], 3.0, 1.0e3)
    pert = quix.Coils(loops=[ring], nfp=2).field(back.R, back.Z, np.linspace(0, math.pi, 5))
    total = back.field() + pert
    assert total.shape == (len(back.R), len(back.Z), 5) and total.nfp == 2
