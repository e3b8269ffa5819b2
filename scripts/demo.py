"""The main job: write the synthetic test model into a temporary folder, load it on the engine,
and generate token ids from a prompt, greedily and by top-p sampling."""
import json
import tempfile

import _kestrune
import _kestrune_core
from _kestrune_core import KestruneEngine, generate_test_model

print(f"_kestrune {_kestrune.__version__}: {', '.join(_kestrune.__all__)}")
print(f"_kestrune_core {_kestrune_core.KESTRUNE_CORE_VERSION}")
print(f"backends compiled in: {', '.join(KestruneEngine.available_backends())}")

with tempfile.TemporaryDirectory() as folder:
    path = generate_test_model(folder)
    engine = KestruneEngine()
    config = json.loads(engine.load_model(path))
    print(f"loaded {path}: {config['architecture']}, {config['num_layers']} layers, "
          f"hidden size {config['hidden_size']}, vocabulary {config['vocab_size']}")
    print(f"backend: {engine.backend_name()}; memory: {engine.memory_usage()}")

prompt = [1, 15, 42, 7]
print(f"prompt ids: {prompt}")
print(f"greedy:          {json.loads(engine.generate_tokens(prompt, 16, 0.0, 1.0))}")
print(f"top-p 0.9, t 0.8: {json.loads(engine.generate_tokens(prompt, 16, 0.8, 0.9))}")
