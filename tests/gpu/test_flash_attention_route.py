"""Flash attention on the quantized road's host-cache route, in a fresh interpreter whose
libcuda.so.1 is the fake driver and whose NVRTC is the test shim: the kernel is compiled by NVRTC and
run by the fake through the emulation harness. The route is forced by failing the allocation of the
second layer's GPU key cache, so the call keeps its caches on the host."""
import json

import pytest

from emulated_models import ROUTES, json_run, write_model

HEADS, HEAD_DIM, LAYERS, PROMPT, STEPS = 4, 64, 1, 7, 6
# Allocations in order: the output norm and matrix, seven matrices, two norms and three biases per
# layer, then the call's GPU caches, from the first layer's keys.
HOST_ROUTE = "driver=13000;gpu=cc:8.9;fail=cuMemAlloc_v2:2@{}".format(2 + LAYERS * 12 + 1)


@pytest.fixture(scope="module")
def fakes(fake_cuda, nvrtc_shim):
    return [fake_cuda(), nvrtc_shim]


def flash_launches(log):
    launches = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return [(l["grid"], l["block"]) for l in launches if l["kernel"] == "flash_attention_kernel_f32"]


def test_flash_attention_gives_the_host_fallbacks_tokens(tmp_path, fakes, run_python):
    path = write_model(tmp_path / "m.gguf", biases=True, layers=LAYERS, ff=256)
    log = tmp_path / "launches.jsonl"
    flash, stderr = json_run(run_python, ROUTES, fakes, f"{HOST_ROUTE};log={log}", path)
    assert flash["backend"] == "quantized-cuda:0"
    assert "kestrune: flash attention" not in stderr
    # Every layer of every pass attends through the kernel: the prompt's rows, then one per step.
    want = [([HEADS, PROMPT, 1], [HEAD_DIM, 1, 1])] * LAYERS + [([HEADS, 1, 1], [HEAD_DIM, 1, 1])] * LAYERS * (STEPS - 1)
    assert flash_launches(log) == want

    # The driver refuses the kernel's module (machine code for sm_89): every attempt fails, says
    # so, and host attention gives the same tokens.
    fallback, stderr = json_run(run_python, ROUTES, fakes, f"{HOST_ROUTE};refuse=flash_attn", path)
    assert fallback["tokens"] == flash["tokens"] and len(flash["tokens"]) == STEPS
    lines = [line for line in stderr.splitlines() if line.startswith("kestrune: flash attention: ")]
    assert len(lines) == LAYERS * STEPS, stderr
    assert all("CUDA_ERROR_INVALID_IMAGE" in line for line in lines), lines


def test_a_head_size_without_a_kernel_never_tries_it(tmp_path, fakes, run_python):
    # head_dim 256: no GPU caches, so every pass takes the host-cache route, with host attention
    # only: no attempt and no report.
    path = write_model(tmp_path / "m.gguf", heads=1, kv_heads=1, ff=256, layers=1)
    log = tmp_path / "launches.jsonl"
    out, stderr = json_run(run_python, ROUTES, fakes, f"driver=13000;gpu=cc:8.9;log={log}", path)
    assert out["backend"] == "quantized-cuda:0" and len(out["tokens"]) == STEPS
    assert log.exists() and flash_launches(log) == [] and "kestrune: flash attention" not in stderr
