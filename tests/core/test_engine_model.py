"""KestruneEngine with a loaded model: loading, the members a model answers, failures and
argument conversion."""
import json
import pathlib

import gguf
import numpy as np
import pytest

from _kestrune_core import KestruneEngine
from random_gguf_models import Q, Shape, write_model

SMALL = Shape(hidden=64, heads=4, kv_heads=2, layers=2, ffn=128, vocab=128, context=48)


@pytest.fixture
def small_model(tmp_path):
    return write_model(tmp_path / "small.gguf", SMALL)


@pytest.fixture
def engine(small_model):
    e = KestruneEngine()
    e.load_model(str(small_model))
    return e


class Internal:
    """pytest.raises for the binding layer's internal-failure exception kestrune.InternalError."""

    def __init__(self, match=None):
        self.raises = pytest.raises(Exception, match=match)

    def __enter__(self):
        self.info = self.raises.__enter__()
        return self.info

    def __exit__(self, *exc):
        handled = self.raises.__exit__(*exc)
        assert type(self.info.value).__name__ == "InternalError"
        assert type(self.info.value).__module__ == "kestrune"
        assert not isinstance(self.info.value, RuntimeError)
        return handled


def test_load_reports_the_configuration(small_model):
    engine = KestruneEngine()
    text = engine.load_model(path=str(small_model))
    assert text == (
        '{"architecture":"llama","bos_token_id":null,"eos_token_id":null,"hidden_size":64,"max_seq_len":48,'
        '"num_attention_heads":4,"num_kv_heads":2,"num_layers":2,"rope_freq_base":10000.0,"vocab_size":128}'
    )
    assert engine.is_loaded is True
    assert engine.model_path == str(small_model)
    assert engine.backend_name() == "cpu"


def test_rope_base_and_end_token_are_reported(tmp_path):
    path = write_model(tmp_path / "m.gguf", Shape(hidden=64, ffn=64, vocab=32, rope_base=0.1, eos=7))
    config = json.loads(KestruneEngine().load_model(str(path)))
    assert config["eos_token_id"] == 7
    assert KestruneEngine().load_model(str(path)).count('"rope_freq_base":0.10000000149011612') == 1


def test_memory_usage_is_the_weight_estimate(engine):
    h, v, layers, kv, ffn = 64, 128, 2, 32, 128
    estimate = 4 * (2 * h * v + h * (layers * (2 * h + 2 * kv + 3 * ffn + 2) + 1))
    assert engine.memory_usage() == (
        f'{{"allocated":{estimate},"free":0,"kv_cache":0,"total":{estimate},"weights":{estimate}}}'
    )


def test_kernel_diagnostics_of_a_32_bit_model(engine):
    # Without a CUDA driver the model is on the 32-bit road: the record is fixed.
    assert engine.kernel_diagnostics() == (
        '{"backend":"f32-cpu","dispatch_path":"cpu","dp4a_matmul":false,"mma_tensor_core":false}'
    )
    with pytest.raises(TypeError):
        engine.kernel_diagnostics(1)


def test_members_without_a_model():
    engine = KestruneEngine()
    assert engine.is_loaded is False
    for call in (
        engine.backend_name,
        engine.memory_usage,
        engine.kernel_diagnostics,
        lambda: engine.generate_tokens([1], 1, 0.0, 1.0),
    ):
        with pytest.raises(RuntimeError, match="^No model loaded$"):
            call()
    assert engine.unload() is None


def test_unload_empties_the_slot(engine):
    assert engine.unload() is None
    assert engine.is_loaded is False
    assert engine.model_path is None
    assert engine.unload() is None
    with pytest.raises(RuntimeError, match="^No model loaded$"):
        engine.generate_tokens([1, 2], 3, 0.0, 1.0)


def test_docstrings_and_signatures():
    assert KestruneEngine.load_model.__text_signature__ == "($self, path)"
    assert KestruneEngine.load_model.__doc__.startswith("Load a GGUF model. Returns JSON config info.\n\nTries")
    assert KestruneEngine.generate_tokens.__text_signature__ == "($self, token_ids, max_tokens, temperature, top_p)"
    assert "**read lock** \u2014 concurrent" in KestruneEngine.generate_tokens.__doc__
    assert KestruneEngine.memory_usage.__doc__ == "Returns JSON with current memory usage."
    assert KestruneEngine.unload.__doc__ == "Unload the model and free memory. Acquires write lock."
    assert KestruneEngine.backend_name.__doc__ == "Return the name of the active compute backend."
    names = [n for n in vars(KestruneEngine) if not n.startswith("__")]
    assert KestruneEngine.kernel_diagnostics.__text_signature__ == "($self)"
    assert KestruneEngine.kernel_diagnostics.__doc__ == (
        "Diagnostic: report which CUDA kernels are loaded and active.\n"
        "Call this after load_model() to verify dp4a/MMA/fusion kernels are working."
    )
    order = [
        "load_model",
        "generate_tokens",
        "prefix_cache_stats",
        "kernel_diagnostics",
        "memory_usage",
        "unload",
        "backend_name",
        "available_backends",
    ]
    assert [n for n in names if n in order] == order


def test_generation_results(engine):
    greedy = json.loads(engine.generate_tokens([1, 2, 3], 5, 0.0, 1.0))
    assert len(greedy) == 5 and all(0 <= t < 128 for t in greedy)
    assert json.loads(engine.generate_tokens((1, 2, 3), 5, -1.0, 0.5)) == greedy  # any sequence, greedy again
    assert engine.generate_tokens([1, 2, 3], 0, 0.0, 1.0) == "[]"
    text = engine.generate_tokens(token_ids=[1, 2, 3], max_tokens=4, temperature=0.8, top_p=0.9)
    assert text.startswith("[") and " " not in text and len(json.loads(text)) == 4


def test_stop_token_is_not_emitted(tmp_path):
    # The first greedy id of a model without an end token becomes the end token of the same weights.
    plain = write_model(tmp_path / "plain.gguf", SMALL, seed=3)
    engine = KestruneEngine()
    engine.load_model(str(plain))
    first = json.loads(engine.generate_tokens([4, 5], 3, 0.0, 1.0))[0]
    stopping = write_model(tmp_path / "eos.gguf", Shape(**{**SMALL.__dict__, "eos": first}), seed=3)
    engine.load_model(str(stopping))
    assert engine.generate_tokens([4, 5], 3, 0.0, 1.0) == "[]"


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("abc", 1, 0.0, 1.0), TypeError, r"^argument 'token_ids': .*str"),
        ((5, 1, 0.0, 1.0), TypeError, r"^argument 'token_ids': .*Sequence"),
        ((["a"], 1, 0.0, 1.0), TypeError, r"^argument 'token_ids': "),
        (([-1], 1, 0.0, 1.0), OverflowError, r"^out of range integral type conversion attempted$"),
        (([2**32], 1, 0.0, 1.0), OverflowError, r"^out of range integral type conversion attempted$"),
        (([1], -1, 0.0, 1.0), OverflowError, r"^out of range integral type conversion attempted$"),
        (([1], "3", 0.0, 1.0), TypeError, r"^argument 'max_tokens': "),
        (([1], 3, "hot", 1.0), TypeError, r"^argument 'temperature': "),
        (([1], 3, 0.0, None), TypeError, r"^argument 'top_p': "),
        (([1], 3, 0.0), TypeError, r"top_p"),
    ],
)
def test_argument_conversion(engine, args, exc, message):
    with pytest.raises(exc, match=message):
        engine.generate_tokens(*args)


def test_limits_end_the_call_and_the_engine_stays_usable(engine):
    expected = engine.generate_tokens([1, 2, 3], 4, 0.0, 1.0)
    with Internal("empty"):
        engine.generate_tokens([], 4, 0.0, 1.0)
    with Internal(r"^embedding gather: ShapeMismatch \{ expected: \[128\], got: \[128\] \}$"):
        engine.generate_tokens([1, 128], 4, 0.0, 1.0)
    # Context 48: a prompt of 40 and 9 ids need positions up to 48 (the last id is not run) ...
    assert len(json.loads(engine.generate_tokens(list(range(40)), 9, 0.0, 1.0))) == 9
    # ... 10 ids need position 48, beyond the context; so does a prompt longer than the context.
    for prompt, count in ((list(range(40)), 10), (list(range(49)), 1)):
        with Internal("position 48"):
            engine.generate_tokens(prompt, count, 0.0, 1.0)
    assert engine.generate_tokens([1, 2, 3], 4, 0.0, 1.0) == expected
    assert engine.is_loaded


def test_a_huge_max_tokens_is_not_allocated_up_front(engine):
    with Internal("position 48"):
        engine.generate_tokens([1], 2**64 - 1, 0.0, 1.0)


def test_nan_logits_raise(tmp_path):
    norm = np.ones(64, dtype=np.float32)
    norm[3] = np.nan
    path = write_model(tmp_path / "nan.gguf", Shape(**{**SMALL.__dict__, "extra": {"output_norm.weight": (norm, None)}}))
    engine = KestruneEngine()
    engine.load_model(str(path))
    with pytest.raises(RuntimeError, match="^logits contain NaN$"):
        engine.generate_tokens([1, 2], 3, 0.7, 0.9)
    # The prompt's row is checked (and sampled) also when no id is wanted.
    for max_tokens in (1, 0):
        with pytest.raises(RuntimeError, match="^logits contain NaN$"):
            engine.generate_tokens([1, 2], max_tokens, 0.0, 0.9)


def test_a_model_without_layers_fails_each_generation(tmp_path):
    path = write_model(tmp_path / "flat.gguf", Shape(**{**SMALL.__dict__, "layers": 0}))
    engine = KestruneEngine()
    engine.load_model(str(path))
    with Internal():
        engine.generate_tokens([1, 2], 3, 0.0, 1.0)
    with Internal():
        engine.generate_tokens([1, 2], 0, 0.0, 1.0)


def test_load_failures_keep_the_old_model(tmp_path, engine, small_model):
    expected = engine.generate_tokens([1, 2, 3], 3, 0.0, 1.0)
    missing = tmp_path / "missing.gguf"
    with pytest.raises(FileNotFoundError) as info:
        engine.load_model(str(missing))
    assert info.value.args == (str(missing),)
    with pytest.raises(TypeError, match="^argument 'path': "):
        engine.load_model(pathlib.Path(small_model))
    bad_magic = tmp_path / "bad.gguf"
    bad_magic.write_bytes(b"\0\0\0\0" + bytes(60))
    with pytest.raises(RuntimeError, match="^Invalid GGUF magic: expected 0x46554747, got 0x00000000$"):
        engine.load_model(str(bad_magic))
    with pytest.raises(RuntimeError, match="^IO error: "):
        engine.load_model(str(tmp_path))  # a directory
    assert engine.model_path == str(small_model)
    assert engine.is_loaded
    assert engine.generate_tokens([1, 2, 3], 3, 0.0, 1.0) == expected


def load_error(tmp_path, shape):
    path = write_model(tmp_path / "x.gguf", shape)
    with pytest.raises(Exception) as info:
        KestruneEngine().load_model(str(path))
    return info


def q4_0_bytes(rows, cols):
    block_elems, block_bytes = gguf.GGML_QUANT_SIZES[Q.Q4_0]
    return np.zeros((rows, cols // block_elems * block_bytes), dtype=np.uint8)


@pytest.mark.parametrize(
    "change, exc, message",
    [
        ({"skip": ("blk.0.ffn_norm.weight",)}, RuntimeError, "^Tensor not found in GGUF: blk.0.ffn_norm.weight$"),
        # The matrices of a layer are read before its norms.
        ({"skip": ("blk.0.attn_q.weight", "blk.0.attn_norm.weight")}, RuntimeError,
         "^Tensor not found in GGUF: blk.0.attn_q.weight$"),
        ({"extra": {"blk.0.attn_q.weight": (q4_0_bytes(64, 64), Q.Q4_0)}}, RuntimeError,
         "^Dequantization error: Unsupported quantization type: Q4_0$"),
        # A bias that is present but cannot be read ends the load; only a missing one is absent.
        ({"biases": True, "extra": {"blk.1.attn_k.bias": (q4_0_bytes(1, 32), Q.Q4_0)}}, RuntimeError,
         "^Dequantization error: Unsupported quantization type: Q4_0$"),
        # A llama head of odd size cannot be reordered for the half-pair rotation.
        ({"hidden": 60, "heads": 4, "kv_heads": 2, "ffn": 64}, RuntimeError,
         "^Config error: attention rows do not match head_count x head_dim$"),
        ({"extra": {"blk.0.attn_v.weight": (np.ones(32, dtype=np.float32), None)}}, "InternalError", "transpose"),
    ],
)
def test_load_errors(tmp_path, change, exc, message):
    info = load_error(tmp_path, Shape(**{**SMALL.__dict__, **change}))
    assert info.type is exc or info.type.__name__ == exc
    assert info.match(message)


def test_missing_bias_and_output_are_optional(tmp_path):
    biased = Shape(**{**SMALL.__dict__, "biases": True, "tied_output": True, "skip": ("blk.0.attn_q.bias",)})
    engine = KestruneEngine()
    engine.load_model(str(write_model(tmp_path / "b.gguf", biased)))
    assert len(json.loads(engine.generate_tokens([1, 2], 2, 0.0, 1.0))) == 2


def test_the_synthetic_test_model_loads_on_the_32_bit_road(tmp_path):
    from _kestrune_core import generate_test_model

    engine = KestruneEngine()
    text = engine.load_model(generate_test_model(str(tmp_path)))
    assert text == (
        '{"architecture":"llama","bos_token_id":null,"eos_token_id":null,"hidden_size":64,"max_seq_len":256,'
        '"num_attention_heads":4,"num_kv_heads":2,"num_layers":2,"rope_freq_base":10000.0,"vocab_size":128}'
    )
    assert engine.backend_name() == "cpu"
    assert len(json.loads(engine.generate_tokens([1, 2, 3], 8, 0.8, 0.9))) == 8


def test_sampling_through_the_engine(engine):
    greedy = engine.generate_tokens([9, 8, 7], 12, 0.0, 1.0)
    # top_p 0 keeps only the most probable id: the greedy sequence, whatever the temperature.
    assert engine.generate_tokens([9, 8, 7], 12, 1.5, 0.0) == greedy
    # Sampling over the whole vocabulary draws from each thread's own generator: runs differ.
    runs = {engine.generate_tokens([9, 8, 7], 12, 5.0, 1.0) for _ in range(4)}
    assert len(runs) > 1
