"""The installed type stub agrees with the module and type-checks its users."""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _zelnar_core as zc

STUB = Path(zc.__file__).with_name("_zelnar_core.pyi")
ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "typed_usage.py"

pytestmark = pytest.mark.skipif(
    os.environ.get("ZELNAR_SANITIZED") == "1", reason="type checking does not involve the native build"
)


def stub_parameters():
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
            yield node.name, [(a.arg, None if d is None else ast.unparse(d)) for a, d in zip(args, defaults)]


def runtime_parameters(function):
    # "name(a: T, b: U = d) -> R": names and defaults; the stub's types may be
    # more precise than the rendered ones.
    text = function.__doc__.split("(", 1)[1].rsplit(") -> ", 1)[0]
    return [(name, default) for name, default in re.findall(r"(?:^|, )(\w+): .*?(?: = ([^,\]]+))?(?=, \w+: |$)", text)]


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_functions_match_the_runtime_ones():
    stub = dict(stub_parameters())
    assert list(stub) == [name for name in vars(zc) if not name.startswith("__")]
    for name, parameters in stub.items():
        assert parameters == [(p, d or None) for p, d in runtime_parameters(getattr(zc, name))], name


def run_mypy(*args):
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir=/dev/null", *args],
                          capture_output=True, text=True)


def run_basedpyright(*paths):
    # Strict mode, from the project's configuration.
    return subprocess.run([sys.executable, "-m", "basedpyright", "--project", str(ROOT / "pyproject.toml"), *paths],
                          capture_output=True, text=True, cwd=ROOT)


@pytest.mark.parametrize("module", ["_zelnar_core", "zelnar", "zelnar._arrays"])
def test_stubtest_passes(module):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_passes_mypy_strict():
    result = run_mypy("--strict", str(EXAMPLE))
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_passes_basedpyright_strict():
    result = run_basedpyright(str(EXAMPLE))
    assert result.returncode == 0 and "0 errors, 0 warnings" in result.stdout, result.stdout + result.stderr


# Calls that always fail at run time; each must be one type error.
ALWAYS_FAILING = [
    "zc.is_occluded([0, 0, 0], [1, 0, 0], [], ignore_indices=5)",
    'zc.distance("abc", [0, 0, 0])',
    "zc.centroid({0: (1.0, 2.0, 3.0)})",
    'zc.neighbor_pairs([], "1")',
    "zc.distance(iter([1, 2, 3]), [0, 0, 0])",
    "zc.plane_fit(None)",
    # A pandas DataFrame converts to an array but is read as a sequence of its column labels.
    "zc.centroid(Frame())",
    "zelnar.neighbor_arrays(Frame(), 1.0)",
    "zelnar.is_occluded([0, 0, 0], [1, 0, 0], [], ignore_indices=5)",
]

FRAME = """
import typing
import zelnar

class Frame:
    def __array__(self) -> typing.Any: return None
    def __len__(self) -> int: return 3
    def __getitem__(self, label: str) -> list[float]: return [0.0, 0.0, 0.0]
    def __iter__(self) -> typing.Iterator[str]: return iter("xyz")
    shape = (3, 3)
"""


def test_type_checkers_reject_calls_that_always_fail(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text("import _zelnar_core as zc\n" + FRAME + "\n".join(ALWAYS_FAILING) + "\n")
    scope = {"zc": zc}
    exec(FRAME, scope)
    for call in ALWAYS_FAILING:
        with pytest.raises(TypeError):
            eval(call, scope)
    mypy = run_mypy("--strict", str(bad))
    assert mypy.returncode == 1 and mypy.stdout.count("error:") == len(ALWAYS_FAILING), mypy.stdout
    pyright = run_basedpyright(str(bad))
    assert f"{len(ALWAYS_FAILING)} errors" in pyright.stdout, pyright.stdout
