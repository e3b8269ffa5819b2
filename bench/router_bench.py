"""Router benchmarks (run by hand, not a test).

- classify_privacy throughput on a 1 MB text (ASCII, and text with non-ASCII letters);
- knn_search on 100,000 vectors of 384 dimensions beside numpy's brute force, both starting
  from the same Python lists, so numpy's conversion of the lists is part of its time.

Usage: PYTHONPATH=build/python python3 bench/router_bench.py [--vectors N] [--dim D] [--repeat R]
"""
import argparse
import statistics
import time

import numpy as np

from _router_core import classify_privacy, knn_search


def best_and_median(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times), result


def bench_classify(repeat):
    words = "the quick brown fox asks about our weather forecast and compares notes".split()
    rng = np.random.default_rng(1)
    ascii_text = " ".join(rng.choice(words, size=200_000))[: 1 << 20]
    unicode_text = ascii_text.replace("o", "\u00f6").replace("e", "\u0395")[: 1 << 20]
    for name, text in (("ascii", ascii_text), ("non-ascii", unicode_text)):
        size = len(text.encode())
        best, median, tier = best_and_median(lambda: classify_privacy(text), repeat)
        print(f"classify_privacy {name:9s} {size / 1e6:.2f} MB: best {best * 1e3:7.2f} ms "
              f"({size / best / 1e6:7.1f} MB/s), median {median * 1e3:7.2f} ms -> {tier}")


def numpy_knn(query, vectors, labels, k):
    q = np.asarray(query, dtype=np.float32)
    x = np.asarray(vectors, dtype=np.float32)
    diff = x - q
    distances = np.einsum("ij,ij->i", diff, diff)
    order = np.argsort(distances, kind="stable")[:k]
    return [(labels[i], float(distances[i])) for i in order]


def bench_knn(n, dim, k, repeat):
    rng = np.random.default_rng(2)
    print(f"building {n} x {dim} Python lists ...", flush=True)
    vectors = rng.standard_normal((n, dim)).tolist()
    query = rng.standard_normal(dim).tolist()
    labels = [f"route-{i}" for i in range(n)]

    ours_best, ours_median, ours = best_and_median(lambda: knn_search(query, vectors, labels, k), repeat)
    np_best, np_median, theirs = best_and_median(lambda: numpy_knn(query, vectors, labels, k), repeat)
    conv_best, _, _ = best_and_median(lambda: np.asarray(vectors, dtype=np.float32), repeat)

    same_labels = [a for a, _ in ours] == [b for b, _ in theirs]
    print(f"knn_search {n} x {dim}, k={k}: best {ours_best * 1e3:8.1f} ms, median {ours_median * 1e3:8.1f} ms")
    print(f"numpy      {n} x {dim}, k={k}: best {np_best * 1e3:8.1f} ms, median {np_median * 1e3:8.1f} ms "
          f"(of which list conversion {conv_best * 1e3:.1f} ms)")
    print(f"speed-up over numpy (best): {np_best / ours_best:.2f}x; same top-{k} labels: {same_labels}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vectors", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench_classify(args.repeat)
    bench_knn(args.vectors, args.dim, args.k, args.repeat)


if __name__ == "__main__":
    main()
