"""Writes python/quix/_quix_ext.pyi and python/quix/_core.pyi from the compiled
modules' own signatures.

Run with the installed package after changing a binding:
.venv/bin/python tools/gen_stubs.py
(tests/test_cli.py checks that the committed stub matches the module).
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

TYPES = {
    "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]": "ArrayLike",
    "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]": "ArrayLike",
    "typing.Annotated[numpy.typing.ArrayLike, numpy.int32]": "ArrayLike",
    "typing.Annotated[numpy.typing.ArrayLike, numpy.int64]": "ArrayLike",
    "str": "str",
    "typing.SupportsFloat | typing.SupportsIndex": "float",
    "typing.SupportsInt | typing.SupportsIndex": "int",
    "typing.SupportsFloat": "float",
    "typing.SupportsInt": "int",
    "numpy.typing.NDArray[numpy.float64]": "NDArray[np.float64]",
    "numpy.typing.NDArray[numpy.float32]": "NDArray[np.float32]",
    "numpy.typing.NDArray[numpy.int32]": "NDArray[np.int32]",
    "tuple": "tuple[Any, ...]",
    "tuple[float, float]": "tuple[float, float]",
    "bool": "bool",
    "float": "float",
    "int": "int",
    "None": "None",
}


def py_type(text: str) -> str:
    text = text.strip()
    if text in TYPES:
        return TYPES[text]
    if text.startswith("quix._quix_ext."):
        return text.rsplit(".", 1)[1]
    return "Any"


def render_params(params, self_name=None):
    out = [] if self_name is None else ["self"]
    positional_only = False
    defaults_seen = False
    for name, ann, default in params:
        if name == "self":
            continue
        positional_only = positional_only or (name.startswith("arg") and name[3:].isdigit())
        t = py_type(ann)
        if default is not None:
            defaults_seen = True
            out.append(f"{name}: {t} = ...")
        elif defaults_seen:
            # a parameter without default after defaulted ones: shown with a
            # default marker so the stub stays valid Python; callers pass it
            # by keyword or pass every argument positionally
            out.append(f"{name}: {t} = ...")
        else:
            out.append(f"{name}: {t}")
    if positional_only:
        out.append("/")
    return ", ".join(out)


def preamble(what: str) -> list[str]:
    return [f'"""Type stub of {what} (written by tools/gen_stubs.py)."""', "",
            "from typing import Any", "", "import numpy as np",
            "from numpy.typing import ArrayLike, NDArray", ""]


def main() -> int:
    from quix import _quix_ext as ext
    from quix._signatures import signature_parts

    lines = preamble("the compiled module") + [
        "__version__: str",
        "available: bool",
        "",
    ]
    cls = ext.VectorFieldCylind
    lines.append("class VectorFieldCylind:")
    params, _ = signature_parts(cls.__init__.__doc__, "__init__")
    lines.append(f"    def __init__({render_params(params, 'self')}) -> None: ...")
    for prop in ("nR", "nZ", "nPhi"):
        lines += ["    @property", f"    def {prop}(self) -> int: ..."]
    for meth in ("trace_map_batch_span", "find_fixed_points_batch_span"):
        params, ret = signature_parts(getattr(cls, meth).__doc__, meth)
        lines.append(f"    def {meth}({render_params(params, 'self')}) -> {py_type(ret)}: ...")
    lines.append("")
    from quix.kernels import NAMES

    for name in NAMES:
        params, ret = signature_parts(getattr(ext, name).__doc__, name)
        lines.append(f"def {name}({render_params(params)}) -> {py_type(ret)}: ...")
    texts = {ROOT / "python/quix/_quix_ext.pyi": "\n".join(lines) + "\n",
             ROOT / "python/quix/_core.pyi": core_stub()}
    if "--check" in sys.argv:
        return 0 if all(p.exists() and p.read_text() == t for p, t in texts.items()) else 1
    for path, text in texts.items():
        path.write_text(text)
    return 0


def core_stub() -> str:
    from quix import _core
    from quix._signatures import signature_parts

    lines = preamble("the compiled module quix._core")
    for name in sorted(n for n in dir(_core) if not n.startswith("_")):
        params, ret = signature_parts(getattr(_core, name).__doc__, name)
        lines.append(f"def {name}({render_params(params)}) -> {py_type(ret)}: ...")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
