"""A NaN or infinity in a model's weights reaches the logits on the quantized GPU road as it does on
the 32-bit road, and the call raises instead of returning tokens. Run in fresh interpreters on the
fake libcuda.so.1 (every launch emulated) and, for comparison, on the 32-bit road."""
import numpy as np
import pytest

gguf = pytest.importorskip("gguf")
from emulated_models import BLOCK_BYTES, Q4_K, Q6_K, json_run, write_model  # noqa: E402

# Half-precision bit patterns.
HALF_NAN, HALF_INF = 0x7E00, 0x7C00

GENERATE = """
import json, sys
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model(sys.argv[1])
def generate(ids, count):
    try:
        return json.loads(engine.generate_tokens(ids, count, 0.0, 1.0))
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
# The prompt pass of seven ids (8-bit tensor-core products, chunk attention) and a one-id prompt
# (dp4a products, single-position attention).
print(json.dumps({"backend": engine.backend_name(), "prompt": generate([1, 17, 63, 4, 50, 8, 0], 3),
                  "one_id": generate([5], 3)}))
"""


def set_float(tensor, value):
    tensor.data[3] = value


def set_every_scale(tensor, half_bits):
    """d of every block: bytes 0-1 of a Q4_K block, 208-209 of a Q6_K one."""
    at = {Q4_K: 0, Q6_K: 208}[tensor.tensor_type]
    blocks = tensor.data.reshape(-1, BLOCK_BYTES[tensor.tensor_type])
    blocks[:, at : at + 2] = np.array([half_bits], "<u2").view(np.uint8)


CORRUPTIONS = {
    "attention norm weight NaN": ("blk.0.attn_norm.weight", lambda t: set_float(t, np.nan)),
    "attention norm weight +inf": ("blk.1.attn_norm.weight", lambda t: set_float(t, np.inf)),
    "every Q4_K d of a query matrix NaN": ("blk.0.attn_q.weight", lambda t: set_every_scale(t, HALF_NAN)),
    "every Q6_K d of a value matrix +inf": ("blk.1.attn_v.weight", lambda t: set_every_scale(t, HALF_INF)),
}


@pytest.mark.parametrize("corruption", list(CORRUPTIONS))
def test_a_corrupted_model_ends_the_call_with_nan_logits(tmp_path, fake_cuda, run_python, corruption):
    path = write_model(tmp_path / "m.gguf", ff=256, vocab=64)
    name, corrupt = CORRUPTIONS[corruption]
    reader = gguf.GGUFReader(str(path), "r+")
    tensor = next(t for t in reader.tensors if t.name == name)
    corrupt(tensor)
    reader.data.flush()
    del reader, tensor

    nan = "RuntimeError: logits contain NaN"
    quantized, _ = json_run(run_python, GENERATE, [fake_cuda()], "gpu=cc:8.9", path)
    assert quantized == {"backend": "quantized-cuda:0", "prompt": nan, "one_id": nan}
    f32, _ = json_run(run_python, GENERATE, [], None, path)
    assert f32["backend"] != "quantized-cuda:0"
    assert (f32["prompt"], f32["one_id"]) == (nan, nan)
