"""Quantized road on a real NVIDIA GPU (compute capability 8.9 or later; run by hand, not a test).

Checks first, on the small models of the Python tests: each kind (head size 64 and 128, biases,
llama row order) takes the quantized road; its greedy tokens over a 7-token or a 1-token prompt are
the maxima of the float64 reference that quantizes the inputs of the 8-bit products, at every
step; test_mma_correctness passes; a pass over two or more tokens writes its timing line; a file
with F16 matrices takes another road. Then, on a model file of the chosen size written with the
tests' writer (Q4_K matrices with Q6_K value, down and output projections; raw blocks of seeded
bytes with small scales): test_mma_correctness, greedy generation agreeing with itself across
threads, and the benchmark: prefill (one pass over --prompt tokens and one sample) and decode
(--decode tokens after a one-token prompt) in tokens per second against the bound of reading every
weight once per decoded token at --bandwidth-gbs. Exits with status 1 when a check failed.

Usage: PYTHONPATH=build/python python3 bench/quantized_gpu.py --bandwidth-gbs 1008
       [--hidden 4096 --heads 32 --kv-heads 8 --ff 11008 --layers 32 --vocab 32000]
       [--prompt 512] [--decode 128] [--rounds 3]
"""
import argparse
import json
import os
import re
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

tests = Path(__file__).resolve().parent.parent / "tests"
sys.path[:0] = [str(tests / "gpu"), str(tests)]
import gguf  # noqa: E402
from random_gguf_models import QuantizedRoadReference  # noqa: E402
from emulated_models import write_model  # noqa: E402
from test_quantized_reference import MODELS, STEPS, steps_off_the_maximum, write_models  # noqa: E402

from _kestrune_core import KestruneEngine, cuda_device_info  # noqa: E402


TIMING_LINE = re.compile(r"\[CORE\] forward\(\) prefill: seq_len=(\d+) total=(\d+)ms \((\d+\.\d)ms/tok\) \| "
                         r"matmul=\d+ms attn=\d+ms elem=\d+ms")


def standard_error_of(call):
    """call()'s result and what the process wrote to standard error meanwhile (the engine writes
    there from C++, below Python's sys.stderr)."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile(mode="w+b") as capture:
        os.dup2(capture.fileno(), 2)
        try:
            result = call()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        capture.seek(0)
        return result, capture.read().decode("utf-8", "replace")


def run_checks(folder):
    """The checks on the small models; returns the names of those that failed."""
    failed = []

    def check(name, ok, detail=""):
        print(f"check {name}: {'pass' if ok else 'FAILED'} {detail}".rstrip())
        if not ok:
            failed.append(name)

    for kind, path in write_models(folder).items():
        prompt = MODELS[kind][1]
        engine = KestruneEngine()
        engine.load_model(str(path))
        check(f"{kind}: quantized road", engine.backend_name() == "quantized-cuda:0", engine.backend_name())
        tokens, stderr = standard_error_of(lambda: json.loads(engine.generate_tokens(prompt, STEPS, 0.0, 1.0)))
        off = steps_off_the_maximum(QuantizedRoadReference(path), prompt, tokens)
        check(f"{kind}: {STEPS} greedy tokens are the reference's maxima", len(tokens) == STEPS and not off,
              f"tokens {tokens}, off the maximum (step, token, reference's) {off}")
        if len(prompt) > 1:
            lines = [m for m in map(TIMING_LINE.fullmatch, stderr.splitlines()) if m]
            check(f"{kind}: timing line", any(m.group(1) == str(len(prompt)) for m in lines), stderr.strip())
        mma = json.loads(engine.test_mma_correctness())
        check(f"{kind}: test_mma_correctness", mma.get("pass") is True, json.dumps(mma))

    refused = write_model(folder / "f16.gguf", ff=256, vocab=64, layers=1, matrix_type=gguf.GGMLQuantizationType.F16)
    engine = KestruneEngine()
    engine.load_model(str(refused))
    check("F16 matrices take another road", engine.backend_name() != "quantized-cuda:0", engine.backend_name())
    return failed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bandwidth-gbs", type=float, required=True, help="the GPU's memory bandwidth, GB/s")
    p.add_argument("--hidden", type=int, default=4096)
    p.add_argument("--heads", type=int, default=32)
    p.add_argument("--kv-heads", type=int, default=8)
    p.add_argument("--ff", type=int, default=11008)
    p.add_argument("--layers", type=int, default=32)
    p.add_argument("--vocab", type=int, default=32000)
    p.add_argument("--prompt", type=int, default=512)
    p.add_argument("--decode", type=int, default=128)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()

    devices = json.loads(cuda_device_info())
    if not devices or (devices[0]["compute_capability_major"], devices[0]["compute_capability_minor"]) < (8, 9):
        sys.exit(f"needs a CUDA device of compute capability 8.9 or later: {devices}")
    print("device:", devices[0]["name"])
    with tempfile.TemporaryDirectory() as tmp:
        failed = run_checks(Path(tmp))
        path = write_model(Path(tmp) / "bench.gguf", arch="llama", hidden=a.hidden, heads=a.heads,
                           kv_heads=a.kv_heads, ff=a.ff, vocab=a.vocab, layers=a.layers,
                           context=max(4096, a.prompt + a.decode))
        engine = KestruneEngine()
        engine.load_model(str(path))
    if engine.backend_name() != "quantized-cuda:0":
        sys.exit(f"the model took the {engine.backend_name()} road")
    print("kernels:", engine.kernel_diagnostics())
    mma = json.loads(engine.test_mma_correctness())
    print("test_mma_correctness: pass" if mma.get("pass") else f"test_mma_correctness FAILED: {mma}")
    if not mma.get("pass"):
        failed.append("test_mma_correctness at the benchmark size")
    weights = json.loads(engine.memory_usage())["weights"]

    def generate(ids, count):
        return json.loads(engine.generate_tokens(ids, count, 0.0, 1.0))

    prompt = [(7 * i + 3) % a.vocab for i in range(a.prompt)]
    reference = generate(prompt[:16], 16)
    results = [None] * 4
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, generate(prompt[:16], 16)))
               for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("threads agree:", all(r == reference for r in results))
    if not all(r == reference for r in results):
        failed.append("threads")

    prefill, decode = [], []
    for _ in range(a.rounds):
        start = time.perf_counter()
        generate(prompt, 1)
        prefill.append(a.prompt / (time.perf_counter() - start))
        start = time.perf_counter()
        out = generate([1], a.decode)
        decode.append(len(out) / (time.perf_counter() - start))
    bound = a.bandwidth_gbs * 1e9 / weights
    print(f"weights {weights / 1e9:.2f} GB; decode bound {bound:.1f} tokens/s at {a.bandwidth_gbs} GB/s")
    print(f"prefill {statistics.median(prefill):.1f} tokens/s (median of {a.rounds})")
    print(f"decode  {statistics.median(decode):.1f} tokens/s = {statistics.median(decode) / bound:.0%} of the bound")
    if failed:
        sys.exit(f"checks failed: {failed}")
    print("all checks passed")


if __name__ == "__main__":
    main()
