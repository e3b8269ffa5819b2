"""A model file shortened by another process while load_model reads it: the load ends with
RuntimeError ("IO error: ..."), the previous model stays and the process lives on."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import gguf
import numpy as np
import pytest

HIDDEN, HEADS, LAYERS, FFN, VOCAB = 1024, 8, 5, 2816, 8192  # about 280 MB of 32-bit weights


def write_large_model(path):
    """A llama-shaped F32 model whose size, not its values, matters here: every tensor of one shape
    shares one constant array, so writing it costs little more than the disk."""
    w = gguf.GGUFWriter(str(path), "llama")
    for key, value in (("embedding_length", HIDDEN), ("attention.head_count", HEADS),
                       ("attention.head_count_kv", HEADS), ("block_count", LAYERS),
                       ("feed_forward_length", FFN), ("context_length", 64)):
        w.add_uint32(f"llama.{key}", value)
    arrays = {}

    def add(name, *shape):
        if shape not in arrays:
            arrays[shape] = np.full(shape, 0.01, dtype=np.float32)
        w.add_tensor(name, arrays[shape])

    add("token_embd.weight", VOCAB, HIDDEN)
    for i in range(LAYERS):
        for name, shape in (("attn_norm.weight", (HIDDEN,)), ("attn_q.weight", (HIDDEN, HIDDEN)),
                            ("attn_k.weight", (HIDDEN, HIDDEN)), ("attn_v.weight", (HIDDEN, HIDDEN)),
                            ("attn_output.weight", (HIDDEN, HIDDEN)), ("ffn_norm.weight", (HIDDEN,)),
                            ("ffn_gate.weight", (FFN, HIDDEN)), ("ffn_up.weight", (FFN, HIDDEN)),
                            ("ffn_down.weight", (HIDDEN, FFN))):
            add(f"blk.{i}.{name}", *shape)
    add("output_norm.weight", HIDDEN)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


# The child loads the small test model, says so, loads the large file and reports what happened
# and what the engine holds afterwards, then generates with whatever model it holds.
CHILD = """
    import json, sys
    from _kestrune_core import KestruneEngine, generate_test_model
    small = generate_test_model(sys.argv[2])
    engine = KestruneEngine()
    engine.load_model(small)
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        engine.load_model(sys.argv[1])
        outcome = "loaded"
    except RuntimeError as e:
        outcome = str(e)
    ids = json.loads(engine.generate_tokens([1, 2, 3], 2, 0.0, 1.0))
    print(json.dumps({"outcome": outcome, "model_path": engine.model_path, "small": small, "ids": len(ids)}))
"""


@pytest.fixture(scope="module")
def large_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "large.gguf"
    write_large_model(path)
    return path


def load_while_truncating(source, work, delay, new_size):
    """Starts a child on a fresh copy of source; once it is about to load, waits `delay` seconds and
    shortens the copy to new_size bytes. Returns the child's report and its exit status."""
    target = work / "model.gguf"
    shutil.copyfile(source, target)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), str(target), str(work)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        child.stdin.write("\n")
        child.stdin.flush()
        time.sleep(delay)
        os.truncate(target, new_size)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out, err


def test_a_file_shortened_during_the_load_ends_in_an_io_error_never_a_crash(large_model, tmp_path):
    size = large_model.stat().st_size
    # Moments from before the first tensor is read to well past the end of a load here (about
    # 0.1 to 0.3 s), and sizes from nothing to most of the data section.
    cases = [(0.0, size // 2), (0.02, size // 3), (0.05, size // 2), (0.1, 4096), (0.15, size - 1),
             (0.25, size // 2), (0.4, 0)]
    outcomes = []
    for delay, new_size in cases:
        code, out, err = load_while_truncating(large_model, tmp_path, delay, new_size)
        assert code == 0, f"child ended with {code} (delay {delay} s, size {new_size}): {err[-2000:]}"
        report = json.loads(out.strip().splitlines()[-1])
        outcome = report["outcome"]
        assert outcome == "loaded" or outcome.startswith("IO error: ") or \
            outcome.startswith("GGUF read error: IO error: Tensor data out of bounds"), outcome
        # A failed load leaves the small model in place; either way the engine still generates.
        expected_path = str(tmp_path / "model.gguf") if outcome == "loaded" else report["small"]
        assert report["model_path"] == expected_path
        assert report["ids"] == 2
        outcomes.append(outcome)
    # Cutting the file before its tensors are read always fails the load.
    assert outcomes[0] != "loaded"
