"""The module object: import, docstrings, registration, re-import, refusal."""

import importlib
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _zelnar_core as zc

VEC3 = 'typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(3)"]'
POINTS = f"collections.abc.Sequence[{VEC3}]"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"

FUNCTION_DOCS = {
    "distance": f"distance(a: {VEC3}, b: {VEC3}) -> float\n",
    "angle": f"angle(a: {VEC3}, b: {VEC3}, c: {VEC3}) -> float\n",
    "centroid": f"centroid(points: {POINTS}) -> tuple\n",
    "plane_normal": f"plane_normal(points: {POINTS}) -> tuple\n",
    "plane_fit": f"plane_fit(points: {POINTS}) -> tuple[tuple, float]\n",
    "point_plane_offset": f"point_plane_offset(point: {VEC3}, center: {VEC3}, normal: {VEC3}) -> float\n",
    "neighbor_pairs": f"neighbor_pairs(coords: {POINTS}, cutoff: {FLOAT}) -> list[tuple[int, int, float]]\n",
    "is_occluded": (
        f"is_occluded(start: {VEC3}, end: {VEC3}, points: {POINTS}, "
        f"ignore_indices: object = None, radius: {FLOAT} = 1.0) -> bool\n"
    ),
}


def test_module_docstring():
    assert zc.__doc__ == "C++ geometry and neighbor-search core for standalone Zelnar"


def test_functions_registered_in_order():
    names = [name for name in vars(zc) if not name.startswith("__")]
    assert names == list(FUNCTION_DOCS)


@pytest.mark.parametrize("name", FUNCTION_DOCS)
def test_function_object(name):
    function = getattr(zc, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == name
    assert function.__module__ == "_zelnar_core"
    assert function.__doc__ == FUNCTION_DOCS[name]


def test_reimport_gives_the_same_objects():
    module = sys.modules.pop("_zelnar_core")
    functions = {name: getattr(module, name) for name in FUNCTION_DOCS}
    try:
        again = importlib.import_module("_zelnar_core")
        assert again is module
        assert all(getattr(again, name) is f for name, f in functions.items())
    finally:
        sys.modules["_zelnar_core"] = module


def test_subinterpreter_with_own_gil_refuses_import():
    code = textwrap.dedent(
        """
        import _interpreters
        interp = _interpreters.create("isolated")
        try:
            excinfo = _interpreters.run_string(interp, "import _zelnar_core")
        finally:
            _interpreters.destroy(interp)
        print(excinfo.type.__name__ if excinfo else "imported")
        print(excinfo.msg if excinfo else "")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    kind, message = out.splitlines()[:2]
    assert kind == "ImportError"
    assert "_zelnar_core" in message and "subinterpreter" in message


def _other_interpreters():
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    for minor in ("3.12", "3.14"):
        found = sorted(root.glob(f"{minor}*/bin/python{minor}")) if root.is_dir() else []
        found += [Path(p) for p in filter(None, [shutil.which(f"python{minor}")])]
        if found:
            yield minor, found[0]


OTHER_INTERPRETERS = list(_other_interpreters())


@pytest.mark.skipif(not OTHER_INTERPRETERS, reason="no CPython 3.12 or 3.14 on this machine")
@pytest.mark.parametrize("minor, python", OTHER_INTERPRETERS, ids=[m for m, _ in OTHER_INTERPRETERS])
def test_version_gate_refuses_other_interpreters(tmp_path, minor, python):
    shutil.copy(zc.__file__, tmp_path / "_zelnar_core.so")
    code = textwrap.dedent(
        f"""
        import os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import _zelnar_core
        except ImportError as error:
            print(repr(str(error)))
            print(repr(sys.version))
        else:
            print("imported")
        """
    )
    out = subprocess.run([str(python), "-c", code], capture_output=True, text=True, check=True).stdout
    message, version = (eval(line) for line in out.splitlines())
    assert version.startswith(minor)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )
