"""Argument checks shared by the Python layer.

Wrong types raise TypeError, wrong values ValueError; each message names the
argument and what it expected.
"""

from __future__ import annotations

import math
import numbers

import numpy as np

# Largest count the compiled kernels take (32-bit signed).
INT32_MAX = 2**31 - 1


def _describe(value) -> str:
    return type(value).__name__


def as_float_array(value, name: str) -> np.ndarray:
    """value as a float64 array (no copy when it already is one)."""
    if isinstance(value, (str, bytes)) or value is None:
        raise TypeError(f"{name} must be an array of numbers, got {_describe(value)}")
    try:
        a = np.asarray(value)
    except Exception:
        raise TypeError(f"{name} must be an array of numbers, got {_describe(value)}") from None
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be an array of real numbers, got dtype {a.dtype}")
    return a.astype(np.float64, copy=False)


def as_axis(value, name: str, min_length: int = 2) -> np.ndarray:
    """A 1-D, finite, strictly increasing grid axis."""
    a = as_float_array(value, name)
    if a.ndim != 1:
        raise ValueError(f"{name} must be a 1-D axis, got shape {a.shape}")
    if len(a) < min_length:
        raise ValueError(f"{name} must have at least {min_length} nodes, got {len(a)}")
    if not np.isfinite(a).all():
        raise ValueError(f"{name} must be finite")
    with np.errstate(over="ignore"):
        if (np.diff(a) <= 0).any():
            raise ValueError(f"{name} must be strictly increasing")
        if not np.isfinite(a[-1] - a[0]):
            raise ValueError(f"{name} must span less than the largest double")
    return np.ascontiguousarray(a)


def as_points(R, Z, names=("R", "Z")) -> tuple[np.ndarray, np.ndarray]:
    """R and Z as float64 arrays broadcast to one shape."""
    R = as_float_array(R, names[0])
    Z = as_float_array(Z, names[1])
    try:
        R, Z = np.broadcast_arrays(R, Z)
    except ValueError:
        raise ValueError(f"{names[0]} and {names[1]} must have the same shape, got "
                         f"{R.shape} and {Z.shape}") from None
    return R, Z


def check_real(value, name: str, *, positive: bool = False, finite: bool = True) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {_describe(value)}")
    x = float(value)
    if finite and not math.isfinite(x):
        raise ValueError(f"{name} must be finite, got {x}")
    if positive and not x > 0:
        raise ValueError(f"{name} must be positive, got {x}")
    return x


def check_int(value, name: str, *, minimum: int | None = None,
              maximum: int | None = None) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {_describe(value)}")
    n = int(value)
    if minimum is not None and n < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {n}")
    if maximum is not None and n > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {n}")
    return n


def check_threads(value) -> int:
    """None or -1: every core; otherwise a positive thread count."""
    if value is None:
        return -1
    n = check_int(value, "threads", maximum=INT32_MAX)
    if n == -1 or n >= 1:
        return n
    raise ValueError(f"threads must be a positive integer, or None or -1 for every core; got {n}")
