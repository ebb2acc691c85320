"""The batch analyses and map_fields on a Dask cluster of two single-threaded
worker processes: the same bits as a call in this process, a worker lost
mid-run, an error in one chunk, and the command line's --scheduler and
--workers.
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")

import quix
import quix._cluster
from quix._batch import interleaved_order

# the helpers below run on the workers, which cannot import this file
cloudpickle.register_pickle_by_value(sys.modules[__name__])

EX = quix.examples.tokamak_island(65, 65, 33)
FIELD, WALL = EX.field, EX.wall
R_EDGE, Z_EDGE = EX.edge_grid(12, 10)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture
def many_chunks(monkeypatch):
    """Chunks of any cost, and the number of chunks of each call."""
    monkeypatch.setattr(quix._cluster, "MIN_CHUNK_SECONDS", 0.0)
    sizes = []
    real = quix._cluster.chunk_size

    def spy(n, *args, **kwargs):
        sizes.append((n, real(n, *args, **kwargs)))
        return sizes[-1][1]

    monkeypatch.setattr(quix._cluster, "chunk_size", spy)
    return sizes


def assert_same(a, b):
    for name in type(a).__dataclass_fields__:
        x, y = getattr(a, name), getattr(b, name)
        if isinstance(x, np.ndarray):
            assert x.dtype == y.dtype and x.shape == y.shape, name
            assert np.array_equal(x, y, equal_nan=True), name
        elif name != "wall":
            assert x == y, name


CASES = {
    "poincare": lambda f, **kw: quix.poincare(f, R_EDGE, Z_EDGE, turns=30, wall=WALL, **kw),
    "poincare-cubic-tol": lambda f, **kw: quix.poincare(
        f.with_interpolation("cubic") if isinstance(f, quix.Field) else f, R_EDGE[:3],
        Z_EDGE[:3], sections=[0.0, 1.0], turns=5, tol=1e-8, **kw),
    "span_map": lambda f, **kw: quix.span_map(f, R_EDGE, Z_EDGE, iterates=20, span=-1.3,
                                              wall=WALL, **kw),
    "connection_length": lambda f, **kw: quix.connection_length(f, R_EDGE, Z_EDGE, wall=WALL,
                                                                max_turns=8, **kw),
    "fixed_points": lambda f, **kw: quix.fixed_points(f, EX.island.R_guess, EX.island.Z_guess,
                                                      turns=3, **kw),
    "iota_profile": lambda f, **kw: quix.iota_profile(f, EX.R0, EX.Z0, turns=20, wall=WALL,
                                                      **kw),
}


@pytest.mark.parametrize("case", list(CASES))
def test_same_bits_as_a_local_call(client, many_chunks, case):
    run = CASES[case]
    local = run(FIELD, threads=2)
    assert_same(local, run(FIELD, client=client, progress=True))
    n, size = many_chunks[-1]
    assert size < n


def test_field_scattered_by_the_caller(client, many_chunks):
    # the axis is found on a worker; the arguments are checked against the grid
    remote = client.scatter(FIELD, broadcast=True)
    local = quix.iota_profile(FIELD, EX.R0, EX.Z0, turns=10)
    assert_same(local, quix.iota_profile(remote, EX.R0, EX.Z0, turns=10, client=client))
    with pytest.raises(ValueError, match="lies outside the field grid"):
        quix.iota_profile(remote, EX.R0, EX.Z0, axis=(9.0, 0.0), client=client)
    with pytest.raises(TypeError, match="field must be a quix.Field, got a Future of Wall"):
        quix.poincare(client.scatter(WALL), 1.1, 0.0, turns=2, client=client)


def test_arguments_checked_before_anything_is_sent(client, monkeypatch):
    def no_scatter(*args, **kwargs):
        raise AssertionError("sent")

    monkeypatch.setattr(client, "scatter", no_scatter)
    monkeypatch.setattr(client, "submit", no_scatter)
    for bad in (dict(turns=-1), dict(turns=2, direction=0), dict(turns=2, wall="wall")):
        with pytest.raises((ValueError, TypeError)) as here:
            quix.poincare(FIELD, R_EDGE, Z_EDGE, **bad)
        with pytest.raises(type(here.value), match=str(here.value)):
            quix.poincare(FIELD, R_EDGE, Z_EDGE, client=client, **bad)
    with pytest.raises(TypeError, match="client must be a dask.distributed.Client"):
        quix.poincare(FIELD, R_EDGE, Z_EDGE, turns=2, client="tcp://127.0.0.1:8786")


def _quix_tasks(dask_scheduler):
    return [k for k in dask_scheduler.tasks if str(k).startswith("quix-")]


def test_worker_lost_mid_run(client):
    R, Z = EX.edge_grid(24, 20)
    run = lambda **kw: quix.connection_length(FIELD, R, Z, wall=WALL, max_turns=100, **kw)
    out = {}
    caller = threading.Thread(target=lambda: out.setdefault("res", run(client=client)))
    caller.start()
    try:
        # end a worker while it runs a chunk
        deadline = time.monotonic() + 30
        victim = None
        while victim is None and time.monotonic() < deadline:
            busy = [w for w, keys in client.processing().items()
                    if any(str(k).startswith("quix-") for k in keys)]
            victim = busy[0] if busy else None
            time.sleep(0.02)
        assert victim is not None
        os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
        assert caller.is_alive()
    finally:
        caller.join(120)
    assert "res" in out
    assert_same(run(threads=2), out["res"])
    client.wait_for_workers(2, timeout=30)


def _break_chunks(sentinel):
    import quix._analysis as a

    real = a._CHUNKS["connection_length"]

    def broken(field, wall, R0, Z0, threads, **options):
        if (R0 == sentinel).any():
            raise ValueError("the kernel failed")
        return real(field, wall, R0, Z0, threads, **options)

    broken.real = real
    a._CHUNKS["connection_length"] = broken


def _mend_chunks():
    import quix._analysis as a

    a._CHUNKS["connection_length"] = getattr(a._CHUNKS["connection_length"], "real",
                                             a._CHUNKS["connection_length"])


def test_error_in_a_chunk_names_its_seeds(client, many_chunks):
    R, Z = R_EDGE.ravel().copy(), Z_EDGE.ravel().copy()
    j = 77
    R[j] = 1.2345678
    client.run(_break_chunks, R[j])
    try:
        with pytest.raises(ValueError, match=r"the kernel failed \(seeds (\d+) to (\d+) of "
                                             r"120 in the interleaved order") as e:
            quix.connection_length(FIELD, R, Z, wall=WALL, max_turns=8, client=client)
    finally:
        client.run(_mend_chunks)
    assert isinstance(e.value.__cause__, ValueError)
    a, b = map(int, re.search(r"seeds (\d+) to (\d+)", str(e.value)).groups())
    pos = int(np.flatnonzero(interleaved_order(R.size) == j)[0])
    assert a <= pos <= b and b - a + 1 == many_chunks[-1][1]
    # the other chunks are cancelled and forgotten
    deadline = time.monotonic() + 10
    while client.run_on_scheduler(_quix_tasks) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.run_on_scheduler(_quix_tasks) == []


def test_map_fields(client):
    fields = [FIELD, FIELD.with_interpolation("cubic")]
    kw = dict(wall=WALL, max_turns=5)
    local = [quix.connection_length(f, R_EDGE, Z_EDGE, **kw) for f in fields]
    for got in (quix.map_fields(quix.connection_length, fields, R_EDGE, Z_EDGE, **kw),
                quix.map_fields(quix.connection_length, fields, R_EDGE, Z_EDGE, client=client,
                                **kw)):
        assert len(got) == 2
        for a, b in zip(local, got):
            assert_same(a, b)
    with pytest.raises(ValueError, match=r"max_turns must be at least 0, got -1 \(field [01] of 2\)"):
        quix.map_fields(quix.connection_length, fields, R_EDGE, Z_EDGE, wall=WALL, max_turns=-1,
                        client=client)


# -- command line ---------------------------------------------------------------------

def quix_cli(*args, cwd, pre=""):
    code = pre + "import sys\nfrom quix.cli import main\nsys.exit(main(sys.argv[1:]))\n"
    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def test_cli_scheduler_and_workers(client, tmp_path):
    args = ("connection-length", "--example", "tokamak-island", "--map",
            "1.3:1.45:24,-0.1:0.1:16", "--max-turns", 5, "--no-progress")
    runs = {"local": (), "scheduler": ("--scheduler", client.scheduler.address),
            "workers": ("--workers", 1)}
    out = {}
    for name, extra in runs.items():
        run = quix_cli(*args, *extra, "--out", name, cwd=tmp_path)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        assert (" on 2 Dask workers;" in run.stdout) == (name == "scheduler")
        with np.load(tmp_path / name / "connection_length.npz") as z:
            out[name] = {k: z[k] for k in z.files}
    for name in ("scheduler", "workers"):
        for k, v in out["local"].items():
            assert np.array_equal(v, out[name][k], equal_nan=True), (name, k)

    run = quix_cli(*args, "--scheduler", "tcp://127.0.0.1:9", cwd=tmp_path)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.startswith("quix: error: --scheduler: cannot reach the scheduler at "
                                 "tcp://127.0.0.1:9") and run.stderr.count("\n") == 1


def test_without_dask(tmp_path):
    hide = "import sys\nsys.modules['distributed'] = None\nsys.modules['dask'] = None\n"
    run = quix_cli("poincare", "--example", "tokamak-island", "--workers", 2, cwd=tmp_path,
                   pre=hide)
    assert run.returncode == 2
    assert run.stderr == "quix: error: --workers needs dask.distributed: pip install quix[dask]\n"
    code = hide + (
        "import quix\n"
        "f = quix.examples.tokamak_island(17, 17, 9).field\n"
        "quix.poincare(f, 1.1, 0.0, turns=2)\n"
        "try:\n"
        "    quix.poincare(f, 1.1, 0.0, turns=2, client=object())\n"
        "except ImportError as e:\n"
        "    print(e)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert run.stdout == "client= needs dask.distributed: pip install quix[dask]\n", run.stderr
