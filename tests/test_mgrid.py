"""mgrid netCDF files: reading hand-made files, writing and reading back, errors."""

import math
import sys

import numpy as np
import pytest
from scipy.io import netcdf_file

import quix
from quix._mgrid import read_mgrid, write_mgrid

IR, JZ, KP, NFP = 5, 4, 3, 5
RMIN, RMAX, ZMIN, ZMAX = 4.5, 6.5, -1.5, 1.5
NAMES = ("coil_a", "coil_b")
# offsets of the three components, so that no two arrays hold the same values
OFFSET = {"br": 0.0, "bp": 0.25, "bz": 0.5}


def node_value(prefix, g, k, j, i):
    """Value stored at node [k, j, i] of <prefix>_00<g> in the hand-made file."""
    return 10000 * g + 1000 * k + 100 * j + i + OFFSET[prefix]


def make_mgrid(path, *, mode="S", raw=(2.0, -3.0), ir=IR, drop=(), br_dims=None):
    """A two-group mgrid file written variable by variable."""
    with netcdf_file(path, "w") as nc:
        for name, size in (("stringsize", 30), ("external_coil_groups", 2), ("dim_00001", 1),
                           ("external_coils", 2), ("rad", IR), ("zee", JZ), ("phi", KP)):
            nc.createDimension(name, size)
        for name, value in (("ir", ir), ("jz", JZ), ("kp", KP), ("nfp", NFP), ("nextcur", 2)):
            nc.createVariable(name, "i", ())[...] = value
        for name, value in (("rmin", RMIN), ("rmax", RMAX), ("zmin", ZMIN), ("zmax", ZMAX)):
            nc.createVariable(name, "d", ())[...] = value
        names = np.array([list(n.ljust(30)) for n in NAMES], dtype="S1")
        nc.createVariable("coil_group", "c", ("external_coil_groups", "stringsize"))[:] = names
        if mode is not None:
            nc.createVariable("mgrid_mode", "c", ("dim_00001",))[:] = np.array([mode], "S1")
        nc.createVariable("raw_coil_cur", "d", ("external_coils",))[:] = raw
        k, j, i = np.meshgrid(range(KP), range(JZ), range(IR), indexing="ij")
        for g in (1, 2):
            for prefix in ("br", "bp", "bz"):
                name = f"{prefix}_{g:03d}"
                if name in drop:
                    continue
                dims = ("phi", "zee", "rad")
                data = node_value(prefix, g, k, j, i)
                if name == "br_001" and br_dims is not None:
                    dims, data = br_dims, np.zeros([nc.dimensions[d] for d in br_dims])
                nc.createVariable(name, "d", dims)[:] = data
    return path


# mode, raw_coil_cur, currents, expected multipliers of the two groups
SCALING = [
    ("S", (2.0, -3.0), None, (2.0, -3.0)),
    (None, (2.0, -3.0), None, (2.0, -3.0)),  # no mgrid_mode: scaled
    ("R", (2.0, -3.0), None, (1.0, 1.0)),
    ("S", (2.0, -3.0), [0.5, 4.0], (0.5, 4.0)),
    ("R", (2.0, -3.0), [1.0, 6.0], (0.5, -2.0)),
    ("S", (2.0, -3.0), {0: 7.0}, (7.0, -3.0)),
    ("R", (2.0, -3.0), {"coil_b": 1.5}, (1.0, -0.5)),
]


@pytest.mark.parametrize("mode, raw, currents, c", SCALING)
def test_read_hand_made_file(tmp_path, mode, raw, currents, c):
    path = make_mgrid(tmp_path / "hand.nc", mode=mode, raw=raw)
    f = read_mgrid(path, currents=currents)

    assert isinstance(f, quix.Field) and f.nfp == NFP and f.shape == (IR, JZ, KP + 1)
    np.testing.assert_allclose(f.R, [4.5, 5.0, 5.5, 6.0, 6.5], rtol=0, atol=1e-14)
    np.testing.assert_allclose(f.Z, [-1.5, -0.5, 0.5, 1.5], rtol=0, atol=1e-14)
    np.testing.assert_allclose(f.Phi, [0, 2 * math.pi / 15, 4 * math.pi / 15, 2 * math.pi / 5],
                               rtol=0, atol=1e-14)
    for prefix, comp in (("br", f.BR), ("bp", f.BPhi), ("bz", f.BZ)):
        expected = np.empty((IR, JZ, KP + 1))
        for i in range(IR):
            for j in range(JZ):
                for k in range(KP + 1):  # the closing plane repeats plane 0
                    expected[i, j, k] = sum(c[g - 1] * node_value(prefix, g, k % KP, j, i)
                                            for g in (1, 2))
        np.testing.assert_array_equal(comp, expected)


@pytest.mark.parametrize("mode, current", [("R", 1.0), ("R", -2.5), ("S", 2.0)])
def test_write_then_read_gives_the_field_back(tmp_path, mode, current):
    R, Z = np.linspace(1.0, 2.0, 6), np.linspace(-0.5, 0.5, 5)
    Phi = np.linspace(0, 2 * np.pi / 3, 8)
    field = quix.Field.from_function(
        lambda R, Z, P: (R * Z * np.cos(3 * P), 0.1 - Z * np.cos(6 * P), 1.0 / R + 0 * P),
        R, Z, Phi)
    assert np.array_equal(field.BR[:, :, -1], field.BR[:, :, 0])  # exactly periodic
    path = tmp_path / "out.nc"
    write_mgrid(field, path, group_name="test coils", current=current, mode=mode)

    with netcdf_file(path, "r", mmap=False) as nc:
        v = nc.variables
        assert (int(v["ir"].data), int(v["jz"].data), int(v["kp"].data)) == (6, 5, 7)
        assert int(v["nfp"].data) == 3 and int(v["nextcur"].data) == 1
        assert v["mgrid_mode"].data.tobytes() == mode.encode()
        assert v["coil_group"].data.tobytes().decode().strip() == "test coils"
        assert v["raw_coil_cur"].data.tolist() == [current]
        assert v["bp_001"].shape == (7, 5, 6)
        np.testing.assert_array_equal(v["bp_001"].data * (current if mode == "S" else 1.0),
                                      field.BPhi[:, :, :-1].transpose(2, 1, 0))

    back = read_mgrid(path)
    assert back.nfp == 3
    for name in ("R", "Z", "Phi", "BR", "BZ", "BPhi"):
        assert np.array_equal(getattr(back, name), getattr(field, name)), name
    twice = read_mgrid(path, currents=[2 * current])
    np.testing.assert_array_equal(twice.BR, 2 * field.BR)


def truncated(path):
    data = make_mgrid(path).read_bytes()
    path.write_bytes(data[: len(data) // 2])


def hdf5_without_readers(path, monkeypatch):
    path.write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(504))
    monkeypatch.setitem(sys.modules, "netCDF4", None)  # import raises ImportError
    monkeypatch.setitem(sys.modules, "h5netcdf", None)


ERRORS = [
    ("truncated", lambda p, mp: truncated(p), None, "truncated"),
    ("text", lambda p, mp: p.write_text("rmin = 1.0\nrmax = 2.0\n"), None,
     "not an mgrid netCDF file"),
    ("missing bz_002", lambda p, mp: make_mgrid(p, drop=("bz_002",)), None,
     "missing variables bz_002"),
    ("negative ir", lambda p, mp: make_mgrid(p, ir=-3), None, "ir .*must be positive, got -3"),
    ("br shape", lambda p, mp: make_mgrid(p, br_dims=("phi", "rad", "zee")), None,
     r"br_001 has shape \(3, 5, 4\), expected \(kp, jz, ir\) = \(3, 4, 5\)"),
    ("hdf5", hdf5_without_readers, None, "netCDF-4.*pip install h5netcdf"),
    ("currents length", lambda p, mp: make_mgrid(p), [1.0, 2.0, 3.0],
     "currents has 3 values, the file has 2 coil groups"),
]


@pytest.mark.parametrize("make, currents, match", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_read_errors(tmp_path, monkeypatch, make, currents, match):
    path = tmp_path / "bad.nc"
    make(path, monkeypatch)
    with pytest.raises(ValueError, match=match) as info:
        read_mgrid(path, currents=currents)
    assert "\n" not in str(info.value)


def test_netcdf4_file_reads_like_the_classic_one(tmp_path):
    """The same two-group file written as netCDF-4 (HDF5) gives the same field."""
    h5netcdf = pytest.importorskip("h5netcdf")
    classic = read_mgrid(make_mgrid(tmp_path / "classic.nc"), currents=[0.5, 4.0])
    with netcdf_file(tmp_path / "classic.nc", "r", mmap=False) as src, \
            h5netcdf.File(tmp_path / "hdf.nc", "w") as dst:
        for name, size in src.dimensions.items():
            dst.dimensions[name] = size
        for name, var in src.variables.items():
            data = var.data.copy()
            out = dst.create_variable(name, var.dimensions, data.dtype)
            out[...] = data
    assert (tmp_path / "hdf.nc").read_bytes()[:8] == b"\x89HDF\r\n\x1a\n"
    hdf = read_mgrid(tmp_path / "hdf.nc", currents=[0.5, 4.0])
    for name in ("R", "Z", "Phi", "BR", "BZ", "BPhi"):
        assert np.array_equal(getattr(hdf, name), getattr(classic, name))
