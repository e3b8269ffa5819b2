"""knn_search: brute-force squared distances in single precision, stable ascending order."""
import array
import collections.abc
import math
import random
import struct

import numpy as np
import pytest

from _router_core import knn_search

NAN, INF = float("nan"), float("inf")


def f32(values):
    """As knn_search reads numbers: as float() converts them, then to single precision."""
    return np.array([float(v) for v in values], dtype=np.float32)


def reference_distances(query, vectors):
    """Per vector, from -0.0, adds (q[j] - v[j])**2 dimension by dimension in index order, in
    float32 (numpy's own sum would add pairwise and differ in the last bits)."""
    q = f32(query)
    out = []
    for v in vectors:
        m = min(len(q), len(v))
        diff = q[:m] - f32(v)[:m]
        squares = diff * diff
        d = np.float32(-0.0)
        for s in squares:
            d = np.float32(d + s)
        out.append(d)
    return out


def reference_uniform(query, matrix):
    """The same for a [n, d] matrix, dimension by dimension across all rows at once."""
    q = f32(query)
    d = np.full(matrix.shape[0], -0.0, dtype=np.float32)
    for j in range(min(len(q), matrix.shape[1])):
        diff = q[j] - matrix[:, j]
        d = d + diff * diff
    return list(d)


def reference_search(distances, labels, k):
    def key(i):
        nan = math.isnan(distances[i])
        return (nan, 0.0 if nan else distances[i])

    order = sorted(range(len(distances)), key=key)
    return [(labels[i], float(distances[i])) for i in order[:k]]


def bits(x):
    return "nan" if math.isnan(x) else struct.pack("<d", x)


def assert_same(result, expected):
    assert [label for label, _ in result] == [label for label, _ in expected]
    assert [bits(d) for _, d in result] == [bits(d) for _, d in expected]
    assert all(type(pair) is tuple and type(pair[0]) is str and type(pair[1]) is float for pair in result)


@pytest.mark.parametrize("seed", range(4))
def test_agrees_with_numpy_float32_reference(seed):
    rng = np.random.default_rng(seed)
    n, dim = 1000 + seed * 77, [24, 384, 5, 1][seed]
    # Small integers make ties common; a few rows repeat exactly; some components are NaN or inf.
    matrix = rng.integers(-3, 4, size=(n, dim)).astype(np.float64)
    matrix[rng.random(n) < 0.5] = rng.normal(0, 3, size=(1, dim))
    matrix[rng.random((n, dim)) < 0.002] = NAN
    matrix[rng.random((n, dim)) < 0.002] = INF
    matrix[n // 2] = matrix[n // 3]
    query = list(rng.integers(-3, 4, size=dim).astype(np.float64))
    vectors = matrix.tolist()
    labels = [f"v{i}" for i in range(n)]
    distances = reference_uniform(query, matrix.astype(np.float32))
    assert list(map(bits, distances[:50])) == list(map(bits, reference_distances(query, vectors[:50])))
    for k in (0, 1, 10, n, n + 5):
        assert_same(knn_search(query, vectors, labels, k), reference_search(distances, labels, k))


def test_mixed_lengths_agree_with_reference():
    rng = random.Random(5)
    query = [rng.uniform(-5, 5) for _ in range(40)]
    vectors = [[rng.uniform(-5, 5) for _ in range(rng.choice([0, 1, 17, 40, 40, 40, 41, 60]))] for _ in range(500)]
    labels = [str(i) for i in range(500)]
    expected = reference_search(reference_distances(query, vectors), labels, 500)
    assert_same(knn_search(query, vectors, labels, 500), expected)


@pytest.mark.parametrize(
    "query, vectors, labels, k, expected",
    [
        ([1, 2], [[4, 6]], ["a"], 1, [("a", 25.0)]),
        ([0.1], [[0.0]], ["a"], 1, [("a", 0.010000000707805157)]),
        ([1, 2, 3], [[1, 2]], ["a"], 1, [("a", 0.0)]),
        ([1, 2], [[1, 2, 3]], ["a"], 1, [("a", 0.0)]),
        ([1], [[], [1]], ["e", "z"], 2, [("e", -0.0), ("z", 0.0)]),
        ([1], [[1], []], ["z", "e"], 2, [("z", 0.0), ("e", -0.0)]),
        ([1, 1], [[2, 2], [0, 0], [2, 2]], ["a", "b", "c"], 3, [("a", 2.0), ("b", 2.0), ("c", 2.0)]),
        ([0], [[3], [1], [2]], ["a", "b", "c"], 10, [("b", 1.0), ("c", 4.0), ("a", 9.0)]),
        ([0], [[3], [1]], ["a", "b"], 0, []),
        ([0], [], [], 3, []),
        ([], [[1], [2]], ["a", "b"], 3, []),
        ([0], [[1], [2]], ["a", "b", "c"], 3, [("a", 1.0), ("b", 4.0)]),
        ([3e38], [[-3e38]], ["a"], 1, [("a", INF)]),
        ([1e39], [[0]], ["a"], 1, [("a", INF)]),
        ([0], [[NAN], [2], [INF], [NAN], [1]], list("abcde"), 5,
         [("e", 1.0), ("b", 4.0), ("c", INF), ("a", NAN), ("d", NAN)]),
    ],
)
def test_edge_cases(query, vectors, labels, k, expected):
    assert_same(knn_search(query, vectors, labels, k), expected)


def test_nan_distances_come_last_in_input_order_among_many():
    vectors = [[NAN] if i % 3 == 0 else [float(i % 5)] for i in range(300)]
    labels = [str(i) for i in range(300)]
    result = knn_search([0.0], vectors, labels, 300)
    tail = [label for label, d in result if math.isnan(d)]
    assert tail == [str(i) for i in range(0, 300, 3)]
    assert result[-len(tail):] == [(x, d) for x, d in result if math.isnan(d)]
    finite = [d for _, d in result[: -len(tail)]]
    assert finite == sorted(finite)


class Float:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Broken:
    def __float__(self):
        raise ZeroDivisionError("no value")


@pytest.mark.parametrize(
    "args, error, names",
    [
        (("abc", [[1]], ["a"], 1), TypeError, "query"),
        ((5, [[1]], ["a"], 1), TypeError, "query"),
        (({1: 1}, [[1]], ["a"], 1), TypeError, "query"),
        (((x for x in [1.0]), [[1]], ["a"], 1), TypeError, "query"),
        (([1, "x"], [[1]], ["a"], 1), TypeError, "query"),
        (([1, None], [[1]], ["a"], 1), TypeError, "query"),
        (([1], "ab", ["a"], 1), TypeError, "index_vectors"),
        (([1], [[1], "ab"], ["a", "b"], 1), TypeError, "index_vectors"),
        (([1], [[1], 5], ["a", "b"], 1), TypeError, "index_vectors"),
        (([1], [[1], ["x"]], ["a", "b"], 1), TypeError, "index_vectors"),
        (([1], [[1]], "a", 1), TypeError, "labels"),
        (([1], [[1]], [1], 1), TypeError, "labels"),
        (([1], [[1]], ["a"], -1), OverflowError, None),
        (([1], [[1]], ["a"], 2**64), OverflowError, None),
        (([1], [[1]], ["a"], 1.0), TypeError, "k"),
        (([1], [[1]], ["a"], "1"), TypeError, "k"),
        (([1], [[1]], ["\ud800"], 1), UnicodeEncodeError, None),
        (([Broken()], [[1]], ["a"], 1), ZeroDivisionError, None),
        (([10**400], [[1]], ["a"], 1), OverflowError, None),
        # The first argument that fails is reported; the label count is checked after all four.
        (("abc", [[1]], ["a"], -1), TypeError, "query"),
        (([1], [[1], [2]], ["a"], -1), OverflowError, None),
        (([1], [[1], [2]], ["a"], 1), ValueError, "labels length (1) must be >= index_vectors length (2)"),
        (([], [[1], [2]], [], 1), ValueError, "labels length (0) must be >= index_vectors length (2)"),
    ],
)
def test_argument_errors(args, error, names):
    with pytest.raises(error) as info:
        knn_search(*args)
    if names is not None:
        assert names in str(info.value)


def test_other_sequences_and_numbers():
    class Registered:
        """A Sequence only by registration with collections.abc, read by iteration."""

        def __init__(self, items):
            self.items = items

        def __iter__(self):
            return iter(self.items)

        def __len__(self):
            return len(self.items)

    collections.abc.Sequence.register(Registered)
    result = knn_search(
        np.array([1.0, 2.0], dtype=np.float32),
        (range(3), Registered([Float(1.0), True]), np.array([0.5, 2.0])),
        Registered(["r", "s", "t"]),
        3,
    )
    assert result == [("t", 0.25), ("s", 1.0), ("r", 2.0)]


def test_claimed_length_only_sizes_a_reservation():
    class Liar(collections.abc.Sequence):
        def __init__(self, items, length):
            self.items, self.length = items, length

        def __getitem__(self, i):
            return self.items[i]

        def __iter__(self):
            return iter(self.items)

        def __len__(self):
            if self.length is None:
                raise ValueError("no length")
            return self.length

    huge = 2**62
    result = knn_search(Liar([1.0, 2.0], huge), Liar([Liar([1.0, 2.0], huge), Liar([0.0], None)], huge),
                        Liar(["a", "b"], huge), 5)
    assert result == [("a", 0.0), ("b", 1.0)]


def test_conversion_code_that_changes_the_lists():
    vectors = []
    labels = ["a", "b", "c"]

    class Shrinker:
        def __float__(self):
            vectors.clear()
            labels.clear()
            return 1.0

    vectors.extend([[Shrinker(), 5.0], [2.0], [3.0]])
    # Iteration sees the shorter list, as a list iterator would; the labels are read after.
    with pytest.raises(ValueError, match=r"labels length \(0\) must be >= index_vectors length \(1\)"):
        knn_search([1.0], vectors, labels, 3)

    inner = [1.0, 2.0, 3.0]

    class InnerShrinker:
        def __float__(self):
            inner.clear()
            return 4.0

    inner.insert(1, InnerShrinker())
    # The inner list is [1.0, 4.0] when its iteration ends: (1 - 1)^2 + (1 - 4)^2.
    assert knn_search([1.0, 1.0, 1.0], [inner, [1.0]], ["x", "y"], 2) == [("y", 0.0), ("x", 9.0)]


# Arrays are read in place; every result must be the one the same values give as lists.
EDGE_CASES = [
    ([1, 2], [[4, 6]], 1),
    ([0.1], [[0.0]], 1),
    ([1, 2, 3], [[1, 2]], 1),
    ([1, 2], [[1, 2, 3]], 1),
    ([1], [[], [1]], 2),
    ([1, 1], [[2, 2], [0, 0], [2, 2]], 3),
    ([0], [[3], [1], [2]], 10),
    ([0], [[3], [1]], 0),
    ([0], [], 3),
    ([], [[1], [2]], 3),
    ([3e38], [[-3e38]], 1),
    ([1e39], [[0]], 1),
    ([0], [[NAN], [2], [INF], [NAN], [1]], 5),
    ([0.5, -INF], [[0.5, -INF], [1, 2], [NAN, 0]], 3),
]


def as_arrays(vectors, dtype):
    """One 2-D array when the vectors share a length, else a list of 1-D arrays."""
    if vectors and len({len(v) for v in vectors}) == 1:
        return np.array(vectors, dtype=dtype)
    return [np.array(v, dtype=dtype) for v in vectors]


def as_lists(vectors):
    return [np.asarray(v).tolist() for v in vectors]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("query, vectors, k", EDGE_CASES)
def test_arrays_give_the_list_results(dtype, query, vectors, k):
    labels = [f"v{i}" for i in range(len(vectors) + 1)]
    with np.errstate(over="ignore"):
        q, x = np.array(query, dtype=dtype), as_arrays(vectors, dtype)
        expected = knn_search(q.tolist(), as_lists(x), labels, k)
    assert_same(knn_search(q, x, labels, k), expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("rows, columns, query_length", [(1000, 384, 384), (37, 24, 24), (53, 13, 9),
                                                          (40, 5, 12), (17, 1, 1), (100, 30, 0), (5, 0, 3)])
def test_matrices_agree_with_the_list_road(dtype, rows, columns, query_length):
    rng = np.random.default_rng(rows + columns)
    # Small integers give ties; a few rows repeat; some components are NaN or infinite; values
    # beyond single precision in a float64 matrix must round to infinity as the list road does.
    matrix = rng.integers(-3, 4, size=(rows, columns)).astype(np.float64)
    matrix[rng.random(rows) < 0.5] = rng.normal(0, 3, size=(1, columns))
    matrix[rng.random((rows, columns)) < 0.01] = NAN
    matrix[rng.random((rows, columns)) < 0.01] = -INF
    matrix[rng.random((rows, columns)) < 0.01] = 1e300
    matrix[rng.random((rows, columns)) < 0.01] = 1.0000000596046448  # rounds to nearest even
    if rows > 3:
        matrix[rows // 2] = matrix[rows // 3]
    with np.errstate(over="ignore"):
        matrix = matrix.astype(dtype)
    query = rng.normal(0, 2, size=query_length).astype(dtype)
    labels = [f"v{i}" for i in range(rows)]
    for k in (0, 1, 10, rows, rows + 5):
        assert_same(knn_search(query, matrix, labels, k), knn_search(query.tolist(), matrix.tolist(), labels, k))


def strided(x):
    return x[:, ::2]


def misaligned(x):
    raw = np.zeros(x.nbytes + 1, dtype=np.uint8)[1:]
    view = raw.view(x.dtype).reshape(x.shape)
    view[...] = x
    return view


def read_only(x):
    y = x.copy()
    y.setflags(write=False)
    return y


@pytest.mark.parametrize(
    "make",
    [
        strided,                                   # not contiguous: read as a sequence
        lambda x: x[::2],                          # rows skipped
        np.asfortranarray,                         # column-major
        misaligned,                                # values at an odd address
        lambda x: x.astype(np.float16),            # another element type
        lambda x: x.astype(np.int32),
        lambda x: x.astype(">f4"),                 # foreign byte order
        lambda x: x.astype(">f8"),
        read_only,
        memoryview,                                # a 2-D memoryview of float32
        lambda x: memoryview(x.astype(np.float64)),
        lambda x: [array.array("f", row.tolist()) for row in x],
        lambda x: [array.array("d", row.tolist()) for row in x],
        lambda x: [memoryview(row) for row in x],
        lambda x: tuple(row for row in x.astype(np.float64)),
    ],
)
def test_buffer_forms(make):
    rng = np.random.default_rng(9)
    base = rng.integers(-4, 5, size=(41, 12)).astype(np.float32) * np.float32(1.25)
    vectors = make(base)
    rows = [np.asarray(v).tolist() for v in vectors] if not isinstance(vectors, memoryview) else vectors.tolist()
    query = base[3, : len(rows[0])] + np.float32(0.5)
    labels = [f"v{i}" for i in range(len(rows))]
    expected = knn_search(query.tolist(), rows, labels, len(rows))
    assert_same(knn_search(query, vectors, labels, len(rows)), expected)
    for query_form in (array.array("f", query.tolist()), memoryview(query.astype(np.float64)), query[::-1][::-1]):
        assert_same(knn_search(query_form, vectors, labels, len(rows)), expected)


def test_array_arguments_that_are_not_vectors():
    x = np.ones((3, 2), dtype=np.float32)
    # A matrix as the query and a flat array as the index are refused as before.
    with pytest.raises(TypeError, match="query"):
        knn_search(x, x, ["a", "b", "c"], 1)
    with pytest.raises(TypeError, match="index_vectors"):
        knn_search([1.0], np.ones(3, dtype=np.float32), ["a", "b", "c"], 1)
    with pytest.raises(ValueError, match=r"labels length \(2\) must be >= index_vectors length \(3\)"):
        knn_search(np.ones(2), x, ["a", "b"], 1)
    # Bytes are a buffer of another type: read as a sequence of numbers.
    assert knn_search(b"\x01\x02", [b"\x01\x00"], ["a"], 1) == [("a", 4.0)]
