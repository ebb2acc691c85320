"""Loading of the optional accelerator library for the coil fields.

Small stand-in libraries are compiled with the system C compiler and put
beside a copy of the built extension module. The library is looked for once
per process, so every case runs in its own interpreter.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quix
from quix import _quix_ext

LIB_NAME = "_quix_cuda_backend.so"

COMPILER = next((shutil.which(c) for c in ("cc", "gcc", "g++", "clang") if shutil.which(c)), None)
pytestmark = pytest.mark.skipif(COMPILER is None, reason="no C compiler available")

# Entry points that answer with values derived from their arguments, so a
# used library is recognisable; with RESULT false they scribble over the
# outputs and decline.
LIB_SOURCE = textwrap.dedent("""\
    #include <stdbool.h>
    #ifdef __cplusplus
    #define EXPORT extern "C"
    #else
    #define EXPORT
    #endif

    #ifdef WITH_CIRCULAR
    EXPORT bool quix_coil_circular_field_cuda(float cx, float cy, float cz, float nx,
            float ny, float nz, float radius, float current, const float* xyz, int N,
            float* BR, float* BZ, float* BPhi) {
        for (int i = 0; i < N; ++i) {
            BR[i] = RESULT ? xyz[3 * i] + 1000.0f * (float)N : -12345.0f;
            BZ[i] = RESULT ? cx + 2.0f * cy + 4.0f * cz + 8.0f * nx + 16.0f * ny + 32.0f * nz
                           : -12345.0f;
            BPhi[i] = RESULT ? 100.0f * radius + current : -12345.0f;
        }
        return RESULT;
    }
    #endif

    #ifdef WITH_BIOT
    EXPORT bool quix_coil_biot_savart_cuda(const float* seg_starts, const float* seg_ends,
            int N_seg, float current, const float* xyz, int N, float* BR, float* BZ,
            float* BPhi) {
        for (int i = 0; i < N; ++i) {
            BR[i] = RESULT ? xyz[3 * i + 1] + 1000.0f * (float)N_seg : -12345.0f;
            BZ[i] = RESULT ? current : -12345.0f;
            BPhi[i] = RESULT ? seg_starts[0] + 10.0f * seg_ends[3 * N_seg - 1] + (float)N
                             : -12345.0f;
        }
        return RESULT;
    }
    #endif
    """)

LIBS = {
    "both": ["-DWITH_CIRCULAR", "-DWITH_BIOT", "-DRESULT=true"],
    "both_false": ["-DWITH_CIRCULAR", "-DWITH_BIOT", "-DRESULT=false"],
    "circular_only": ["-DWITH_CIRCULAR", "-DRESULT=true"],
    "biot_only": ["-DWITH_BIOT", "-DRESULT=true"],
}

# Coil arguments shared by every case.
CIRC_ARGS = (1.0, 2.0, 3.0, 0.0, 0.0, 1.0, 0.5, 300.0)  # centre, axis, radius, current
XYZ = np.array([[0.2, 0.1, 0.3], [1.5, -0.5, 2.0], [-1.0, 2.0, 4.0], [3.0, 1.0, 2.5]], np.float32)
STARTS = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0]], np.float32)
ENDS = np.array([[1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 0.0, 0.0]], np.float32)
SEG_CURRENT = 250.0

# What the stand-in library returns for these arguments.
MARK_CIRC = np.stack([XYZ[:, 0] + 4000, np.full(4, 1 + 4 + 12 + 32), np.full(4, 50.0 + 300)])
MARK_BIOT = np.stack([XYZ[:, 1] + 3000, np.full(4, SEG_CURRENT), np.full(4, 0.0 + 0 + 4)])

# Runs the actions given as JSON in one fresh interpreter, importing the
# module copy from moddir, and stores every result.
CHILD = textwrap.dedent("""\
    import json, os, shutil, sys
    import numpy as np
    moddir, inputs, outputs, actions = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    sys.path.insert(0, moddir)
    import _quix_ext as q
    assert os.path.dirname(os.path.abspath(q.__file__)) == os.path.abspath(moddir)
    d = np.load(inputs)
    res = {}
    for k, act in enumerate(actions):
        if act[0] == "circ":
            res[f"{k}"] = np.stack(q.coil_circular_field(*d["circ_args"], d["xyz"]))
        elif act[0] == "biot":
            res[f"{k}"] = np.stack(q.coil_biot_savart(d["starts"], d["ends"], float(d["current"]), d["xyz"]))
        elif act[0] == "avail":
            res[f"{k}"] = np.array(q.cuda_backend_available())
        elif act[0] == "copy":
            shutil.copy(act[1], act[2])
        elif act[0] == "remove":
            os.remove(act[1])
    np.savez(outputs, **res)
    """)


@pytest.fixture(scope="module")
def libs(tmp_path_factory):
    d = tmp_path_factory.mktemp("libs")
    src = d / "backend.c"
    src.write_text(LIB_SOURCE)
    out = {}
    for name, defines in LIBS.items():
        path = d / f"{name}.so"
        subprocess.run([COMPILER, "-shared", "-fPIC", "-O1", *defines, "-o", str(path), str(src)],
                       check=True, capture_output=True)
        out[name] = path
    return out


@pytest.fixture(scope="module")
def cpu():
    """Results of the CPU kernels, from this process."""
    if quix.kernels.cuda_backend_available():
        pytest.skip("an accelerator library is installed beside the module")
    circ = np.stack(quix.kernels.coil_circular_field(*CIRC_ARGS, XYZ))
    biot = np.stack(quix.kernels.coil_biot_savart(STARTS, ENDS, SEG_CURRENT, XYZ))
    return {"circ": circ, "biot": biot}


@pytest.fixture
def layout(tmp_path):
    """A copy of the built module in its own directory, and a separate
    working directory for the child."""
    moddir = tmp_path / "mod"
    workdir = tmp_path / "work"
    moddir.mkdir()
    workdir.mkdir()
    shutil.copy(_quix_ext.__file__, moddir)
    inputs = tmp_path / "inputs.npz"
    np.savez(inputs, circ_args=np.array(CIRC_ARGS), xyz=XYZ, starts=STARTS, ends=ENDS,
             current=SEG_CURRENT)
    return {"mod": moddir, "work": workdir, "inputs": inputs, "tmp": tmp_path}


def run_child(layout, actions, env_extra=None):
    outputs = layout["tmp"] / "outputs.npz"
    env = dict(os.environ)
    env.update(env_extra or {})
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(layout["mod"]), str(layout["inputs"]), str(outputs),
         json.dumps(actions)],
        cwd=layout["work"], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    with np.load(outputs) as res:
        return [res[str(k)] if str(k) in res else None for k in range(len(actions))]


STANDARD = [["circ"], ["biot"], ["avail"]]


def test_without_library_cpu_results(layout, cpu):
    circ, biot, avail = run_child(layout, STANDARD)
    assert not avail
    np.testing.assert_array_equal(circ, cpu["circ"])
    np.testing.assert_array_equal(biot, cpu["biot"])


def test_library_with_both_entry_points_is_used(layout, libs):
    shutil.copy(libs["both"], layout["mod"] / LIB_NAME)
    # the first coil call loads it
    circ, biot, avail = run_child(layout, STANDARD)
    assert avail
    np.testing.assert_array_equal(circ, MARK_CIRC.astype(np.float32))
    np.testing.assert_array_equal(biot, MARK_BIOT.astype(np.float32))
    (avail,) = run_child(layout, [["avail"]])
    assert avail


def test_declining_library_gives_cpu_results(layout, libs, cpu):
    shutil.copy(libs["both_false"], layout["mod"] / LIB_NAME)
    circ, biot, avail = run_child(layout, STANDARD)
    assert avail
    np.testing.assert_array_equal(circ, cpu["circ"])
    np.testing.assert_array_equal(biot, cpu["biot"])


@pytest.mark.parametrize("variant", ["circular_only", "biot_only"])
def test_library_with_one_entry_point_is_not_used(layout, libs, cpu, variant):
    shutil.copy(libs[variant], layout["mod"] / LIB_NAME)
    avail, circ, biot = run_child(layout, [["avail"], ["circ"], ["biot"]])
    assert not avail
    np.testing.assert_array_equal(circ, cpu["circ"])
    np.testing.assert_array_equal(biot, cpu["biot"])


def test_unloadable_file_is_ignored(layout, cpu):
    (layout["mod"] / LIB_NAME).write_text("not a shared library\n")
    circ, biot, avail = run_child(layout, STANDARD)
    assert not avail
    np.testing.assert_array_equal(circ, cpu["circ"])
    np.testing.assert_array_equal(biot, cpu["biot"])


def test_library_in_working_directory_is_ignored(layout, libs, cpu):
    shutil.copy(libs["both"], layout["work"] / LIB_NAME)
    # nor is the loader's search path consulted
    env = {"LD_LIBRARY_PATH": str(layout["work"])}
    circ, biot, avail = run_child(layout, STANDARD, env)
    assert not avail
    np.testing.assert_array_equal(circ, cpu["circ"])
    np.testing.assert_array_equal(biot, cpu["biot"])


def test_library_added_after_first_use_is_not_noticed(layout, libs, cpu):
    target = str(layout["mod"] / LIB_NAME)
    avail0, _, circ, avail1 = run_child(
        layout, [["avail"], ["copy", str(libs["both"]), target], ["circ"], ["avail"]])
    assert not avail0 and not avail1
    np.testing.assert_array_equal(circ, cpu["circ"])


def test_library_removed_after_first_use_stays_in_use(layout, libs):
    target = layout["mod"] / LIB_NAME
    shutil.copy(libs["both"], target)
    avail0, _, biot, avail1 = run_child(
        layout, [["avail"], ["remove", str(target)], ["biot"], ["avail"]])
    assert avail0 and avail1
    np.testing.assert_array_equal(biot, MARK_BIOT.astype(np.float32))
