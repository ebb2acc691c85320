"""A connection-length map on a Dask cluster.

4,096 seeds on a 64 x 64 grid over the edge of quix.examples' tokamak (the
3/2 island chain, 129 x 129 x 65 grid) against its limiter, followed up to
--max-turns turns each way: lines in the island chain and inside it run all
their turns, lines outside the blade's radius strike within a turn. The
same call with client= on a LocalCluster of two single-threaded worker
processes against one (speed-up, target at least 1.7x), and against a
local call with threads=2 (the cluster's overhead: scattering the field,
one task per chunk, gathering; target under 15 %). Both clusters are
started and warmed up (quix imported by their workers) before the timed
calls, which then take turns, local, one worker, two workers, --repeat
times; the best time of each is reported (the machine may be shared). A
call's time includes sending the field. The three results are checked to
be the same bits.

    .venv/bin/python benchmarks/bench_dask.py [--max-turns N] [--repeat N]
"""

import argparse
import contextlib
import logging
import time

import numpy as np

import quix


def same(a, b):
    return all(np.array_equal(getattr(a, k), getattr(b, k), equal_nan=True)
               for k in ("L_fwd", "L_bwd", "R_fwd", "Z_fwd", "phi_fwd", "R_bwd", "Z_bwd",
                         "phi_bwd", "stop_fwd", "stop_bwd"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-turns", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    ex = quix.examples.tokamak_island()
    field, wall = ex.field, ex.wall
    R, Z = ex.edge_grid(64, 64)

    def run(**kw):
        return quix.connection_length(field, R, Z, wall=wall, max_turns=args.max_turns, **kw)

    print(f"quix {quix.__version__}: connection-length map of {R.size} seeds, up to "
          f"{args.max_turns} turns each way, {field!r}")
    with contextlib.ExitStack() as stack:
        clients = {}
        for n in (1, 2):
            cluster = stack.enter_context(LocalCluster(
                n_workers=n, threads_per_worker=1, processes=True,
                dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False},
                silence_logs=logging.CRITICAL))
            clients[n] = stack.enter_context(Client(cluster))
            quix.connection_length(field, R[:2, :2], Z[:2, :2], wall=wall, max_turns=1,
                                   client=clients[n])
        runs = {"local": lambda: run(threads=2), 1: lambda: run(client=clients[1]),
                2: lambda: run(client=clients[2])}
        times = {k: np.inf for k in runs}
        results = {}
        for _ in range(args.repeat):
            for k, fn in runs.items():
                t0 = time.perf_counter()
                results[k] = fn()
                times[k] = min(times[k], time.perf_counter() - t0)
    assert same(results["local"], results[1]) and same(results["local"], results[2]), \
        "results differ"
    print(f"local, threads=2:               {times['local']:7.2f} s")
    print(f"1 single-threaded worker:       {times[1]:7.2f} s")
    print(f"2 single-threaded workers:      {times[2]:7.2f} s")
    print(f"speed-up of 2 workers over 1:   {times[1] / times[2]:7.2f}x (target >= 1.7x)")
    print(f"overhead of 2 workers over local threads=2: "
          f"{100 * (times[2] / times['local'] - 1):+.1f} % (target < 15 %)")
    print("results: the same bits in all three")


if __name__ == "__main__":
    main()
