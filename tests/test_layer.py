"""The Python layer: Field and Wall, the analyses run in chunks over the batch
kernels, quix.kernels, and Ctrl-C.

Expected values come from the compiled kernels called directly (the layer
must reproduce one kernel call bit for bit however it splits the seeds), from
the analytic fields in quix.fields and from hand computations.
"""

import inspect
import math
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quix
import quix._batch
from quix import PointKind, Stop, fields, kernels
from quix import _quix_ext as ext

TWO_PI = 2 * math.pi
E = np.empty(0)

# A radial scan at scattered poloidal angles: the inner lines stay on their
# circles, the outer ones leave the walls below (some after a turn or more),
# then the grid box; the outermost start outside the grid.
_T = np.linspace(0.03, 0.62, 20)
_A = 0.3 + 2.9 * np.arange(20)
SEEDS_R = 1.0 + _T * np.cos(_A)
SEEDS_Z = _T * np.sin(_A)

BOX = quix.Wall.box(0.65, 1.35, -0.35, 0.35)
# the box around the grid with its lower outer corner cut at 0.4 m from (1, 0)
CUT = quix.Wall(1.0 + np.array([-0.55, 0.016, 0.55, 0.55, -0.55]),
                np.array([-0.55, -0.55, -0.016, 0.55, 0.55]))
_TH = np.linspace(0.0, TWO_PI, 24, endpoint=False)
_CENTERS = np.array([0.0, 0.5 * math.pi, math.pi, 1.5 * math.pi])
_RADII = np.array([0.45, 0.30, 0.40, 0.35])
TWALL = quix.Wall.toroidal(_CENTERS, 1.0 + _RADII[:, None] * np.cos(_TH),
                           _RADII[:, None] * np.sin(_TH))
# far outside the grid: only the grid stops a line, as with wall=None
HUGE = (np.zeros(1), np.array([[-50.0, 50.0, 50.0, -50.0]]),
        np.array([[-50.0, -50.0, 50.0, 50.0]]))


@pytest.fixture(scope="module")
def field(tok):
    return quix.Field(tok.R, tok.Z, tok.Phi, tok.BR, tok.BZ, tok.BPhi)


@pytest.fixture(scope="module")
def island():
    g = fields.island_grid(nR=65, nZ=65, nPhi=33)
    return g, quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)


@pytest.fixture
def small_chunks(monkeypatch):
    """Every chunk holds `threads` seeds."""
    monkeypatch.setattr(quix._batch, "CHUNK_SECONDS", 0.0)
    monkeypatch.setattr(quix._batch, "LANES", 1)


def slice_args(wall):
    return (wall.R[0].copy(), wall.Z[0].copy()) if wall is not None else (E, E)


def pad(values, counts):
    """Kernel output with the slots beyond each line's count set to NaN."""
    out = np.array(values, dtype=float)
    for i in np.ndindex(counts.shape):
        out[i][counts[i]:] = np.nan
    return out


# --- Field: validation -----------------------------------------------------------

def _base(**over):
    """Axes and components of a small field; components sized to the axes unless given."""
    a = dict(R=np.linspace(0.5, 1.5, 9), Z=np.linspace(-0.5, 0.5, 7),
             Phi=np.linspace(0.0, TWO_PI, 5))
    a.update({k: v for k, v in over.items() if k in ("R", "Z", "Phi")})
    shape = (len(a["R"]), len(a["Z"]), len(a["Phi"]))
    for c in ("BR", "BZ", "BPhi"):
        a[c] = over.get(c, np.ones(shape))
    return a


_OPEN = np.linspace(0.0, TWO_PI, 33)[:-1]

FIELD_ERRORS = [
    (dict(R=np.array([0.5, 0.6, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.5])), ValueError,
     "R must be uniformly spaced"),
    (dict(Z=np.array([-0.5, -0.3, -0.2, 0.0, 0.2, 0.3, 0.5])), ValueError,
     "Z must be uniformly spaced"),
    (dict(R=np.linspace(1.5, 0.5, 9)), ValueError, "R must be strictly increasing"),
    (dict(Z=np.array([-0.5, -0.3, -0.1, -0.1, 0.1, 0.3, 0.5])), ValueError,
     "Z must be strictly increasing"),
    (dict(Phi=np.array([0.0, 3.0, 2.0, 4.0, TWO_PI])), ValueError,
     "Phi must be strictly increasing"),
    (dict(R=np.array([0.5, np.nan, 0.75, 0.875, 1.0, 1.125, 1.25, 1.375, 1.5])), ValueError,
     "R must be finite"),
    (dict(Phi=np.array([0.0, 1.0, 2.0, 3.0, np.inf])), ValueError, "Phi must be finite"),
    (dict(R=[1.0]), ValueError, "R must have at least 2 nodes"),
    (dict(Phi=_OPEN), ValueError, r"Phi must include the closing plane.*2\*pi/1"),
    (dict(Phi=np.linspace(0.0, 2.0, 5)), ValueError, r"Phi must span one field period 2\*pi/nfp"),
    (dict(BR=np.ones((5, 7, 9))), ValueError,
     r"BR has shape \(5, 7, 9\), expected \(nR, nZ, nPhi\) = \(9, 7, 5\)"),
    (dict(BZ=np.ones(9 * 7 * 5 - 1)), ValueError,
     r"BZ has 314 elements, expected nR\*nZ\*nPhi = 315"),
    (dict(BPhi=np.ones((9, 7))), ValueError, r"BPhi must have shape \(nR, nZ, nPhi\)"),
    (dict(R="0.5 1.5"), TypeError, "R must be an array of numbers, got str"),
    (dict(BZ=None), TypeError, "BZ must be an array of numbers, got NoneType"),
    (dict(BPhi=np.ones((9, 7, 5), dtype=complex)), TypeError,
     "BPhi must be an array of real numbers"),
    (dict(Phi=np.linspace(0.0, TWO_PI, 5) + 0j), TypeError, "Phi must be an array of real"),
]


@pytest.mark.parametrize("over, exc, match", FIELD_ERRORS)
def test_field_rejects(over, exc, match):
    with pytest.raises(exc, match=match):
        quix.Field(**_base(**over))


def _strided(a):
    big = np.full((2 * a.shape[0], 2 * a.shape[1], 2 * a.shape[2]), np.nan)
    big[::2, ::2, ::2] = a
    return big[::2, ::2, ::2]


@pytest.mark.parametrize("convert, expect", [
    (lambda a: a.astype(np.float32), lambda a: a.astype(np.float32).astype(np.float64)),
    (np.asfortranarray, None),
    (_strided, None),
    (lambda a: np.ascontiguousarray(a.transpose(2, 1, 0)).transpose(2, 1, 0), None),
    (lambda a: a.ravel().tolist(), None),
])
def test_field_accepts_any_layout(tok, convert, expect):
    shape = (len(tok.R), len(tok.Z), len(tok.Phi))
    comps = [c.reshape(shape) for c in (tok.BR, tok.BZ, tok.BPhi)]
    f = quix.Field(tok.R, tok.Z, tok.Phi, *[convert(c) for c in comps])
    wants = [c if expect is None else expect(c) for c in comps]
    for got, want in zip((f.BR, f.BZ, f.BPhi), wants):
        assert got.dtype == np.float64 and got.flags.c_contiguous and got.shape == shape
        assert np.array_equal(got, want)
    # and the field evaluates to what the kernel gives for those samples
    R, Z, P = 1.13, -0.21, 2.9
    assert np.array_equal(f(R, Z, P), [ext.interp3d_test(R, Z, P, w.ravel(), tok.R, tok.Z, tok.Phi)
                                       for w in wants])


def test_axisymmetric_field_single_plane(tok):
    nR, nZ = len(tok.R), len(tok.Z)
    B = [c.reshape(nR, nZ, -1)[:, :, 0] for c in (tok.BR, tok.BZ, tok.BPhi)]
    f = quix.Field(tok.R, tok.Z, [0.0], *[b.ravel() for b in B])
    assert f.nfp == 1 and f.axisymmetric and f.shape == (nR, nZ, 1)
    # at a node the interpolant is the sample, at every phi
    for phi in (0.0, 1.0, -4.0, 100.0):
        assert np.array_equal(f(tok.R[7], tok.Z[20], phi), [b[7, 20] for b in B])


@pytest.mark.parametrize("start, nfp, n", [(0.0, 1, 17), (0.0, 5, 9), (0.3, 3, 2)])
def test_field_period_detected(start, nfp, n):
    Phi = np.linspace(start, start + TWO_PI / nfp, n)
    f = quix.Field(**_base(Phi=Phi))
    assert f.nfp == nfp and f.period == pytest.approx(TWO_PI / nfp, rel=1e-15)


def test_stored_arrays_read_only_caller_arrays_writable():
    a = _base()
    f = quix.Field(**a)
    for name in ("R", "Z", "Phi", "BR", "BZ", "BPhi"):
        assert not getattr(f, name).flags.writeable
        with pytest.raises(ValueError, match="read-only"):
            getattr(f, name)[0] = 1.0
        assert a[name].flags.writeable
        a[name][0] = a[name][0]


def test_field_does_not_change_when_caller_writes_to_its_arrays():
    a = _base()
    f = quix.Field(**a)
    a["BR"][0, 0, 0] = 99.0
    a["R"][3] = 0.0
    assert f.BR[0, 0, 0] == 1.0 and f.R[3] == 0.875


# --- Field: files, construction from a function, evaluation, arithmetic ----------

def test_save_load_round_trip(tmp_path):
    Phi = np.linspace(0.2, 0.2 + TWO_PI / 3, 6)
    rng = np.random.default_rng(3)
    f = quix.Field(**_base(Phi=Phi, BR=rng.normal(size=(9, 7, 6)),
                           BZ=rng.normal(size=(9, 7, 6)), BPhi=rng.normal(size=(9, 7, 6))))
    f.save(tmp_path / "f.npz")
    g = quix.Field.load(tmp_path / "f.npz")
    assert g.nfp == f.nfp == 3
    for name in ("R", "Z", "Phi", "BR", "BZ", "BPhi"):
        a, b = getattr(f, name), getattr(g, name)
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def test_load_names_a_missing_array(tmp_path, tok):
    np.savez(tmp_path / "m.npz", R=tok.R, Z=tok.Z, Phi=tok.Phi, BR=tok.BR, BPhi=tok.BPhi)
    with pytest.raises(ValueError, match="missing arrays BZ"):
        quix.Field.load(tmp_path / "m.npz")


def _text(p):
    p.write_text("R Z Phi\n1 2 3\n")


def _npy(p):
    np.save(p, np.zeros(3))


def _broken_zip(p):
    p.write_bytes(b"PK\x03\x04 not really a zip archive")


@pytest.mark.parametrize("write, name", [
    (_text, "f.txt"),
    (_npy, "f.npy"),
    (_broken_zip, "f.npz"),
])
def test_load_of_a_non_field_file_is_a_value_error(tmp_path, write, name):
    write(tmp_path / name)
    with pytest.raises(ValueError, match="not a readable .npz field file"):
        quix.Field.load(tmp_path / name)


def test_save_then_load_same_path_without_suffix(tmp_path, field):
    field.save(tmp_path / "f")
    assert np.array_equal(quix.Field.load(tmp_path / "f").BR, field.BR)


def test_from_function_equals_sampling_by_hand():
    R, Z, Phi = np.linspace(0.6, 1.4, 11), np.linspace(-0.4, 0.4, 9), np.linspace(0, TWO_PI, 7)
    func = lambda R, Z, P: (-Z / R, 0.3, np.cos(P) + R)  # BZ a scalar, broadcast
    f = quix.Field.from_function(func, R, Z, Phi)
    for c, name in enumerate(("BR", "BZ", "BPhi")):
        want = np.empty((11, 9, 7))
        for i, r in enumerate(R):
            for j, z in enumerate(Z):
                for k, p in enumerate(Phi):
                    want[i, j, k] = func(r, z, p)[c]
        assert np.array_equal(getattr(f, name), want)


def test_call_equals_interp_kernel_and_is_nan_outside(field, tok):
    rng = np.random.default_rng(7)
    R = rng.uniform(0.3, 1.7, (6, 5))
    Z = rng.uniform(-0.7, 0.7, (6, 5))
    phi = rng.uniform(-10.0, 10.0, (6, 5))
    out = field(R, Z, phi)
    assert out.shape == (6, 5, 3)
    want = np.array([[[ext.interp3d_test(r, z, p, c, tok.R, tok.Z, tok.Phi)
                       for c in (tok.BR, tok.BZ, tok.BPhi)]
                      for r, z, p in zip(*row)] for row in zip(R, Z, phi)])
    assert np.array_equal(out, want, equal_nan=True)
    outside = (abs(R - 1.0) > 0.5) | (abs(Z) > 0.5)
    assert outside.any() and (~outside).any()
    assert np.isnan(out[outside]).all() and np.isfinite(out[~outside]).all()


def test_field_arithmetic(field, tok):
    other = quix.Field(tok.R, tok.Z, tok.Phi, tok.BZ, tok.BPhi, tok.BR)
    s = field + other
    assert np.array_equal(s.BR, field.BR + other.BR)
    assert np.array_equal(s.BZ, field.BZ + other.BZ)
    assert np.array_equal(s.BPhi, field.BPhi + other.BPhi)
    for scaled in (2.0 * field, field * 2, np.float64(2.0) * field):
        assert isinstance(scaled, quix.Field)
        for name in ("BR", "BZ", "BPhi"):
            assert np.array_equal(getattr(scaled, name), 2.0 * getattr(field, name))
    assert np.array_equal((field - other).BR, field.BR - other.BR)
    shifted = quix.Field(tok.R + 0.1, tok.Z, tok.Phi, tok.BR, tok.BZ, tok.BPhi)
    with pytest.raises(ValueError, match="same grid"):
        field + shifted
    with pytest.raises(TypeError):
        field * 2j


# --- Wall ------------------------------------------------------------------------

def test_wall_contains_equals_kernel():
    # a non-convex star with horizontal and vertical edges
    ang = np.linspace(0, TWO_PI, 14, endpoint=False)
    rad = np.where(np.arange(14) % 2, 0.2, 0.45)
    wR, wZ = 1.0 + rad * np.cos(ang), rad * np.sin(ang)
    wR[3], wZ[3] = wR[2], wZ[4]
    wall = quix.Wall(wR, wZ)
    rng = np.random.default_rng(11)
    R = np.concatenate([rng.uniform(0.4, 1.6, 3000), wR, 0.5 * (wR + np.roll(wR, 1)),
                        np.full(8, 1.0), [np.nan, 1.0]])
    Z = np.concatenate([rng.uniform(-0.6, 0.6, 3000), wZ, 0.5 * (wZ + np.roll(wZ, 1)),
                        wZ[:8], [0.0, np.nan]])
    got = wall.contains(R, Z)
    want = np.array([ext.point_in_wall(r, z, wR, wZ) for r, z in zip(R, Z)])
    assert got.dtype == bool and np.array_equal(got, want)
    assert 500 < got.sum() < 2500
    # every phi uses the one polygon
    assert np.array_equal(wall.contains(R, Z, phi=4.0), want)


@pytest.mark.parametrize("phi, k", [
    (0.0, 0), (0.7, 0), (0.8, 1), (6.2, 0), (-0.5, 0), (-1.0, 3), (3 * TWO_PI + math.pi, 2),
    (2.0, 1), (np.nan, 0),
])
def test_toroidal_wall_takes_nearest_polygon(phi, k):
    # concentric circles: a point at radius r is inside polygon k iff r < radius k
    r = np.array([0.25, 0.32, 0.37, 0.42, 0.5])
    got = TWALL.contains(1.0 + r, np.zeros_like(r), phi)
    assert np.array_equal(got, r < _RADII[k])
    if np.isfinite(phi):
        assert np.array_equal(TWALL.polygon(phi)[0], TWALL.R[k])


@pytest.mark.parametrize("make, match", [
    (lambda: quix.Wall([1.0, 2.0], [0.0, 1.0]), "at least 3 vertices"),
    (lambda: quix.Wall([1.0, 2.0, 2.0], [0.0, 1.0]), "same shape"),
    (lambda: quix.Wall(np.ones((2, 3)), np.ones((2, 3))), "must be 1-D"),
    (lambda: quix.Wall([1.0, 2.0, np.nan], [0.0, 1.0, 1.0]), "finite"),
    (lambda: quix.Wall.toroidal([0.0], [1.0, 2.0, 2.0], [0.0, 0.0, 1.0]), r"n_phi, n_vertices"),
    (lambda: quix.Wall.toroidal([0.0, 1.0], np.ones((3, 4)), np.ones((3, 4))), "3 polygons"),
    (lambda: quix.Wall.toroidal([1.0, 0.0], np.ones((2, 4)), np.ones((2, 4))),
     "strictly increasing"),
    (lambda: quix.Wall.toroidal([0.0, 1.0], np.ones((2, 4)), np.ones((2, 5))), "same shape"),
])
def test_wall_rejects(make, match):
    with pytest.raises(ValueError, match=match):
        make()


# --- analyses: bit-identical to one kernel call ----------------------------------

def _poincare_phi(tok, f, th, pr):
    res = quix.poincare(f, SEEDS_R, SEEDS_Z, turns=30, phi=0.3, step=0.05, wall=CUT,
                        threads=th, progress=pr)
    c, R, Z = ext.trace_poincare_batch(SEEDS_R, SEEDS_Z, 0.3, 30, 0.05, *tok.field_args(),
                                       *slice_args(CUT))
    return res, dict(counts=c, R=pad(R.reshape(20, 30), c), Z=pad(Z.reshape(20, 30), c))


def _poincare_sections(tok, f, th, pr):
    sec = np.array([0.0, 1.0, 2.5])
    res = quix.poincare(f, SEEDS_R, SEEDS_Z, turns=20, sections=sec, step=0.05, wall=CUT,
                        threads=th, progress=pr)
    c, R, Z = ext.trace_poincare_multi(SEEDS_R, SEEDS_Z, sec, 20, 0.05, *tok.field_args(),
                                       *slice_args(CUT))
    c = c.reshape(20, 3)
    return res, dict(counts=c, R=pad(R.reshape(20, 3, 20), c), Z=pad(Z.reshape(20, 3, 20), c))


def _poincare_twall_backwards(tok, f, th, pr):
    res = quix.poincare(f, SEEDS_R, SEEDS_Z, turns=30, phi=0.3, step=0.05, wall=TWALL,
                        direction=-1, threads=th, progress=pr)
    c, R, Z = ext.trace_poincare_batch_twall(SEEDS_R, SEEDS_Z, 0.3, 30, 0.05, *tok.field_args(),
                                             _CENTERS, TWALL.R.copy(), TWALL.Z.copy(),
                                             direction=-1)
    return res, dict(counts=c, R=pad(R.reshape(20, 30), c), Z=pad(Z.reshape(20, 30), c))


def _span_map(tok, f, th, pr):
    res = quix.span_map(f, SEEDS_R, SEEDS_Z, iterates=25, span=-1.3, phi=0.4, step=0.05,
                        wall=CUT, threads=th, progress=pr)
    h = ext.VectorFieldCylind(tok.R, tok.Z, tok.Phi, tok.BR, tok.BZ, tok.BPhi)
    c, R, Z = h.trace_map_batch_span(SEEDS_R, SEEDS_Z, 0.4, -1.3, 25, 0.05, *slice_args(CUT))
    return res, dict(counts=c, R=pad(R.reshape(20, 25), c), Z=pad(Z.reshape(20, 25), c))


def _connection(wall, kernel_wall):
    def run(tok, f, th, pr):
        res = quix.connection_length(f, SEEDS_R, SEEDS_Z, wall=wall, max_turns=8, phi=0.2,
                                     step=0.05, threads=th, progress=pr)
        out = ext.trace_wall_hits_twall(SEEDS_R, SEEDS_Z, 0.2, 8, 0.05, *tok.field_args(),
                                        *kernel_wall)
        keys = ("L_fwd", "L_bwd", "R_fwd", "Z_fwd", "phi_fwd", "R_bwd", "Z_bwd", "phi_bwd",
                "stop_fwd", "stop_bwd")
        return res, dict(zip(keys, out))
    return run


def _iota(tok, f, th, pr):
    res = quix.iota_profile(f, SEEDS_R, SEEDS_Z, turns=15, axis=(1.0, 0.0), phi=0.1, step=0.05,
                            wall=BOX, threads=th, progress=pr)
    out = ext.trace_surface_metrics_batch_twall(SEEDS_R, SEEDS_Z, 1.0, 0.0, 0.1, 15, 0.05,
                                                *tok.field_args(), np.zeros(1),
                                                BOX.R.copy(), BOX.Z.copy())
    keys = ("iota", "B_mean", "B2_mean", "B_min", "B_max", "JxB_mean", "turns_traced")
    want = dict(zip(keys, out))
    want["complete"] = out[7].astype(bool)
    return res, want


def _island_seeds(phi=0.0):
    # the chain turns with phi: m*theta - n*phi is constant along it (m = 3, n = 2)
    r, tO, tX = fields.island_chain()
    th = np.concatenate([tO, tX, tO + 0.05, tX - 0.05]) + 2 * phi / 3
    rr = np.concatenate([np.full(6, r + 0.004), np.full(6, r - 0.006)])
    R0 = np.concatenate([1.0 + rr * np.cos(th), [1.7, np.nan]])
    Z0 = np.concatenate([rr * np.sin(th), [0.0, 0.1]])
    return R0, Z0


def _fixed_expect(out):
    R, Z, res, conv, DPm, er, ei, ptype = out
    failed = ptype < 0
    kind = np.where(failed, PointKind.FAILED,
                    np.where(ptype == 1, PointKind.X,
                             np.where(ei[:, 0] != 0, PointKind.O, PointKind.OTHER)))
    eig = er + 1j * ei
    eig[failed] = np.nan
    DPm = DPm.reshape(-1, 2, 2).copy()
    DPm[failed] = np.nan
    # the kernel's 1e30 marks a search that never evaluated a residual
    res = np.where(res >= 1e30, np.nan, res)
    return dict(R=R, Z=Z, residual=res, kind=kind, DPm=DPm, eigenvalues=eig)


def _fixed_turns(island, th, pr):
    g, f = island
    R0, Z0 = _island_seeds()
    res = quix.fixed_points(f, R0, Z0, turns=3, step=0.05, threads=th, progress=pr)
    out = ext.find_fixed_points_batch(R0, Z0, 0.0, 3, 0.05, 1e-4, 40, 1e-9, *g.field_args())
    return res, _fixed_expect(out)


def _fixed_span(island, th, pr):
    g, f = island
    R0, Z0 = _island_seeds(0.5)
    res = quix.fixed_points(f, R0, Z0, span=-3 * TWO_PI, phi=0.5, step=0.05, max_iter=30,
                            residual_tol=1e-10, threads=th, progress=pr)
    h = ext.VectorFieldCylind(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    out = h.find_fixed_points_batch_span(R0, Z0, 0.5, -3 * TWO_PI, 0.05, 1e-4, 30, 1e-10)
    return res, _fixed_expect(out)


TOK_CASES = {
    "poincare-phi-wall": _poincare_phi,
    "poincare-sections": _poincare_sections,
    "poincare-toroidal-wall-backwards": _poincare_twall_backwards,
    "span-map": _span_map,
    "connection-box": _connection(BOX, (np.zeros(1), BOX.R.copy(), BOX.Z.copy())),
    "connection-toroidal": _connection(TWALL, (_CENTERS, TWALL.R.copy(), TWALL.Z.copy())),
    "connection-no-wall": _connection(None, HUGE),
    "iota-profile": _iota,
}
RUNS = [(1, False), (2, False), (2, True)]


def _assert_same(res, want):
    for name, w in want.items():
        got = getattr(res, name)
        assert got.shape == np.shape(w), name
        assert np.array_equal(got, w, equal_nan=True), name


@pytest.mark.parametrize("threads, progress", RUNS)
@pytest.mark.parametrize("case", list(TOK_CASES))
def test_chunked_equals_one_kernel_call(small_chunks, tok, field, case, threads, progress):
    res, want = TOK_CASES[case](tok, field, threads, progress)
    _assert_same(res, want)
    # the scan has lines of different lengths
    lengths = want.get("counts", want.get("L_fwd", want.get("turns_traced")))
    assert len(np.unique(lengths)) >= 2


@pytest.mark.parametrize("threads, progress", RUNS)
@pytest.mark.parametrize("case", [_fixed_turns, _fixed_span], ids=["turns", "span"])
def test_fixed_points_chunked_equals_one_kernel_call(small_chunks, island, case, threads,
                                                     progress):
    res, want = case(island, threads, progress)
    _assert_same(res, want)
    assert set(res.kind.tolist()) >= {PointKind.O, PointKind.X, PointKind.FAILED}


@pytest.fixture
def chunk_sizes(monkeypatch):
    """Seeds per trace_poincare_batch call made by the layer."""
    sizes = []
    real = ext.trace_poincare_batch

    def spy(R, *a, **k):
        sizes.append(len(R))
        return real(R, *a, **k)

    monkeypatch.setattr(quix._analysis._ext, "trace_poincare_batch", spy)
    return sizes


def test_chunks_hold_threads_seeds(small_chunks, chunk_sizes, field):
    quix.poincare(field, SEEDS_R, SEEDS_Z, turns=2, threads=3)
    assert chunk_sizes == [3] * 6 + [2]


def test_chunks_fill_the_kernels_lanes(monkeypatch, chunk_sizes, field):
    """However short the chunks are meant to be, each holds a full group of
    lanes per thread (here all 20 seeds: fewer than 16 x 3)."""
    monkeypatch.setattr(quix._batch, "CHUNK_SECONDS", 0.0)
    quix.poincare(field, SEEDS_R, SEEDS_Z, turns=2, threads=3)
    assert chunk_sizes == [len(SEEDS_R)]


# --- result conventions ----------------------------------------------------------

@pytest.mark.parametrize("run", [
    lambda f: quix.poincare(f, SEEDS_R, SEEDS_Z, turns=12, wall=BOX, step=0.05),
    lambda f: quix.poincare(f, SEEDS_R, SEEDS_Z, turns=12, sections=[0.0, 2.0], step=0.05),
    lambda f: quix.span_map(f, SEEDS_R, SEEDS_Z, iterates=12, span=1.0, wall=BOX, step=0.05),
])
def test_nan_beyond_counts(field, run):
    res = run(field)
    n = res.R.shape[-1]
    assert (res.counts < n).any() and (res.counts == n).any()
    for i in np.ndindex(res.counts.shape):
        c = res.counts[i]
        for a in (res.R, res.Z):
            assert np.isfinite(a[i][:c]).all() and np.isnan(a[i][c:]).all()


SHAPE_CASES = [
    (lambda f, R, Z: quix.poincare(f, R, Z, turns=3), dict(R=(3,), counts=())),
    (lambda f, R, Z: quix.poincare(f, R, Z, turns=3, sections=[0, 1]), dict(R=(2, 3), counts=(2,))),
    (lambda f, R, Z: quix.span_map(f, R, Z, iterates=4), dict(R=(4,), counts=())),
    (lambda f, R, Z: quix.connection_length(f, R, Z, wall=BOX, max_turns=1),
     dict(L_fwd=(), stop_bwd=(), phi_bwd=())),
    (lambda f, R, Z: quix.fixed_points(f, R, Z, turns=1), dict(R=(), DPm=(2, 2), eigenvalues=(2,))),
    (lambda f, R, Z: quix.iota_profile(f, R, Z, turns=2, axis=(1, 0)), dict(iota=(), complete=())),
]


@pytest.mark.parametrize("run, tails", SHAPE_CASES)
def test_result_shapes_follow_seeds(field, run, tails):
    R0, Z0 = np.meshgrid(np.linspace(0.9, 1.3, 4), np.linspace(-0.1, 0.1, 3))
    res = run(field, R0, Z0)
    for name, tail in tails.items():
        assert getattr(res, name).shape == (3, 4) + tail, name
    assert res.R0.shape == res.Z0.shape == (3, 4)
    # a scalar Z0 broadcasts against R0
    res1 = run(field, R0[0], 0.05)
    for name, tail in tails.items():
        assert getattr(res1, name).shape == (4,) + tail, name


def test_connection_length_stop_codes(field, tok):
    wall = quix.Wall.box(0.6, 1.4, -0.4, 0.4)
    R0 = np.array([1.2, 1.6, 1.3, np.nan])
    Z0 = np.array([0.0, 0.0, 0.35, 0.0])
    res = quix.connection_length(field, R0, Z0, wall=wall, max_turns=5, step=0.05)
    want = [Stop.NONE, Stop.GRID_EXIT, Stop.WALL, Stop.NON_FINITE]
    assert res.stop_fwd.tolist() == want and res.stop_bwd.tolist() == want
    # the NaN seed: as the kernel reports it
    out = ext.trace_wall_hits_twall(R0[3:], Z0[3:], 0.0, 5, 0.05, *tok.field_args(), np.zeros(1),
                                    wall.R.copy(), wall.Z.copy())
    assert out[8][0] == out[9][0] == Stop.NON_FINITE
    assert np.array_equal([res.L_fwd[3], res.L_bwd[3]], [out[0][0], out[1][0]], equal_nan=True)
    # a closed surface inside the wall: no length, no strike point
    assert np.isnan([res.L_fwd[0], res.L_bwd[0], res.L[0], res.R_fwd[0], res.Z_bwd[0]]).all()
    # outside the grid from the start: no length
    assert res.L_fwd[1] == res.L_bwd[1] == 0.0
    # the line through (1.3, 0.35) turns on a circle of radius 0.461 about (1, 0): it
    # strikes the box (half-width 0.4) both ways within a turn, on that circle
    for R, Z, L in ((res.R_fwd, res.Z_fwd, res.L_fwd), (res.R_bwd, res.Z_bwd, res.L_bwd)):
        x, z = R[2] - 1.0, Z[2]
        assert max(abs(x), abs(z)) == pytest.approx(0.4, abs=1e-5)
        assert math.hypot(x, z) == pytest.approx(math.hypot(0.3, 0.35), abs=2e-3)
        assert 0 < L[2] < TWO_PI * 1.5


def test_o_point_at_the_axis(field):
    res = quix.fixed_points(field, [1.0, 1.003], [0.0, 0.002], turns=1)
    assert res.kind.tolist() == [PointKind.O, PointKind.O]
    assert np.all((res.residue > 0) & (res.residue < 1))
    assert np.allclose(res.R, 1.0, atol=1e-8) and np.allclose(res.Z, 0.0, atol=1e-8)
    assert np.allclose(abs(res.eigenvalues), 1.0, atol=1e-6)
    # the one-turn map about the axis is a rotation by 2*pi*iota(0): residue sin^2(pi*iota)
    iota0 = fields.iota(0.0, ripple=0.05)
    assert res.residue[1] == pytest.approx(math.sin(math.pi * iota0) ** 2, abs=5e-3)


def test_island_chain_o_and_x_points(island):
    g, f = island
    r, tO, tX = fields.island_chain()
    th = np.concatenate([tO, tX])
    res = quix.fixed_points(f, 1.0 + (r + 0.003) * np.cos(th), (r + 0.003) * np.sin(th),
                            turns=3, step=0.05)
    assert res.kind.tolist() == [PointKind.O] * 3 + [PointKind.X] * 3
    assert np.all((res.residue[:3] > 0) & (res.residue[:3] < 1))
    assert np.all(res.residue[3:] < 0)
    assert np.allclose(res.R, 1.0 + r * np.cos(th), atol=2e-3)
    assert np.allclose(res.Z, r * np.sin(th), atol=2e-3)
    # an area-preserving map: det DPm = 1
    assert np.allclose(np.linalg.det(res.DPm), 1.0, atol=5e-3)


def test_failed_search(field):
    res = quix.fixed_points(field, [1.7, np.nan], [0.0, 0.0], turns=1)
    assert res.kind.tolist() == [PointKind.FAILED] * 2
    assert not res.converged.any()
    for a in (res.R, res.Z, res.DPm, res.eigenvalues, res.trace, res.residue):
        assert np.isnan(a).all()


def test_failed_search_outside_grid_has_no_residual(field):
    res = quix.fixed_points(field, [1.7], [0.0], turns=1)
    assert np.isnan(res.residual).all()


# --- argument errors ---------------------------------------------------------------

_S = dict(R0=[1.1, 1.2], Z0=[0.0, 0.0])


def _call(fn, **kw):
    def run(f):
        args = {**_S, **kw}
        return fn(args.pop("field", f), args.pop("R0"), args.pop("Z0"), **args)
    return run


P, SM, CL, FP, IP = (quix.poincare, quix.span_map, quix.connection_length, quix.fixed_points,
                     quix.iota_profile)
ARG_ERRORS = [
    (_call(P, turns=-1), ValueError, "turns must be at least 0"),
    (_call(P, turns=2.5), TypeError, "turns must be an integer"),
    (_call(P, turns=2, step=0), ValueError, "step must be positive"),
    (_call(P, turns=2, step=np.nan), ValueError, "step must be finite"),
    (_call(P, turns=2, step="0.1"), TypeError, "step must be a real number"),
    (_call(P, turns=2, threads=0), ValueError, "threads must be a positive integer"),
    (_call(P, turns=2, threads=1.5), TypeError, "threads must be an integer"),
    (_call(P, turns=2, direction=2), ValueError, "direction must be 1 or -1"),
    (_call(P, turns=2, phi=0.1, sections=[0.0, 1.0]), ValueError, "either phi or sections"),
    (_call(P, turns=2, sections=[]), ValueError, "sections must be a non-empty"),
    (_call(P, turns=2, sections=[0.0, np.nan]), ValueError, "sections must be"),
    (_call(P, turns=2, sections=[0.0, 1.0], wall=TWALL), ValueError, "toroidally varying wall"),
    (_call(P, turns=2, field="field.npz"), TypeError, "field must be a quix.Field"),
    (_call(P, turns=2, wall=[1.0, 2.0, 2.0]), TypeError, "wall must be a quix.Wall"),
    (_call(P, turns=2, R0=[1.1, 1.2, 1.3]), ValueError, "R0 and Z0 must have the same shape"),
    (_call(P, turns=2, Z0="0"), TypeError, "Z0 must be an array of numbers"),
    (_call(SM, iterates=0), ValueError, "iterates must be at least 1"),
    (_call(SM, iterates=2, span=0.0), ValueError, "span must be non-zero"),
    (_call(SM, iterates=2, wall=TWALL), ValueError, "one polygon"),
    (_call(CL, wall=None, max_turns=-1), ValueError, "max_turns must be at least 0"),
    (_call(CL, wall="box", max_turns=1), TypeError, "wall must be a quix.Wall"),
    (_call(CL, wall=None, max_turns=1, phi=np.inf), ValueError, "phi must be finite"),
    (_call(FP), ValueError, "exactly one of turns and span"),
    (_call(FP, turns=1, span=TWO_PI), ValueError, "exactly one of turns and span"),
    (_call(FP, turns=0), ValueError, "turns must be at least 1"),
    (_call(FP, span=0.0), ValueError, "span must be non-zero"),
    (_call(FP, turns=1, residual_tol=0.0), ValueError, "residual_tol must be positive"),
    (_call(FP, turns=1, max_iter=-1), ValueError, "max_iter must be at least 0"),
    (_call(IP, turns=0, axis=(1, 0)), ValueError, "turns must be at least 1"),
    (_call(IP, axis=1.0), TypeError, "axis must be a pair"),
    (_call(IP, axis=(1.0, np.nan)), ValueError, "axis Z must be finite"),
]


@pytest.mark.parametrize("run, exc, match", ARG_ERRORS)
def test_argument_errors(field, run, exc, match):
    with pytest.raises(exc, match=match):
        run(field)


# --- quix.kernels ------------------------------------------------------------------

KERNEL_NAMES = """
    point_in_wall rk4_step_test interp3d_test trace_poincare_batch trace_map_batch_span
    trace_poincare_batch_twall trace_poincare_multi trace_connection_length_twall
    trace_wall_hits_twall find_fixed_points_batch find_fixed_points_batch_span
    compute_A_matrix_batch progress_DX_pol_along_orbit progress_delta_X_along_orbit
    evolve_delta_X_cycle_along_cycle evolve_delta_X_cycle_along_orbit
    trace_surface_metrics_batch_twall summarize_profile_objectives trace_poincare_beta_sweep
    trace_orbit_along_phi trace_poincare_dpk_growth trace_poincare_dpk_growth_twall
    compute_cycle_perturbation_shift evolve_DPm_along_cycle coil_circular_field
    coil_biot_savart cuda_backend_available
""".split()


def test_kernels_exports():
    assert len(KERNEL_NAMES) == 27
    for name in KERNEL_NAMES:
        assert callable(getattr(kernels, name)), name
        assert name in kernels.__all__
    assert kernels.VectorFieldCylind is ext.VectorFieldCylind
    sig = inspect.signature(kernels.trace_poincare_batch)
    assert list(sig.parameters) == [
        "R_seeds", "Z_seeds", "phi_section", "N_turns", "DPhi", "BR", "BZ", "BPhi",
        "R_grid", "Z_grid", "Phi_grid", "wall_R", "wall_Z", "n_threads", "direction"]
    assert sig.parameters["n_threads"].default == -1 and sig.parameters["direction"].default == 1
    assert sig.parameters["wall_R"].default is inspect.Parameter.empty


def test_kernels_call_the_compiled_functions(tok):
    R0, Z0 = np.array([1.1, 1.25, 1.45]), np.array([0.0, 0.1, 0.3])
    args = (R0, Z0, 0.2, 6, 0.05, *tok.field_args(), E, E)
    for a, b in zip(kernels.trace_poincare_batch(*args, n_threads=1, direction=-1),
                    ext.trace_poincare_batch(*args, n_threads=1, direction=-1)):
        assert np.array_equal(a, b)
    # lists of ints are converted; argument errors are RuntimeError
    square = ([0, 2, 2, 0], [-1, -1, 1, 1])
    assert kernels.point_in_wall(1, 0, *square) is True
    assert kernels.point_in_wall(3, 0, *square) is False
    with pytest.raises(RuntimeError, match="same length"):
        kernels.point_in_wall(1.0, 0.0, [0.0, 2.0, 2.0], [0.0, 1.0])


# --- Ctrl-C --------------------------------------------------------------------------

_SETUP = """
    import numpy as np, quix
    from quix import fields, kernels
    g = fields.tokamak_grid(nR=33, nZ=33, nPhi=17, ripple=0.05, n_ripple=4)
    f = quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    print("running", flush=True)
"""
LONG_CALLS = {
    "layer": "quix.poincare(f, np.linspace(1.05, 1.3, 4), np.zeros(4), turns=200000, threads=2)",
    "cubic": ("quix.span_map(f.with_interpolation('cubic'), np.linspace(1.05, 1.3, 2), "
              "np.zeros(2), iterates=100000, span=6.283185307179586, tol=1e-12, threads=2)"),
    "kernel": ("kernels.trace_wall_hits_twall(np.array([1.1, 1.2]), np.zeros(2), 0.0, 200000, "
               "0.02, *g.field_args(), np.zeros(1), np.array([[0.6, 1.4, 1.4, 0.6]]), "
               "np.array([[-0.4, -0.4, 0.4, 0.4]]), 1)"),
    # single-line kernels: run on a worker while the calling thread polls
    "dpk": ("kernels.trace_poincare_dpk_growth(1.2, 0.0, 0.0, 10**6, 6.283185307179586, 1000, "
            "0.02, *g.field_args())"),
    "orbit": ("kernels.trace_orbit_along_phi(1.2, 0.0, 0.0, 1e6, 1e5, 1, 0.02, 1e-4, "
              "*g.field_args())"),
    "cycle": ("kernels.compute_cycle_perturbation_shift(1.2, 0.0, 0.0, 1e6, 1e5, 0.02, 1e-4, "
              "*g.field_args()[:3], *g.field_args())"),
}


@pytest.mark.parametrize("call", list(LONG_CALLS))
def test_ctrl_c_stops_a_long_call(call):
    code = textwrap.dedent(_SETUP) + LONG_CALLS[call] + "\nprint('finished', flush=True)\n"
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "running"
        time.sleep(0.5)
        assert proc.poll() is None
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert "KeyboardInterrupt" in err
    assert "finished" not in out
    assert proc.returncode != 0
