"""Loads and runs small models whose tensor dimensions and size metadata are edited at random:
zero, one, odd, swapped, too many or too few dimensions, sizes that do not divide each other.
Every file must end in a model that generates or in an exception; a process that dies (a signal,
a sanitizer report) is a fault. Run by hand, not in CI:

    python3 tests/cpp/core/fuzz/dimension_sweep.py BUILD_DIR [--seconds 180] [--seed 1]

With BUILD_DIR a sanitizer build, set the variables that scripts/test.sh sets for its sanitizer
pass (LD_PRELOAD of the runtimes, PYTHONMALLOC=malloc, ASAN_OPTIONS). Files that killed the
process are kept in the folder printed at the end, with the child's last output."""
import argparse
import collections
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import gguf
import numpy as np

BASE = {"hidden": 16, "heads": 4, "kv_heads": 2, "layers": 2, "ffn": 24, "vocab": 32, "context": 12}
LAYER_MATRICES = ("attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down")


def base_tensors(s):
    """name -> [rows, columns] (the file stores [columns, rows])."""
    d = s["hidden"] // max(s["heads"], 1)
    q, kv, h, f = s["heads"] * d, s["kv_heads"] * d, s["hidden"], s["ffn"]
    shapes = {"token_embd.weight": [s["vocab"], h], "output_norm.weight": [h], "output.weight": [s["vocab"], h]}
    for i in range(s["layers"]):
        b = f"blk.{i}."
        shapes |= {b + "attn_norm.weight": [h], b + "ffn_norm.weight": [h], b + "attn_q.weight": [q, h],
                   b + "attn_k.weight": [kv, h], b + "attn_v.weight": [kv, h], b + "attn_output.weight": [h, q],
                   b + "ffn_gate.weight": [f, h], b + "ffn_up.weight": [f, h], b + "ffn_down.weight": [h, f],
                   b + "attn_q.bias": [q], b + "attn_k.bias": [kv], b + "attn_v.bias": [kv]}
    return shapes


def edited_dims(rng, dims):
    choice = rng.integers(0, 9)
    if choice == 0:
        return [0] + dims[1:]
    if choice == 1:
        return dims[:-1] + [0]
    if choice == 2:
        return list(reversed(dims))
    if choice == 3:
        return [int(rng.integers(1, 40))]
    if choice == 4:
        return [int(rng.integers(0, 6)) for _ in range(3)]
    if choice == 5:
        return []
    if choice == 6:
        return [int(x) + int(rng.integers(-2, 3)) if x > 2 else int(x) for x in dims]
    if choice == 7:
        return [int(rng.integers(0, 4)) for _ in dims]
    return [int(rng.integers(1, 40)) for _ in dims]


def write_case(path, rng):
    s = dict(BASE)
    for key in rng.choice(list(BASE), size=int(rng.integers(0, 3)), replace=False):
        s[key] = int(rng.choice([0, 1, 2, 3, 5, 8, 16, 17, 33]))
    shapes = base_tensors(s)
    names = list(shapes)
    for name in rng.choice(names, size=int(rng.integers(1, 4)), replace=False):
        shapes[name] = edited_dims(rng, list(shapes[name]))
    for name in rng.choice(names, size=int(rng.integers(0, 2)), replace=False):
        shapes.pop(name)
    arch = "llama" if rng.integers(0, 2) else "qwen2"
    w = gguf.GGUFWriter(str(path), arch)
    for key, meta in (("hidden", "embedding_length"), ("heads", "attention.head_count"),
                      ("kv_heads", "attention.head_count_kv"), ("layers", "block_count"),
                      ("ffn", "feed_forward_length"), ("context", "context_length")):
        w.add_uint32(f"{arch}.{meta}", s[key])
    for name, dims in shapes.items():
        values = (0.3 * rng.standard_normal(int(np.prod(dims)) if dims else 1)).astype(np.float32)
        w.add_tensor(name, values.reshape(dims) if dims else values.reshape(()))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


CHILD = """
import sys
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
for path in sys.argv[1:]:
    print(path, flush=True)
    try:
        engine.load_model(path)
    except Exception:
        continue
    for ids, count, temperature in (([0, 1], 3, 0.0), ([1], 20, 0.8), ([0] * 5, 0, 0.0), ([2] * 11, 2, 0.0)):
        try:
            engine.generate_tokens(ids, count, temperature, 0.9)
        except Exception:
            pass
"""


def sweep_arguments(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--batch", type=int, default=40)
    parser.add_argument("--timeout", type=float, default=600, help="seconds a batch may take before it counts as hung")
    return parser


def last_started(stdout, batch):
    """The last file of `batch` the child printed before it stopped."""
    printed = [line for line in (stdout or "").splitlines() if line in batch]
    return printed[-1] if printed else batch[0]


def run_sweep(args, write_case, child, extra_env=None, prefix="dimension-sweep-"):
    """Writes files with write_case(path, rng) (ValueError, OverflowError or ZeroDivisionError: a
    case the writer refuses) and runs them in batches through `child`, a script that prints each
    path before it opens it and may print lines "outcome: KIND". A child that exits other than
    with 0 or outlives the timeout is a fault; its file and output are kept."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(args.build_dir).resolve() / "python"), **(extra_env or {}))
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    env["HOME"] = str(work)
    rng = np.random.default_rng(args.seed)
    end, files, ran, faults = time.monotonic() + args.seconds, 0, 0, 0
    outcomes = collections.Counter()
    while time.monotonic() < end:
        batch = []
        for _ in range(args.batch):
            path = work / f"case{files}.gguf"
            try:
                write_case(path, rng)
            except (ValueError, OverflowError, ZeroDivisionError):
                continue  # a shape the writer itself refuses
            batch.append(str(path))
            files += 1
        try:
            done = subprocess.run([sys.executable, "-c", child, *batch], env=env, capture_output=True, text=True,
                                  timeout=args.timeout)
            failure, stdout, stderr = (f"exit {done.returncode}" if done.returncode != 0 else None), done.stdout, \
                done.stderr
        except subprocess.TimeoutExpired as hung:
            as_text = lambda b: b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
            failure, stdout, stderr = f"hung beyond {args.timeout:.0f}s", as_text(hung.stdout), as_text(hung.stderr)
        ran += sum(1 for line in stdout.splitlines() if line in batch)
        outcomes.update(line[len("outcome: "):] for line in stdout.splitlines() if line.startswith("outcome: "))
        if failure:
            faults += 1
            last = last_started(stdout, batch)
            print(f"fault ({failure}) in {last}\n{stderr[-3000:]}", flush=True)
            (work / f"fault{faults}.txt").write_text(f"{last}\n{stdout}{stderr}")
            batch.remove(last)
        for path in batch:
            os.remove(path)
    for kind, count in sorted(outcomes.items(), key=lambda item: -item[1]):
        print(f"{count:6d}  {kind}")
    print(f"{files} files written, {ran} run, {faults} faults; kept in {work}")
    return 1 if faults else 0


def main():
    return run_sweep(sweep_arguments(__doc__.splitlines()[0]).parse_args(), write_case, CHILD)


if __name__ == "__main__":
    sys.exit(main())
