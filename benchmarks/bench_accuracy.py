"""Accuracy against time: field models, grid sizes and step rules.

Two cases, each with a reference traced independently of quix's tracers:

- stellarator: the l = 2 stellarator of quix.examples built from its coils
  (four helical windings, 16 toroidal-field and 2 vertical-field coils, the
  circular coils as 256-gons so that the whole set is one double-precision
  filament sum), 4 field periods. 32 lines from next to the magnetic axis
  to inside the edge island chain, 200 turns. The reference follows the
  lines on the coils' own field (no grid) with scipy's DOP853 at rtol 1e-12;
  it is computed once and cached in benchmarks/.cache/.
- island: the analytic 3/2 island-chain tokamak field of quix.fields, 32
  lines across the minor radius, 200 turns, reference by DOP853 on the
  analytic field.

For each field model (trilinear "linear", tricubic "cubic"), grid size and
step rule (RK4 with a fixed step, Dormand-Prince with a tolerance) the
script traces the Poincare sections at phi = 0 on one thread and prints the
tracing time, the samples per field component and the median (and 90 %)
distance of the turn-200 section points from the reference. A figure of
error against time is written to benchmarks/accuracy.png.

    .venv/bin/python benchmarks/bench_accuracy.py [--case stellarator|island|both]
        [--turns 200] [--lines 32] [--quick] [--figure PATH]
"""

import argparse
import hashlib
import math
import time
from pathlib import Path

import numpy as np

import quix
from quix import _stellarator, fields

HERE = Path(__file__).resolve().parent
CACHE = HERE / ".cache"
TWO_PI = 2 * math.pi


# -- cases ------------------------------------------------------------------------------

def stellarator_coils() -> quix.Coils:
    c = quix.Coils.from_segments(*_stellarator.coils(), nfp=_stellarator.NFP)
    return quix.Coils([*c.filaments, *(lp.polygon(256) for lp in c.loops)], nfp=c.nfp)


class StellaratorCase:
    name = "stellarator"
    R_box, Z_box = _stellarator.GRID_R, _stellarator.GRID_Z

    def __init__(self, n_lines, turns):
        self.coils = stellarator_coils()
        self.nfp = self.coils.nfp
        axis = _stellarator.AXIS_GUESS
        # from 1 cm off the axis to inside the edge chain (R ~ 1.09 m)
        self.R0 = np.linspace(axis[0] + 0.01, 1.07, n_lines)
        self.Z0 = np.zeros(n_lines)
        self.turns = turns

    def field(self, n, interpolation):
        nR, nZ, nP = n
        R = np.linspace(*self.R_box, nR)
        Z = np.linspace(*self.Z_box, nZ)
        Phi = np.linspace(0, TWO_PI / self.nfp, nP)
        f = quix.Field.from_coils(self.coils, R=R, Z=Z, Phi=Phi)
        return f.with_interpolation(interpolation)

    def exact_B(self, R, Z, phi):
        xyz = np.stack([R * np.cos(phi), R * np.sin(phi), Z], axis=-1)
        B = self.coils.B(xyz, threads=1)
        c, s = np.cos(phi), np.sin(phi)
        return B[:, 0] * c + B[:, 1] * s, B[:, 2], B[:, 1] * c - B[:, 0] * s

    def key(self):
        h = hashlib.sha256()
        for f in self.coils.filaments:
            h.update(f.points.tobytes())
            h.update(np.float64(f.current).tobytes())
        h.update(self.R0.tobytes())
        h.update(str(self.turns).encode())
        return h.hexdigest()[:16]


class IslandCase:
    name = "island"
    R_box, Z_box = (0.5, 1.5), (-0.5, 0.5)

    def __init__(self, n_lines, turns):
        self.params = quix.examples.TOKAMAK_PARAMS
        self.nfp = 1
        self.R0 = np.linspace(1.02, 1.42, n_lines)
        self.Z0 = np.zeros(n_lines)
        self.turns = turns

    def field(self, n, interpolation):
        nR, nZ, nP = n
        g = fields.sample(lambda R, Z, p: fields.island_field(R, Z, p, **self.params),
                          np.linspace(*self.R_box, nR), np.linspace(*self.Z_box, nZ),
                          np.linspace(0, TWO_PI, nP))
        return quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi, interpolation=interpolation)

    def exact_B(self, R, Z, phi):
        return fields.island_field(R, Z, phi, **self.params)

    def key(self):
        h = hashlib.sha256(repr(sorted(self.params.items())).encode())
        h.update(self.R0.tobytes())
        h.update(str(self.turns).encode())
        return h.hexdigest()[:16]


def reference(case):
    """Section points (lines, turns) on the exact field, DOP853 at rtol 1e-12."""
    from scipy.integrate import solve_ivp

    CACHE.mkdir(exist_ok=True)
    path = CACHE / f"reference_{case.name}_{case.key()}.npz"
    if path.exists():
        with np.load(path) as d:
            return d["R"], d["Z"]
    n = len(case.R0)

    def rhs(phi, y):
        R, Z = y[:n], y[n:]
        BR, BZ, BP = case.exact_B(R, Z, np.full(n, phi))
        return np.concatenate([R * BR / BP, R * BZ / BP])

    t0 = time.perf_counter()
    sol = solve_ivp(rhs, (0.0, TWO_PI * case.turns), np.concatenate([case.R0, case.Z0]),
                    method="DOP853", rtol=1e-12, atol=1e-12,
                    t_eval=TWO_PI * np.arange(1, case.turns + 1))
    if not sol.success:
        raise RuntimeError(f"reference integration failed: {sol.message}")
    R, Z = sol.y[:n], sol.y[n:]
    np.savez(path, R=R, Z=Z)
    print(f"  reference for {case.name}: {sol.nfev} field evaluations, "
          f"{time.perf_counter() - t0:.0f} s (cached in {path.relative_to(HERE.parent)})")
    return R, Z


# -- runs -------------------------------------------------------------------------------

def run(case, ref, interpolation, n, rule, value, fields_cache):
    key = (interpolation, n)
    if key not in fields_cache:
        t0 = time.perf_counter()
        fields_cache[key] = case.field(n, interpolation)
        fields_cache[key]._model_args()  # spline coefficients outside the timing
        build = time.perf_counter() - t0
    else:
        build = 0.0
    f = fields_cache[key]
    kw = dict(step=value) if rule == "rk4" else dict(tol=value, step=0.05)
    t0 = time.perf_counter()
    pc = quix.poincare(f, case.R0, case.Z0, turns=case.turns, threads=1, **kw)
    dt = time.perf_counter() - t0
    last = pc.counts == case.turns
    err = np.hypot(pc.R[:, -1] - ref[0][:, -1], pc.Z[:, -1] - ref[1][:, -1])
    err = np.where(last, err, np.inf)
    return dict(model=interpolation, grid="x".join(map(str, n)), samples=int(np.prod(n)),
                rule=rule, value=value, time=dt, build=build, median=float(np.median(err)),
                p90=float(np.quantile(err, 0.9)), lost=int((~last).sum()))


def plans(case_name, quick):
    if case_name == "stellarator":
        lin = [(49, 49, 25), (97, 97, 49), (193, 193, 97)]
        cub = [(33, 33, 17), (49, 49, 25), (97, 97, 49), (145, 145, 73), (193, 193, 97)]
    else:
        lin = [(65, 65, 33), (129, 129, 65), (257, 257, 129)]
        cub = [(33, 33, 17), (65, 65, 33), (129, 129, 65)]
    if quick:
        lin, cub = lin[:2], cub[:2]
    out = [("linear", n, "rk4", h) for n in lin for h in (0.02, 0.005)]
    out += [("linear", lin[-1], "dopri5", t) for t in (1e-8, 1e-10)]
    out += [("cubic", n, "rk4", h) for n in cub for h in (0.05, 0.02)]
    out += [("cubic", n, "dopri5", t) for n in cub for t in (1e-7, 1e-9, 1e-11)]
    out += [("cubic", cub[-1], "rk4", 0.01), ("cubic", cub[-1], "dopri5", 1e-12)]
    if case_name == "stellarator" and not quick:
        finest = (257, 257, 129)
        out += [("cubic", finest, "rk4", 0.01), ("cubic", finest, "dopri5", 1e-11),
                ("cubic", finest, "dopri5", 1e-12)]
    return out


def figure(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = list(results)
    fig, axes = plt.subplots(1, len(cases), figsize=(6.5 * len(cases), 5.2), squeeze=False)
    for ax, name in zip(axes[0], cases):
        rows = results[name]
        grids = sorted({(r["model"], r["samples"], r["grid"]) for r in rows})
        for model, samples, grid in grids:
            for rule, marker in (("rk4", "o"), ("dopri5", "s")):
                sel = [r for r in rows if r["model"] == model and r["grid"] == grid
                       and r["rule"] == rule and np.isfinite(r["median"])]
                if not sel:
                    continue
                colour = "tab:red" if model == "linear" else "tab:blue"
                alpha = 0.35 + 0.65 * (samples / max(s for _, s, _ in grids)) ** 0.3
                ax.loglog([r["time"] for r in sel], [r["median"] for r in sel], marker=marker,
                          color=colour, alpha=alpha, ls="-" if rule == "dopri5" else ":",
                          label=f"{model} {grid} {'tol' if rule == 'dopri5' else 'RK4 h'}")
        ax.set_xlabel("tracing time, 1 core [s]")
        ax.set_ylabel(f"median error at turn {rows[0]['turns']} [m]")
        ax.set_title(f"{name}: {rows[0]['lines']} lines x {rows[0]['turns']} turns")
        ax.grid(alpha=0.3, which="both")
        ax.xaxis.set_minor_formatter(plt.NullFormatter())
        ax.legend(fontsize=6.5, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"wrote {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", choices=["stellarator", "island", "both"], default="both")
    ap.add_argument("--turns", type=int, default=200)
    ap.add_argument("--lines", type=int, default=32)
    ap.add_argument("--quick", action="store_true", help="fewer grids and turns")
    ap.add_argument("--figure", default=str(HERE / "accuracy.png"))
    args = ap.parse_args()
    turns = 20 if args.quick else args.turns
    names = ["stellarator", "island"] if args.case == "both" else [args.case]
    results = {}
    for name in names:
        case = (StellaratorCase if name == "stellarator" else IslandCase)(args.lines, turns)
        print(f"{name}: {args.lines} lines x {turns} turns")
        ref = reference(case)
        rows = []
        fields_cache = {}
        print(f"  {'model':7} {'grid':>12} {'samples':>9} {'rule':>7} {'h / tol':>8} "
              f"{'time s':>7} {'median m':>9} {'90% m':>9}  lost")
        for plan in plans(name, args.quick):
            r = run(case, ref, *plan, fields_cache)
            r.update(turns=turns, lines=args.lines)
            rows.append(r)
            print(f"  {r['model']:7} {r['grid']:>12} {r['samples']:>9} {r['rule']:>7} "
                  f"{r['value']:>8.0e} {r['time']:>7.2f} {r['median']:>9.1e} "
                  f"{r['p90']:>9.1e}  {r['lost']}")
        results[name] = rows
    figure(results, args.figure)


if __name__ == "__main__":
    main()
