"""Greedy tokens of the engine against an independent float64 forward pass over the same random
model: the check shared by the backends' tests (also run inside their subprocesses)."""
import json

import numpy as np

from _kestrune_core import KestruneEngine
from random_gguf_models import Q, Reference, Shape

STEPS = 20

CASES = {
    "llama-f32": Shape(weight_type=Q.F32),
    "llama-f16": Shape(weight_type=Q.F16),
    "llama-q8_0": Shape(weight_type=Q.Q8_0),
    "llama-q4_k": Shape(weight_type=Q.Q4_K),
    "llama-q6_k": Shape(weight_type=Q.Q6_K),
    "llama-tied-output": Shape(tied_output=True, rope_base=500000.0),
    "qwen2-biases": Shape(arch="qwen2", biases=True, heads=8, kv_heads=2, rope_base=1000000.0),
}


def check_greedy_tokens(path, eps=1e-5, backend="cpu"):
    """Greedy tokens of the model at `path` are the maxima of the reference with norm epsilon `eps`."""
    engine = KestruneEngine()
    engine.load_model(str(path))
    assert engine.backend_name() == backend
    prompt = [5, 17, 3, 60, 42, 8, 1]
    tokens = json.loads(engine.generate_tokens(prompt, STEPS, 0.0, 1.0))
    assert len(tokens) == STEPS  # no end-of-sequence id in these files

    reference = Reference(path)
    reference.eps = eps
    logits = reference.logits(prompt + tokens[:-1])
    for step, token in enumerate(tokens):
        row = logits[len(prompt) - 1 + step]
        # The engine's choice is the reference's maximum, up to float32 rounding.
        assert row[token] >= row.max() - 1e-4 * np.abs(row).max(), (step, token, int(row.argmax()))
    # The tokens are not all one id: the check above sees a real sequence.
    assert len(set(tokens)) > 1
