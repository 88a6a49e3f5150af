"""Exceptions that say nothing about an argument pass through its conversion.

KeyboardInterrupt, SystemExit, MemoryError and RecursionError raised by any
hook that a conversion calls reach the caller unchanged, and the hook is not
called a second time. Ordinary exceptions keep their documented outcome.
"""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _zelnar_core as zc

PASSING = [KeyboardInterrupt, SystemExit, MemoryError, RecursionError]


class Hook:
    """Raises `error` from the named special method and counts the calls."""

    def __init__(self, error):
        self.error, self.calls = error, 0

    def fire(self):
        self.calls += 1
        raise self.error("from a hook")


def number(hook, method):
    return type("Number", (), {method: lambda self: hook.fire()})()


def sequence(hook, method, items):
    """A sequence of `items` whose `method` (__len__, __getitem__ or __iter__) raises."""
    methods = {"__len__": lambda self: len(items), "__getitem__": lambda self, k: items[k]}
    if method == "__iter__":
        methods["__iter__"] = lambda self: hook.fire()
    else:
        methods[method] = lambda self, *args: hook.fire()
    return type("Sequence", (), methods)()


def generator(hook, items):
    yield from items[:1]
    hook.fire()


P = [1.0, 2.0, 3.0]
POINTS = [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]

# (argument kind, hook) -> a call that hands the hook to the module.
CASES = {
    "point coordinate __float__": lambda h: zc.distance([number(h, "__float__"), 0, 0], P),
    "point coordinate __index__": lambda h: zc.angle(P, [0, number(h, "__index__"), 0], [0, 0, 1]),
    "point __len__": lambda h: zc.distance(sequence(h, "__len__", P), P),
    "point __getitem__": lambda h: zc.point_plane_offset(P, sequence(h, "__getitem__", P), P),
    "point generator": lambda h: zc.distance(generator(h, P), P),
    "point list __len__": lambda h: zc.centroid(sequence(h, "__len__", POINTS)),
    "point list __iter__": lambda h: zc.plane_fit(sequence(h, "__iter__", POINTS)),
    "point list __getitem__": lambda h: zc.plane_normal(sequence(h, "__getitem__", POINTS)),
    "point list generator": lambda h: zc.centroid(generator(h, POINTS)),
    "point list item coordinate": lambda h: zc.neighbor_pairs([[0, 0, number(h, "__float__")]], 1.0),
    "cutoff __float__": lambda h: zc.neighbor_pairs(POINTS, number(h, "__float__")),
    "cutoff __index__": lambda h: zc.neighbor_pairs(POINTS, number(h, "__index__")),
    "radius __float__": lambda h: zc.is_occluded(P, P, POINTS, None, number(h, "__float__")),
    "ignore item __index__": lambda h: zc.is_occluded(P, P, POINTS, [number(h, "__index__")]),
    "ignore item __int__": lambda h: zc.is_occluded(P, P, POINTS, [number(h, "__int__")]),
    "ignore __iter__": lambda h: zc.is_occluded(P, P, POINTS, sequence(h, "__iter__", [0])),
    "ignore generator": lambda h: zc.is_occluded(P, P, POINTS, generator(h, [0])),
}


@pytest.mark.parametrize("error", PASSING, ids=[e.__name__ for e in PASSING])
@pytest.mark.parametrize("case", CASES)
def test_passes_through_unchanged_after_one_call(case, error):
    hook = Hook(error)
    with pytest.raises(BaseException) as raised:
        CASES[case](hook)
    assert type(raised.value) is error
    assert str(raised.value) == "from a hook"
    assert hook.calls == 1


class Ordinary(Exception):
    pass


# What an ordinary exception from the same hooks gives: a failed conversion
# (TypeError, or the cast error of an ignore index) where the hook converts a
# number, the exception itself where it reads a container.
ORDINARY = {
    "point coordinate __float__": TypeError,
    "point coordinate __index__": TypeError,
    "point __len__": Ordinary,
    "point list item coordinate": TypeError,
    "cutoff __float__": TypeError,
    "ignore item __index__": RuntimeError,
    "ignore item __int__": RuntimeError,
    "ignore generator": Ordinary,
}


@pytest.mark.parametrize("case", ORDINARY)
def test_ordinary_exceptions_keep_their_outcome(case):
    with pytest.raises(ORDINARY[case]):
        CASES[case](Hook(Ordinary))


# A shell starts background jobs with SIGINT ignored, and Python then leaves
# it ignored: the child installs the handler that raises KeyboardInterrupt
# itself, so that the test does not depend on how the suite was started.
RAISE_ON_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def interrupted_child(script, delay=0.0):
    """Runs `script` in a child, sends it SIGINT `delay` seconds after it prints its first line, and
    returns its output and error text."""
    with subprocess.Popen([sys.executable, "-c", RAISE_ON_SIGINT + textwrap.dedent(script)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ) as child:
        first = child.stdout.readline()
        out, err = interrupt(child, delay)
    return first + out, err


def interrupt(child, delay):
    """Sends SIGINT to `child` after `delay` seconds and returns its output and error text once it
    has exited."""
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    return finish(child)


def finish(child, input=None):
    """Writes `input` to `child` and returns its output and error text once it has exited; a child
    that does not exit within two minutes is killed and reaped."""
    try:
        out, err = child.communicate(input, timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise
    # The children catch KeyboardInterrupt and exit with 1: a process that
    # dies of it re-raises SIGINT, and would skip exit handlers (such as a
    # coverage build's).
    assert child.returncode == 1, err
    return out, err


def test_ctrl_c_during_a_long_conversion_ends_the_call():
    out, _ = interrupted_child(
        """
        import _zelnar_core as zc

        class Coordinate:
            announced = False

            def __float__(self):
                if not Coordinate.announced:
                    Coordinate.announced = True
                    print("converting", flush=True)
                # Some work per coordinate: the whole conversion takes
                # seconds, so the interrupt lands within it even when the
                # machine is busy.
                return 0.5 + sum(range(100)) * 0.0

        c = Coordinate()
        points = [[c, c, c] for _ in range(1_000_000)]
        try:
            zc.centroid(points)
        except KeyboardInterrupt:
            print("interrupted during the conversion", flush=True)
            raise SystemExit(1)
        print("returned normally", flush=True)
        """
    )
    assert out == "converting\ninterrupted during the conversion\n"


@pytest.mark.parametrize("search", ["zc.neighbor_pairs", "zelnar.neighbor_arrays"])
def test_ctrl_c_ends_a_search_that_finds_no_pair(search):
    # Ten million points far from the origin, whose cells all saturate, and no pair within the
    # cutoff: the array is read in well under a second and the search then takes seconds without
    # handing on a pair.
    out, _ = interrupted_child(
        """
        import numpy as np
        import _zelnar_core as zc
        import zelnar

        points = np.random.default_rng(0).uniform(0.0, 1.0, size=(10_000_000, 3)) + 1e9
        print("searching", flush=True)
        try:
            SEARCH(points, 1e-4)
        except KeyboardInterrupt:
            print("interrupted during the search", flush=True)
            raise SystemExit(1)
        print("returned normally", flush=True)
        """.replace("SEARCH", search),
        delay=0.5,
    )
    assert out == "searching\ninterrupted during the search\n"


# A child that makes its points, then waits; on "go" it calls one function on them while the parent
# sends SIGINT every few milliseconds. Its handler looks at how much memory the process holds: the
# points' copy (24 bytes a point) is held from the end of reading until the call returns, so a
# handler that finds it whole runs inside the kernel, after reading; only that one raises
# KeyboardInterrupt, which must end the kernel. Earlier signals (while the points are read) let the
# call go on, and so does any signal once the call has returned: a kernel that never looks for
# signals returns normally. The last look for signals while the points are read comes 32768 points
# (768 KiB) before their end.
KERNEL_CHILD = """
import os, signal, sys
import numpy as np
import _zelnar_core as zc

n = 61 * 65536 + 32768
points = np.random.default_rng(0).uniform(0.0, 1.0, size=(n, 3))
calls = {
    "plane_fit": lambda: zc.plane_fit(points),
    "centroid": lambda: zc.centroid(points),
    # Over four billion ignore items, every one converted: minutes of work.
    "is_occluded": lambda: zc.is_occluded((0, 0, 0), (1, 1, 1), points, range(-2**31, 2**31), 1e-9),
}
page = os.sysconf("SC_PAGE_SIZE")

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

done = False

def handler(signum, frame):
    if not done and resident() - baseline >= 24 * n - 384 * 1024:
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, handler)
baseline = resident()
print("ready", flush=True)
sys.stdin.readline()
try:
    calls[sys.argv[1]]()
    done = True
    print("returned", flush=True)
except KeyboardInterrupt:
    done = True
    print("interrupted in the kernel", flush=True)
# Exit only once the parent has stopped sending: a signal arriving while the
# interpreter shuts down would kill the process.
sys.stdin.readline()
raise SystemExit(1)
"""


@pytest.mark.parametrize("function", ["plane_fit", "centroid", "is_occluded"])
def test_ctrl_c_ends_a_kernel(function):
    with subprocess.Popen([sys.executable, "-c", KERNEL_CHILD, function], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ) as child:
        assert child.stdout.readline() == "ready\n"
        child.stdin.write("go\n")
        child.stdin.flush()
        deadline = time.monotonic() + 120
        while not select.select([child.stdout], [], [], 0.005)[0] and time.monotonic() < deadline:
            child.send_signal(signal.SIGINT)
        outcome = child.stdout.readline() if select.select([child.stdout], [], [], 0)[0] else "no answer"
        _, err = finish(child, "exit\n")
    assert outcome == "interrupted in the kernel\n", err
