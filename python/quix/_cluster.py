"""Running the batch analyses and `map_fields` on a Dask cluster.

An analysis called with `client=` validates its arguments as it does without
one, then sends its chunks of seeds to the cluster's workers: the field and
the wall go to every worker once (scattered with broadcast), each chunk is
one task calling the analysis' chunk function (the same kernel call as in
this process) with the worker's thread count, and the results are put back
in seed order, bit for bit the same as a call in this process.

The chunks take the seeds in the interleaved order of quix._batch, so every
chunk mixes cheap and expensive lines; there are a few per worker thread
(more for long runs, so that the last ones finish together). The kernels
hold the GIL, so a worker runs one chunk at a time on all its threads.

Tasks are pure and retried: a chunk whose worker is lost is computed again
elsewhere, and a result is only returned complete. An exception raised in a
chunk is raised again here, of the same type, naming the chunk's seeds, and
the other chunks are cancelled.

dask.distributed is imported only when a client is used.
"""

from __future__ import annotations

import inspect
import math

import numpy as np

from . import _batch
from ._field import Field

MISSING = "client= needs dask.distributed: pip install quix[dask]"
# Chunks per worker thread; long runs get more, up to MAX_CHUNKS_PER_THREAD,
# so that none takes more than LONG_CHUNK_SECONDS on its worker and the last
# ones end together; none takes less than MIN_CHUNK_SECONDS (each at the
# step rate assumed by quix._batch).
CHUNKS_PER_THREAD = 4
MAX_CHUNKS_PER_THREAD = 16
LONG_CHUNK_SECONDS = 0.5
MIN_CHUNK_SECONDS = 0.05
# Times a failing task is run again (a lost worker does not count: the
# scheduler recomputes its tasks on its own).
RETRIES = 2


def distributed():
    """The dask.distributed module, or an ImportError saying how to get it."""
    try:
        import distributed
    except ImportError as e:
        raise ImportError(MISSING) from e
    return distributed


def check_client(client) -> None:
    Client = distributed().Client
    if not isinstance(client, Client):
        raise TypeError(f"client must be a dask.distributed.Client or None, got "
                        f"{type(client).__name__}")


# -- the field: here, or a Future of one on the cluster ---------------------------------

class FieldSummary:
    """What the argument checks need of a field held on the cluster: its
    interpolation, field period and grid box."""

    __slots__ = ("R", "Z", "nfp", "interpolation")

    def __init__(self, field: Field):
        self.R = np.array(field.R[[0, -1]])
        self.Z = np.array(field.Z[[0, -1]])
        self.nfp = field.nfp
        self.interpolation = field.interpolation

    @property
    def period(self) -> float:
        return 2 * math.pi / self.nfp

    @property
    def bounds(self) -> tuple[float, float, float, float]:
        return float(self.R[0]), float(self.R[-1]), float(self.Z[0]), float(self.Z[-1])

    def contains(self, R, Z):
        return bool(self.R[0] <= R <= self.R[-1] and self.Z[0] <= Z <= self.Z[-1])


def _summary(field):
    """On a worker: the FieldSummary of a Field, else the name of its type."""
    return FieldSummary(field) if isinstance(field, Field) else type(field).__name__


def resolve_field(field, client):
    """(field or its summary, the Future holding it or None)."""
    from ._analysis import _check_field

    if isinstance(field, distributed().Future):
        summary = client.submit(_summary, field, pure=False).result()
        if isinstance(summary, str):
            raise TypeError(f"field must be a quix.Field, got a Future of {summary}")
        return summary, field
    return _check_field(field), None


def magnetic_axis_of(client, remote, guess, **options) -> tuple[float, float]:
    """quix.magnetic_axis of a field held on the cluster, found by a worker."""
    from ._analysis import magnetic_axis

    return client.submit(magnetic_axis, remote, guess, pure=False, **options).result()


# -- chunks of seeds --------------------------------------------------------------------

def chunk_task(name, field, wall, options, R0, Z0, threads):
    """One chunk on a worker: the analysis' chunk function with `threads`
    kernel threads, or the worker's thread count for -1 (every core)."""
    from ._analysis import _run_chunk

    if threads < 1:
        threads = distributed().get_worker().state.nthreads
    return _run_chunk(name, field, wall, options, R0, Z0, threads)


def worker_threads(client) -> list[int]:
    """Threads of each worker of the cluster, waiting for a first one."""
    nthreads = client.nthreads()
    if not nthreads:
        client.wait_for_workers(1)
        nthreads = client.nthreads()
    return list(nthreads.values())


def chunk_size(n: int, workers: list[int], threads: int, steps_per_seed: float,
               max_chunk: int | None = None) -> int:
    """Seeds per chunk for n seeds on workers of the given thread counts, each
    chunk run with `threads` kernel threads (-1: the worker's)."""
    slots = max(sum(workers), 1)
    n_workers = max(len(workers), 1)
    per_chunk = threads if threads >= 1 else max(1, round(slots / n_workers))
    # seconds of one chunk's kernel threads for all seeds
    work = n * max(float(steps_per_seed), 1.0) / (_batch.STEP_RATE * per_chunk)
    chunks = CHUNKS_PER_THREAD * slots
    if work / chunks > LONG_CHUNK_SECONDS:
        chunks = min(MAX_CHUNKS_PER_THREAD * slots, math.ceil(work / LONG_CHUNK_SECONDS))
    if MIN_CHUNK_SECONDS > 0:
        chunks = min(chunks, max(1, math.floor(work / MIN_CHUNK_SECONDS)))
    # as many for every worker
    if chunks > n_workers:
        chunks = math.ceil(chunks / n_workers) * n_workers
    # every kernel thread of a chunk gets a seed
    chunks = max(1, min(chunks, n // per_chunk))
    size = math.ceil(n / chunks) if n else 1
    cap = n if max_chunk is None else max(1, max_chunk)
    return max(1, min(size, cap))


def _describe(order: np.ndarray, a: int, b: int) -> str:
    idx = np.sort(order[a:b])
    shown = ", ".join(str(i) for i in idx[:8]) + (", ..." if len(idx) > 8 else "")
    return (f"seeds {a} to {b - 1} of {len(order)} in the interleaved order, "
            f"flat seed indices {shown}")


def _reraise(exc, tb, where: str):
    """exc raised again with `where` added to its message, of the same type
    when the type allows, chained from the original."""
    if tb is not None:
        exc = exc.with_traceback(tb)
    text = f"{exc} ({where})" if str(exc) else f"{type(exc).__name__} ({where})"
    try:
        new = type(exc)(text)
    except Exception:
        new = RuntimeError(text)
    raise new from exc


def run_on_client(client, name, field, wall, options, R0, Z0, *, threads, steps_per_seed,
                  progress, desc, max_chunk=None) -> list[np.ndarray]:
    """The outputs of `_run_chunk` for all seeds R0, Z0 in seed order, computed
    by the cluster's workers. `field` is a Field or a Future of one."""
    dd = distributed()
    from dask.base import tokenize

    n = R0.size
    order = _batch.interleaved_order(n)
    size = chunk_size(n, worker_threads(client), threads, steps_per_seed, max_chunk)
    bounds = [(a, min(a + size, n)) for a in range(0, n, size)] or [(0, 0)]
    scattered = []
    futures = []
    finished = set()
    bar = None
    try:
        if not isinstance(field, dd.Future):
            field = client.scatter(field, broadcast=True, hash=False)
            scattered.append(field)
        if wall is not None:
            wall = client.scatter(wall, broadcast=True, hash=False)
            scattered.append(wall)
        # chunks of equal seeds are one task; each future carries its chunks
        by_key = {}
        for a, b in bounds:
            idx = order[a:b]
            args = (name, field, wall, options, R0[idx], Z0[idx], threads)
            key = f"quix-{name}-{tokenize(*args)}"
            if key not in by_key:
                by_key[key] = (client.submit(chunk_task, *args, key=key, pure=True,
                                             retries=RETRIES), [])
            by_key[key][1].append((a, b))
        futures = [f for f, _ in by_key.values()]
        chunks_of = {f.key: c for f, c in by_key.values()}
        bar = _batch._progress_bar(n, desc) if progress else None
        outputs = None
        for fut in dd.as_completed(futures):
            if fut.status == "error":
                a, b = chunks_of[fut.key][0]
                _reraise(fut.exception(), fut.traceback(), _describe(order, a, b))
            res = fut.result()
            if outputs is None:
                outputs = [np.empty((n,) + np.shape(r)[1:], dtype=np.asarray(r).dtype)
                           for r in res]
            for a, b in chunks_of[fut.key]:
                for o, r in zip(outputs, res):
                    o[order[a:b]] = r
                if bar is not None:
                    bar.update(b - a)
            finished.add(fut.key)
            fut.release()
        return outputs
    finally:
        if bar is not None:
            bar.close()
        pending = [f for f in futures if f.key not in finished]
        if pending:
            client.cancel(pending)
        for f in scattered:
            f.release()


# -- one task per field -----------------------------------------------------------------

def _apply(function, field, args, kwargs):
    """function(field, *args, **kwargs) on a worker; a `threads` keyword of
    the function left out is the worker's thread count."""
    try:
        params = inspect.signature(function).parameters
    except (TypeError, ValueError):
        params = {}
    p = params.get("threads")
    if p is not None and p.kind is inspect.Parameter.KEYWORD_ONLY and "threads" not in kwargs:
        kwargs = {**kwargs, "threads": distributed().get_worker().state.nthreads}
    return function(field, *args, **kwargs)


def map_fields(function, fields, *args, client=None, **kwargs) -> list:
    """[function(field, *args, **kwargs) for field in fields], each call an
    independent task on the Dask cluster of `client` (in turn in this process
    without one), the results in the order of `fields`.

    `fields` may hold Futures of fields already scattered to the cluster. On
    a worker, a function with a keyword-only `threads` option not given (the
    analyses of quix) runs with the worker's thread count. An exception in
    one call is raised here, of the same type, naming the field's position,
    and the other calls are cancelled.
    """
    if not callable(function):
        raise TypeError(f"function must be callable, got {type(function).__name__}")
    fields = list(fields)
    if client is None:
        return [function(f, *args, **kwargs) for f in fields]
    check_client(client)
    dd = distributed()
    local = [k for k, f in enumerate(fields) if not isinstance(f, dd.Future)]
    remote = list(fields)
    futures = []
    try:
        if local:
            for k, fut in zip(local, client.scatter([fields[k] for k in local], hash=False)):
                remote[k] = fut
        futures = [client.submit(_apply, function, f, args, kwargs, pure=False,
                                 retries=RETRIES) for f in remote]
        position = {f.key: k for k, f in enumerate(futures)}
        for fut in dd.as_completed(futures):
            if fut.status == "error":
                _reraise(fut.exception(), fut.traceback(),
                         f"field {position[fut.key]} of {len(fields)}")
        return client.gather(futures)
    finally:
        pending = [f for f in futures if not f.done()]
        if pending:
            client.cancel(pending)
