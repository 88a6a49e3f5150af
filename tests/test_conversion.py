"""How arguments are accepted, refused and reported."""

import fractions

import pytest

import _zelnar_core as zc
from reference import same


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raises(Exception):
    pass


class BadLen(list):
    def __len__(self):
        raise Raises("len")


class BadIter(list):
    def __iter__(self):
        raise Raises("iter")


class FloatRaisesValueError:
    def __float__(self):
        raise ValueError("no float")


def gen(values):
    return (v for v in values)


# Each accepted form of the second point of distance((0, 0, 0), b) and the result.
ACCEPTED_VEC3 = [
    ("list", [3, 4, 0], 5.0),
    ("tuple", (3.0, 4.0, 0.0), 5.0),
    ("range", range(3), 5 ** 0.5),
    ("generator", gen([3, 4, 0]), 5.0),
    ("dict keys", {3: 0, 4: 0, 0: 0}.keys(), 5.0),
    ("dict values", {"a": 3, "b": 4, "c": 0}.values(), 5.0),
    ("map", map(float, "340"), 5.0),
    ("bool items", [True, 0, 0], 1.0),
    ("__float__ items", [FloatLike(3.0), 4, 0], 5.0),
    ("__index__ items", [IndexLike(3), 4, 0], 5.0),
    ("Fraction items", [fractions.Fraction(3), 4, 0], 5.0),
    ("nan and inf", [float("inf"), 0, 0], float("inf")),
    ("bytearray", bytearray(b"\x03\x04\x00"), 5.0),
]


@pytest.mark.parametrize(
    "value, expected", [(v, e) for _, v, e in ACCEPTED_VEC3], ids=[n for n, _, _ in ACCEPTED_VEC3]
)
def test_accepted_vec3_forms(value, expected):
    assert same(zc.distance((0, 0, 0), value), expected)


@pytest.mark.parametrize(
    "value, reason",
    [
        ("abc", "a str is not a point"),
        (b"abc", "bytes are not a point"),
        (None, "None is not a point"),
        ({0: 1, 1: 2, 2: 3}, "a dict is not a point"),
        ([0, 0], "two coordinates"),
        ([0, 0, 0, 0], "four coordinates"),
        ({3.0}, "a set of one item"),
        (["1", 0, 0], "a str coordinate"),
        ([None, 0, 0], "a None coordinate"),
        ([1j, 0, 0], "a complex coordinate"),
        ([10**400, 0, 0], "an int too large for a float"),
        ([[0, 0, 0], 0, 0], "a nested list"),
        (3.0, "a number is not a point"),
        (iter([0, 0, 0]), "a plain iterator is not sequence-like"),
        (zip([1, 2, 3]), "zip yields tuples, not numbers"),
        ({"a": 1, "b": 2, "c": 3}.items(), "dict items are pairs"),
    ],
)
def test_refused_vec3_raises_type_error(value, reason):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zc.distance(value, [0, 0, 0])


@pytest.mark.parametrize(
    "points, reason",
    [
        ([[0, 0, 0], [1, 2]], "one point too short"),
        ([[0, 0, 0], "abc"], "a str point"),
        ((p for p in [[0, 0, 0], None]), "a None point in a generator"),
        ("abc", "a str list"),
        (None, "None"),
        ({0: [0, 0, 0]}, "a dict"),
        ([[0, 0, 0], [1, 2, "3"]], "a str coordinate in a later point"),
    ],
)
def test_refused_point_list_raises_type_error(points, reason):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zc.centroid(points)


@pytest.mark.parametrize(
    "points",
    [
        [],
        (),
        [(1, 2, 3), (3, 4, 5)],
        ((1.0, 2.0, 3.0), [3, 4, 5]),
        [range(1, 4), (3, 4, 5)],
        (p for p in [(1, 2, 3), (3, 4, 5)]),
        {(1, 2, 3)},
        map(tuple, [[1, 2, 3], [3, 4, 5]]),
        [[True, 2, 3], [3, IndexLike(4), FloatLike(5.0)]],
    ],
    ids=["empty list", "empty tuple", "tuples", "mixed", "range item", "generator", "set", "map", "number-likes"],
)
def test_accepted_point_lists_match_plain_lists(points):
    materialised = [tuple(float(x) for x in p) for p in points] if not hasattr(points, "__next__") else None
    result = zc.centroid(points)
    assert type(result) is tuple and len(result) == 3
    if materialised is not None:
        assert result == zc.centroid(materialised)


def test_keywords_in_any_order():
    assert zc.point_plane_offset(normal=[0, 0, 1], center=[0, 0, 0], point=[3, 4, 5]) == 5.0
    assert zc.neighbor_pairs(cutoff=2.0, coords=[[0, 0, 0], [1, 0, 0]]) == [(0, 1, 1.0)]
    assert zc.is_occluded(radius=1.0, points=[[5, 1, 0]], end=[10, 0, 0], start=[0, 0, 0]) is True


@pytest.mark.parametrize(
    "call",
    [
        lambda: zc.distance([0, 0, 0]),
        lambda: zc.distance([0, 0, 0], [0, 0, 0], [0, 0, 0]),
        lambda: zc.distance(a=[0, 0, 0], c=[0, 0, 0]),
        lambda: zc.centroid(),
        lambda: zc.neighbor_pairs([[0, 0, 0]], "1.0"),
        lambda: zc.neighbor_pairs([[0, 0, 0]], None),
        lambda: zc.is_occluded([0, 0, 0], [1, 0, 0], [], None, 1.0, 5),
        lambda: zc.is_occluded([0, 0, 0], [1, 0, 0], [], radius="1"),
    ],
    ids=["missing", "surplus", "unknown keyword", "no argument", "str float", "None float", "six args", "str radius"],
)
def test_bad_call_shapes_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_float_rule_falls_back_to_number_protocol():
    # __float__ raising ValueError on a non-number object is a refusal, not the ValueError.
    with pytest.raises(TypeError):
        zc.distance([FloatRaisesValueError(), 0, 0], [0, 0, 0])


def test_float_rule_tries_float_once_more():
    # The first conversion fails; float() of the number is tried once more, and its value counts.
    class Flaky:
        calls = 0

        def __float__(self):
            Flaky.calls += 1
            if Flaky.calls == 1:
                raise ValueError("not yet")
            return 3.0

    assert zc.distance([Flaky(), 4, 0], [0, 0, 0]) == 5.0
    assert Flaky.calls == 2


def raising_generator(first=0.0):
    yield first
    raise Raises("generator body")


@pytest.mark.parametrize(
    "call",
    [
        lambda: zc.distance(BadLen([0, 0, 0]), [0, 0, 0]),
        lambda: zc.centroid(BadLen([[0, 0, 0]])),
        lambda: zc.centroid([[0, 0, 0], BadLen([0, 0, 0])]),
        lambda: zc.centroid(BadIter([[0, 0, 0]])),
        lambda: zc.distance(raising_generator(), [0, 0, 0]),
        lambda: zc.centroid([[0, 0, 0], raising_generator()]),
        lambda: zc.centroid(raising_generator([0, 0, 0])),
    ],
    ids=["point __len__", "list __len__", "item __len__", "list __iter__", "point generator",
         "item generator", "list generator"],
)
def test_exception_raised_by_argument_reaches_caller(call):
    with pytest.raises(Raises):
        call()


def test_arguments_convert_left_to_right_and_stop_at_first_failure():
    consumed = []

    def points():
        consumed.append(True)
        yield (0, 0, 0)

    with pytest.raises(TypeError):
        zc.is_occluded(points(), "bad", [])
    assert consumed == [True]


def test_item_conversion_that_empties_the_list_is_safe():
    points = [[0.0, 0.0, 0.0]]

    class Emptier:
        def __float__(self):
            points.clear()
            return 6.0

    points += [[Emptier(), 0, 0], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]
    # The list iterator stops once the list is gone: only the first two points count.
    assert zc.centroid(points) == (3.0, 0.0, 0.0)


def test_item_conversion_that_shrinks_a_point_raises_index_error():
    # A point is read by index up to the length it had: the missing item raises.
    point = [0.0, 0.0, 0.0]

    class Shrinker:
        def __float__(self):
            del point[1:]
            return 1.0

    point[0] = Shrinker()
    with pytest.raises(IndexError):
        zc.distance(point, [0, 0, 0])
