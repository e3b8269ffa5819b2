"""Greedy tokens of the quantized GPU road (the fake libcuda.so.1, its launches run in the emulation
harness) against a float64 reference of that road, teacher-forced with the engine's tokens: Q4_K
products take their input rows quantized to 8 bits as the GPU quantizer does, Q6_K products take them
as they are. One engine run per model, the runs in parallel processes: every GPU thread is a fiber."""
import json
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

gguf = pytest.importorskip("gguf")
from emulated_models import json_run  # noqa: E402
from random_gguf_models import (  # noqa: E402
    Q, QuantizedRoadReference, Shape, dequantize_q4_k, dequantize_q6_k, quantize_activations, write_model)

STEPS = 16
SEVEN = [1, 17, 299, 4, 150, 8, 0]  # a prompt pass of 7 rows: its Q4_K products take the MMA path
ONE = [5]  # every pass of one row: the dp4a path throughout


def outlier_norms(layers, hidden, seed):
    """Norm weights with one channel in every 32 six times the others, as trained models have: the
    8-bit blocks of the products' inputs then lose more of their smaller values, and a reference
    without the quantization strays further from the engine."""
    rng = np.random.default_rng(seed)
    norms = {}
    for i in range(layers):
        for name in ("attn_norm", "ffn_norm"):
            w = (1.0 + 0.1 * rng.standard_normal(hidden)).astype(np.float32)
            w[rng.integers(0, 32) :: 32] = 6.0
            norms[f"blk.{i}.{name}.weight"] = (w, None)
    return norms


# Q4_K matrices with Q6_K value and down projections (and output head but for "llama"), so that
# products of both kinds of input meet in every block.
MIXED = {"attn_v": Q.Q6_K, "ffn_down": Q.Q6_K, "output": Q.Q6_K}
MODELS = {
    "plain": (Shape(arch="qwen2", vocab=300, weight_type=Q.Q4_K, matrix_types=MIXED), SEVEN),
    "head size 128": (Shape(arch="qwen2", vocab=300, heads=2, kv_heads=1, weight_type=Q.Q4_K,
                            matrix_types=MIXED), ONE),
    "qwen2 biases": (Shape(arch="qwen2", vocab=300, biases=True, weight_type=Q.Q4_K, matrix_types=MIXED,
                           extra=outlier_norms(2, 256, seed=102)), ONE),
    "llama": (Shape(arch="llama", vocab=300, weight_type=Q.Q4_K,
                    matrix_types={"attn_v": Q.Q6_K, "ffn_down": Q.Q6_K}), SEVEN),
}

GENERATE = """
import json, sys
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model(sys.argv[1])
tokens = json.loads(engine.generate_tokens(json.loads(sys.argv[2]), int(sys.argv[3]), 0.0, 1.0))
print(json.dumps({"backend": engine.backend_name(), "tokens": tokens}))
"""


def write_models(folder):
    """The files of MODELS in `folder`, by name."""
    return {name: write_model(folder / f"model{i}.gguf", shape, seed=i)
            for i, (name, (shape, _)) in enumerate(MODELS.items())}


@pytest.fixture(scope="module")
def quantized_runs(tmp_path_factory, fake_cuda, run_python):
    """Per model: its file, prompt, and the backend and greedy tokens of the quantized road."""
    paths = write_models(tmp_path_factory.mktemp("quantized_reference"))
    with ThreadPoolExecutor(len(MODELS)) as pool:
        futures = {name: pool.submit(json_run, run_python, GENERATE, [fake_cuda()], "gpu=cc:8.9", paths[name],
                                     json.dumps(prompt), STEPS)
                   for name, (_, prompt) in MODELS.items()}
        return {name: (paths[name], MODELS[name][1], futures[name].result()[0]) for name in MODELS}


def steps_off_the_maximum(reference, prompt, tokens):
    """The steps whose token is not the reference's maximum, up to 1e-4 x max|logit| (a NaN row
    counts as off: it has no maximum)."""
    logits = reference.logits(prompt + tokens[:-1], len(prompt))
    rows = logits[len(prompt) - 1 :]
    return [(step, token, int(row.argmax())) for step, (row, token) in enumerate(zip(rows, tokens))
            if not row[token] >= row.max() - 1e-4 * np.abs(row).max()]


@pytest.mark.parametrize("name", list(MODELS))
def test_greedy_tokens_are_the_quantized_references_maxima(quantized_runs, name):
    path, prompt, engine_run = quantized_runs[name]
    assert engine_run["backend"] == "quantized-cuda:0"
    tokens = engine_run["tokens"]
    assert len(tokens) == STEPS and len(set(tokens)) > 1  # a real sequence, no end-of-sequence id
    assert steps_off_the_maximum(QuantizedRoadReference(path), prompt, tokens) == []

    # Free-running agreement with the 32-bit road on the same file, loaded where the fake driver is
    # hidden: reported, not asserted (the 8-bit inputs may well change a close choice, and every
    # later token with it). On a machine with a real driver this is the quantized road again.
    from _kestrune_core import KestruneEngine

    engine = KestruneEngine()
    engine.load_model(str(path))
    other = json.loads(engine.generate_tokens(prompt, STEPS, 0.0, 1.0))
    leading = next((i for i, (a, b) in enumerate(zip(tokens, other)) if a != b), STEPS)
    print(f"{name}: the {engine.backend_name()} backend gives the same first {leading} of {STEPS} tokens")


@pytest.mark.parametrize("products", [
    {"mma": False, "dp4a": False},  # 32-bit products everywhere: no input quantized
    {"mma": True, "dp4a": False},  # 8-bit inputs only in passes of two or more rows
])
def test_the_check_tells_other_product_choices_apart(quantized_runs, products):
    """The same check against a reference that chooses the products otherwise fails on some model:
    the agreement above depends on quantizing the inputs of exactly the products the engine does."""
    failures = {name: steps_off_the_maximum(QuantizedRoadReference(path, **products), prompt, r["tokens"])
                for name, (path, prompt, r) in quantized_runs.items()}
    assert any(failures.values()), failures


def test_block_decoders_agree_with_the_gguf_package():
    """The reference decodes K-quant blocks itself in float64; the gguf package's decoder (float32)
    is an independent reading of the same bytes. Random bytes, scales forced finite."""
    rng = np.random.default_rng(7)
    for qtype, decode, scale_bytes in ((Q.Q4_K, dequantize_q4_k, slice(0, 4)), (Q.Q6_K, dequantize_q6_k,
                                                                                slice(208, 210))):
        raw = rng.integers(0, 256, size=(64, gguf.GGML_QUANT_SIZES[qtype][1]), dtype=np.uint8)
        halves = raw[:, scale_bytes].copy().view("<u2")
        exponents = rng.integers(6, 22, size=halves.shape, dtype=np.uint16) << 10  # finite and normal
        raw[:, scale_bytes] = (halves & 0x83FF | exponents).view(np.uint8)
        ours, theirs = decode(raw), gguf.quants.dequantize(raw, qtype).reshape(-1).astype(np.float64)
        assert ours.shape == theirs.shape == (64 * 256,)
        np.testing.assert_allclose(ours, theirs, rtol=1e-6, atol=1e-6 * np.abs(theirs).max())


def test_activation_quantizer_edge_cases():
    # One row of four blocks. A largest magnitude of 127 makes the scale 1: halves round away from
    # zero. An all-zero block gives zeros. A NaN or an infinity makes its whole block NaN.
    row = np.zeros((1, 128))
    row[0, :4] = [127.0, 2.5, -2.5, 0.4999]
    row[0, 64:67] = [np.nan, -8.0, 1.0]
    row[0, 96:98] = [1.0, -np.inf]
    q = quantize_activations(row)
    np.testing.assert_array_equal(q[0, :4], [127, 3, -3, 0])
    np.testing.assert_array_equal(q[0, 32:64], 0)
    assert np.isnan(q[0, 64:]).all()
