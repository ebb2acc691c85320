"""Runs fuzz loops in a child Python process, so that a crash or a hang of
compiled code fails one test instead of ending the pytest session.

Parent side (in a test)::

    results = fuzzing.run_cases(__file__, "fuzz_case", ["f", "g"],
                                call_timeout=10, timeout=120)
    assert fuzzing.all_passed(results), fuzzing.report(results)

The child imports the script (a test module, say) and calls its function
``fuzz_case(case, guard)`` once per case name, in order. The function runs
whatever loop it likes (a hypothesis test, a repeated call) and makes every
call into compiled code through the guard::

    guard(description, fn, *args, **kwargs)

which writes ``description`` (for instance Python source that repeats the
call) to a file, flushed, and runs ``fn(*args, **kwargs)`` under a watchdog:
when the call has not returned after ``call_timeout`` seconds the child
prints every thread's traceback and exits, even while the call holds the
interpreter lock. A case passes when the function returns and fails when it
raises; its traceback is kept. When the child dies (a signal, an abort, the
watchdog, the overall ``timeout``), the case it was running is reported as
"crashed" or "hung" with the last description written, the exit status and
the end of the child's stderr, and a new child goes on with the cases after
it, so one run reports every case.

Also for children: ``limit_address_space(extra)`` (allocations beyond the
current size plus ``extra`` bytes fail, so that a huge allocation raises
MemoryError instead of exhausting the machine), ``against_guard_page(a)``
(a copy of an array placed so that reading past its end faults) and
``resident_bytes()``.
"""

from __future__ import annotations

import faulthandler
import importlib.util
import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time
import traceback
from dataclasses import dataclass
from pathlib import Path

__all__ = ["CaseResult", "Guard", "run_cases", "all_passed", "report",
           "limit_address_space", "against_guard_page", "resident_bytes"]

_PAGE = os.sysconf("SC_PAGE_SIZE")
_mprotect = None
_TAIL_LINES = 40


@dataclass
class CaseResult:
    """Outcome of one case: status is "passed", "failed", "crashed", "hung"
    or "not run"; detail holds the traceback or the crash report."""

    case: str
    status: str
    detail: str = ""


class Guard:
    """Child side: records each call and runs it under a watchdog."""

    def __init__(self, path: str | os.PathLike, call_timeout: float):
        self.call_timeout = call_timeout
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        self._last = None
        self.calls = 0

    def record(self, description: str) -> None:
        """Writes the description of the call about to be made (once for
        repeated calls with the same description object)."""
        if description is self._last:
            return
        data = description.encode("utf-8", "backslashreplace")
        os.ftruncate(self._fd, 0)
        os.pwrite(self._fd, data, 0)
        self._last = description

    def __call__(self, description: str, fn, /, *args, **kwargs):
        self.record(description)
        self.calls += 1
        faulthandler.dump_traceback_later(self.call_timeout, exit=True)
        try:
            return fn(*args, **kwargs)
        finally:
            faulthandler.cancel_dump_traceback_later()


def limit_address_space(extra: int) -> None:
    """Lowers the soft address-space limit to the current size plus extra bytes."""
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * _PAGE
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = size + extra
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def against_guard_page(a, at: str = "end"):
    """A copy of array a whose data ends (at="end") or starts (at="start") at
    an unreadable page, so that code reading past that end of it faults."""
    import ctypes
    import mmap

    import numpy as np

    global _mprotect
    if _mprotect is None:
        _mprotect = ctypes.CDLL(None, use_errno=True).mprotect
        _mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
    a = np.ascontiguousarray(a)
    pages = -(-max(a.nbytes, 1) // _PAGE)
    total = (pages + 1) * _PAGE
    m = mmap.mmap(-1, total)
    base = ctypes.addressof(ctypes.c_char.from_buffer(m))
    guard = base + (pages * _PAGE if at == "end" else 0)
    if _mprotect(guard, _PAGE, 0) != 0:  # PROT_NONE
        raise OSError(ctypes.get_errno(), "mprotect failed")
    offset = pages * _PAGE - a.nbytes if at == "end" else _PAGE
    out = np.frombuffer(m, dtype=a.dtype, count=a.size, offset=offset).reshape(a.shape)
    out[...] = a
    return out


def resident_bytes() -> int:
    """Resident set size of this process."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE


# --------------------------------------------------------------------------- parent


def all_passed(results: list[CaseResult]) -> bool:
    return all(r.status == "passed" for r in results)


def report(results: list[CaseResult]) -> str:
    """The cases that did not pass, with their details."""
    bad = [r for r in results if r.status != "passed"]
    parts = [f"{len(bad)} of {len(results)} cases did not pass"]
    for r in bad:
        parts.append(f"==== {r.case}: {r.status}\n{r.detail}")
    return "\n".join(parts)


def run_cases(script: str | os.PathLike, function: str, cases: list[str], *,
              call_timeout: float = 10.0, timeout: float = 600.0,
              env: dict | None = None, workers: int = 1) -> list[CaseResult]:
    """Runs function(case, guard) of script for each case in child processes.

    call_timeout bounds each guarded call, timeout the whole run (a child
    still running then is killed and its case reported as hung; cases not
    reached are "not run"). With workers > 1 the cases are dealt out to that
    many children running at once. Returns one result per case, in order.
    """
    deadline = time.monotonic() + timeout
    shards = [cases[i::workers] for i in range(max(1, workers))]
    found: dict[str, CaseResult] = {}
    lock = threading.Lock()

    def run_shard(shard):
        for r in _run_shard(Path(script), function, shard, call_timeout, deadline, env):
            with lock:
                found[r.case] = r

    threads = [threading.Thread(target=run_shard, args=(s,)) for s in shards if s]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [found.get(c, CaseResult(c, "not run")) for c in cases]


def _run_shard(script, function, cases, call_timeout, deadline, env):
    import tempfile

    results = []
    remaining = list(cases)
    with tempfile.TemporaryDirectory(prefix="quix-fuzz-") as tmp:
        work = Path(tmp)
        while remaining:
            left = deadline - time.monotonic()
            if left <= 0:
                results += [CaseResult(c, "not run", "overall time limit reached")
                            for c in remaining]
                break
            done, remaining = _run_child(script, function, remaining, call_timeout,
                                         left, env, work)
            results += done
    return results


def _run_child(script, function, cases, call_timeout, time_left, env, work):
    """One child over cases; returns (results, cases still to run)."""
    progress = work / "progress.jsonl"
    last_call = work / "last_call.txt"
    for p in (progress, last_call):
        p.unlink(missing_ok=True)
    cmd = [sys.executable, str(Path(__file__).resolve()), str(script), function, str(work),
           repr(call_timeout), *cases]
    child_env = dict(os.environ if env is None else env)
    child_env.setdefault("PYTHONFAULTHANDLER", "1")
    killed = False
    with open(work / "stderr.txt", "w+") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                env=child_env)
        try:
            rc = proc.wait(timeout=time_left)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = proc.wait()
            killed = True
        err.seek(0)
        stderr = err.read()

    results, started = [], None
    if progress.exists():
        for line in progress.read_text().splitlines():
            event = json.loads(line)
            if event["event"] == "start":
                started = event["case"]
            else:
                results.append(CaseResult(event["case"], event["status"], event["detail"]))
                started = None
    finished = {r.case for r in results}
    if started is None and rc == 0 and len(finished) == len(cases):
        return results, []

    culprit = started if started is not None else next(c for c in cases if c not in finished)
    call = last_call.read_text(errors="replace") if last_call.exists() else "(none)"
    if killed:
        status, why = "hung", "the overall time limit ended the child"
    elif rc == 1 and "Timeout (" in stderr:
        status, why = "hung", f"a call ran longer than {call_timeout} s"
    elif rc < 0:
        status, why = "crashed", f"the child died of {signal.Signals(-rc).name}"
    else:
        status, why = "crashed", f"the child exited with status {rc}"
    tail = "\n".join(stderr.splitlines()[-_TAIL_LINES:])
    detail = f"{why}\n-- last call:\n{call}\n-- end of the child's stderr:\n{tail}"
    results.append(CaseResult(culprit, status, detail))
    at = cases.index(culprit)
    return results, [c for c in cases[at + 1:] if c not in finished]


# --------------------------------------------------------------------------- child


def _child_main(argv):
    script, function, work, call_timeout, *cases = argv
    work = Path(work)
    faulthandler.enable(all_threads=True)
    found = importlib.util.spec_from_file_location("_fuzz_target", script)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    target = getattr(module, function)
    guard = Guard(work / "last_call.txt", float(call_timeout))
    with open(work / "progress.jsonl", "a") as progress:
        def event(**kw):
            progress.write(json.dumps(kw) + "\n")
            progress.flush()

        for case in cases:
            event(event="start", case=case)
            try:
                target(case, guard)
            except Exception:
                event(event="end", case=case, status="failed", detail=traceback.format_exc())
            else:
                event(event="end", case=case, status="passed", detail="")


if __name__ == "__main__":
    _child_main(sys.argv[1:])
