"""Router benchmarks (run by hand, not a test).

- classify_privacy throughput on a 1 MB text (ASCII, and text with non-ASCII letters);
- knn_search on 100,000 vectors of 384 dimensions beside numpy's brute force, both starting
  from the same Python lists, so numpy's conversion of the lists is part of its time;
- knn_search on the same vectors held in float32 and float64 numpy arrays beside numpy's best
  brute force on those arrays: one matrix-vector product against row norms computed beforehand,
  then argpartition and a sort of the k kept. Rounds alternate between the two; the machine's
  load average is printed, as other work on the machine moves these figures.

Usage: PYTHONPATH=build/python python3 bench/router_bench.py [--vectors N] [--dim D] [--repeat R]
       [--rounds R] [--arrays-only]
"""
import argparse
import os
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


def numpy_best_knn(query, vectors, norms, labels, k):
    """|x|^2 - 2 x.q + |q|^2, with |x|^2 of the index computed once outside the timing."""
    distances = norms - 2 * (vectors @ query) + query @ query
    kept = np.argpartition(distances, k)[:k]
    kept = kept[np.argsort(distances[kept], kind="stable")]
    return [(labels[i], float(distances[i])) for i in kept]


def alternating(first, second, rounds, pause=0.2):
    """Best and median of each, timed in alternating rounds. Each call starts after a pause:
    numpy's BLAS threads keep spinning for a while after a product and would otherwise take
    cores and memory bandwidth from the call timed next."""
    times = ([], [])
    for _ in range(rounds):
        for fn, out in zip((first, second), times):
            time.sleep(pause)
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return [(min(t), statistics.median(t)) for t in times]


def bench_knn_arrays(n, dim, k, rounds):
    rng = np.random.default_rng(3)
    labels = [f"route-{i}" for i in range(n)]
    print(f"load average before the array rounds: {os.getloadavg()}")
    for dtype, goal in ((np.float32, 1.5), (np.float64, 3.0)):
        vectors = rng.standard_normal((n, dim)).astype(dtype)
        query = rng.standard_normal(dim).astype(dtype)
        norms = np.einsum("ij,ij->i", vectors, vectors)
        ours = knn_search(query, vectors, labels, k)
        from_lists = knn_search(query.tolist(), vectors.tolist(), labels, k)
        theirs = numpy_best_knn(query, vectors, norms, labels, k)
        (ours_best, ours_median), (np_best, np_median) = alternating(
            lambda: knn_search(query, vectors, labels, k),
            lambda: numpy_best_knn(query, vectors, norms, labels, k),
            rounds,
        )
        name = np.dtype(dtype).name
        print(f"knn_search {name} array {n} x {dim}, k={k}: best {ours_best * 1e3:7.2f} ms, "
              f"median {ours_median * 1e3:7.2f} ms")
        print(f"numpy best {name} array {n} x {dim}, k={k}: best {np_best * 1e3:7.2f} ms, "
              f"median {np_median * 1e3:7.2f} ms")
        print(f"  ratio knn_search / numpy: best {ours_best / np_best:.2f}, median {ours_median / np_median:.2f} "
              f"(goal <= {goal}); same as the list road: {ours == from_lists}; "
              f"same top-{k} labels as numpy: {[a for a, _ in ours] == [b for b, _ in theirs]}")
    print(f"load average after the array rounds: {os.getloadavg()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vectors", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=21, help="alternating rounds of the array benchmark")
    parser.add_argument("--arrays-only", action="store_true")
    args = parser.parse_args()
    if not args.arrays_only:
        bench_classify(args.repeat)
        bench_knn(args.vectors, args.dim, args.k, args.repeat)
    bench_knn_arrays(args.vectors, args.dim, args.k, args.rounds)


if __name__ == "__main__":
    main()
