"""Built-in example field: a classical l = 2 stellarator.

The coil set is
- four helical windings (2*l conductors, l = 2) on a torus of minor radius
  HELIX_MINOR_RADIUS about the circle R = R0, Z = 0, following the winding
  law theta_k(phi) = (NFP/l)*phi + k*pi/l with currents of alternating sign
  (k = 0..3); with NFP = 4 each winding goes twice around poloidally in
  one toroidal turn and closes on itself;
- TF_PER_PERIOD*NFP circular toroidal-field coils of radius TF_RADIUS
  centred on the circle R = R0, Z = 0, their axes along the toroidal
  direction;
- a pair of circular coils about the Z axis at Z = +-VF_HEIGHT carrying the
  same current, adding a small uniform-like vertical field that shifts the
  magnetic axis inward and sets the shear of the rotational transform.

The field is computed with the module's own coil functions (single
precision per coil, summed in double precision) and sampled on a
cylindrical grid over one field period. On the section phi = 0 it shows
nested flux surfaces about an axis near R0, a chain of ISLAND_M islands
where the transform per field period crosses 1/ISLAND_M near the edge, and
a stochastic layer outside it that reaches the circular wall.

`build()` returns the grid, the wall, the axis, Poincare seeds, the island
chain (O and X points from the Newton search on the ISLAND_M-period map)
and seeds for a connection-length map of the edge; `coils()` returns the
coil set for reuse.
"""

from __future__ import annotations

import math

import numpy as np

from . import _quix_ext as ext

# -- coil set ------------------------------------------------------------------------

R0 = 1.0                       # major radius of the winding torus and of the TF coil centres (m)
NFP = 4                        # field periods
L_POL = 2                      # poloidal multipolarity of the helical windings

HELIX_MINOR_RADIUS = 0.30      # minor radius of the helical windings (m)
HELIX_CURRENT = 170.2e3        # current of each helical conductor (A), sign alternating in k
HELIX_SEGMENTS_PER_PERIOD = 64  # straight segments per conductor per field period

TF_PER_PERIOD = 4              # toroidal-field coils per field period
TF_RADIUS = 0.50               # radius of the toroidal-field coils (m)
TF_CURRENT = 312.5e3           # current per toroidal-field coil (A): about 1 T at R = R0

VF_RADIUS = 2.0                # radius of the vertical-field coils (m)
VF_HEIGHT = 0.8                # their height above and below Z = 0 (m)
VF_CURRENT = 1.0e4             # current of each vertical-field coil (A): about 5 mT of BZ

# -- grid, wall and analysis settings --------------------------------------------------

GRID_R = (0.785, 1.145)        # R range of the sampled grid (m)
GRID_Z = (-0.18, 0.18)         # Z range of the sampled grid (m)

WALL_CENTRE = (0.965, 0.0)     # centre of the circular wall (m)
WALL_RADIUS = 0.175            # its radius (m)
WALL_VERTICES = 128

ISLAND_M = 8                   # islands in the edge chain: transform per period 1/ISLAND_M
AXIS_GUESS = (0.968, 0.0)      # start of the Newton search for the magnetic axis on phi = 0
DPHI = 0.01                    # RK4 step in phi (rad) of the searches done by build()


def period() -> float:
    """Toroidal span of one field period (rad)."""
    return 2.0 * math.pi / NFP


# -- coils -----------------------------------------------------------------------------

def helical_conductors(segments_per_period: int = HELIX_SEGMENTS_PER_PERIOD):
    """The 2*L_POL helical conductors as polylines.

    Returns a list of (starts, ends, current): starts and ends are (N_seg, 3)
    float32 Cartesian segment end points, the current flowing start -> end
    (toroidally, phi increasing). Conductor k follows
    theta = (NFP/L_POL)*phi + k*pi/L_POL on the torus of minor radius
    HELIX_MINOR_RADIUS and carries (-1)^k * HELIX_CURRENT. Every conductor
    runs once around toroidally; for an odd NFP conductor k ends where
    conductor k + 2 (same current) starts, so the set is closed either way.
    """
    n = segments_per_period * NFP
    phi = np.linspace(0.0, 2.0 * math.pi, n + 1)
    out = []
    for k in range(2 * L_POL):
        theta = (NFP / L_POL) * phi + k * math.pi / L_POL
        R = R0 + HELIX_MINOR_RADIUS * np.cos(theta)
        Z = HELIX_MINOR_RADIUS * np.sin(theta)
        P = np.stack([R * np.cos(phi), R * np.sin(phi), Z], axis=1).astype(np.float32)
        out.append((np.ascontiguousarray(P[:-1]), np.ascontiguousarray(P[1:]),
                    float((-1) ** k * HELIX_CURRENT)))
    return out


def circular_coils():
    """The toroidal-field and vertical-field coils.

    Returns a list of (centre, axis, radius, current) with centre and axis
    (3,) float arrays (axis a unit vector; a positive current makes a field
    along +axis at the centre).
    """
    loops = []
    n_tf = TF_PER_PERIOD * NFP
    for j in range(n_tf):
        ph = (j + 0.5) * 2.0 * math.pi / n_tf
        loops.append((np.array([R0 * math.cos(ph), R0 * math.sin(ph), 0.0]),
                      np.array([-math.sin(ph), math.cos(ph), 0.0]),
                      TF_RADIUS, TF_CURRENT))
    for z in (VF_HEIGHT, -VF_HEIGHT):
        loops.append((np.array([0.0, 0.0, z]), np.array([0.0, 0.0, 1.0]),
                      VF_RADIUS, VF_CURRENT))
    return loops


def coils():
    """(filaments, loops): the helical conductors (see `helical_conductors`)
    and the circular coils (see `circular_coils`)."""
    return helical_conductors(), circular_coils()


def field_at(xyz) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(BR, BZ, BPhi) in tesla, float64, of the whole coil set at Cartesian
    points xyz of shape (N, 3); the components are cylindrical about the Z
    axis. Each coil is computed in single precision and the sum is formed in
    double precision."""
    xyz = np.ascontiguousarray(np.asarray(xyz).reshape(-1, 3), dtype=np.float32)
    B = np.zeros((3, len(xyz)))
    filaments, loops = coils()
    for starts, ends, current in filaments:
        B += np.asarray(ext.coil_biot_savart(starts, ends, current, xyz), dtype=np.float64)
    for c, a, radius, current in loops:
        B += np.asarray(ext.coil_circular_field(c[0], c[1], c[2], a[0], a[1], a[2],
                                                radius, current, xyz), dtype=np.float64)
    return B[0], B[1], B[2]


# -- grid ------------------------------------------------------------------------------

def sample(nR: int = 49, nZ: int = 49, nphi: int = 25):
    """R, Z, Phi axes and BR, BZ, BPhi of shape (nR, nZ, nphi) over one field
    period, Phi from 0 to 2*pi/NFP inclusive. The field is computed on the
    first nphi - 1 planes; the last plane is a copy of the first, so the
    period closes exactly."""
    if nR < 2 or nZ < 2 or nphi < 2:
        raise ValueError("nR, nZ and nphi must be at least 2")
    R = np.linspace(GRID_R[0], GRID_R[1], nR)
    Z = np.linspace(GRID_Z[0], GRID_Z[1], nZ)
    Phi = np.linspace(0.0, period(), nphi)
    RR, ZZ, PP = np.meshgrid(R, Z, Phi[:-1], indexing="ij")
    xyz = np.stack([RR * np.cos(PP), RR * np.sin(PP), ZZ], axis=-1).reshape(-1, 3)
    comps = []
    for b in field_at(xyz):
        b = b.reshape(nR, nZ, nphi - 1)
        comps.append(np.ascontiguousarray(np.concatenate([b, b[:, :, :1]], axis=2)))
    return R, Z, Phi, comps[0], comps[1], comps[2]


def wall_polygon(n: int = WALL_VERTICES):
    """The circular wall: (R, Z) vertices counter-clockwise, last vertex not
    repeated."""
    t = np.linspace(0.0, 2.0 * math.pi, n, endpoint=False)
    return (WALL_CENTRE[0] + WALL_RADIUS * np.cos(t),
            WALL_CENTRE[1] + WALL_RADIUS * np.sin(t))


# -- analysis done at build time -------------------------------------------------------

def _field_args(R, Z, Phi, BR, BZ, BPhi):
    return (BR.ravel(), BZ.ravel(), BPhi.ravel(), R, Z, Phi)


def find_axis(fa, guess=AXIS_GUESS):
    """Magnetic axis on phi = 0: fixed point of the field-period map near
    `guess`. Returns (R, Z, iota) with iota the rotational transform per
    toroidal turn from the tangent-map eigenvalues, or None if the search
    fails."""
    res = ext.find_fixed_points_batch_span(
        np.array([guess[0]]), np.array([guess[1]]), 0.0, period(), DPHI, 1e-5, 40, 1e-11, *fa)
    if not res[3][0]:
        return None
    eig_r, eig_i = np.asarray(res[5]).reshape(-1), np.asarray(res[6]).reshape(-1)
    iota = abs(math.atan2(eig_i[0], eig_r[0])) / (2.0 * math.pi) * NFP
    return float(res[0][0]), float(res[1][0]), iota


def _iota_profile(fa, axis, d):
    """Transform per field period of lines started at R_axis + d on the
    outboard midplane (NaN where the line is lost)."""
    R_axis, Z_axis = axis
    wR, wZ = wall_polygon()
    res = ext.trace_surface_metrics_batch_twall(
        R_axis + d, np.full(len(d), Z_axis), R_axis, Z_axis, 0.0, 60, DPHI, *fa,
        np.array([0.0]), wR[None, :], wZ[None, :])
    iota, alive = np.asarray(res[0]), np.asarray(res[7]).astype(bool)
    return np.where(alive, iota / NFP, np.nan)


def _dedupe(P, tol):
    out = []
    for p in P:
        if all(math.hypot(p[0] - q[0], p[1] - q[1]) > tol for q in out):
            out.append(p)
    return out


def find_island_chain(fa, axis, m: int = ISLAND_M):
    """O and X points on phi = 0 of the chain where the transform per field
    period crosses 1/m.

    The crossing is located on the outboard midplane from the transform of
    lines started there; a Newton search on the m-period map from there
    gives one fixed point, whose orbit under the field-period map gives the
    other m - 1 of its kind; one point of the other kind is searched from
    the angular midpoints between them and its orbit gives the rest. Every
    point is polished by the Newton search.

    Returns dict(m, span, O, X): span = m*2*pi/NFP, and O and X lists of
    (R, Z) in the order in which the field-period map visits them (O[k + 1]
    is the image of O[k]), each starting at the point nearest the outboard
    midplane; they are empty if the chain is not found.
    """
    span = m * period()
    out = dict(m=m, span=span, O=[], X=[])
    R_axis, Z_axis = axis
    d = np.linspace(0.02, WALL_RADIUS - 0.01, 36)
    iota = _iota_profile(fa, axis, d)
    target = 1.0 / m
    ok = np.isfinite(iota)
    # outermost crossing of the target among the lines that stay
    idx = [i for i in range(len(d) - 1) if ok[i] and ok[i + 1]
           and (iota[i] - target) * (iota[i + 1] - target) <= 0]
    if not idx:
        return out
    i = idx[-1]
    a, b = iota[i] - target, iota[i + 1] - target
    d_res = d[i] if a == b else d[i] + (d[i + 1] - d[i]) * a / (a - b)

    def newton(Rs, Zs):
        r = ext.find_fixed_points_batch_span(np.asarray(Rs, float), np.asarray(Zs, float), 0.0,
                                             span, DPHI, 1e-5, 40, 1e-10, *fa)
        return (np.asarray(r[0]), np.asarray(r[1]), np.asarray(r[3]).astype(bool),
                np.asarray(r[7]))

    def orbit(R1, Z1):
        """(R, Z) of the m points of the orbit of a fixed point of the m-period map."""
        mc, mR, mZ = ext.trace_map_batch_span(np.array([R1]), np.array([Z1]), 0.0, period(),
                                              m - 1, DPHI, *fa, np.array([]), np.array([]))
        if int(mc[0]) < m - 1:
            return None
        return (np.concatenate([[R1], np.asarray(mR)[:m - 1]]),
                np.concatenate([[Z1], np.asarray(mZ)[:m - 1]]))

    def first_fixed_point(Rs, Zs, want=None):
        Rf, Zf, conv, kind = newton(Rs, Zs)
        dist = np.hypot(Rf - R_axis, Zf - Z_axis)
        good = conv & (kind >= 0) & (dist > 0.2 * d_res)
        if want is not None:
            good &= kind == want
        if not good.any():
            return None
        j = int(np.argmax(good))
        return Rf[j], Zf[j], int(kind[j])

    # one fixed point on (or near) the outboard midplane, then its orbit
    offsets = np.array([0.0, -0.004, 0.004, -0.008, 0.008])
    first = first_fixed_point(R_axis + d_res + offsets, np.full(len(offsets), Z_axis))
    if first is None:
        return out
    orb_a = orbit(first[0], first[1])
    if orb_a is None:
        return out
    # the other kind: searched from the angular midpoints between the points
    # of that orbit, at their mean distance from the axis
    th = np.arctan2(orb_a[1] - Z_axis, orb_a[0] - R_axis)
    order = np.argsort(th)
    th, rr = th[order], np.hypot(orb_a[0] - R_axis, orb_a[1] - Z_axis)[order]
    th_mid = th + 0.5 * np.diff(np.concatenate([th, [th[0] + 2 * math.pi]]))
    r_mid = 0.5 * (rr + np.roll(rr, -1))
    second = first_fixed_point(R_axis + r_mid * np.cos(th_mid), Z_axis + r_mid * np.sin(th_mid),
                               want=1 - first[2])
    orb_b = orbit(second[0], second[1]) if second is not None else None
    Rs, Zs = orb_a
    if orb_b is not None:
        Rs, Zs = np.concatenate([Rs, orb_b[0]]), np.concatenate([Zs, orb_b[1]])
    # every point polished by the Newton search on the m-period map
    Rf, Zf, conv, kind = newton(Rs, Zs)
    dist = np.hypot(Rf - R_axis, Zf - Z_axis)
    keep = conv & (dist > 0.2 * d_res)
    pts_O = _dedupe([(float(r), float(z)) for r, z, k in
                     zip(Rf[keep], Zf[keep], kind[keep]) if k == 0], 1e-4)
    pts_X = _dedupe([(float(r), float(z)) for r, z, k in
                     zip(Rf[keep], Zf[keep], kind[keep]) if k == 1], 1e-4)
    out["O"] = _start_outboard(pts_O, axis)
    out["X"] = _start_outboard(pts_X, axis)
    return out


def _start_outboard(pts, axis):
    """pts (in the order the field-period map visits them) rotated to start
    at the point nearest the outboard midplane (upper one of a tie)."""
    if not pts:
        return pts
    ang = [math.atan2(z - axis[1], r - axis[0]) for r, z in pts]
    k = min(range(len(pts)), key=lambda i: (round(abs(ang[i]), 6), -ang[i]))
    return pts[k:] + pts[:k]


def _stochastic_seeds(fa, axis, island, n_seeds=8, n_turns=150):
    """Seeds in the stochastic layer outside the island chain.

    Candidates on seven rays from the axis in the upper half of the section
    (the section is up-down symmetric), from just outside the chain to 6 cm
    beyond it, are traced for n_turns turns; of those that reach the wall
    after at least 10 turns (lines that wander in the layer before they
    leave), the longest-lived are kept, at most three per ray.
    """
    R_axis, Z_axis = axis
    pts = np.asarray(island["O"] + island["X"])
    th_pts = np.arctan2(pts[:, 1] - Z_axis, pts[:, 0] - R_axis)
    r_pts = np.hypot(pts[:, 0] - R_axis, pts[:, 1] - Z_axis)
    wR, wZ = wall_polygon()
    cand_R, cand_Z, ray = [], [], []
    r_wall = WALL_RADIUS - math.hypot(R_axis - WALL_CENTRE[0], Z_axis - WALL_CENTRE[1]) - 0.005
    for k, th in enumerate(np.linspace(0.0, math.pi, 7)):
        dth = np.abs(np.angle(np.exp(1j * (th_pts - th))))
        r0 = r_pts[np.argsort(dth)[:2]].max() + 0.003
        for r in np.linspace(r0, min(r0 + 0.06, r_wall), 16):
            cand_R.append(R_axis + r * math.cos(th))
            cand_Z.append(Z_axis + r * math.sin(th))
            ray.append(k)
    cand_R, cand_Z, ray = np.array(cand_R), np.array(cand_Z), np.array(ray)
    counts = np.asarray(ext.trace_poincare_batch(cand_R, cand_Z, 0.0, n_turns, DPHI, *fa,
                                                 wR, wZ)[0])
    chosen, per_ray = [], {}
    for i in np.argsort(-counts, kind="stable"):
        if not (10 <= counts[i] < n_turns) or per_ray.get(ray[i], 0) >= 3:
            continue
        chosen.append(i)
        per_ray[ray[i]] = per_ray.get(ray[i], 0) + 1
        if len(chosen) == n_seeds:
            break
    chosen = sorted(chosen)
    return cand_R[chosen], cand_Z[chosen]


def _poincare_seeds(fa, axis, island, n_core=16):
    """About 30 seeds on phi = 0.

    - n_core on the outboard midplane from next to the axis to just inside
      the island chain;
    - two in each of NFP islands (whose lines together visit every island
      of the chain), between the O point and the nearest X point, so that
      they draw nested island contours;
    - up to eight in the stochastic layer outside the chain (see
      `_stochastic_seeds`).
    Without an island chain the midplane seeds run out to near the wall.
    """
    R_axis, Z_axis = axis
    O, X = island["O"], island["X"]
    if not (O and X):
        d = np.linspace(0.004, WALL_RADIUS - 0.05, n_core + 10)
        return R_axis + d, np.full(len(d), Z_axis)
    Xa, Oa = np.asarray(X), np.asarray(O)
    pts = np.concatenate([Xa, Oa])
    on_mid = np.abs(pts[:, 1] - Z_axis) < 1e-6
    r_out = (pts[on_mid, 0].max() if on_mid.any() else pts[:, 0].max()) - R_axis
    d = np.linspace(0.004, r_out - 0.006, n_core)
    R, Z = list(R_axis + d), [Z_axis] * n_core
    # a Poincare section records one point per toroidal turn, i.e. every NFP
    # field periods, so a line in the chain visits only the islands
    # O[k], O[k + NFP], ...: seeding the islands of NFP consecutive points of
    # the field-period orbit covers the whole chain
    for o in Oa[:min(NFP, len(Oa))]:
        x = Xa[int(np.argmin(np.hypot(Xa[:, 0] - o[0], Xa[:, 1] - o[1])))]
        for f in (0.35, 0.7):
            R.append(o[0] + f * (x[0] - o[0]))
            Z.append(o[1] + f * (x[1] - o[1]))
    sR, sZ = _stochastic_seeds(fa, axis, island)
    return np.concatenate([R, sR]), np.concatenate([Z, sZ])


def _edge_seeds(nR=40, nZ=20):
    """A rectangular mesh of seeds (flattened, R fastest) on phi = 0 over the
    outer part of the confined region, the island chain and the stochastic
    layer, inside the wall."""
    R = np.linspace(WALL_CENTRE[0] - 0.155, WALL_CENTRE[0] + 0.155, nR)
    Z = np.linspace(WALL_CENTRE[1] - 0.075, WALL_CENTRE[1] + 0.075, nZ)
    RR, ZZ = np.meshgrid(R, Z)
    return RR.ravel(), ZZ.ravel()


def build(nR: int = 49, nZ: int = 49, nphi: int = 25) -> dict:
    """Sample the stellarator field on an nR x nZ x nphi grid over one field
    period and locate its axis and edge island chain.

    Returns a dict with
    - R, Z, Phi: 1-D axes (Phi from 0 to 2*pi/nfp inclusive);
    - BR, BZ, BPhi: float64 arrays of shape (nR, nZ, nphi);
    - nfp: number of field periods;
    - wall_R, wall_Z: the wall polygon (closed implicitly), the same at
      every phi;
    - axis: (R, Z) of the magnetic axis on phi = 0;
    - iota_axis: rotational transform per toroidal turn on the axis;
    - seeds_R, seeds_Z: Poincare seeds on phi = 0 from next to the axis
      into the stochastic edge;
    - island: dict(m, span, O, X), the edge island chain: its O and X points
      on phi = 0 from the Newton search and the map span to use
      (m field periods);
    - edge_seeds_R, edge_seeds_Z: seeds of a connection-length map of the
      edge region (a rectangular mesh, flattened).

    The rotational transform depends slightly on the grid: trilinear
    interpolation of the rotating l = 2 field between phi planes lowers it,
    by about 1 % at nphi = 25 and 5 % at nphi = 13, which moves the island
    chain outward (at 33 x 33 x 13 it sits at the very edge of the confined
    region). On a grid too coarse to hold the chain `island` has fewer
    points or none, and the Poincare seeds then run along the midplane.
    """
    R, Z, Phi, BR, BZ, BPhi = sample(nR, nZ, nphi)
    fa = _field_args(R, Z, Phi, BR, BZ, BPhi)
    ax = find_axis(fa)
    if ax is None:
        axis, iota_axis = AXIS_GUESS, float("nan")
        island = dict(m=ISLAND_M, span=ISLAND_M * period(), O=[], X=[])
    else:
        axis, iota_axis = (ax[0], ax[1]), ax[2]
        island = find_island_chain(fa, axis)
    wall_R, wall_Z = wall_polygon()
    seeds_R, seeds_Z = _poincare_seeds(fa, axis, island)
    edge_R, edge_Z = _edge_seeds()
    return dict(R=R, Z=Z, Phi=Phi, BR=BR, BZ=BZ, BPhi=BPhi, nfp=NFP,
                wall_R=wall_R, wall_Z=wall_Z, axis=axis, iota_axis=iota_axis,
                seeds_R=seeds_R, seeds_Z=seeds_Z, island=island,
                edge_seeds_R=edge_R, edge_seeds_Z=edge_Z)
