"""The example analyses run end to end and write their results and figures."""

import numpy as np
import pytest

from quix import demo, examples, fields

FIGURES = {"stellarator_poincare.png", "stellarator_iota.png",
           "stellarator_connection_length.png", "tokamak_poincare.png", "tokamak_iota.png",
           "tokamak_connection_length.png", "diverted_poincare.png",
           "diverted_connection_length.png"}


@pytest.fixture(scope="module")
def out(tmp_path_factory):
    d = tmp_path_factory.mktemp("demo")
    assert demo.run(d, quick=True) == 0
    return d


def test_demo_writes_every_file(out):
    names = {p.name for p in out.iterdir()}
    assert names == FIGURES | {"poincare.npz", "iota_profile.txt", "fixed_points.txt",
                               "fixed_points_cubic.txt",
                               "connection_length.txt", "stellarator.npz",
                               "stellarator_fixed_points.txt", "diverted_tokamak.geqdsk",
                               "rmp.coils", "diverted.npz"}
    for name in FIGURES:
        assert (out / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_tokamak_results_match_the_analytic_field(out):
    prof = np.loadtxt(out / "iota_profile.txt")
    r, iota, exact = prof.T
    core = r < fields.island_chain(**examples.TOKAMAK_PARAMS)[0] - 0.1
    assert np.abs(iota - exact)[core].max() < 1e-3
    kinds = [line.split()[0] for line in (out / "fixed_points.txt").read_text().splitlines()[1:]]
    assert sorted(kinds) == ["O"] * 3 + ["X"] * 3
    # on the tricubic model the three O points (and the three X points) have
    # one trace, as the field's 3-fold symmetry says
    rows = [line.split() for line in (out / "fixed_points_cubic.txt").read_text().splitlines()[1:]]
    for kind in "OX":
        traces = [float(r[3]) for r in rows if r[0] == kind]
        assert len(traces) == 3 and max(traces) - min(traces) < 1e-5
    conn = np.loadtxt(out / "connection_length.txt")
    inside, outside = conn[conn[:, 0] < 0.29], conn[conn[:, 0] > 0.31]
    assert (inside[:, 3] == 0).all() and (outside[:, 3] == 1).all()


def test_stellarator_shows_the_edge_chain_and_a_stochastic_edge(out):
    d = np.load(out / "stellarator.npz")
    assert len(d["X"]) == 8 and len(d["O"]) == 8
    # the chain lies between the confined core and the lines that reach the wall
    L = d["L"]
    assert np.isnan(L).any() and np.isfinite(L).any()
    assert np.nanmax(L) > 20 * np.nanmin(L)


def test_diverted_tokamak_from_its_files(out):
    d = np.load(out / "diverted.npz")
    # the q the field lines give against the q the g-EQDSK file states
    assert np.abs(d["q_traced"] / d["q_file"] - 1).max() < 5e-3
    # the X point of the perturbed field lies on the file's separatrix
    from quix import Equilibrium

    eq = Equilibrium.from_geqdsk(out / "diverted_tokamak.geqdsk")
    assert abs(eq.psi_n(*d["x_point"]) - 1) < 2e-3
    # lines from the core stay; the map holds confined lines (NaN) and lines
    # that reach the divertor after more than a turn inside the stochastic layer
    assert (np.isfinite(d["poincare_R"][0])).all()
    L = d["L"]
    assert np.isnan(L).any() and np.nanmax(L) > 2 * np.pi * eq.axis[0]
