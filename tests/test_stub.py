"""The installed type stub agrees with the module and type-checks its users."""

import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _zelnar_core as zc

STUB = Path(zc.__file__).with_name("_zelnar_core.pyi")
EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "typed_usage.py"

pytestmark = pytest.mark.skipif(
    os.environ.get("ZELNAR_SANITIZED") == "1", reason="type checking does not involve the native build"
)


def stub_signatures():
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
            params = [
                f"{a.arg}: {ast.unparse(a.annotation)}" + (f" = {ast.unparse(d)}" if d is not None else "")
                for a, d in zip(args, defaults)
            ]
            text = f"{node.name}({', '.join(params)}) -> {ast.unparse(node.returns)}\n"
            yield node.name, text.replace("'", '"')


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_signatures_match_the_runtime_docstrings():
    signatures = dict(stub_signatures())
    assert list(signatures) == [name for name in vars(zc) if not name.startswith("__")]
    for name, text in signatures.items():
        assert getattr(zc, name).__doc__ == text


def run_mypy(*args):
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir=/dev/null", *args], capture_output=True, text=True)


def test_stubtest_passes():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_zelnar_core"], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_example_passes_mypy_strict():
    result = run_mypy("--strict", str(EXAMPLE))
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_a_wrong_argument_type(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text('import _zelnar_core as zc\nzc.distance("abc", [0, 0, 0])\nzc.neighbor_pairs([], "1")\n')
    result = run_mypy("--strict", str(bad))
    assert result.returncode == 1 and result.stdout.count("error:") == 2, result.stdout
