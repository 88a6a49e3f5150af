"""The neighbour search under a limited address space, in a child process.

Working memory beyond the result stays linear in the number of points, and
running out of memory while the result list grows raises MemoryError itself
and frees the partial list. The child's limit keeps the machine safe.
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.skipif(os.environ.get("ZELNAR_SANITIZED") == "1",
                       reason="the sanitizer reserves more address space than the limit"),
    pytest.mark.skipif(os.environ.get("ZELNAR_EMULATED") == "1",
                       reason="qemu's user emulation does not apply a guest's address-space limit"),
]

LIMIT = 1 << 30


def run_limited(body):
    script = textwrap.dedent(
        f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))
        import _zelnar_core as zc
        import zelnar
        """
    ) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_many_points_in_one_cell_need_no_quadratic_memory():
    # 300,000 points in one saturated cell (far from the origin), two cutoffs
    # apart: the finer grid that searches the cell needs memory linear in them.
    assert run_limited(
        """
        points = [[1e12 + 2.0 * i, 1e12, 1e12] for i in range(300_000)]
        print(len(zc.neighbor_pairs(points, 1.0)))
        """
    ) == ["0"]


def test_memory_error_while_the_result_grows_frees_it():
    # 12.5 million pairs do not fit; 4.5 million do once the first attempt's
    # partial list is gone.
    assert run_limited(
        """
        try:
            zc.neighbor_pairs([[0.5, 0.5, 0.5]] * 5000, 1.0)
        except BaseException as error:
            print(type(error).__name__, error.__cause__ is None)
        print(len(zc.neighbor_pairs([[0.5, 0.5, 0.5]] * 3000, 1.0)))
        """
    ) == ["MemoryError", "True", str(3000 * 2999 // 2)]


def test_memory_error_while_the_arrays_grow_frees_them():
    # 16 bytes a pair once trimmed, at most 24 while growing: 50 million pairs do not fit in the
    # limit, 12.5 million do once the first attempt's columns are gone.
    assert run_limited(
        """
        try:
            zelnar.neighbor_arrays([[0.5, 0.5, 0.5]] * 10_000, 1.0)
        except BaseException as error:
            print(type(error).__name__)
        i, j, d = zelnar.neighbor_arrays([[0.5, 0.5, 0.5]] * 5000, 1.0)
        print(len(i), int(j[-1]), float(d.sum()))
        """
    ) == ["MemoryError", str(5000 * 4999 // 2), "4999", "0.0"]
