"""Field core: interpolation, RK4 step, wall polygons, diagnostic entry points."""


import numpy as np
import pytest

import quix
from quix import _quix_ext as ext

from conftest import linear_grid, literal_rk4, needs_cxx, run_cpp_check

REGISTRATION_ORDER = [
    "VectorFieldCylind", "point_in_wall", "rk4_step_test", "interp3d_test",
    "trace_poincare_batch", "trace_map_batch_span", "trace_poincare_batch_twall",
    "trace_poincare_multi", "trace_connection_length_twall", "trace_wall_hits_twall",
    "find_fixed_points_batch", "find_fixed_points_batch_span", "compute_A_matrix_batch",
    "progress_DX_pol_along_orbit", "progress_delta_X_along_orbit",
    "evolve_delta_X_cycle_along_cycle", "evolve_delta_X_cycle_along_orbit",
    "trace_surface_metrics_batch_twall", "summarize_profile_objectives",
    "trace_poincare_beta_sweep", "trace_orbit_along_phi", "trace_poincare_dpk_growth",
    "trace_poincare_dpk_growth_twall", "compute_cycle_perturbation_shift",
    "evolve_DPm_along_cycle", "coil_circular_field", "coil_biot_savart",
    "cuda_backend_available",
]


def test_module_attributes_and_registration_order():
    assert ext.__version__ == "0.2.0" and quix.__version__ == "0.2.0"
    assert ext.available is True
    names = [n for n in vars(ext) if not n.startswith("_")]
    # the two attributes are set before any registration
    assert names.index("available") < names.index("VectorFieldCylind")
    assert [n for n in names if n != "available"] == REGISTRATION_ORDER
    for name in REGISTRATION_ORDER:
        exported = getattr(quix.kernels, name)
        assert getattr(exported, "__wrapped__", exported) is getattr(ext, name)
    for name in ("point_in_wall", "rk4_step_test", "interp3d_test"):
        assert getattr(ext, name).__doc__.count("\n") <= 1  # signature line only


@needs_cxx
def test_wall_index_gives_the_answers_of_point_in_wall(tmp_path):
    """The indexed polygon and toroidal-wall tests against point_in_wall and
    point_in_toroidal_wall: random, star, self-crossing and degenerate
    polygons, points on vertex heights and edges, non-finite points; the
    nearest centre for even and uneven spacings and exact ties."""
    run_cpp_check(tmp_path, "wall_index_check", ['field/wall.cpp', 'field/field.cpp'])


@needs_cxx
def test_cpp_core_checks(tmp_path):
    """Fused evaluator bit-identical to the per-component interpolators (random
    points inside and outside, grids with NaN and inf samples, non-uniform phi),
    exact slopes of a linear field, angle reduction, nearest wall polygon."""
    run_cpp_check(tmp_path, "field_check", ['field/field.cpp', 'field/wall.cpp'])


# --- interpolation -----------------------------------------------------------

def interp(R, Z, phi, data, g):
    return ext.interp3d_test(R, Z, phi, data, *g)


@pytest.fixture
def lin():
    Rg, Zg, Pg, d = linear_grid()
    return (Rg, Zg, Pg), d


def test_linear_field_is_reproduced(lin):
    g, d = lin
    rng = np.random.default_rng(0)
    for R, Z in zip(rng.uniform(1, 2, 50), rng.uniform(-0.5, 0.5, 50)):
        phi = rng.uniform(0, 2 * np.pi)
        assert interp(R, Z, phi, d, g) == pytest.approx(1 + 2 * R - 3 * Z + 0.5 * phi, abs=1e-12)


def test_boundaries_are_inclusive(lin):
    (Rg, Zg, Pg), d = lin
    g = (Rg, Zg, Pg)
    for R, Z in [(2.0, 0.5), (1.0, -0.5), (2.0, -0.5)]:
        assert interp(R, Z, 0.0, d, g) == pytest.approx(1 + 2 * R - 3 * Z)
    for R, Z in [(np.nextafter(2.0, 3), 0.0), (np.nextafter(1.0, 0), 0.0),
                 (1.5, np.nextafter(0.5, 1)), (1.5, np.nextafter(-0.5, -1)),
                 (np.nan, 0.0), (1.5, np.inf)]:
        assert np.isnan(interp(R, Z, 0.0, d, g))
    assert np.isnan(interp(1.5, 0.0, np.nan, d, g))


def test_phi_is_periodic(lin):
    g, d = lin
    P = 2 * np.pi
    ref = interp(1.3, 0.1, 1.0, d, g)
    for phi in (1.0 + P, 1.0 - P, 1.0 + 7 * P, 1.0 - 3 * P):
        assert interp(1.3, 0.1, phi, d, g) == pytest.approx(ref, abs=1e-12)
    # negative angles wrap to the end of the period
    assert interp(1.3, 0.1, -0.5, d, g) == pytest.approx(interp(1.3, 0.1, P - 0.5, d, g), abs=1e-12)


def test_field_period_grid_wraps_with_its_own_period():
    Rg, Zg = np.linspace(1, 2, 3), np.linspace(-1, 1, 3)
    Pg = np.linspace(0.0, 2 * np.pi / 5, 9)
    d = np.broadcast_to(np.sin(5 * Pg), (3, 3, 9)).ravel().copy()
    g = (Rg, Zg, Pg)
    for phi in (0.1, 0.1 + 2 * np.pi / 5, 0.1 - 4 * np.pi / 5):
        assert interp(1.5, 0.0, phi, d, g) == pytest.approx(interp(1.5, 0.0, 0.1, d, g), abs=1e-13)


def test_axisymmetric_grid_ignores_phi():
    Rg, Zg, Pg = np.array([1.0, 2.0]), np.array([0.0, 1.0]), np.array([0.0])
    d = np.array([1.0, 2.0, 3.0, 4.0])  # [R][Z]
    # bilinear in (R, Z) by hand: 1*.75*.5 + 2*.75*.5 + 3*.25*.5 + 4*.25*.5 = 2
    vals = {interp(1.25, 0.5, phi, d, (Rg, Zg, Pg)) for phi in (0.0, 1.0, -7.0, 100.0, np.pi)}
    assert vals == {2.0}


def test_one_nan_corner_poisons_its_cells(lin):
    (Rg, Zg, Pg), d = lin
    d = d.copy().reshape(len(Rg), len(Zg), len(Pg))
    d[2, 1, 3] = np.nan
    d = d.ravel()
    g = (Rg, Zg, Pg)
    # exactly on a neighbouring node of the same cell: weight of the NaN corner is zero
    assert np.isnan(interp(Rg[2], Zg[1], Pg[2] + 1e-9, d, g))
    assert np.isnan(interp(Rg[1], Zg[1], Pg[3], d, g))  # cell (1, 1, 3)
    # a cell that does not touch the NaN sample is unaffected
    assert np.isfinite(interp(Rg[0] + 0.01, Zg[2] + 0.01, Pg[0] + 0.01, d, g))


def test_degenerate_axis_span_gives_nan():
    Pg = np.array([0.0, 2 * np.pi])
    d = np.ones(2 * 2 * 2)
    assert np.isnan(ext.interp3d_test(1.0, 0.0, 0.0, d, np.array([1.0, 1.0]), np.array([-1.0, 1.0]), Pg))
    assert np.isnan(ext.interp3d_test(1.0, 0.0, 0.0, d, np.array([1.0, 2.0]), np.array([0.0, 0.0]), Pg))
    assert np.isnan(ext.interp3d_test(1.5, 0.0, 0.0, d, np.array([1.0, np.inf]), np.array([-1.0, 1.0]), Pg))
    assert np.isnan(ext.interp3d_test(1.5, 0.0, 0.0, d, np.array([1.0, 2.0]), np.array([-1.0, 1.0]),
                                      np.array([1.0, 1.0])))


# --- RK4 step ------------------------------------------------------------------

def test_rk4_step_bit_identical_to_literal_step(tok):
    g = tok
    BR = g.BR.copy()
    BR[::97] = np.nan  # scattered NaN samples
    BZ = g.BZ.copy()
    BZ[5::131] = np.inf
    from quix.fields import Grid
    gn = Grid(g.R, g.Z, g.Phi, BR, BZ, g.BPhi)
    rng = np.random.default_rng(1)
    for _ in range(300):
        R, Z = rng.uniform(0.4, 1.6), rng.uniform(-0.6, 0.6)  # some outside the grid
        phi, h = rng.uniform(-10, 10), rng.choice([0.05, -0.05, 0.3, 1e-3])
        got = ext.rk4_step_test(R, Z, phi, h, *gn.field_args())
        assert got == literal_rk4(R, Z, phi, h, gn)


def uniform_field(c=0.2, B0=1.0):
    Rg, Zg, Pg = np.linspace(0.5, 3.0, 6), np.linspace(-1, 1, 3), np.linspace(0, 2 * np.pi, 4)
    n = 6 * 3 * 4
    return (np.full(n, c), np.zeros(n), np.full(n, B0), Rg, Zg, Pg)


def test_rk4_uniform_field_fourth_order():
    # dR/dphi = R*c/B0  =>  R(phi) = R0*exp(c*phi/B0)
    args = uniform_field()
    errors = []
    for n in (8, 16, 32):
        R, Z, h = 1.0, 0.0, 2.0 / n
        for k in range(n):
            R, Z = ext.rk4_step_test(R, Z, k * h, h, *args)
        assert Z == 0.0
        errors.append(abs(R - np.exp(0.2 * 2.0)))
    for coarse, fine in zip(errors, errors[1:]):
        assert 14 < coarse / fine < 18
    # a negative step goes back
    R, _ = ext.rk4_step_test(1.0, 0.0, 0.0, -0.25, *args)
    assert R == pytest.approx(np.exp(-0.05), rel=1e-8)


@pytest.mark.parametrize("BPhi_value", [0.0, 1e-12, -1e-12, np.nan, np.inf])
def test_rk4_vanishing_or_bad_toroidal_field_gives_zero_slopes(BPhi_value):
    BR, BZ, BPhi, Rg, Zg, Pg = uniform_field()
    BPhi = np.full_like(BPhi, BPhi_value)
    assert ext.rk4_step_test(1.2, 0.3, 0.0, 0.1, BR, BZ + 1.0, BPhi, Rg, Zg, Pg) == (1.2, 0.3)


def test_rk4_frozen_cases(tok):
    args = tok.field_args()
    assert ext.rk4_step_test(1.2, 0.1, 0.3, 0.0, *args) == (1.2, 0.1)          # h = 0
    assert ext.rk4_step_test(2.0, 0.1, 0.3, 0.1, *args) == (2.0, 0.1)          # outside
    R, Z = ext.rk4_step_test(np.nan, 0.1, 0.3, 0.1, *args)
    assert np.isnan(R) and Z == 0.1
    n = tok.BR.size
    tor = (np.zeros(n), np.zeros(n), tok.BPhi, tok.R, tok.Z, tok.Phi)
    assert ext.rk4_step_test(1.2, 0.1, 0.3, 0.7, *tor) == (1.2, 0.1)


def test_rk4_circle_field_keeps_radius(tok):
    # lines of circular_field stay on their circle (up to the interpolation error)
    R, Z, h = 1.25, 0.0, 0.05
    for k in range(40):
        R, Z = ext.rk4_step_test(R, Z, k * h, h, *tok.field_args())
    assert np.hypot(R - 1.0, Z) == pytest.approx(0.25, abs=2e-3)


# --- wall polygons ---------------------------------------------------------------

SQUARE = ([1.0, 2.0, 2.0, 1.0], [-0.5, -0.5, 0.5, 0.5])


@pytest.mark.parametrize("wall", [SQUARE, (SQUARE[0] + [1.0], SQUARE[1] + [-0.5])])
@pytest.mark.parametrize("point,inside", [((1.5, 0.0), True), ((2.5, 0.0), False),
                                          ((1.5, 1.0), False), ((0.5, 0.0), False),
                                          ((np.nan, 0.0), False), ((1.5, np.nan), False)])
def test_point_in_wall_square(wall, point, inside):
    assert ext.point_in_wall(*point, np.array(wall[0]), np.array(wall[1])) is inside


def test_point_in_wall_degenerate_polygons():
    assert ext.point_in_wall(1.5, 0.0, np.array([]), np.array([])) is False
    assert ext.point_in_wall(1.5, 0.0, np.array([1.0, 2.0]), np.array([-1.0, 1.0])) is False
    # a concave polygon (an L shape): the notch is outside
    wr = np.array([0.0, 2.0, 2.0, 1.0, 1.0, 0.0])
    wz = np.array([0.0, 0.0, 1.0, 1.0, 2.0, 2.0])
    assert ext.point_in_wall(0.5, 1.5, wr, wz) and not ext.point_in_wall(1.5, 1.5, wr, wz)


# --- argument checks of the diagnostic entry points --------------------------------

def test_array_conversion_accepted(lin):
    (Rg, Zg, Pg), d = lin
    ref = interp(1.3, 0.1, 1.0, d, (Rg, Zg, Pg))
    assert ext.interp3d_test(1.3, 0.1, 1.0, d.astype(np.float32).astype(np.float64), list(Rg),
                             Zg.astype(np.float32), Pg) == pytest.approx(ref, rel=1e-6)
    assert ext.point_in_wall(1.5, 0, [1, 2, 2, 1], np.array([-1, -1, 1, 1], dtype=np.int64))


def test_bad_arguments_rejected(tok, lin):
    (Rg, Zg, Pg), d = lin
    BR, BZ, BPhi, R, Z, P = tok.field_args()
    cases = [
        (lambda: ext.point_in_wall(1.5, 0, np.array(SQUARE[0]), np.array(SQUARE[1][:3])),
         "wall_R and wall_Z must have the same length"),
        (lambda: ext.point_in_wall(1.5, 0, np.zeros(8)[::2], np.zeros(4)), "wall_R must be C-contiguous"),
        (lambda: ext.point_in_wall(1.5, 0, np.zeros(8)[::2], np.zeros(8)[::2]), "wall_Z must be C-contiguous"),
        (lambda: ext.interp3d_test(1, 0, 0, d, Rg[:1], Zg, Pg), "R_grid, Z_grid and Phi_grid have invalid lengths"),
        (lambda: ext.interp3d_test(1, 0, 0, d, Rg, Zg, Pg[:0]), "R_grid, Z_grid and Phi_grid have invalid lengths"),
        (lambda: ext.interp3d_test(1, 0, 0, d[:-1], Rg, Zg, Pg), "data must have size nR*nZ*nPhi"),
        (lambda: ext.interp3d_test(1, 0, 0, np.repeat(d, 2)[::2], Rg, Zg, Pg), "data must be C-contiguous"),
        (lambda: ext.interp3d_test(1, 0, 0, d, np.repeat(Rg, 2)[::2], Zg, Pg), "R_grid must be C-contiguous"),
        (lambda: ext.rk4_step_test(1, 0, 0, 0.1, BR, BZ[:-1], BPhi, R, Z, P),
         "BR, BZ and BPhi must each have size nR*nZ*nPhi"),
        (lambda: ext.rk4_step_test(1, 0, 0, 0.1, BR, BZ, BPhi, R, Z[:1], P),
         "R_grid, Z_grid and Phi_grid have invalid lengths"),
        # sizes are checked before contiguity; the last non-contiguous array is named
        (lambda: ext.rk4_step_test(1, 0, 0, 0.1, np.repeat(BR, 2)[::2], BZ, BPhi, R, Z,
                                   np.repeat(P, 2)[::2]), "Phi_grid must be C-contiguous"),
        (lambda: ext.rk4_step_test(1, 0, 0, 0.1, np.repeat(BR, 2)[::2], BZ, BPhi, R, Z, P),
         "BR must be C-contiguous"),
    ]
    for call, msg in cases:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == msg


def test_multidimensional_component_counts_all_elements(tok):
    BR, BZ, BPhi, R, Z, P = tok.field_args()
    shape = (len(R), len(Z), len(P))
    a = ext.rk4_step_test(1.2, 0.1, 0.3, 0.1, BR.reshape(shape), BZ.reshape(shape), BPhi, R, Z, P)
    assert a == ext.rk4_step_test(1.2, 0.1, 0.3, 0.1, BR, BZ, BPhi, R, Z, P)
