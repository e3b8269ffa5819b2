"""Model files, paths and weights that a careless user or a hostile file could hand the engine: each
must end in a clear error (or a correct result), never in a crash, a hang, a huge allocation or a
file overwritten by mistake."""
import json
import os
import socket
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _kestrune_core
from _kestrune_core import KestruneEngine
from random_gguf_models import Shape, write_model
from test_engine_model import SMALL, Internal


def run_child(code, *args, timeout=60):
    """Runs code in a fresh interpreter (same module path and home); returns its standard output."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, f"child ended with {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout


def with_change(**change):
    return Shape(**{**SMALL.__dict__, **change})


# Each product matrix of the small model as [rows, columns] (the file stores [columns, rows]).
MATRICES = {
    "blk.0.attn_q.weight": (64, 64),
    "blk.0.attn_k.weight": (32, 64),
    "blk.0.attn_v.weight": (32, 64),
    "blk.0.attn_output.weight": (64, 64),
    "blk.0.ffn_gate.weight": (128, 64),
    "blk.1.ffn_up.weight": (128, 64),
    "blk.1.ffn_down.weight": (64, 128),
    "output.weight": (128, 64),
}
ZERO_DIMENSION_CASES = [
    *[(name, (0, cols), f"RuntimeError: Config error: {name} has a dimension of 0: [{cols}, 0]")
      for name, (_, cols) in MATRICES.items()],
    *[(name, (rows, 0), f"RuntimeError: Config error: {name} has a dimension of 0: [0, {rows}]")
      for name, (rows, _) in MATRICES.items()],
    # The embedding table is gathered, not multiplied: such a model loads and every call raises.
    ("token_embd.weight", (0, 64), "InternalError: embedding gather: ShapeMismatch { expected: [0], got: [1] }"),
    ("token_embd.weight", (128, 0), "InternalError: rmsnorm: last dimension is 0"),
]

LOAD_AND_GENERATE = """
    import sys
    from _kestrune_core import KestruneEngine
    engine = KestruneEngine()
    try:
        engine.load_model(sys.argv[1])
        print("generated", engine.generate_tokens([1, 2], 3, 0.0, 1.0))
    except Exception as e:
        print(f"{type(e).__name__}: {e}")
"""


@pytest.mark.parametrize("name, rows_cols, outcome", ZERO_DIMENSION_CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in ZERO_DIMENSION_CASES])
def test_a_matrix_with_a_zero_dimension_never_kills_the_process(tmp_path, name, rows_cols, outcome):
    path = write_model(tmp_path / "zero.gguf", with_change(extra={name: (np.zeros(rows_cols, np.float32), None)}))
    assert run_child(LOAD_AND_GENERATE, str(path)).strip() == outcome


def test_an_embedding_table_of_no_rows_is_checked_before_anything_is_reserved(tmp_path):
    # Zero rows of 2^40 values: no bytes in the file, 4 TiB for one gathered row.
    table = np.zeros((0, 2**40), np.float32)
    path = write_model(tmp_path / "wide.gguf", with_change(extra={"token_embd.weight": (table, None)}))
    engine = KestruneEngine()
    assert json.loads(engine.load_model(str(path)))["vocab_size"] == 0
    for ids, got in (([0], 0), ([7, 0], 7)):
        with Internal(rf"^embedding gather: ShapeMismatch \{{ expected: \[0\], got: \[{got}\] \}}$"):
            engine.generate_tokens(ids, 2, 0.0, 1.0)


def symlink_loop(tmp_path):
    os.symlink(tmp_path / "b", tmp_path / "a")
    os.symlink(tmp_path / "a", tmp_path / "b")
    return str(tmp_path / "a")


@pytest.mark.parametrize(
    "make_path",
    [
        lambda tmp: str(tmp / "missing.gguf"),
        lambda tmp: str(tmp / "small.gguf" / "below-a-regular-file"),
        lambda tmp: str(tmp / ("n" * 300)),  # a name longer than the file system allows
        symlink_loop,
        lambda tmp: str(tmp / "small.gguf") + "\0.gguf",
    ],
    ids=["missing", "not-a-directory", "name-too-long", "link-loop", "nul"],
)
def test_an_unreadable_path_raises_file_not_found_with_the_path_alone(tmp_path, make_path):
    good = write_model(tmp_path / "small.gguf", SMALL)
    engine = KestruneEngine()
    engine.load_model(str(good))
    path = make_path(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        engine.load_model(path)
    assert info.value.args == (path,)
    assert str(info.value) == path
    assert engine.model_path == str(good) and engine.is_loaded


@pytest.mark.parametrize("suffix", ["\0", "\0elsewhere", "\0/sub"])
def test_a_nul_in_the_test_model_directory_is_refused_before_anything_is_opened(tmp_path, suffix):
    victim = tmp_path / "victim"
    victim.write_bytes(b"not to be overwritten")
    with Internal(r"^failed to write the test model: the path contains a NUL byte$"):
        _kestrune_core.generate_test_model(str(victim) + suffix)
    assert victim.read_bytes() == b"not to be overwritten"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["victim"]


# A 2 KB model whose weights are shared by a twin claiming 4096 positions.
TINY = Shape(hidden=8, heads=2, kv_heads=1, layers=1, ffn=8, vocab=16)

PEAK_AFTER_GENERATION = """
    import json, resource, sys
    from _kestrune_core import KestruneEngine
    engine = KestruneEngine()
    engine.load_model(sys.argv[1])
    greedy = [json.loads(engine.generate_tokens([1], 301, 0.0, 1.0)),
              json.loads(engine.generate_tokens([i % 16 for i in range(200)], 101, 0.0, 1.0))]
    print(json.dumps({"peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, "greedy": greedy}))
"""


def test_a_huge_context_length_sizes_no_table_at_load(tmp_path):
    runs = {}
    for context in (2**31, 4096):
        path = write_model(tmp_path / f"ctx{context}.gguf", Shape(**{**TINY.__dict__, "context": context}), seed=5)
        assert path.stat().st_size < 4096
        runs[context] = json.loads(run_child(PEAK_AFTER_GENERATION, str(path)))
    huge, twin = runs[2**31], runs[4096]
    # Positions 0 to 300 rotate with the same values whatever the claimed context.
    assert huge["greedy"] == twin["greedy"]
    assert [len(ids) for ids in twin["greedy"]] == [301, 101]
    assert abs(huge["peak_kib"] - twin["peak_kib"]) < 4 * 1024


OPEN_SPECIAL_FILES = """
    import sys
    from _kestrune_core import KestruneEngine
    engine = KestruneEngine()
    for path in sys.argv[2:]:
        try:
            engine.load_model(path)
            print("loaded")
        except Exception as e:
            print(f"{type(e).__name__}: {e}")
    engine.load_model(sys.argv[1])
    print("then loaded", engine.model_path == sys.argv[1])
"""


def test_only_a_regular_file_is_opened(tmp_path):
    good = write_model(tmp_path / "small.gguf", SMALL)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "socket"))
    cases = [
        (fifo, "RuntimeError: IO error: not a regular file"),
        ("/dev/null", "RuntimeError: IO error: not a regular file"),
        (tmp_path / "socket", "RuntimeError: IO error: No such device or address (os error 6)"),
        (tmp_path, "RuntimeError: IO error: Is a directory (os error 21)"),
    ]
    try:
        out = run_child(OPEN_SPECIAL_FILES, str(good), *[str(p) for p, _ in cases], timeout=30)
    finally:
        sock.close()
    assert out.splitlines() == [text for _, text in cases] + ["then loaded True"]


def nan_row_model(tmp_path):
    """A clean model and its twin whose embedding row of the clean model's first greedy id is NaN:
    the prompt's row is finite, the first decode step's is not."""
    table = np.random.default_rng(11).standard_normal((128, 64)).astype(np.float32)
    clean = write_model(tmp_path / "clean.gguf", with_change(extra={"token_embd.weight": (table, None)}))
    engine = KestruneEngine()
    engine.load_model(str(clean))
    first = json.loads(engine.generate_tokens([1, 2], 1, 0.0, 1.0))[0]
    assert first not in (1, 2)
    table = table.copy()
    table[first, 5] = np.nan
    broken = write_model(tmp_path / "nan.gguf", with_change(extra={"token_embd.weight": (table, None)}))
    engine.load_model(str(broken))
    return engine, first


def test_nan_in_a_decode_step_raises_like_the_prompt_step(tmp_path):
    engine, first = nan_row_model(tmp_path)
    # Greedy, and sampling where top_p 0 keeps only the most probable id.
    for temperature, top_p in ((0.0, 1.0), (0.7, 0.0)):
        assert engine.generate_tokens([1, 2], 1, temperature, top_p) == f"[{first}]"  # no step after it
        with pytest.raises(RuntimeError, match="^logits contain NaN$"):
            engine.generate_tokens([1, 2], 2, temperature, top_p)
    # A prompt holding the id has its NaN in the prompt's row.
    with pytest.raises(RuntimeError, match="^logits contain NaN$"):
        engine.generate_tokens([1, first], 1, 0.0, 1.0)


def test_the_prompt_row_is_checked_when_no_id_is_wanted(tmp_path):
    engine, first = nan_row_model(tmp_path)
    assert engine.generate_tokens([1, 2], 0, 0.0, 1.0) == "[]"
    for temperature in (0.0, 0.7):
        with pytest.raises(RuntimeError, match="^logits contain NaN$"):
            engine.generate_tokens([1, first], 0, temperature, 1.0)


def gguf_bytes(tensor_count, metadata_count, body, tail=0):
    return struct.pack("<IIQQ", 0x46554747, 3, tensor_count, metadata_count) + body + bytes(tail)


def text(s):
    return struct.pack("<Q", len(s)) + s.encode()


BAD_TYPE_ENTRY = text("a") + struct.pack("<I", 13)
GOOD_ENTRY = text("general.architecture") + struct.pack("<I", 8) + text("llama")
BAD_TYPE_TENSOR = text("t") + struct.pack("<IQIQ", 1, 4, 15, 0)


@pytest.mark.parametrize(
    "content, message",
    [
        # Counts that the rest of the file could hold are read entry by entry: the first bad
        # entry is the error, even when the count could not be met either.
        (gguf_bytes(0, 50, BAD_TYPE_ENTRY, tail=64), "Invalid metadata value type: 13"),
        (gguf_bytes(20, 1, GOOD_ENTRY + BAD_TYPE_TENSOR, tail=100), "Invalid metadata value type: 15"),
        (gguf_bytes(0, 3, GOOD_ENTRY + text("b") + struct.pack("<IIQ", 9, 9, 1), tail=40),
         "Invalid metadata value type: 9"),
        # A count larger than the bytes left cannot be met: refused before anything is reserved.
        (gguf_bytes(0, 1000, BAD_TYPE_ENTRY), "IO error: failed to fill whole buffer"),
        (gguf_bytes(2**63, 1, GOOD_ENTRY), "IO error: failed to fill whole buffer"),
        (gguf_bytes(0, 1, text("k") + struct.pack("<IIQ", 9, 4, 2**40), tail=64), "IO error: failed to fill whole buffer"),
        (gguf_bytes(0, 1, text("k") + struct.pack("<IIQ", 9, 8, 2**40), tail=64), "IO error: failed to fill whole buffer"),
    ],
    ids=["metadata-type", "tensor-type", "nested-array", "metadata-count", "tensor-count", "u32-array", "text-array"],
)
def test_hostile_counts_report_the_first_bad_entry(tmp_path, content, message):
    path = tmp_path / "broken.gguf"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as info:
        KestruneEngine().load_model(str(path))
    assert info.value.args == (message,)
