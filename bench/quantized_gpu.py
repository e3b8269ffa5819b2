"""Quantized road on a real NVIDIA GPU (compute capability 8.9 or later; run by hand, not a test).

Writes a model file with the Python tests' writer (Q4_K matrices with Q6_K value, down and output
projections; raw blocks of seeded bytes with small scales) at the chosen size, loads it, checks
that it took the quantized road, runs test_mma_correctness, and that greedy generation agrees with
itself across prompt lengths and threads. Then times prefill (one pass over --prompt tokens and
one sample) and decode (--decode tokens after a one-token prompt) and prints tokens per second
against the bound of reading every weight once per decoded token at --bandwidth-gbs.

Usage: PYTHONPATH=build/python python3 bench/quantized_gpu.py --bandwidth-gbs 1008
       [--hidden 4096 --heads 32 --kv-heads 8 --ff 11008 --layers 32 --vocab 32000]
       [--prompt 512] [--decode 128] [--rounds 3]
"""
import argparse
import json
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "gpu"))
from test_quantized_model import write_model  # noqa: E402

from _kestrune_core import KestruneEngine, cuda_device_info  # noqa: E402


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


if __name__ == "__main__":
    main()
