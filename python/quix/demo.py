"""The example analyses run by ``quix demo`` (``make demo``).

Stellarator (`examples.stellarator`): a Poincare plot of lines from the axis
to the stochastic edge with the X and O points of the edge island chain and
the wall, the rotational-transform profile, and a connection-length map of
the edge.

Tokamak (`examples.tokamak_island`): Poincare sections across the minor
radius with the rotational transform measured from them against the exact
profile 1/q(r), the X and O points of the 3/2 island chain with their
tangent-map eigenvalues, and connection lengths and strike points against a
limiter blade, with figures.

Diverted tokamak (`examples.diverted_tokamak`, `examples.rmp_coils`): the
equilibrium written as a g-EQDSK file and read back, its q checked by
tracing, resonant perturbation coils written as a coils file and read back,
their field added to the equilibrium's, and the Poincare plot (in R, Z and
in geometric angle and psi_n) and the connection-length map near the X
point, with the separatrix from the file drawn on top.

Results go to the output directory (default demo_output/).
"""

from __future__ import annotations

import time
from pathlib import Path

import numpy as np

from . import _quix_ext as ext
from . import examples
from ._analysis import (PointKind, Stop, connection_length, fixed_points, iota_profile,
                        poincare)


class _Clock:
    def __init__(self):
        self.t = time.perf_counter()

    def lap(self) -> float:
        t, self.t = self.t, time.perf_counter()
        return self.t - t


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _save(fig, path: Path):
    fig.savefig(path, dpi=130, bbox_inches="tight")
    import matplotlib.pyplot as plt

    plt.close(fig)


def measured_iota(R, Z, R0):
    """Mean poloidal advance per turn / 2*pi from consecutive section points."""
    theta = np.arctan2(Z, R - R0)
    steps = np.mod(np.diff(theta, axis=-1), 2 * np.pi)
    return steps.mean(axis=-1) / (2 * np.pi)


def _report_points(pts, label):
    lines = ["# type  R  Z  residual  trace(DPm)  residue  eig1  eig2"]
    for k in range(len(pts.R)):
        name = PointKind(int(pts.kind[k])).name
        e1, e2 = pts.eigenvalues[k]
        eig = (f"{e1.real:.5f}  {e2.real:.5f}" if pts.kind[k] == PointKind.X else
               f"{e1.real:.5f}{e1.imag:+.5f}i  {e2.real:.5f}{e2.imag:+.5f}i")
        lines.append(f"{name}  {pts.R[k]:.6f}  {pts.Z[k]:.6f}  {pts.residual[k]:.1e}  "
                     f"{pts.trace[k]:.5f}  {pts.residue[k]:+.5f}  {eig}")
        print(f"{label}  {name} point at (R, Z) = ({pts.R[k]:.5f}, {pts.Z[k]:+.5f}), "
              f"trace DPm = {pts.trace[k]:.5f}, residue {pts.residue[k]:+.5f}")
    return lines


# -- stellarator ----------------------------------------------------------------------

def stellarator(out: Path, quick: bool = False):
    plt = _pyplot()
    clock = _Clock()
    ex = examples.stellarator(**(dict(nR=41, nZ=41, nphi=17) if quick else {}))
    f = ex.field
    print(f"[stellarator] {ex.description}: built from its coils in {clock.lap():.2f} s")

    turns = 60 if quick else 300
    pc = poincare(f, ex.R0, ex.Z0, turns=turns, wall=ex.wall)
    n_full = int((pc.counts == turns).sum())
    print(f"  Poincare: {len(ex.R0)} lines x {turns} turns in {clock.lap():.2f} s; "
          f"{n_full} stay inside the wall, {len(ex.R0) - n_full} reach it")

    isl = ex.island
    fp = fixed_points(f, isl.R_guess, isl.Z_guess, span=isl.span)
    pts = fp.distinct()
    nX, nO = int((pts.kind == PointKind.X).sum()), int((pts.kind == PointKind.O).sum())
    print(f"  edge island chain (map over {isl.span:.4f} rad): {nX} X and {nO} O points "
          f"in {clock.lap():.2f} s")
    lines = _report_points(pts, "  ")
    (out / "stellarator_fixed_points.txt").write_text("\n".join(lines) + "\n")

    fig, ax = plt.subplots(figsize=(7, 7))
    pc.plot(ax, points=pts, title=f"l = 2 stellarator, phi = 0: {len(ex.R0)} lines x "
                                  f"{turns} turns")
    _save(fig, out / "stellarator_poincare.png")

    # Seeds along the outboard midplane from the axis to the wall. The
    # poloidal angle is measured about the axis point of phi = 0 at every phi;
    # the axis moves by a few mm over a period, so the line starts 2 cm out.
    r_edge = ex.wall.polygon(0.0)[0].max()
    R_ip = np.linspace(ex.axis[0] + 0.02, r_edge - 0.01, 24 if quick else 60)
    Z_ip = np.full_like(R_ip, ex.axis[1])
    ip = iota_profile(f, R_ip, Z_ip, turns=40 if quick else 150, axis=ex.axis, wall=ex.wall)
    ok = ip.complete
    print(f"  rotational transform along the outboard midplane, {len(R_ip)} lines in "
          f"{clock.lap():.2f} s: iota from {ip.iota[0]:.4f} at R = {R_ip[0]:.3f} m to "
          f"{ip.iota[ok][-1]:.4f} at R = {R_ip[ok][-1]:.3f} m, the last line to stay inside; "
          f"{int((~ok).sum())} lines further out reach the wall")
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ip.plot(ax, x="R", title="l = 2 stellarator: rotational transform on the outboard midplane")
    _save(fig, out / "stellarator_iota.png")

    n = 30 if quick else 60
    R0, Z0 = ex.edge_grid(n, n)
    cl = connection_length(f, R0, Z0, wall=ex.wall, max_turns=20 if quick else 40)
    L = cl.L
    long = np.isnan(L)
    print(f"  connection-length map of the edge: {R0.size} lines in {clock.lap():.2f} s; "
          f"{int(long.sum())} do not reach the wall within {cl.max_turns} turns, the others "
          f"from {np.nanmin(L):.2f} m to {np.nanmax(L):.1f} m")
    fig, ax = plt.subplots(figsize=(7.5, 7))
    cl.plot(ax, title="l = 2 stellarator: connection length of the edge")
    _save(fig, out / "stellarator_connection_length.png")
    np.savez_compressed(out / "stellarator.npz", poincare_R=pc.R, poincare_Z=pc.Z,
                        iota=ip.iota, r=ip.r, L=L, R_map=R0, Z_map=Z0,
                        X=np.c_[pts.R, pts.Z][pts.kind == PointKind.X],
                        O=np.c_[pts.R, pts.Z][pts.kind == PointKind.O])


# -- tokamak --------------------------------------------------------------------------

def tokamak(out: Path, quick: bool = False):
    plt = _pyplot()
    clock = _Clock()
    ex = examples.tokamak_island(**(dict(nR=65, nZ=65, nphi=33) if quick else {}))
    p = ex.extra["params"]
    f = ex.field
    print(f"[tokamak] {ex.description} ({clock.lap():.2f} s)")

    n_turns = 100 if quick else 300
    pc = poincare(f, ex.R0, ex.Z0, turns=n_turns)
    steps = len(ex.R0) * int(np.ceil(2 * np.pi * n_turns / 0.02))
    print(f"  Poincare sections: {len(ex.R0)} lines x {n_turns} turns, "
          f"{steps / 1e6:.1f} M RK4 steps in {clock.lap():.2f} s")
    r = ex.R0 - p["R0"]
    iota = measured_iota(pc.R, pc.Z, p["R0"])
    exact = ex.extra["iota_exact"](r)
    r_res = ex.island.R_O[0] - p["R0"]
    core = r < r_res - 0.1
    err = np.abs(iota - exact)
    print(f"  iota from the section points vs the exact 1/q(r) for r < {r_res - 0.1:.2f}: "
          f"max error {err[core].max():.1e}")
    locked = np.abs(iota - p["n"] / p["m"]) < 1e-3
    if locked.any():
        print(f"  {int(locked.sum())} lines between r = {r[locked].min():.3f} and "
              f"{r[locked].max():.3f} lie in the island chain: iota locked to "
              f"{p['n']}/{p['m']}")
    rows = ["# r_seed  iota_measured  iota_exact(1/q)"]
    rows += ["%.4f  %.6f  %.6f" % row for row in zip(r, iota, exact)]
    (out / "iota_profile.txt").write_text("\n".join(rows) + "\n")
    np.savez_compressed(out / "poincare.npz", R_seeds=ex.R0, Z_seeds=ex.Z0, counts=pc.counts,
                        poi_R=pc.R, poi_Z=pc.Z, iota=iota)

    isl = ex.island
    fp = fixed_points(f, isl.R_guess, isl.Z_guess, turns=p["m"], step=0.05, residual_tol=1e-10)
    pts = fp.distinct()
    print(f"  Newton search on the {p['m']}-turn map from {fp.R.size} seeds near the q = "
          f"{p['m']}/{p['n']} surface: {int(fp.converged.sum())} converged ({clock.lap():.2f} s)")
    lines = _report_points(pts, "  ")
    (out / "fixed_points.txt").write_text("\n".join(lines) + "\n")
    # the same samples on the tricubic model, error-controlled steps: the
    # tangent maps of the three O points agree as the field's symmetry says
    cub = fixed_points(f.with_interpolation("cubic"), isl.R_guess, isl.Z_guess, turns=p["m"],
                       tol=1e-11, residual_tol=1e-11).distinct()
    kinds = [PointKind(int(k)).name for k in cub.kind]
    print(f"  on the tricubic model of the same samples ({clock.lap():.2f} s): trace DPm "
          + ", ".join(f"{k} {t:.6f}" for k, t in zip(kinds, cub.trace)))
    lines = ["# tricubic model: type  R  Z  trace(DPm)  residue"]
    lines += [f"{k}  {r:.8f}  {z:.8f}  {t:.8f}  {q:+.8f}"
              for k, r, z, t, q in zip(kinds, cub.R, cub.Z, cub.trace, cub.residue)]
    (out / "fixed_points_cubic.txt").write_text("\n".join(lines) + "\n")

    fig, ax = plt.subplots(figsize=(7, 7))
    pc.plot(ax, points=pts, title=f"tokamak with a {p['m']}/{p['n']} island chain, phi = 0 "
                                  f"(traced without the limiter)")
    _save(fig, out / "tokamak_poincare.png")

    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.plot(r, exact, "k--", lw=1, label="exact 1/q(r)")
    ax.plot(r, iota, "o", ms=4, label="measured from the section points")
    ax.axhline(p["n"] / p["m"], color="0.6", lw=0.8, ls=":", label=f"{p['n']}/{p['m']}")
    ax.set_xlabel("minor radius of the seed r [m]")
    ax.set_ylabel("rotational transform iota")
    ax.legend(fontsize="small")
    ax.grid(alpha=0.3)
    ax.set_title("tokamak: rotational transform")
    _save(fig, out / "tokamak_iota.png")

    max_turns = 50
    rr = np.linspace(0.20, 0.44, 25)
    R_s, Z_s = p["R0"] - rr, np.zeros_like(rr)  # seeds on the inboard midplane
    cl = connection_length(f, R_s, Z_s, wall=ex.wall, max_turns=max_turns, step=0.01)
    print(f"  connection lengths against a limiter blade reaching r = 0.30: {len(rr)} lines, "
          f"up to {max_turns} turns each way, {clock.lap():.2f} s")
    rows = ["# r_seed  L_fwd  L_bwd  term_fwd  term_bwd  R_hit_fwd  Z_hit_fwd  phi_hit_fwd"]
    for k in range(len(rr)):
        rows.append(f"{rr[k]:.3f}  {cl.L_fwd[k]:.3f}  {cl.L_bwd[k]:.3f}  {cl.stop_fwd[k]}  "
                    f"{cl.stop_bwd[k]}  {cl.R_fwd[k]:.4f}  {cl.Z_fwd[k]:.4f}  {cl.phi_fwd[k]:.4f}")
    (out / "connection_length.txt").write_text("\n".join(rows) + "\n")
    hit = (cl.stop_fwd == Stop.WALL) & (cl.stop_bwd == Stop.WALL)
    if hit.any():
        k = np.flatnonzero(hit)[0]
        print(f"    lines from r = {rr[k]:.3f} outwards strike the blade; L at r = {rr[k]:.3f}: "
              f"{cl.L[k]:.1f} m, at r = {rr[-1]:.3f}: {cl.L[-1]:.1f} m")
    closed = (cl.stop_fwd == Stop.NONE) & (cl.stop_bwd == Stop.NONE)
    print(f"    {int(closed.sum())} lines inside r = 0.30 stay on closed surfaces "
          f"(no hit within {max_turns} turns)")

    n = 30 if quick else 60
    R0, Z0 = ex.edge_grid(n, n)
    cm = connection_length(f, R0, Z0, wall=ex.wall, max_turns=20 if quick else 30)
    print(f"  connection-length map over the vessel: {R0.size} lines in {clock.lap():.2f} s")
    fig, ax = plt.subplots(figsize=(7.5, 7))
    cm.plot(ax, title="tokamak: connection length against the limiter blade")
    _save(fig, out / "tokamak_connection_length.png")


# -- diverted tokamak with resonant perturbation coils ---------------------------------

def diverted(out: Path, quick: bool = False):
    import math

    from . import plot
    from ._coils import Coils
    from ._equilibrium import Equilibrium
    from ._field import Field

    plt = _pyplot()
    clock = _Clock()
    gfile = out / "diverted_tokamak.geqdsk"
    examples.diverted_tokamak().to_geqdsk(gfile)
    eq = Equilibrium.from_geqdsk(gfile)
    print(f"[diverted tokamak] wrote and read back {gfile.name}: {eq!r}; "
          f"q95 = {float(eq.q(0.95)):.2f} ({clock.lap():.2f} s)")

    # q of the file against the field lines of the field built from it
    base = eq.field()
    psi_check = np.array([0.3, 0.6, 0.9])
    R_q, Z_q = eq.seeds(psi_check)
    ip = iota_profile(base, R_q, Z_q, turns=60 if quick else 300, axis=eq.axis)
    q_traced, q_file = 1.0 / ip.iota, eq.q(psi_check)
    print("  q traced / q of the file at psi_n = "
          + ", ".join(f"{p:.1f}: {a:.4f} / {b:.4f}" for p, a, b in zip(psi_check, q_traced, q_file))
          + f" ({clock.lap():.2f} s)")

    coil_file = out / "rmp.coils"
    examples.rmp_coils().to_makegrid(coil_file)
    coils = Coils.from_makegrid(coil_file)
    nphi = 17 if quick else 33
    pert = Field.from_coils(coils, R=eq.R, Z=eq.Z, Phi=np.linspace(0, 2 * math.pi / coils.nfp,
                                                                    nphi))
    field = base + pert
    print(f"  {coil_file.name}: {len(coils)} window-frame coils, n = {coils.nfp}; their field "
          f"on {nphi} planes added to the equilibrium's ({clock.lap():.2f} s)")

    # seeds on the outboard midplane, psi_n 0.7 ... 0.999 and a few just outside
    turns = 100 if quick else 600
    psi = np.r_[np.linspace(0.70, 0.99, 12 if quick else 30), 0.995, 0.999]
    R0, Z0 = eq.seeds(psi)
    R_sep = eq.seeds([1 - 1e-6])[0][0]
    R0 = np.r_[R0, R_sep + np.array([0.003, 0.01])]
    Z0 = np.r_[Z0, np.full(2, Z0[0])]
    pc = poincare(field, R0, Z0, turns=turns, wall=eq.wall)
    lost = int((pc.counts < turns).sum())
    print(f"  Poincare: {len(R0)} lines x {turns} turns in {clock.lap():.2f} s; {lost} reach "
          "the divertor or the wall")

    bR, bZ = eq.boundary
    k = int(np.argmin(bZ))
    fp = fixed_points(field, [bR[k]], [bZ[k] + 0.01], span=2 * math.pi / field.nfp)
    xR, xZ = float(fp.R[0]), float(fp.Z[0])
    print(f"  X point of the perturbed field (map over one period): ({xR:.4f}, {xZ:+.4f}) m, "
          f"{PointKind(int(fp.kind[0])).name}, residual {fp.residual[0]:.1e}")

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(13, 6.5),
                                   gridspec_kw=dict(width_ratios=[1, 1.5]))
    pc.plot(ax1, s=1.0, title=f"phi = 0: {len(R0)} lines x {turns} turns")
    plot.separatrix(eq, ax1, lw=0.8)
    ax1.plot([xR], [xZ], "rx", ms=7, mew=2)
    ok = np.isfinite(pc.R)
    theta = np.arctan2(pc.Z[ok] - eq.axis[1], pc.R[ok] - eq.axis[0])
    colours = plt.get_cmap("turbo")(np.linspace(0, 1, len(R0)))
    seed = np.broadcast_to(np.arange(len(R0))[:, None], pc.R.shape)[ok]
    ax2.scatter(theta, eq.psi_n(pc.R[ok], pc.Z[ok]), s=1.0, c=colours[seed], marker=".",
                linewidths=0, rasterized=True)
    ax2.axhline(1.0, color="k", lw=0.8)
    ax2.set_xlim(-math.pi, math.pi)
    ax2.set_ylim(0.68, 1.02)
    ax2.set_xlabel("geometric poloidal angle about the axis [rad]")
    ax2.set_ylabel("psi_n (1: separatrix)")
    ax2.set_title(f"the same points in flux coordinates; n = {coils.nfp} perturbation")
    fig.suptitle("diverted tokamak (g-EQDSK file) with resonant perturbation coils")
    _save(fig, out / "diverted_poincare.png")

    n = 70 if quick else 200
    # from just above the divertor target (the wall's lowest edge) to 0.16 m above the X point
    z_target = float(eq.wall.polygon()[1].min())
    R_map = np.linspace(xR - 0.22, xR + 0.22, n)
    Z_map = np.linspace(z_target + 0.002, xZ + 0.16, round(n * (xZ + 0.158 - z_target) / 0.44))
    RR, ZZ = np.meshgrid(R_map, Z_map, indexing="ij")
    max_turns = 20 if quick else 50
    cl = connection_length(field, RR, ZZ, wall=eq.wall, max_turns=max_turns)
    L = cl.L
    print(f"  connection-length map around the X point: {RR.size} lines, up to {max_turns} "
          f"turns each way, in {clock.lap():.2f} s; {int(np.isnan(L).sum())} do not reach the "
          f"wall, the others from {np.nanmin(L):.2f} m to {np.nanmax(L):.0f} m")
    fig, ax = plt.subplots(figsize=(9, 6.5))
    cl.plot(ax, title=f"diverted tokamak, n = {coils.nfp} perturbation: connection length "
                      "near the X point")
    plot.separatrix(eq, ax, color="w", lw=0.8)
    ax.plot([xR], [xZ], "rx", ms=7, mew=2)
    ax.set_aspect("equal", adjustable="box")
    ax.set_xlim(R_map[0], R_map[-1])
    ax.set_ylim(z_target - 0.01, Z_map[-1])
    _save(fig, out / "diverted_connection_length.png")
    np.savez_compressed(out / "diverted.npz", poincare_R=pc.R, poincare_Z=pc.Z, R_seeds=R0,
                        Z_seeds=Z0, L=L, R_map=RR, Z_map=ZZ, x_point=np.array([xR, xZ]),
                        q_traced=q_traced, q_file=q_file, psi_n_check=psi_check)


def run(out_dir, quick: bool = False) -> int:
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    print(f"quix {ext.__version__} demo; results in {out}/")
    stellarator(out, quick)
    tokamak(out, quick)
    diverted(out, quick)
    names = sorted(p.name for p in out.iterdir())
    print(f"wrote {', '.join(names)}")
    return 0
