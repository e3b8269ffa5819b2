"""Loads and runs small Q4_K/Q6_K models, edited at random, where the fake libcuda.so.1 of the C++
tests offers a device of compute capability 8.9, so that the files reach the quantized GPU road:
tensor dimensions (zero, swapped, a block more or less, too many or too few), tensor types,
missing and duplicated tensors, metadata (head counts, context length, rope and norm settings) and
truncated data. Every file must end in a model that works or in an exception; a process that dies
or hangs is a fault. Run by hand, not in CI (every launch runs in the emulation harness):

    python3 tests/cpp/core/fuzz/quantized_sweep.py BUILD_DIR [--seconds 300] [--seed 1] [--batch 4]

With BUILD_DIR a sanitizer build, set the variables that scripts/test.sh sets for its sanitizer
pass. Besides the faults, the files are counted by outcome, and the failed calls by road and
message (indented): a file the quantized road accepts but cannot run belongs on the 32-bit road."""
import pathlib
import sys

import numpy as np

_tests = pathlib.Path(__file__).resolve().parents[3]
sys.path[:0] = [str(pathlib.Path(__file__).resolve().parent), str(_tests), str(_tests / "gpu")]
from dimension_sweep import run_sweep, sweep_arguments  # noqa: E402
from emulated_models import BLOCK_BYTES, gguf, raw_blocks  # noqa: E402

T = gguf.GGMLQuantizationType
Q4_K, Q6_K, F32, F16 = T.Q4_K, T.Q6_K, T.F32, T.F16
BYTES_PER_BLOCK = {Q4_K: (256, 144), Q6_K: (256, 210), T.Q5_K: (256, 176), T.Q8_0: (32, 34), F32: (1, 4), F16: (1, 2)}
OTHER_TYPES = [Q4_K, Q6_K, Q4_K, Q6_K, F32, F16, T.Q5_K, T.Q8_0]
ODD_U32 = [0, 1, 2, 3, 5, 7, 8, 16, 64, 255, 256, 257, 512, 2**31, 2**32 - 1]
ODD_F32 = [0.0, -1.0, 1e-30, 1e30, float("inf"), float("-inf"), float("nan")]


def base_model(rng):
    """Settings and name -> [type, dims (rows first)] as write_model lays out a file, with biases on
    some files."""
    s = {"arch": str(rng.choice(["qwen2", "llama"])), "hidden": int(rng.choice([256, 256, 256, 512])),
         "heads": int(rng.choice([1, 2, 4, 4, 8, 16, 64, 256])), "kv_heads": None, "ff": int(rng.choice([256, 512])),
         "vocab": int(rng.choice([64, 300])), "layers": int(rng.choice([1, 2])), "context": 64}
    s["kv_heads"] = int(rng.choice([k for k in (1, 2, 4, 8, s["heads"]) if s["heads"] % k == 0]))
    d = s["hidden"] // s["heads"]
    h, f, q, kv = s["hidden"], s["ff"], s["heads"] * d, s["kv_heads"] * d
    tensors = {"token_embd.weight": [Q4_K, [s["vocab"], h]], "output_norm.weight": [F32, [h]],
               "output.weight": [Q6_K, [s["vocab"], h]]}
    biases = s["arch"] == "qwen2" and rng.integers(0, 2)
    for i in range(s["layers"]):
        p = f"blk.{i}."
        tensors |= {p + "attn_norm.weight": [F32, [h]], p + "attn_q.weight": [Q4_K, [q, h]],
                    p + "attn_k.weight": [Q4_K, [kv, h]], p + "attn_v.weight": [Q6_K, [kv, h]],
                    p + "attn_output.weight": [Q4_K, [h, q]], p + "ffn_norm.weight": [F32, [h]],
                    p + "ffn_gate.weight": [Q4_K, [f, h]], p + "ffn_up.weight": [Q4_K, [f, h]],
                    p + "ffn_down.weight": [Q6_K, [h, f]]}
        if biases:
            tensors |= {p + "attn_q.bias": [F32, [q]], p + "attn_k.bias": [F32, [kv]], p + "attn_v.bias": [F32, [kv]]}
    return s, tensors


def edited_dims(rng, dims):
    if not dims:
        return [int(rng.integers(0, 600))]
    rows, row_length = (dims + [1])[:2] if len(dims) < 2 else dims[-2:]
    return [
        [0] + dims[1:], dims[:-1] + [0], list(reversed(dims)),
        dims[:-1] + [dims[-1] + 256], dims[:-1] + [max(dims[-1] - 256, 1)], [dims[0] + 1] + dims[1:],
        [max(dims[0] - 1, 0)] + dims[1:], dims[:-1] + [dims[-1] + 32], [1] + dims, dims + [1], [rows * row_length],
        [rows, row_length // 2, 2], [int(rng.integers(1, 600)) for _ in dims], [],
    ][rng.integers(0, 14)]


def edit_tensors(rng, s, tensors):
    names = list(tensors)
    for _ in range(int(rng.choice([0, 0, 0, 1, 2]))):
        name = str(rng.choice(names))
        if name in tensors:
            tensors[name][1] = edited_dims(rng, list(tensors[name][1]))
    for _ in range(int(rng.choice([0, 0, 1, 2]))):
        name = str(rng.choice(names))
        if name in tensors:
            tensors[name][0] = OTHER_TYPES[rng.integers(0, len(OTHER_TYPES))]
    if rng.integers(0, 4) == 0:
        tensors.pop("output.weight", None)
    if rng.integers(0, 6) == 0:  # biases on one layer only, or one bias alone
        layer = int(rng.integers(0, s["layers"]))
        for kind in rng.choice(["attn_q", "attn_k", "attn_v"], size=int(rng.integers(1, 4)), replace=False):
            width = s["heads" if kind == "attn_q" else "kv_heads"] * (s["hidden"] // s["heads"])
            tensors[f"blk.{layer}.{kind}.bias"] = [F32, [width]]
    if rng.integers(0, 8) == 0:
        tensors.pop(str(rng.choice(names)), None)
    duplicated = [str(rng.choice(names))] if rng.integers(0, 8) == 0 else []
    return [name for name in duplicated if name in tensors]


def edit_metadata(rng, s):
    """Keys to write as name -> (kind, value); some settings get odd values or the wrong kind."""
    a = s["arch"]
    meta = {f"{a}.embedding_length": ("u32", s["hidden"]), f"{a}.attention.head_count": ("u32", s["heads"]),
            f"{a}.attention.head_count_kv": ("u32", s["kv_heads"]), f"{a}.block_count": ("u32", s["layers"]),
            f"{a}.feed_forward_length": ("u32", s["ff"]), f"{a}.context_length": ("u32", s["context"])}
    for key in rng.choice(list(meta), size=int(rng.choice([0, 0, 0, 1, 2])), replace=False):
        meta[key] = ("u32", int(rng.choice(ODD_U32)))
    if rng.integers(0, 4) == 0:
        meta[f"{a}.context_length"] = ("u32", int(rng.choice([0, 1, 2, 7, 2**20, 2**31, 2**32 - 1])))
    if rng.integers(0, 4) == 0:
        meta[f"{a}.rope.freq_base"] = ("f32", float(rng.choice(ODD_F32)))
    if rng.integers(0, 4) == 0:
        meta[f"{a}.attention.layer_norm_rms_epsilon"] = ("f32", float(rng.choice(ODD_F32)))
    if rng.integers(0, 8) == 0:
        meta[f"{a}.rope.dimension_count"] = ("u32", int(rng.choice(ODD_U32)))
    if rng.integers(0, 10) == 0:
        key = str(rng.choice(list(meta)))
        meta[key] = ("str", "64")
    if rng.integers(0, 10) == 0:
        meta.pop(str(rng.choice(list(meta))))
    return meta


def tensor_bytes(rng, qtype, dims):
    """Values for [rows, row length] of `qtype`: blocks with small scales where the shape is whole
    blocks, seeded bytes otherwise."""
    count = int(np.prod(dims)) if dims else 1
    if qtype == F32:
        return (0.3 * rng.standard_normal(count)).astype(np.float32)
    if qtype == F16:
        return (0.3 * rng.standard_normal(count)).astype(np.float16)
    per_block, block_bytes = BYTES_PER_BLOCK[qtype]
    if qtype in BLOCK_BYTES and len(dims) >= 2 and dims[-1] % 256 == 0 and count > 0:
        return raw_blocks(rng, count // dims[-1], dims[-1], qtype).view(np.int8).reshape(-1)
    return rng.integers(-128, 128, size=max(1, -(-count // per_block)) * block_bytes, dtype=np.int8)


def write_case(path, rng):
    s, tensors = base_model(rng)
    duplicated = edit_tensors(rng, s, tensors)
    meta = edit_metadata(rng, s)
    w = gguf.GGUFWriter(str(path), s["arch"])
    writers = {"u32": w.add_uint32, "f32": w.add_float32, "str": w.add_string}
    for key, (kind, value) in meta.items():
        writers[kind](key, value)
    # A duplicate is written under a name of the same length and renamed in the header below.
    entries = list(tensors.items()) + [(name[:-1] + "#", tensors[name]) for name in duplicated]
    for name, (qtype, dims) in entries:
        w.add_tensor(name, tensor_bytes(rng, qtype, dims), raw_shape=dims, raw_dtype=qtype)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    data = bytearray(path.read_bytes())
    for name in duplicated:
        data = data.replace((name[:-1] + "#").encode(), name.encode(), 1)
    if rng.integers(0, 6) == 0:  # cut inside the tensor data
        data = data[:int(rng.integers(len(data) // 2, len(data)))]
    path.write_bytes(bytes(data))


CHILD = """
import re, sys
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
def call(f, *a):
    try:
        return f(*a), None
    except Exception as e:
        return None, type(e).__name__ + ": " + str(e)[:160]
for path in sys.argv[1:]:
    print(path, flush=True)
    _, error = call(engine.load_model, path)
    if error:
        print("outcome: refused at load", flush=True)
        continue
    backend = engine.backend_name()
    road = "quantized road" if backend.startswith("quantized-cuda") else "32-bit road (" + backend + ")"
    errors = []
    for ids, count in (([5], 3), ([1, 17, 40, 4, 8, 0], 3)):
        errors.append(call(engine.generate_tokens, ids, count, 0.0, 1.0)[1])
    for f in (engine.memory_usage, engine.test_mma_correctness, engine.kernel_diagnostics):
        errors.append(call(f)[1])
    errors = [e for e in errors if e]
    print("outcome: " + road + (": some call raises" if errors else ": every call works"), flush=True)
    for e in errors:
        # Counts become N so that one kind of failure is one line of the summary.
        print("outcome:   " + road + " raises " + re.sub(r"[0-9]+", "N", e.split(" (", 1)[0]), flush=True)
"""


def main():
    parser = sweep_arguments(__doc__.splitlines()[0])
    parser.set_defaults(seconds=300, batch=4, timeout=900)
    args = parser.parse_args()
    fakes = pathlib.Path(args.build_dir).resolve() / "test_fakes" / "cuda" / "default"
    env = {"LD_LIBRARY_PATH": str(fakes), "KESTRUNE_FAKE_CUDA": "gpu=cc:8.9"}
    return run_sweep(args, write_case, CHILD, env, prefix="quantized-sweep-")


if __name__ == "__main__":
    sys.exit(main())
