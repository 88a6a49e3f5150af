"""Arguments that misbehave while they are converted, against every function.

Each call either succeeds with the result that plain data gives, or raises
the exception the argument rules give; nothing crashes.
"""

import os

import pytest

import _zelnar_core as zc

# AddressSanitizer aborts on an allocation it cannot serve instead of letting
# operator new throw std::bad_alloc.
SANITIZED = os.environ.get("ZELNAR_SANITIZED") == "1"


class Boom(Exception):
    pass


class Seq:
    """A sequence built from a list whose protocol methods can misbehave."""

    def __init__(self, items, length=None, fail_at=None):
        self.items, self.length, self.fail_at = list(items), length, fail_at

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, k):
        if k == self.fail_at:
            raise Boom(f"item {k}")
        return self.items[k]


class IterFails(list):
    """A list whose __iter__ raises at item k (indexing still works)."""

    def __init__(self, items, fail_at):
        super().__init__(items)
        self.fail_at = fail_at

    def __iter__(self):
        for k, item in enumerate(list.__iter__(self)):
            if k == self.fail_at:
                raise Boom(f"iteration {k}")
            yield item


class Number:
    def __init__(self, float_result=None, index_result=None):
        self.float_result, self.index_result = float_result, index_result

    def __float__(self):
        if isinstance(self.float_result, Exception):
            raise self.float_result
        return self.float_result


class IndexOnly:
    def __init__(self, result):
        self.result = result

    def __index__(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def raising_generator(items, fail_at):
    for k, item in enumerate(items):
        if k == fail_at:
            raise Boom(f"generator {k}")
        yield item


def nested(depth):
    value = 1.0
    for _ in range(depth):
        value = [value]
    return value


P = [1.0, 2.0, 3.0]
POINTS = [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0], [4.0, 1.0, 0.5], [2.0, 2.0, 2.0]]

# Vec3 arguments: (id, factory, expected) where expected is an exception type
# or the plain value the call must behave like.
HOSTILE_VEC3 = [
    ("__len__ raises", lambda: Seq(P, length=Boom("len")), Boom),
    ("__len__ is -1", lambda: Seq(P, length=-1), ValueError),
    ("__len__ is 10**15", lambda: Seq(P, length=10**15), TypeError),
    ("__len__ is 2", lambda: Seq(P, length=2), TypeError),
    ("__getitem__ raises at 0", lambda: Seq(P, fail_at=0), Boom),
    ("__getitem__ raises at 2", lambda: Seq(P, fail_at=2), Boom),
    ("__len__ promises 4, item 3 missing", lambda: Seq(P, length=4), TypeError),
    ("__len__ promises 3 of 2 items", lambda: Seq(P[:2], length=3), IndexError),
    ("__iter__ raises; read by index", lambda: IterFails(P, 1), P),
    ("__float__ raises", lambda: [Number(Boom("float")), 2.0, 3.0], TypeError),
    ("__float__ returns str", lambda: [Number("1.0"), 2.0, 3.0], TypeError),
    ("__index__ raises", lambda: [IndexOnly(Boom("index")), 2.0, 3.0], TypeError),
    ("__index__ returns str", lambda: [IndexOnly("1"), 2.0, 3.0], TypeError),
    ("__index__ returns int", lambda: [IndexOnly(1), 2, 3], P),
    ("generator raises", lambda: raising_generator(P, 2), Boom),
    ("deeply nested", lambda: nested(10_000), TypeError),
    ("very long", lambda: [1.0] * 1_000_000, TypeError),
]

VEC3_SLOTS = [
    ("distance.a", lambda v: zc.distance(v, [4.0, -1.0, 0.5])),
    ("angle.b", lambda v: zc.angle([4.0, -1.0, 0.5], v, [0.0, 1.0, 0.0])),
    ("point_plane_offset.normal", lambda v: zc.point_plane_offset([4.0, -1.0, 0.5], [0.0, 0.0, 0.0], v)),
    ("is_occluded.end", lambda v: zc.is_occluded([0.0, 0.0, 0.0], v, POINTS, [1], 0.5)),
]


@pytest.mark.parametrize("slot, call", VEC3_SLOTS, ids=[s for s, _ in VEC3_SLOTS])
@pytest.mark.parametrize("make, expected", [h[1:] for h in HOSTILE_VEC3], ids=[h[0] for h in HOSTILE_VEC3])
def test_hostile_point(slot, call, make, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            call(make())
    else:
        assert call(make()) == call(expected)


HOSTILE_POINT_LISTS = [
    ("__len__ raises", lambda: Seq(POINTS, length=Boom("len")), Boom),
    ("__len__ is -1", lambda: Seq(POINTS, length=-1), ValueError),
    # A length is only a hint: no allocation follows it, the items are what
    # iteration yields.
    ("__len__ is 10**15", lambda: Seq(POINTS, length=10**15), POINTS),
    ("__len__ is 10**18", lambda: Seq(POINTS, length=10**18), POINTS),
    ("__len__ too small; iteration reads on", lambda: Seq(POINTS, length=1), POINTS),
    ("__getitem__ raises at 1", lambda: Seq(POINTS, fail_at=1), Boom),
    ("__iter__ raises at 2", lambda: IterFails(POINTS, 2), Boom),
    ("item __len__ raises", lambda: [POINTS[0], Seq(P, length=Boom("len"))], Boom),
    ("item __float__ raises", lambda: [POINTS[0], [Number(Boom("x")), 0.0, 0.0]], TypeError),
    ("generator raises", lambda: raising_generator(POINTS, 3), Boom),
    ("item generator raises", lambda: [POINTS[0], raising_generator(P, 1)], Boom),
    ("deeply nested item", lambda: [POINTS[0], nested(10_000)], TypeError),
    ("very long", lambda: [[float(k), 0.0, 0.0] for k in range(200_000)], None),
]

POINT_LIST_SLOTS = [
    ("centroid", lambda v: zc.centroid(v)),
    ("plane_normal", lambda v: zc.plane_normal(v)),
    ("plane_fit", lambda v: zc.plane_fit(v)),
    ("neighbor_pairs", lambda v: zc.neighbor_pairs(v, 3.0)),
    ("is_occluded", lambda v: zc.is_occluded([-1.0, 0.0, 0.0], [5.0, 0.0, 0.0], v, None, 1.0)),
]


@pytest.mark.parametrize("slot, call", POINT_LIST_SLOTS, ids=[s for s, _ in POINT_LIST_SLOTS])
@pytest.mark.parametrize("make, expected", [h[1:] for h in HOSTILE_POINT_LISTS], ids=[h[0] for h in HOSTILE_POINT_LISTS])
def test_hostile_point_list(slot, call, make, expected):
    if expected is MemoryError and SANITIZED:
        pytest.skip("AddressSanitizer aborts on an allocation it cannot serve")
    if expected is None:
        value = make()
        assert call(value) == call(list(map(tuple, value)))
    elif isinstance(expected, type):
        with pytest.raises(expected):
            call(make())
    else:
        assert call(make()) == call(expected)


def test_float_that_empties_the_list_being_converted():
    for call in (zc.centroid, zc.plane_fit, lambda v: zc.neighbor_pairs(v, 10.0),
                 lambda v: zc.is_occluded([0, 0, 0], [9, 0, 0], v)):
        points = [[1.0, 1.0, 1.0]]

        class Emptier:
            def __float__(self):
                points.clear()
                return 5.0

        points += [[Emptier(), 0.0, 0.0], [7.0, 7.0, 7.0]]
        plain = call([[1.0, 1.0, 1.0], [5.0, 0.0, 0.0]])
        assert call(points) == plain


HOSTILE_FLOATS = [
    ("__float__ raises", Number(Boom("f")), TypeError),
    ("__float__ returns str", Number("1"), TypeError),
    ("__index__ raises", IndexOnly(Boom("i")), TypeError),
    ("int too large", 10**400, TypeError),
    ("__index__ returns 2", IndexOnly(2), None),
]


@pytest.mark.parametrize("value, expected", [h[1:] for h in HOSTILE_FLOATS], ids=[h[0] for h in HOSTILE_FLOATS])
def test_hostile_scalars(value, expected):
    calls = [lambda v: zc.neighbor_pairs(POINTS, v), lambda v: zc.is_occluded([0, 0, 0], [5, 0, 0], POINTS, None, v)]
    for call in calls:
        if expected is None:
            assert call(value) == call(2.0)
        else:
            with pytest.raises(expected):
                call(value)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: raising_generator([2, 3], 1), Boom),
        (lambda: Seq([0, 1], fail_at=1), Boom),
        (lambda: [IndexOnly(Boom("i"))], RuntimeError),
        (lambda: [IndexOnly("1")], RuntimeError),
        (lambda: [IndexOnly(0)], False),
        (lambda: [Number(0.0)], RuntimeError),
        (lambda: iter([nested(10_000)]), RuntimeError),
        (lambda: range(10**6), False),
    ],
    ids=["generator raises", "__getitem__ raises", "__index__ raises", "__index__ returns str", "__index__ object",
         "__float__ only", "nested list", "a million indices"],
)
def test_hostile_ignore_indices(make, expected):
    blocked_by_0 = [[2.0, 0.5, 0.0]]
    if isinstance(expected, type):
        with pytest.raises(expected):
            zc.is_occluded([0, 0, 0], [5, 0, 0], blocked_by_0, make())
    else:
        assert zc.is_occluded([0, 0, 0], [5, 0, 0], blocked_by_0, make()) is expected


class LyingPoint:
    """Three coordinates behind a __len__ that answers from a script, one
    answer per call (the last repeats); with `shrinks`, the items really go
    after the first answer, down to the smallest count answered later."""

    def __init__(self, answers, shrinks=False):
        self.answers, self.shrinks, self.items, self.calls = list(answers), shrinks, list(P), 0

    def __len__(self):
        answer = self.answers[min(self.calls, len(self.answers) - 1)]
        self.calls += 1
        if self.shrinks and self.calls == 1:
            del self.items[min((a for a in self.answers[1:] if isinstance(a, int)), default=0):]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def __getitem__(self, k):
        return self.items[k]


LYING_LENGTHS = [
    ("3 then 0", [3, 0]),
    ("3 then 1", [3, 1]),
    ("3 then 2", [3, 2]),
    ("3 then 64 then 1", [3, 64, 1]),
    ("3 then raising", [3, Boom("len")]),
]

# A point as an argument, and as the middle item of a point list.
LYING_SLOTS = VEC3_SLOTS + [
    (f"{slot} item", lambda v, call=call: call([POINTS[0], v, POINTS[2]])) for slot, call in POINT_LIST_SLOTS
]


@pytest.mark.parametrize("slot, call", LYING_SLOTS, ids=[s for s, _ in LYING_SLOTS])
@pytest.mark.parametrize("answers", [a for _, a in LYING_LENGTHS], ids=[i for i, _ in LYING_LENGTHS])
def test_length_that_changes_while_a_point_is_read(slot, call, answers):
    # Only what was read is used: the real coordinates while they can be
    # read, and the exception of the read that fails once they are gone.
    assert call(LyingPoint(answers)) == call(P)
    with pytest.raises(IndexError):
        call(LyingPoint(answers, shrinks=True))


def test_point_resized_by_another_thread():
    # An honest wrapper whose contents another thread keeps changing: every
    # call gives the result of the points it read, or raises; nothing else.
    import sys
    import threading
    import time

    class Wrapped:
        def __init__(self):
            self.data = list(P)

        def __len__(self):
            return len(self.data)

        def __getitem__(self, k):
            return self.data[k]

    point = Wrapped()
    stop = threading.Event()

    def resize():
        shapes = [list(P), P[:1], [], P + [4.0], P[:2]]
        while not stop.is_set():
            for shape in shapes:
                point.data = shape

    expected_distance = zc.distance(P, [0, 0, 0])
    expected_centroid = zc.centroid([P, P])
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=resize)
    thread.start()
    outcomes = set()
    try:
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            for call, expected in ((lambda: zc.distance(point, [0, 0, 0]), expected_distance),
                                   (lambda: zc.centroid([point, P]), expected_centroid)):
                try:
                    assert call() == expected
                    outcomes.add("result")
                except (TypeError, IndexError) as error:
                    outcomes.add(type(error).__name__)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old_interval)
    assert "result" in outcomes


def test_crafted_ignore_list_is_still_exact():
    # Multiples of one large number: a worst case for an identity hash.
    step = 42_043
    points = [[2.0, 0.5, 0.0]] * 3 + [[9.0, 9.0, 9.0]]
    crafted = [k * step for k in range(step)]
    assert zc.is_occluded([0, 0, 0], [5, 0, 0], points, crafted) is True
    assert zc.is_occluded([0, 0, 0], [5, 0, 0], points, crafted + [1, 2]) is False


# A signal handler runs inside a call wherever the call looks for pending
# signals, as the array reader does between blocks of rows. Each child
# process below arms a timer whose handler changes the array being read,
# calls every function that reads a point list, and reports what each call
# gave: a result, or an exception that names the change. The child must
# exit normally: reading memory the array no longer owns would crash it (or
# make the sanitizer build abort).
CHANGING_ARRAY_CHILD = """
import collections, ctypes, gc, random, signal, sys, warnings
import numpy as np
import _zelnar_core as zc
import zelnar

warnings.simplefilter("ignore")
kind = sys.argv[1]
calls = {
    "centroid": zc.centroid,
    "plane_fit": zc.plane_fit,
    "neighbor_pairs": lambda a: zc.neighbor_pairs(a, 0.0),
    "is_occluded": lambda a: zc.is_occluded((0, 0, 0), (0, 0, 0), a),
    "neighbor_arrays": lambda a: zelnar.neighbor_arrays(a, 0.0),
}
n = 1_000_000
rng = random.Random(1)
outcomes = collections.Counter()
for name, call in calls.items():
    for attempt in range(int(sys.argv[2])):
        base = np.random.default_rng(attempt).random((n, 4 if kind == "view of a resized array" else 3))
        arr = base[:, :3] if kind == "view of a resized array" else base
        if kind == "array over a bytearray":
            memory = bytearray(base.tobytes())
            arr = np.frombuffer(memory, dtype=np.float64).reshape(n, 3)
        owner = base
        if kind == "memoryview of a resized array":
            arr = np.asarray(memoryview(owner))
        elif kind == "frombuffer of a resized array":
            arr = np.frombuffer(owner.data, dtype=np.float64).reshape(n, 3)
        elif kind == "array interface of a resized array":
            arr = np.asarray(type("Lender", (), {"__array_interface__": owner.__array_interface__})())
        elif kind == "ctypes view of a resized array":
            arr = np.ctypeslib.as_array(owner.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), shape=(n, 3))
        elif kind == "byte-swapped view of a resized array":  # read item by item
            arr = np.frombuffer(owner.data, dtype=">f8").reshape(n, 3)
        elif kind == "subclass view of a resized array":  # read item by item, numpy's own memory
            arr = owner[:, :].view(type("Sub", (np.ndarray,), {}))
        if "of a resized array" not in kind or kind == "view of a resized array":
            del owner
        holder = [arr]
        del base

        def handler(signum, frame):
            if kind == "resized smaller":
                arr.resize((1, 3), refcheck=False)
            elif kind == "resized larger":
                arr.resize((2 * n, 3), refcheck=False)
            elif kind == "shape set in place":
                arr.shape = (n // 2, 6)
            elif kind == "strides set in place":
                arr.strides = (0, arr.strides[1])
            elif kind == "element type set in place":
                arr.dtype = np.int64
            elif kind == "view of a resized array":
                arr.base.resize((3, 4), refcheck=False)
            elif "of a resized array" in kind:
                owner.resize((3, 3), refcheck=False)
            elif kind == "last other reference dropped":
                holder.clear()
                gc.collect()
            elif kind == "module called again":
                zc.centroid(arr)
            elif kind == "array over a bytearray":
                try:
                    memory.extend(b"0" * 8)
                except BufferError:
                    pass  # the array holds the bytearray's memory: it cannot move

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0005, 0.008))
        try:
            call(holder[0])
            outcomes["result"] += 1
        except (TypeError, ValueError) as error:
            signal.setitimer(signal.ITIMER_REAL, 0)
            if str(error).startswith("numpy array changed while it was read"):
                outcomes[type(error).__name__] += 1
            else:
                # The handler ran before the call began to read (a slow start, as the timer
                # may fire in the wrapper's own code): the call refused the array as changed,
                # as it refuses it again now.
                try:
                    call(arr)
                except type(error) as again:
                    assert str(again) == str(error), (error, again)
                else:
                    raise AssertionError(error)
                outcomes["refused before the read"] += 1
        signal.setitimer(signal.ITIMER_REAL, 0)
        del arr
print(dict(outcomes))
"""

# (kind of change, what some call must have raised, proving the handler ran while the array was read)
CHANGES = [
    ("resized smaller", "ValueError"),
    ("resized larger", None),
    ("shape set in place", "TypeError"),
    ("strides set in place", None),
    ("element type set in place", None),
    ("view of a resized array", "ValueError"),
    ("last other reference dropped", None),
    ("module called again", None),
    ("array over a bytearray", None),
    # Memory lent through another object: no header down the chain shows that its owner moved it.
    ("memoryview of a resized array", None),
    ("frombuffer of a resized array", None),
    ("array interface of a resized array", None),
    ("ctypes view of a resized array", None),
    ("byte-swapped view of a resized array", None),
    ("subclass view of a resized array", "ValueError"),
]


@pytest.mark.parametrize("kind, raised", CHANGES, ids=[c[0] for c in CHANGES])
def test_signal_handler_that_changes_the_array_being_read(kind, raised):
    import subprocess
    import sys

    child = subprocess.run([sys.executable, "-c", CHANGING_ARRAY_CHILD, kind, "6"], capture_output=True,
                           text=True, timeout=300, env=os.environ)
    assert child.returncode == 0, child.stderr
    outcomes = eval(child.stdout)
    assert sum(outcomes.values()) == 30
    if raised is not None:
        assert outcomes.get(raised, 0) > 0, outcomes


# A poll can run a scheduled collection, and a collector callback can look for lists through
# gc.get_objects(): the pair list being built must not be among them.
COLLECTOR_CHILD = """
import gc, random
import _zelnar_core as zc

rng = random.Random(5)
points = [(rng.random() * 40, rng.random() * 40, rng.random() * 40) for _ in range(100_000)]
expected = zc.neighbor_pairs(points, 1.2)
collections = 0

def meddle(phase, info):
    global collections
    if phase == "start":
        collections += 1
        for obj in gc.get_objects():
            if type(obj) is list and obj and type(obj[0]) is tuple and len(obj[0]) == 3 and obj is not expected:
                obj.clear()
                obj.append("changed by a collector callback")

gc.callbacks.append(meddle)
gc.set_threshold(500)
got = zc.neighbor_pairs(points, 1.2)
gc.callbacks.remove(meddle)
print(len(expected), collections, got == expected)
"""


def test_collector_callback_cannot_reach_the_pairs_being_built():
    import subprocess
    import sys

    child = subprocess.run([sys.executable, "-c", COLLECTOR_CHILD], capture_output=True, text=True, timeout=300,
                           env=os.environ)
    assert child.returncode == 0, child.stderr
    pairs, collections, same_result = child.stdout.split()
    assert int(pairs) > 100_000 and int(collections) > 10
    assert same_result == "True"
