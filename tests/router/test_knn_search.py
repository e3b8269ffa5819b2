"""knn_search: brute-force squared distances in single precision, stable ascending order."""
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
