"""Models small enough for the emulation harness (every GPU thread of every launch runs as a fiber),
the scripts the GPU tests run on them in a fresh interpreter on the fake libcuda.so.1, and readers
of what those report. The quantized models are written with the gguf package: their Q4_K and Q6_K
tensors are raw blocks of seeded bytes with small block scales."""
import json

import numpy as np
import pytest

gguf = pytest.importorskip("gguf")
from random_gguf_models import Shape  # noqa: E402

# The 32-bit model of the "cuda:0" backend's tests. The harness holds the kernel variants of its
# shapes, which serve every prompt length and position (tests/cpp/core/fake_gpu/harness/CMakeLists.txt).
TINY = Shape(hidden=128, heads=2, kv_heads=2, layers=1, ffn=256)
DRIVER = "driver=13000;gpu=cc:8.9"  # a driver that takes NVRTC 13's PTX
Q4_K, Q6_K = gguf.GGMLQuantizationType.Q4_K, gguf.GGMLQuantizationType.Q6_K
BLOCK_BYTES = {Q4_K: 144, Q6_K: 210, gguf.GGMLQuantizationType.Q5_K: 176}


def raw_blocks(rng, rows, row_length, qtype):
    """rows x row_length values of `qtype` as raw blocks with finite, small scales."""
    per_row = row_length // 256 * BLOCK_BYTES[qtype]
    data = rng.integers(0, 256, size=(rows, per_row), dtype=np.uint8)
    blocks = data.reshape(-1, BLOCK_BYTES[qtype])
    scales = (0x0800 + rng.integers(0, 0x0400, size=(blocks.shape[0], 2))).astype("<u2").view(np.uint8)
    if qtype != Q6_K:  # Q4_K and Q5_K: d and dmin lead the block
        blocks[:, 0:4] = scales.reshape(-1, 4)
    else:
        blocks[:, 208:210] = scales.reshape(-1, 4)[:, :2]
    return data


def write_model(path, arch="qwen2", hidden=256, heads=4, kv_heads=2, ff=512, vocab=300, layers=2, context=64,
                biases=False, matrix_type=Q4_K, matrix_shapes=None, query_type=None, seed=20):
    rng = np.random.default_rng(seed)
    head_dim = hidden // heads
    w = gguf.GGUFWriter(str(path), arch)
    for key, value in (("embedding_length", hidden), ("attention.head_count", heads),
                       ("attention.head_count_kv", kv_heads), ("block_count", layers),
                       ("feed_forward_length", ff), ("context_length", context)):
        w.add_uint32(f"{arch}.{key}", value)

    def matrix(name, rows, row_length, qtype):
        rows, row_length = (matrix_shapes or {}).get(name, (rows, row_length))
        if qtype in BLOCK_BYTES:
            w.add_tensor(name, raw_blocks(rng, rows, row_length, qtype), raw_dtype=qtype)
        else:  # F16 or another type the road refuses, written by the package itself
            values = (0.05 * rng.standard_normal((rows, row_length))).astype(np.float32)
            w.add_tensor(name, gguf.quants.quantize(values, qtype), raw_dtype=qtype)

    def floats(name, count, scale=1.0):
        w.add_tensor(name, (scale * rng.uniform(-1, 1, count)).astype(np.float32))

    matrix("token_embd.weight", vocab, hidden, Q4_K)
    floats("output_norm.weight", hidden)
    matrix("output.weight", vocab, hidden, Q6_K)
    for i in range(layers):
        p = f"blk.{i}."
        floats(p + "attn_norm.weight", hidden)
        matrix(p + "attn_q.weight", heads * head_dim, hidden, query_type or matrix_type)
        matrix(p + "attn_k.weight", kv_heads * head_dim, hidden, matrix_type)
        matrix(p + "attn_v.weight", kv_heads * head_dim, hidden, Q6_K)
        matrix(p + "attn_output.weight", hidden, heads * head_dim, matrix_type)
        floats(p + "ffn_norm.weight", hidden)
        matrix(p + "ffn_gate.weight", ff, hidden, matrix_type)
        matrix(p + "ffn_up.weight", ff, hidden, matrix_type)
        matrix(p + "ffn_down.weight", hidden, ff, Q6_K)
        if biases:
            floats(p + "attn_q.bias", heads * head_dim, 0.1)
            floats(p + "attn_k.bias", kv_heads * head_dim, 0.1)
            floats(p + "attn_v.bias", kv_heads * head_dim, 0.1)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return path


def json_run(run_python, code, libraries, config, *args):
    """The last stdout line of `code` as JSON, and its stderr, run where the only libcuda.so.1 is in
    the folders `libraries` (none: no driver at all), the fake driver configured by `config`."""
    result = run_python(code, *args, libraries=libraries, cuda_config=config)
    return json.loads(result.stdout.strip().splitlines()[-1]), result.stderr


def token_ids(result, vocab=300):
    """`result`, which must be a generation's token ids, not the error text of a failed one."""
    assert isinstance(result, list) and all(isinstance(t, int) and 0 <= t < vocab for t in result), result
    return result


def launched_kernels(log):
    """The kernel entries the fake driver ran, one per launch in order, from its log of JSON lines."""
    return [json.loads(line)["kernel"] for line in log.read_text().splitlines()] if log.exists() else []


SESSION = """
import json, sys, threading
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model(sys.argv[1])
out = {"backend": engine.backend_name()}
prompt = [1, 17, 299, 4, 150, 8, 0]
def generate(ids, count):
    try:
        return json.loads(engine.generate_tokens(ids, count, 0.0, 1.0))
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
out["tokens"] = generate(prompt, 6)
out["one_token_prompt"] = generate([5], 3)
if out["backend"] == "quantized-cuda:0":
    out["memory"] = json.loads(engine.memory_usage())
    out["mma"] = engine.test_mma_correctness()
    out["diagnostics"] = json.loads(engine.kernel_diagnostics())
    out["empty"] = generate([], 3)
if "full" in sys.argv[2:]:
    out["overflow"] = generate(list(range(60)), 10)
    results = [None] * 3
    def worker(i):
        results[i] = generate(prompt, 6)
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(3)]
    for t in threads: t.start()
    for t in threads: t.join()
    out["threads"] = results
print(json.dumps(out))
"""



ROUTES = SESSION.replace('out["one_token_prompt"] = generate([5], 3)', "").split("if out[")[0] + \
    "print(json.dumps(out))"
