"""The quantized GPU road from Python, in a fresh interpreter per case that finds the fake
libcuda.so.1 of the C++ tests (its launches run the kernels in the emulation harness). Model files
are written with the gguf package; their Q4_K and Q6_K tensors are raw blocks of seeded bytes with
small block scales. Kept small: every GPU thread of every launch runs as a fiber."""
import json

import pytest

gguf = pytest.importorskip("gguf")
from emulated_models import (  # noqa: E402
    Q6_K, ROUTES, SESSION, json_run, launched_kernels, token_ids, write_model)


@pytest.mark.parametrize("kind", ["plain", "head size 128", "qwen2 biases", "llama"])
def test_each_model_kind_runs_on_the_quantized_road(tmp_path, fake_cuda, run_python, kind):
    options = {"plain": {}, "head size 128": {"heads": 2, "kv_heads": 1}, "qwen2 biases": {"biases": True},
               "llama": {"arch": "llama"}}[kind]
    path = write_model(tmp_path / "m.gguf", **options)
    full = kind == "plain"  # the limits and threads on one kind: every launch is emulated
    q, stderr = json_run(run_python, SESSION, [fake_cuda()], "gpu=cc:8.9", path, *(["full"] if full else []))
    assert q["backend"] == "quantized-cuda:0"
    assert len(token_ids(q["tokens"])) == 6
    assert len(token_ids(q["one_token_prompt"])) == 3
    assert q["empty"].endswith("token_ids is empty: no prompt position to sample from")
    if full:
        # Threads generating at once on one model get what one alone gets.
        assert q["threads"] == [q["tokens"]] * 3
        assert 'KV cache overflow: 64 + 1 > 64 (max_seq_len=64)' in q["overflow"]
    # Prompt passes of two or more tokens write one timing line each.
    lines = [line for line in stderr.splitlines() if line.startswith("[CORE] forward() prefill: seq_len=")]
    assert any(line.startswith("[CORE] forward() prefill: seq_len=7 total=") for line in lines)

    # memory_usage: the weights are the device bytes of the block-encoded matrices.
    head_dim = 256 // options.get("heads", 4)
    q_rows, kv_rows = options.get("heads", 4) * head_dim, options.get("kv_heads", 2) * head_dim
    q4 = lambda rows, cols: rows * cols // 256 * 144
    q6 = lambda rows, cols: rows * cols // 256 * 210
    per_layer = q4(q_rows, 256) + q4(kv_rows, 256) + q6(kv_rows, 256) + q4(256, q_rows) + 2 * q4(512, 256) + \
        q6(256, 512)
    weights = q6(300, 256) + 2 * per_layer
    memory = q["memory"]
    assert memory["backend"] == "quantized-cuda" and memory["weights"] == weights, memory

    record = json.loads(q["mma"])
    assert list(record) == ["dp4a_first_8", "first_fail_dp4a", "first_fail_index", "first_fail_mma", "input_shape",
                            "max_diff", "mma_first_8", "output_shape", "pass", "test"]
    assert record["input_shape"] == [1, 256] and record["output_shape"] == [1, q_rows]
    assert record["test"] == "mma_vs_dp4a" and record["pass"] is True and record["first_fail_index"] is None
    assert q["diagnostics"]["backend"] == "quantized-cuda"


@pytest.mark.parametrize("heads", [{}, {"heads": 256, "kv_heads": 128}], ids=["head size 64", "head size 1"])
def test_tokens_follow_the_32_bit_road(tmp_path, fake_cuda, run_python, heads):
    """Without the 8-bit products every product runs on the 32-bit kernels, and greedy tokens equal
    those of the 32-bit road on the same file; with them, agreement is reported, not asserted.
    Heads of one value have nothing to rotate: their biases are added and no rotation launched."""
    path = write_model(tmp_path / "m.gguf", biases=True, **heads)
    f32, _ = json_run(run_python, SESSION, [], None, path)
    assert f32["backend"] != "quantized-cuda:0"
    assert len(token_ids(f32["tokens"])) == 6 and len(token_ids(f32["one_token_prompt"])) == 3
    eight_bit = {"q4k_matmul_mma", "q4k_matmul_dp4a", "quantize_q8_1"}
    q32_log = tmp_path / "q32.jsonl"
    q32, _ = json_run(run_python, SESSION, [fake_cuda()], f"gpu=cc:8.9;refuse=q4k_mma+q4k_dp4a;log={q32_log}", path)
    assert q32["backend"] == "quantized-cuda:0"
    assert q32["tokens"] == f32["tokens"] and q32["one_token_prompt"] == f32["one_token_prompt"]
    kernels = set(launched_kernels(q32_log))
    assert "q4k_matmul_f32" in kernels and not kernels & eight_bit, kernels
    q8_log = tmp_path / "q8.jsonl"
    q8, _ = json_run(run_python, SESSION, [fake_cuda()], f"gpu=cc:8.9;log={q8_log}", path)
    assert len(token_ids(q8["tokens"])) == 6
    assert eight_bit <= set(launched_kernels(q8_log))
    same = sum(a == b for a, b in zip(q8["tokens"], f32["tokens"]))
    print(f"8-bit products: {same} of {len(f32['tokens'])} greedy tokens equal the 32-bit road's")


# Launches of the attention, rotation and bias kernels for the 7 prompt tokens and 5 steps more over
# 2 layers. The default routes: a prompt pass attends all its rows in one launch, each later step in
# one more; the query and key biases are added in the rotation, the value bias alone.
ROUTE_KERNELS = ("prefill_attention_f32", "decode_attention_f32", "fused_bias_rope_f32", "rope_f32", "bias_add_f32")
DEFAULT_ROUTES = (2, 10, 24, 0, 12)


def route_launches(log):
    kernels = launched_kernels(log)
    return tuple(kernels.count(k) for k in ROUTE_KERNELS)


@pytest.fixture(scope="module")
def biased_model(tmp_path_factory, fake_cuda, run_python):
    """A model with biases and its tokens by the default routes, shared by the route cases."""
    folder = tmp_path_factory.mktemp("routes")
    path, log = write_model(folder / "m.gguf", biases=True), folder / "launches.jsonl"
    base, _ = json_run(run_python, ROUTES, [fake_cuda()], f"gpu=cc:8.9;log={log}", path)
    assert base["backend"] == "quantized-cuda:0" and len(token_ids(base["tokens"])) == 6
    assert route_launches(log) == DEFAULT_ROUTES
    return path, base["tokens"]


@pytest.mark.parametrize("config, launches", [
    # Every prompt row attends in a decode launch of its own.
    ("gpu=cc:8.9;refuse=prefill_attn", (0, 24, 24, 0, 12)),
    # The biases are added and the rows rotated by kernels of their own.
    ("gpu=cc:8.9;refuse=fused", (2, 10, 0, 24, 36)),
    # The call keeps its caches on the host and attends there.
    ("gpu=cc:8.9;fail=cuMemAlloc_v2:2@{n}", (0, 0, 24, 0, 12)),
], ids=["decode launches per prompt row", "separate bias and rotation", "host caches"])
def test_other_routes_give_the_same_tokens(biased_model, fake_cuda, run_python, tmp_path, config, launches):
    path, tokens = biased_model
    # Allocations in order: the output norm and matrix, then per layer seven matrices, two norms
    # and three biases; then a call's GPU caches, keys and values per layer. {n} is the second
    # layer's keys.
    log = tmp_path / "launches.jsonl"
    other, _ = json_run(run_python, ROUTES, [fake_cuda()], config.format(n=2 + 2 * 12 + 2 + 1) + f";log={log}", path)
    assert other["backend"] == "quantized-cuda:0"
    assert token_ids(other["tokens"]) == tokens
    assert route_launches(log) == launches


@pytest.mark.parametrize("change", [
    {"matrix_type": gguf.GGMLQuantizationType.F16},
    {"matrix_type": gguf.GGMLQuantizationType.Q8_0},
    {"matrix_type": gguf.GGMLQuantizationType.Q5_K},
    {"matrix_shapes": {"blk.0.attn_k.weight": (256, 256)}},
    {"hidden": 320, "heads": 5, "kv_heads": 5},
])
def test_files_the_road_refuses_load_on_the_32_bit_road(tmp_path, fake_cuda, run_python, change):
    path = write_model(tmp_path / "m.gguf", ff=256, vocab=64, layers=1, **change)
    code = "import json, sys\nfrom _kestrune_core import KestruneEngine\ne = KestruneEngine()\n" \
           "e.load_model(sys.argv[1])\nprint(json.dumps({'backend': e.backend_name(), " \
           "'mma': e.test_mma_correctness()}))"
    out, _ = json_run(run_python, code, [fake_cuda()], "gpu=cc:8.9", path)
    assert out["backend"] != "quantized-cuda:0"
    assert out["mma"] == '{"error": "not quantized backend"}'


def test_self_test_refusals(tmp_path, fake_cuda, run_python):
    path = write_model(tmp_path / "m.gguf", ff=256, vocab=64, layers=1)
    code = "import json, sys\nfrom _kestrune_core import KestruneEngine\ne = KestruneEngine()\n" \
           "e.load_model(sys.argv[1])\ntry:\n    r = e.test_mma_correctness()\nexcept RuntimeError as x:\n" \
           "    r = 'RuntimeError: ' + str(x)\nprint(json.dumps({'backend': e.backend_name(), 'mma': r}))"
    out, _ = json_run(run_python, code, [fake_cuda()], "gpu=cc:8.9;refuse=q4k_mma", path)
    assert out == {"backend": "quantized-cuda:0", "mma": '{"error": "MMA kernel not loaded"}'}
    # A first query weight of Q6_K blocks: refused before either product launches.
    q6 = write_model(tmp_path / "q6.gguf", ff=256, vocab=64, layers=1, query_type=Q6_K)
    out, _ = json_run(run_python, code, [fake_cuda()], "gpu=cc:8.9", q6)
    assert out == {"backend": "quantized-cuda:0", "mma": "RuntimeError: MMA failed: Unsupported quant type for GPU: Q6K"}


PRODUCTS = """
import json, sys
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model(sys.argv[1])
out = {"backend": engine.backend_name(), "diagnostics": json.loads(engine.kernel_diagnostics())}
for name, ids, count in (("seven", [1, 17, 299, 4, 150, 8, 0], 6), ("one", [5], 3)):
    try:
        out[name] = json.loads(engine.generate_tokens(ids, count, 0.0, 1.0))
    except Exception as e:
        out[name] = type(e).__name__ + ": " + str(e)
try:
    out["mma"] = engine.test_mma_correctness()
except RuntimeError as e:
    out["mma"] = "RuntimeError: " + str(e)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def products_model(tmp_path_factory, fake_cuda, run_python):
    """A model and its run with the 32-bit kernels taking every product, all else loaded."""
    path = write_model(tmp_path_factory.mktemp("products") / "m.gguf", biases=True)
    f32, _ = json_run(run_python, PRODUCTS, [fake_cuda()], "gpu=cc:8.9;refuse=q4k_mma+q4k_dp4a", path)
    assert f32["backend"] == "quantized-cuda:0" and f32["diagnostics"]["dispatch_path"] == "f32 (scalar)"
    return path, f32


@pytest.mark.parametrize("refused", ["q8_quant", "q4k_dp4a"])
def test_the_tensor_core_product_without_its_quantizer_leaves_products_to_the_32_bit_kernels(
        products_model, fake_cuda, run_python, refused):
    """The tensor-core kernel loads but its activation quantizer does not (refused itself, or never
    attempted without the dp4a product): prompts of one and of seven tokens generate, by the 32-bit
    kernels, and the diagnostics name that path. The self-test still says why the kernel cannot run."""
    path, f32 = products_model
    q, _ = json_run(run_python, PRODUCTS, [fake_cuda()], f"gpu=cc:8.9;refuse={refused}", path)
    assert q["backend"] == "quantized-cuda:0"
    assert q["seven"] == f32["seven"] and len(q["seven"]) == 6
    assert q["one"] == f32["one"] and len(q["one"]) == 3
    diagnostics = q["diagnostics"]
    assert diagnostics["dispatch_path"] == "f32 (scalar)"
    assert diagnostics["dp4a_matmul"] is False and diagnostics["mma_tensor_core"] is True
    assert q["mma"] == "RuntimeError: MMA failed: Compute error: quantize_q8_1 kernel not loaded"


@pytest.mark.parametrize("routes", ["", ";refuse=q4k_mma+q4k_dp4a"], ids=["8-bit products", "32-bit products"])
def test_a_prompt_beyond_the_grid_y_limit_gives_the_same_tokens(tmp_path, fake_cuda, run_python, routes):
    """On a device that takes at most 3 rows of blocks in a launch's grid y, a 7-token prompt
    generates the tokens of the default limit of 65,535: the products and the prompt attention
    launch in runs of rows, none beyond the limit."""
    path = write_model(tmp_path / "m.gguf")
    whole, _ = json_run(run_python, ROUTES, [fake_cuda()], "gpu=cc:8.9" + routes, path)
    log = tmp_path / "launches.jsonl"
    in_runs, _ = json_run(run_python, ROUTES, [fake_cuda()], f"gpu=cc:8.9,grid_y:3;log={log}" + routes, path)
    assert in_runs["backend"] == whole["backend"] == "quantized-cuda:0"
    assert in_runs["tokens"] == whole["tokens"] and len(whole["tokens"]) == 6
    launches = [json.loads(line) for line in log.read_text().splitlines()]
    assert max(launch["grid"][1] for launch in launches) == 3
    # Two layers, each attending over the prompt's 7 rows in runs of 3, 3 and 1.
    prompt_attention = [launch["grid"][1] for launch in launches if launch["kernel"] == "prefill_attention_f32"]
    assert prompt_attention == [3, 3, 1] * 2
