"""Time to sample the field of a coil set on a grid.

A set of 50 coils of 200 straight segments each (planar, slightly tilted
loops around a torus of major radius 1.5 m) is sampled on a 100 x 100 x 64
grid over one of 5 field periods, as Field.from_coils does it: the field at
every node of the 63 distinct planes, by the compiled double-precision sum
in threads (the default) and, with --single, by the single-precision coil
functions in worker processes. Prints the wall time with 1 worker and with
every core, the segment-point evaluations per second per core, the largest
difference between the two precisions, and checks that the runs of each
precision agree bit for bit.

    .venv/bin/python benchmarks/bench_coils.py [--quick] [--single]
"""

import argparse
import os
import time

import numpy as np

import quix


def coil_set(n_coils=50, n_seg=200, nfp=5):
    filaments = []
    t = 2 * np.pi * np.arange(n_seg + 1) / n_seg
    for k in range(n_coils):
        phi = 2 * np.pi * (k + 0.5) / n_coils
        r = 0.55 + 0.05 * np.cos(nfp * phi)
        tilt = 0.1 * np.sin(nfp * phi)
        R = 1.5 + r * np.cos(t)
        Z = r * np.sin(t)
        x = R * np.cos(phi + tilt * np.sin(t))
        y = R * np.sin(phi + tilt * np.sin(t))
        p = np.stack([x, y, Z], axis=1)
        p[-1] = p[0]
        filaments.append(quix.Filament(p, 1.0e5, 1 + k % (n_coils // nfp), "modular"))
    return quix.Coils(filaments, nfp=nfp)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="a 40 x 40 x 16 grid")
    ap.add_argument("--single", action="store_true",
                    help="also time the single-precision coil functions")
    args = ap.parse_args()
    coils = coil_set()
    n = (40, 40, 16) if args.quick else (100, 100, 64)
    R = np.linspace(0.9, 2.1, n[0])
    Z = np.linspace(-0.6, 0.6, n[1])
    Phi = np.linspace(0, 2 * np.pi / coils.nfp, n[2])
    evaluations = n[0] * n[1] * (n[2] - 1) * coils.n_segments
    cores = os.cpu_count() or 1
    print(f"{len(coils.filaments)} coils x {coils.n_segments // len(coils.filaments)} segments "
          f"on a {n[0]} x {n[1]} x {n[2]} grid ({evaluations / 1e9:.2f} G segment-point "
          "evaluations)")
    results = {}
    for precision in ("double", "single") if args.single else ("double",):
        fields = {}
        for workers in sorted({1, cores}):
            t0 = time.perf_counter()
            fields[workers] = quix.Field.from_coils(coils, R=R, Z=Z, Phi=Phi, workers=workers,
                                                    precision=precision)
            dt = time.perf_counter() - t0
            print(f"  {precision}, {workers} {'worker ' if workers == 1 else 'workers'}: "
                  f"{dt:7.2f} s, {evaluations / dt / workers / 1e6:6.1f} M evaluations/s "
                  "per core")
        a, b = fields[1], fields[cores]
        same = all(np.array_equal(getattr(a, c), getattr(b, c)) for c in ("BR", "BZ", "BPhi"))
        print(f"  {precision}: results identical across worker counts: {same}")
        results[precision] = a
    if len(results) == 2:
        d, s = results["double"], results["single"]
        scale = np.abs(d.BPhi).max()
        diff = max(np.abs(getattr(d, c) - getattr(s, c)).max() for c in ("BR", "BZ", "BPhi"))
        print(f"  largest |single - double| / max|BPhi|: {diff / scale:.1e}")


if __name__ == "__main__":
    main()
