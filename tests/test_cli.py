"""The `quix` command line, run in subprocesses so exit status and stderr are real."""

import ast
import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quix
from quix import fields
from quix.examples import limiter_wall

ROOT = Path(__file__).resolve().parents[1]
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
TIME = re.compile(r"\bin \d+\.\d+ s\b")


def quix_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "quix", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def d(tmp_path_factory):
    """Input files: a small tokamak field (lines on circles about (1, 0), q = 1.1 + 1.5 r^2),
    the same with a limiter wall, and broken variants of it."""
    d = tmp_path_factory.mktemp("cli_inputs")
    g = fields.tokamak_grid(nR=33, nZ=33, nPhi=17)
    arrays = dict(R=g.R, Z=g.Z, Phi=g.Phi, BR=g.BR, BZ=g.BZ, BPhi=g.BPhi)
    np.savez(d / "field.npz", **arrays)
    wall_R, wall_Z = limiter_wall().polygon()
    np.savez(d / "walled.npz", **arrays, wall_R=wall_R, wall_Z=wall_Z)
    np.savez(d / "no_bz.npz", **{k: v for k, v in arrays.items() if k != "BZ"})
    np.savez(d / "bad_shape.npz", **{**arrays, "BR": g.BR[:-1]})
    # the closing plane phi = 2*pi dropped
    open_ = {k: v.reshape(33, 33, 17)[:, :, :-1].ravel() for k, v in arrays.items()
             if k.startswith("B")}
    np.savez(d / "open.npz", R=g.R, Z=g.Z, Phi=g.Phi[:-1], **open_)
    (d / "notes.txt").write_text("R Z Phi\n1 2 3\n")
    (d / "empty.txt").write_text("")
    (d / "blocker").write_text("a regular file\n")
    return d


def check_run(run, out: Path, stem: str):
    """Exit 0, a quiet stderr, the PNG and .npz in out, a timed summary; returns the .npz."""
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert TIME.search(run.stdout.splitlines()[0]), run.stdout
    assert (out / f"{stem}.png").read_bytes()[:8] == PNG_MAGIC
    with np.load(out / f"{stem}.npz") as z:
        return {k: z[k] for k in z.files}


# -- bad input ------------------------------------------------------------------------

F = "{d}/field.npz"
QUICK = ("--turns", "2", "--no-progress")

ERRORS = [
    pytest.param([], "COMMAND", id="no-subcommand"),
    pytest.param(["bogus"], "bogus", id="unknown-subcommand"),
    pytest.param(["info", "--field", F, "--bogus"], "--bogus", id="unknown-option"),
    pytest.param(["info"], "--field", id="no-field"),
    pytest.param(["info", "--field", "missing.npz"], "missing.npz", id="field-missing"),
    pytest.param(["info", "--field", "{d}/notes.txt"], "text file of unknown format", id="field-text"),
    pytest.param(["info", "--field", "{d}/no_bz.npz"], "BZ", id="field-no-BZ"),
    pytest.param(["info", "--field", "{d}/bad_shape.npz"], "BR", id="field-BR-shape"),
    pytest.param(["info", "--field", "{d}/open.npz"], "closing plane", id="field-open-phi"),
    pytest.param(["poincare", "--field", F, "--seeds", "1.6:1.7:3", *QUICK], "outside the grid",
                 id="seeds-outside"),
    pytest.param(["poincare", "--field", F, "--seeds", "a:b:c", *QUICK], "--seeds",
                 id="seeds-not-numbers"),
    pytest.param(["poincare", "--field", F, "--seeds", "1:2", *QUICK], "--seeds",
                 id="seeds-short"),
    pytest.param(["poincare", "--field", F, "--seeds", "gone.txt", *QUICK], "gone.txt",
                 id="seeds-missing-file"),
    pytest.param(["poincare", "--field", F, "--turns", "0"], "--turns", id="turns-0"),
    pytest.param(["poincare", "--field", F, "--turns", "x"], "--turns", id="turns-x"),
    pytest.param(["poincare", "--field", F, "--step", "-1"], "--step", id="step-negative"),
    pytest.param(["poincare", "--field", F, "--step", "nan"], "--step", id="step-nan"),
    pytest.param(["info", "--example", "no-such-example"], "no-such-example", id="example"),
    pytest.param(["info", "--field", F, "--wall", "gone_wall.txt"], "gone_wall.txt",
                 id="wall-missing"),
    pytest.param(["iota", "--field", F, "--axis", "1", *QUICK], "--axis", id="axis-one-number"),
    pytest.param(["connection-length", "--field", F, "--map", "1:2", "--no-progress"], "--map",
                 id="map-no-comma"),
    pytest.param(["connection-length", "--field", F, "--map", "a:b:c,0:1:2", "--no-progress"],
                 "--map", id="map-not-numbers"),
    pytest.param(["poincare", "--field", F, "--seeds", "1.1:1.2:2", "--out", "{d}/blocker/sub",
                  *QUICK], "--out", id="out-below-file"),
    pytest.param(["poincare", "--field", F, "--seeds", "{d}/empty.txt", *QUICK], "--seeds",
                 id="seeds-empty-file"),
    pytest.param(["iota", "--field", F, "--axis", "5,5", "--seeds", "1.1:1.2:2", *QUICK],
                 "--axis", id="axis-outside-grid"),
    pytest.param(["poincare", "--field", F, "--seeds", "1.1:1.1:1", "--turns", "3000000000",
                  "--no-progress"], "--turns", id="turns-too-large"),
]


@pytest.mark.parametrize("args, needle", ERRORS)
def test_bad_input_is_one_line_and_status_2(tmp_path, d, args, needle):
    run = quix_cli(*(a.format(d=d) for a in args), cwd=tmp_path)
    assert run.returncode == 2, run.stdout + run.stderr
    assert "Traceback" not in run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1, run.stderr
    assert lines[0].startswith("quix: error:")
    assert needle in lines[0]
    assert len(lines[0]) < 400, lines[0]


# -- analyses -------------------------------------------------------------------------

def test_poincare(tmp_path, d):
    run = quix_cli("poincare", "--field", d / "field.npz", "--seeds", "1.05:1.4:4", "--turns", 20,
                   "--threads", 2, "--no-progress", "--out", "out", cwd=tmp_path)
    z = check_run(run, tmp_path / "out", "poincare")
    assert run.stdout.startswith("poincare: 4 lines x 20 turns in ")
    assert "4 ran all turns, 0 stopped early" in run.stdout
    assert z["R"].shape == z["Z"].shape == (4, 20)
    assert (z["counts"] == 20).all()
    # each line keeps to its circle about (1, 0)
    r = np.hypot(z["R"] - 1.0, z["Z"])
    assert np.abs(r - (z["R0"] - 1.0)[:, None]).max() < 2e-3


def test_progress_bar_only_without_no_progress(tmp_path, d):
    run = quix_cli("poincare", "--field", d / "field.npz", "--seeds", "1.1:1.2:2", "--turns", 2,
                   "--threads", 1, "--out", "out", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "seed" in run.stderr  # the bar (the runs with --no-progress check stderr is empty)


@pytest.mark.parametrize("where, shape, stops", [
    # lines of r = 0.32 and 0.41 run into the limiter blade, the inner two never stop
    (("--seeds", "1.1:1.4:4", "--z", "0.1"), (4,), [0, 0, 1, 1]),
    (("--map", "0.7:1.4:8,-0.1:0.2:3"), (3, 8), None),
])
def test_connection_length(tmp_path, d, where, shape, stops):
    run = quix_cli("connection-length", "--field", d / "walled.npz", *where, "--max-turns", 3,
                   "--threads", 2, "--no-progress", "--out", "out", cwd=tmp_path)
    z = check_run(run, tmp_path / "out", "connection_length")
    n = math.prod(shape)
    assert run.stdout.startswith(f"connection-length: {n} lines, up to 3 turns each way, in ")
    assert z["R0"].shape == z["L_fwd"].shape == z["stop_bwd"].shape == shape
    hit = z["stop_fwd"] == quix.Stop.WALL
    assert hit.any() and not hit.all()
    assert np.isfinite(z["L_fwd"][hit]).all() and np.isnan(z["L_fwd"][~hit]).all()
    if stops is not None:
        assert z["stop_fwd"].tolist() == stops and z["stop_bwd"].tolist() == stops


@pytest.fixture(scope="module")
def axis_point(tmp_path_factory, d):
    cwd = tmp_path_factory.mktemp("fixed_points")
    run = quix_cli("fixed-points", "--field", d / "field.npz", "--turns", 1, "--seeds",
                   "1.0:1.0:1", "--threads", 1, "--no-progress", "--out", "out", cwd=cwd)
    return run, check_run(run, cwd / "out", "fixed_points")


def test_fixed_points_finds_the_axis_as_o_point(axis_point):
    run, z = axis_point
    assert "0 X, 1 O, 0 other distinct points; 0 searches failed" in run.stdout
    assert re.search(r"^\s+O\s+R = 1\.000000\s+Z = [+-]0\.000000\s+residue = \+0\.\d+",
                     run.stdout, re.M), run.stdout
    assert z["kind"].tolist() == [quix.PointKind.O] == [2]
    np.testing.assert_allclose([z["R"][0], z["Z"][0]], [1.0, 0.0], atol=1e-8)
    assert 0 < z["residue"][0] < 1
    assert z["span"] == pytest.approx(2 * math.pi)


def test_iota_matches_q_profile(tmp_path, d):
    run = quix_cli("iota", "--field", d / "field.npz", "--axis", "1,0", "--seeds", "1.1:1.4:4",
                   "--turns", 20, "--threads", 2, "--no-progress", "--out", "out", cwd=tmp_path)
    z = check_run(run, tmp_path / "out", "iota")
    assert "about the axis (1.0000, +0.0000)" in run.stdout
    assert z["complete"].all()
    np.testing.assert_allclose(z["axis"], [1.0, 0.0])
    np.testing.assert_allclose(z["r"], z["R0"] - 1.0, atol=1e-3)
    np.testing.assert_allclose(z["iota"], 1.0 / (1.1 + 1.5 * z["r"] ** 2), atol=1e-3)


@pytest.mark.parametrize("source, lines", [
    (("--field", "{d}/walled.npz"), ["33 x 33 x 17 grid, R in [0.5, 1.5] m, Z in [-0.5, 0.5] m",
                                     "0 non-finite nodes", "wall: Wall(257 vertices)"]),
    (("--example", "tokamak-island"), ["129 x 129 x 65 grid", "wall: ",
                                       "example: tokamak-like field with a 3/2 island chain"]),
])
def test_info(tmp_path, d, source, lines):
    run = quix_cli("info", *(s.format(d=d) for s in source), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    for text in lines:
        assert text in run.stdout


# -- real input files -----------------------------------------------------------------

@pytest.fixture(scope="module")
def real(tmp_path_factory):
    """A g-EQDSK file (diverted Solov'ev equilibrium with its limiter), an mgrid
    file of the small tokamak field, a coils file with one ring, and damaged
    copies of the g-file."""
    from quix._solovev import diverted_tokamak

    r = tmp_path_factory.mktemp("cli_real")
    eq = diverted_tokamak(nR=65, nZ=81)
    eq.to_geqdsk(r / "eq.geqdsk")
    text = (r / "eq.geqdsk").read_text()
    (r / "truncated.geqdsk").write_text(text[: len(text) // 2])
    lines = text.splitlines(keepends=True)
    head = lines[0].rsplit(maxsplit=2)
    (r / "negative.geqdsk").write_text("".join([f"{head[0]} -{head[1]} {head[2]}\n",
                                               *lines[1:]]))
    k = len(lines) // 2
    (r / "nan.geqdsk").write_text("".join([*lines[:k], f"{'NaN':>16}" + lines[k][16:],
                                           *lines[k + 1:]]))
    (r / "noise.bin").write_bytes(bytes(range(256)) * 8)
    g = fields.tokamak_grid(nR=17, nZ=17, nPhi=9)
    quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi).to_mgrid(r / "mgrid.nc")
    t = 2 * np.pi * np.arange(33) / 32
    ring = np.stack([0.5 * np.cos(t), 0.5 * np.sin(t), 0 * t], axis=1)
    ring[-1] = ring[0]
    quix.Coils([quix.Filament(ring, 1e4, 1, "ring")], nfp=2).to_makegrid(r / "ring.coils")
    return r


REAL_ERRORS = [
    pytest.param(["info", "--field", "{r}/truncated.geqdsk"], "not a readable g-EQDSK file",
                 id="geqdsk-truncated"),
    pytest.param(["info", "--field", "{r}/negative.geqdsk"], "negative.geqdsk",
                 id="geqdsk-negative-size"),
    pytest.param(["info", "--field", "{r}/nan.geqdsk"], "psi holds non-finite values",
                 id="geqdsk-nan-psi"),
    pytest.param(["info", "--field", "{r}/noise.bin"], "binary file of unknown format",
                 id="wrong-format"),
    pytest.param(["info", "--field", "{r}/ring.coils"], "--grid", id="coils-without-grid"),
    pytest.param(["info", "--field", "{r}/eq.geqdsk", "--grid", "0:1:3,0:1:3"], "--grid",
                 id="grid-for-non-coils"),
    pytest.param(["info", "--field", "{r}/ring.coils", "--grid", "0.1:0.3,0:1:3"], "--grid",
                 id="grid-malformed"),
    pytest.param(["info", "--field", "{r}/mgrid.nc", "--wall", "{r}/truncated.geqdsk"],
                 "truncated.geqdsk", id="wall-from-truncated-geqdsk"),
]


@pytest.mark.parametrize("args, needle", REAL_ERRORS)
def test_bad_real_input_is_one_line_and_status_2(tmp_path, real, args, needle):
    run = quix_cli(*(a.format(r=real) for a in args), cwd=tmp_path)
    assert run.returncode == 2, run.stdout + run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quix: error:"), run.stderr
    assert needle in lines[0]


@pytest.mark.parametrize("args, lines", [
    (("--field", "{r}/eq.geqdsk"), ["65 x 81 x 1 grid", "wall: Wall("]),
    (("--field", "{r}/mgrid.nc"), ["17 x 17 x 9 grid, R in [0.5, 1.5] m"]),
    (("--field", "{r}/ring.coils", "--grid", "0.1:0.3:5,-0.1:0.1:3,9"),
     ["5 x 3 x 9 grid, R in [0.1, 0.3] m", "2*pi/2 (2 field periods)"]),
    (("--field", "{r}/mgrid.nc", "--wall", "{r}/eq.geqdsk"), ["17 x 17 x 9 grid", "wall: Wall("]),
])
def test_info_reads_real_files(tmp_path, real, args, lines):
    run = quix_cli("info", *(a.format(r=real) for a in args), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    for text in lines:
        assert text in run.stdout


def test_poincare_of_a_geqdsk_file_keeps_lines_on_their_flux_surface(tmp_path, real):
    eq = quix.Equilibrium.from_geqdsk(real / "eq.geqdsk")
    R0, Z0 = eq.seeds([0.3, 0.7])
    (tmp_path / "seeds.txt").write_text("".join(f"{a:.17g} {b:.17g}\n" for a, b in zip(R0, Z0)))
    run = quix_cli("poincare", "--field", real / "eq.geqdsk", "--seeds", "seeds.txt",
                   "--turns", 30, "--no-progress", "--out", "out", cwd=tmp_path)
    z = check_run(run, tmp_path / "out", "poincare")
    for k, psi in enumerate([0.3, 0.7]):
        assert np.abs(eq.psi_n(z["R"][k], z["Z"][k]) - psi).max() < 2e-3


# -- version, help, type stub ---------------------------------------------------------

def test_version_and_help(tmp_path):
    run = quix_cli("--version", cwd=tmp_path)
    assert run.returncode == 0
    assert run.stdout.strip() == f"quix {quix.__version__}"
    script = Path(sys.executable).with_name("quix")
    cmd = [str(script)] if script.exists() else [sys.executable, "-m", "quix"]
    run = subprocess.run([*cmd, "--help"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0 and run.stderr == ""
    for name in ("poincare", "connection-length", "fixed-points", "iota", "info"):
        assert name in run.stdout


def test_type_stub_is_current():
    run = subprocess.run([sys.executable, "tools/gen_stubs.py", "--check"], cwd=ROOT,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    tree = ast.parse((ROOT / "python/quix/_quix_ext.pyi").read_text())
    defs = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert set(quix.kernels.NAMES) <= defs
    from quix import _core

    tree = ast.parse((ROOT / "python/quix/_core.pyi").read_text())
    defs = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert defs == {n for n in dir(_core) if not n.startswith("_")}


def test_cubic_model_and_error_controlled_steps(tmp_path, d):
    run = quix_cli("poincare", "--field", d / "field.npz", "--seeds", "1.05:1.35:4", "--turns", 20,
                   "--cubic", "--tol", "1e-9", "--no-progress", "--out", "out", cwd=tmp_path)
    z = check_run(run, tmp_path / "out", "poincare")
    # the lines of the test field lie on circles about (1, 0)
    r = np.hypot(z["R"] - 1, z["Z"])
    np.testing.assert_allclose(r, np.broadcast_to((z["R0"] - 1)[:, None], r.shape), atol=1e-5)
    run = quix_cli("info", "--field", d / "field.npz", "--cubic", cwd=tmp_path)
    assert "cubic interpolation" in run.stdout
    run = quix_cli("poincare", "--field", d / "field.npz", "--tol", "-1", cwd=tmp_path)
    assert run.returncode == 2 and "--tol" in run.stderr
