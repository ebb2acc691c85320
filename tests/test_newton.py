"""Newton fixed-point search: X and O points of an island chain, the
safeguards of the iteration, failure records, argument checks."""

import warnings

import numpy as np
import pytest

import quix
from quix import _quix_ext as ext
from quix import fields

from tangent_helpers import (assert_failed_record, circular_grid, field_kw, island_grid,
                             newton, newton_span, span_map)

M, N_TOR = 3, 2  # the 3/2 chain of fields.island_field
R_AXIS = 1.0


def same_results(a, b):
    return all(np.array_equal(x, y, equal_nan=x.dtype.kind == "f") for x, y in zip(a, b))


@pytest.fixture(scope="module")
def chain():
    """Seeds around each expected X and O point of the 3/2 chain (off in angle
    and radius by 0.1 rad and 5 mm) and the search results."""
    g = island_grid()
    r_res, theta_O, theta_X = fields.island_chain()
    theta = np.concatenate([theta_O, theta_X])
    dth, dr = np.meshgrid([-0.1, 0.1], [-0.005, 0.005])
    th = (theta[:, None] + dth.ravel()).ravel()
    r = r_res + np.tile(dr.ravel(), len(theta))
    R, Z = R_AXIS + r * np.cos(th), r * np.sin(th)
    return g, R, Z, newton(g, R, Z, phi_section=0.0, m_turns=M)


def distinct_points(out):
    ok = out[3] == 1
    pts = {}
    for i in np.flatnonzero(ok):
        key = (round(out[0][i], 6), round(out[1][i], 6))
        pts.setdefault(key, i)
    return sorted(pts.values(), key=lambda i: np.arctan2(out[1][i], out[0][i] - R_AXIS) % (2 * np.pi))


def test_island_chain_x_and_o_points_alternate(chain):
    g, R, Z, out = chain
    Ro, Zo, res, conv, DPm, er, ei, pt = out
    assert (conv == 1).all() and (res < 1e-9).all()
    idx = distinct_points(out)
    assert len(idx) == 2 * M
    r_res, theta_O, theta_X = fields.island_chain()
    theta = np.arctan2(Zo[idx], Ro[idx] - R_AXIS)
    types = pt[idx]
    # alternating around the resonant circle ...
    assert types.tolist() in ([0, 1] * M, [1, 0] * M)
    # ... with the O points where the resonant part of the flux function
    # peaks and the X points half-way between
    for t, th in zip(types, theta):
        ref = theta_X if t == 1 else theta_O
        assert abs(np.angle(np.exp(1j * (th - ref)))).min() < 0.02
    np.testing.assert_allclose(np.hypot(Ro[idx] - R_AXIS, Zo[idx]), r_res, atol=5e-3)

    for i in idx:
        det = DPm[i, 0] * DPm[i, 3] - DPm[i, 1] * DPm[i, 2]
        assert det == pytest.approx(1.0, abs=2e-3)
        if pt[i] == 1:  # X point: real pair l, 1/l
            assert (ei[i] == 0).all()
            assert er[i, 0] * er[i, 1] == pytest.approx(1.0, abs=2e-3)
            assert max(abs(er[i])) > 1.3 and min(abs(er[i])) < 0.77
        else:  # O point: complex pair on the unit circle
            assert ei[i, 0] == -ei[i, 1] and ei[i, 0] > 0.1 and er[i, 0] == er[i, 1]
            assert np.hypot(er[i, 0], ei[i, 0]) == pytest.approx(1.0, abs=1e-3)


def test_island_chain_points_are_periodic(chain):
    """Each point maps back onto itself after m = 3 turns of the traced map
    (and is moved by one turn, so its period is not 1)."""
    g, R, Z, out = chain
    idx = distinct_points(out)
    Rp, Zp = out[0][idx], out[1][idx]
    mR, mZ = span_map(g, Rp, Zp, 0.0, 2 * np.pi * M)
    assert np.hypot(mR - Rp, mZ - Zp).max() < 1e-8
    mR, mZ = span_map(g, Rp, Zp, 0.0, 2 * np.pi)
    assert np.hypot(mR - Rp, mZ - Zp).min() > 0.3


def test_span_search_and_handle_agree_with_turn_search(chain):
    g, R, Z, out = chain
    span = newton_span(g, R, Z, 0.0, 2 * np.pi * M)
    assert same_results(out, span)
    h = quix.kernels.VectorFieldCylind(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    assert same_results(out, h.find_fixed_points_batch_span(R, Z, 0.0, 2 * np.pi * M))


@pytest.mark.parametrize("n_threads", [1, 2, 3, 0, -5, 64])
def test_results_do_not_depend_on_thread_count(chain, n_threads):
    g, R, Z, out = chain
    R = np.append(R, [np.nan, 2.0])  # two failing seeds in the batch
    Z = np.append(Z, [0.0, 0.0])
    ref = newton(g, R, Z, 0.0, M, n_threads=1)
    assert same_results(newton(g, R, Z, 0.0, M, n_threads=n_threads), ref)
    assert same_results([a[:-2] for a in ref], out)
    assert_failed_record(ref, len(R) - 2)
    assert_failed_record(ref, len(R) - 1)


# --- the safeguarded iteration on circular surfaces ---------------------------

def test_seed_on_the_magnetic_axis_converges_at_once():
    """The axis (1, 0) is a grid node where BR = BZ = 0: the residual is exactly
    0 and the seed is returned unchanged. DPm turns by about 2*pi/q(0) (the
    one-sided node derivatives of the trilinear field are only first-order
    accurate there, hence the loose bound) and the axis is an O point."""
    out = newton(circular_grid(), 1.0, 0.0)
    assert out[3][0] == 1 and out[0][0] == 1.0 and out[1][0] == 0.0 and out[2][0] == 0.0
    assert out[7][0] == 0
    er, ei = out[5][0], out[6][0]
    assert er[0] == er[1] and ei[0] == -ei[1] > 0
    assert np.hypot(er[0], ei[0]) == pytest.approx(1.0, abs=2e-3)
    w = 2 * np.pi - 2 * np.pi / 1.1  # the turn angle folded into [0, pi]
    assert np.arctan2(ei[0], er[0]) == pytest.approx(w, abs=0.15)


def test_residual_must_fall_strictly_below_tol():
    g = circular_grid()
    r0 = newton(g, 1.05, 0.0, tol=np.inf)[2][0]
    assert 0.01 < r0 < 0.1
    at = newton(g, 1.05, 0.0, tol=r0, max_iter=1)
    assert at[3][0] == 0 and np.isnan(at[0][0])
    above = newton(g, 1.05, 0.0, tol=np.nextafter(r0, 1.0), max_iter=1)
    assert above[3][0] == 1 and above[0][0] == 1.05 and above[2][0] == r0


def test_point_reached_by_the_last_step_is_not_tested():
    g = circular_grid()
    runs = [newton(g, 1.06, 0.02, max_iter=k) for k in range(1, 41)]
    k = next(i for i, out in enumerate(runs) if out[3][0] == 1)  # max_iter = k + 1
    assert k >= 1
    last = runs[k - 1]  # one iteration fewer
    assert last[3][0] == 0 and np.isnan(last[0][0]) and last[7][0] == -1
    assert last[2][0] < 1e-9  # the point it stopped at would have passed
    np.testing.assert_allclose([runs[k][0][0], runs[k][1][0]], [1.0, 0.0], atol=1e-8)


@pytest.mark.parametrize("d, reached", [(0.06, True), (0.12, True), (0.13, False), (0.2, False)])
def test_trust_radius_is_measured_from_the_seed(d, reached):
    """Node spacing 1/64 gives r_max = 0.125: the axis is found from seeds
    closer than that and never from seeds farther away."""
    g = circular_grid()
    R0, Z0 = R_AXIS + d * np.cos(0.4), d * np.sin(0.4)
    out = newton(g, R0, Z0, max_iter=200)
    if reached:
        assert out[3][0] == 1
        np.testing.assert_allclose([out[0][0], out[1][0]], [1.0, 0.0], atol=1e-8)
    else:
        assert out[3][0] == 0 and np.isnan(out[0][0])
        assert 1e-4 < out[2][0] < 1e30  # the search ran and stalled at the radius


def test_fd_eps_has_no_effect(chain):
    g, R, Z, _ = chain
    a = newton(g, R[:6], Z[:6], 0.0, M, fd_eps=1.0)
    b = newton(g, R[:6], Z[:6], 0.0, M, fd_eps=1e-12)
    assert same_results(a, b)


@pytest.mark.parametrize("R0, Z0, kw", [
    (2.0, 0.0, {}),                               # outside the grid box
    (1.1, 0.6, {}),
    (np.nan, 0.0, {}),
    (1.1, 0.0, dict(m_turns=0)),
    (1.1, 0.0, dict(DPhi=0.0)),
    (1.1, 0.0, dict(DPhi=np.nan)),
    (1.1, 0.0, dict(max_iter=0)),
    (1.1, 0.0, dict(max_iter=-3)),
    (1.1, 0.0, dict(phi_section=np.nan)),         # no map from a non-finite angle
    (1.1, 0.0, dict(phi_section=np.inf)),
])
def test_failed_searches_give_the_initial_record(R0, Z0, kw):
    kw = dict(dict(phi_section=0.0, m_turns=1), **kw)
    assert_failed_record(newton(circular_grid(), R0, Z0, **kw), 0)


@pytest.mark.parametrize("span", [0.0, 1e-14, np.nan, np.inf])
def test_invalid_span_gives_the_initial_record(span):
    assert_failed_record(newton_span(circular_grid(), 1.1, 0.0, 0.0, span), 0)


# --- arguments, shapes, errors ------------------------------------------------

def call(fn, R, Z, g=None, **kw):
    g = g or circular_grid()
    period = 1 if fn is ext.find_fixed_points_batch else 2 * np.pi
    return fn(R, Z, 0.0, period, **kw, **field_kw(g))


FUNCS = [ext.find_fixed_points_batch, ext.find_fixed_points_batch_span]


@pytest.mark.parametrize("fn", FUNCS)
def test_outputs_and_empty_batch(fn):
    out = call(fn, [1.1, 1.0], [0.0, 0.0])
    assert [a.dtype for a in out] == [np.float64] * 3 + [np.int32] + [np.float64] * 3 + [np.int32]
    assert [a.shape for a in out] == [(2,)] * 4 + [(2, 4), (2, 2), (2, 2), (2,)]
    empty = call(fn, np.array([]), [])
    assert [a.shape for a in empty] == [(0,)] * 4 + [(0, 4), (0, 2), (0, 2), (0,)]
    g = circular_grid()
    h = quix.kernels.VectorFieldCylind(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    empty = h.find_fixed_points_batch_span([], [], 0.0, 1.0)
    assert [a.shape for a in empty] == [(0,)] * 4 + [(0, 4), (0, 2), (0, 2), (0,)]


def test_positional_call_and_conversion():
    g = circular_grid()
    a = ext.find_fixed_points_batch([1.05], np.array([0.01], np.float32), 0.0, 1, 0.05, 1e-4,
                                    40, 1e-9, *g.field_args(), 1)
    b = newton(g, 1.05, np.float32(0.01))
    assert same_results(a, b) and a[3][0] == 1


@pytest.mark.parametrize("fn", FUNCS)
def test_argument_errors(fn):
    g = circular_grid()
    with pytest.raises(RuntimeError, match="^R_seeds and Z_seeds must have the same length$"):
        call(fn, [1.1, 1.2], [0.0])
    short = fields.Grid(g.R, g.Z, g.Phi, g.BR, g.BZ[:-1], g.BPhi)
    with pytest.raises(RuntimeError, match="^BR, BZ and BPhi must each have size nR\\*nZ\\*nPhi$"):
        call(fn, [1.1], [0.0], g=short)
    # the seed-length check comes before the grid-size check
    with pytest.raises(RuntimeError, match="^R_seeds and Z_seeds"):
        call(fn, [1.1], [], g=short)
    flat = fields.Grid(g.R[:1], g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    with pytest.raises(RuntimeError, match="^R_grid, Z_grid and Phi_grid have invalid lengths$"):
        call(fn, [1.1], [0.0], g=flat)


@pytest.mark.parametrize("fn", FUNCS)
def test_contiguity_errors_name_the_last_offender(fn):
    g = circular_grid()
    strided = lambda a: np.repeat(a, 2)[::2]
    R = strided(np.array([1.1, 1.2]))
    with pytest.raises(RuntimeError, match="^R_seeds must be C-contiguous$"):
        call(fn, R, [0.0, 0.0])
    bad = fields.Grid(g.R, g.Z, strided(g.Phi), strided(g.BR), g.BZ, g.BPhi)
    with pytest.raises(RuntimeError, match="^Phi_grid must be C-contiguous$"):
        call(fn, R, [0.0, 0.0], g=bad)
    bad = fields.Grid(g.R, g.Z, g.Phi, strided(g.BR), g.BZ, g.BPhi)
    with pytest.raises(RuntimeError, match="^BR must be C-contiguous$"):
        call(fn, R, [0.0, 0.0], g=bad)


def test_handle_method_checks_and_defaults():
    g = circular_grid()
    h = quix.kernels.VectorFieldCylind(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    with pytest.raises(RuntimeError, match="^R_seeds and Z_seeds must have the same length$"):
        h.find_fixed_points_batch_span([1.1], [0.0, 0.1], 0.0, 2 * np.pi)
    strided = np.repeat([1.1, 1.05], 2)[::2]
    with pytest.raises(RuntimeError, match="^R_seeds must be C-contiguous$"):
        h.find_fixed_points_batch_span(strided, [0.0, 0.0], 0.0, 2 * np.pi)
    out = h.find_fixed_points_batch_span([1.05, 2.0], [0.01, 0.0], 0.0, 2 * np.pi)
    assert same_results(out, newton_span(g, [1.05, 2.0], [0.01, 0.0], 0.0, 2 * np.pi))
    assert out[3].tolist() == [1, 0]
    assert h.find_fixed_points_batch_span.__doc__.rstrip().endswith(
        "Parallel arbitrary-span fixed-point Newton using this field handle.")


@pytest.mark.parametrize("name", ["R", "Z", "Phi", "BR", "BZ", "BPhi"])
def test_handle_method_names_its_stored_arrays(name):
    """The handle keeps the arrays it was given; one that has since turned
    non-contiguous is reported under its constructor name, as in
    trace_map_batch_span."""
    g = circular_grid()
    arrays = dict(R=g.R, Z=g.Z, Phi=g.Phi, BR=g.BR, BZ=g.BZ, BPhi=g.BPhi)
    a = np.ascontiguousarray(arrays[name], dtype=float).ravel()
    view = np.zeros(2 * a.size)[:a.size]  # contiguous now, can be restrided in place
    view[:] = a
    arrays[name] = view
    h = quix.kernels.VectorFieldCylind(**arrays)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            view.strides = (16,)
        except AttributeError:
            pytest.skip("this NumPy cannot restride an array in place")
    assert not view.flags.c_contiguous
    msg = f"^{name} must be C-contiguous$"
    with pytest.raises(RuntimeError, match=msg):
        h.find_fixed_points_batch_span([1.05], [0.0], 0.0, 2 * np.pi)
    with pytest.raises(RuntimeError, match=msg):
        h.trace_map_batch_span([1.05], [0.0], 0.0, 2 * np.pi, 1, 0.05)


def test_docstrings():
    assert ext.find_fixed_points_batch.__doc__.endswith(
        "Parallel Newton search for P^n fixed points (X/O points).\n"
        "Each seed is refined independently in its own thread.\n"
        "Returns (R_out, Z_out, residual, converged, DPm[N,4],\n"
        "         eig_r[N,2], eig_i[N,2], point_type[N]).\n"
        "point_type: 1=real stable/unstable X-point, 0=not X, -1=not converged.\n")
    assert ext.find_fixed_points_batch_span.__doc__.endswith(
        "Parallel Newton search for fixed points of an arbitrary toroidal-span map.\n"
        "Use map_span=m*2*pi/Nfp for stellarator field-period island chains.\n"
        "Returns the same tuple layout as find_fixed_points_batch.\n")
