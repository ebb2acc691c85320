"""Python signatures of compiled functions, read from the first line of the
docstring the binding layer writes ("name(a: T, b: T = default) -> R")."""

from __future__ import annotations

import ast
import inspect

import numpy as np

_EMPTY_ARRAY = "array([], dtype=float64)"


def split_params(text: str) -> list[str]:
    """Splits a parameter list at the commas outside brackets."""
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(cur).strip())
            cur = []
        else:
            cur.append(ch)
    if "".join(cur).strip():
        parts.append("".join(cur).strip())
    return parts


def signature_parts(doc: str, name: str) -> tuple[list[tuple[str, str, str | None]], str]:
    """[(name, annotation, default text or None)], return annotation."""
    line = doc.lstrip().splitlines()[0]
    if not line.startswith(name + "("):
        raise ValueError(f"no signature line for {name}")
    depth = 0
    for end, ch in enumerate(line):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                break
    params = []
    for p in split_params(line[len(name) + 1:end]):
        head, _, default = p.partition(" = ")
        pname, _, ann = head.partition(": ")
        params.append((pname.strip(), ann.strip(), default.strip() or None))
    ret = line[end + 1:].partition("->")[2].strip()
    return params, ret


def _default(text: str):
    if text == _EMPTY_ARRAY:
        return np.empty(0)
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return text


def parse_signature(doc: str, name: str) -> inspect.Signature:
    params, _ = signature_parts(doc, name)
    out = []
    for pname, _, default in params:
        positional_only = pname.startswith("arg") and pname[3:].isdigit()
        kind = (inspect.Parameter.POSITIONAL_ONLY if positional_only
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        out.append(inspect.Parameter(
            pname, kind, default=inspect.Parameter.empty if default is None else _default(default)))
    # Some kernels have parameters without defaults after ones with defaults
    # (callers pass those by keyword or pass everything positionally); the
    # signature shows them as they are.
    return inspect.Signature(out, __validate_parameters__=False)
