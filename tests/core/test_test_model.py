"""generate_test_model writes the synthetic llama model, read back here by the gguf package."""
import inspect
import os
import pathlib
import struct

import numpy as np
import pytest
from gguf import GGMLQuantizationType, GGUFReader, GGUFValueType

import _kestrune
import _kestrune_core
from gguf_dump_tool import read_with_engine

METADATA = [
    ("general.architecture", GGUFValueType.STRING, "llama"),
    ("general.name", GGUFValueType.STRING, "kestrune-test-model"),
    ("llama.embedding_length", GGUFValueType.UINT32, 64),
    ("llama.attention.head_count", GGUFValueType.UINT32, 4),
    ("llama.attention.head_count_kv", GGUFValueType.UINT32, 2),
    ("llama.block_count", GGUFValueType.UINT32, 2),
    ("llama.feed_forward_length", GGUFValueType.UINT32, 128),
    ("llama.context_length", GGUFValueType.UINT32, 256),
]


def expected_tensors():
    layer = [("attn_norm", [64]), ("attn_q", [64, 64]), ("attn_k", [64, 32]), ("attn_v", [64, 32]),
             ("attn_output", [64, 64]), ("ffn_norm", [64]), ("ffn_gate", [64, 128]), ("ffn_up", [64, 128]),
             ("ffn_down", [128, 64])]
    out = [("token_embd.weight", [64, 128])]
    for i in range(2):
        out += [(f"blk.{i}.{name}.weight", dims) for name, dims in layer]
    return out + [("output_norm.weight", [64]), ("output.weight", [64, 128])]


def field_value(field):
    if field.types[0] == GGUFValueType.STRING:
        return bytes(field.parts[field.data[0]]).decode()
    return int(field.parts[field.data[0]][0])


def test_file_layout_metadata_and_shapes(tmp_path):
    path = _kestrune_core.generate_test_model(str(tmp_path))
    assert path == str(tmp_path / "test_model.gguf")
    data = pathlib.Path(path).read_bytes()
    assert len(data) == 363328
    assert data[:24] == b"GGUF" + struct.pack("<IQQ", 3, 21, 8)

    reader = GGUFReader(path)
    fields = [f for f in reader.fields.values() if not f.name.startswith("GGUF.")]
    assert [(f.name, f.types[0], field_value(f)) for f in fields] == METADATA
    assert reader.data_offset == 1600
    assert [(t.name, [int(d) for d in t.shape]) for t in reader.tensors] == expected_tensors()
    offset = 0
    for t in reader.tensors:
        assert t.tensor_type == GGMLQuantizationType.F32
        assert t.data_offset == 1600 + offset
        offset += t.n_bytes
        values = np.asarray(t.data, dtype=np.float32)
        assert values.min() >= -0.1 and values.max() < 0.1, t.name
    assert 1600 + offset == len(data)


def test_engine_reads_its_configuration(tmp_path):
    path = _kestrune_core.generate_test_model(str(tmp_path))
    report = read_with_engine(path, tmp_path)
    assert report["config"] == {
        "architecture": "llama", "hidden_size": 64, "num_attention_heads": 4, "num_kv_heads": 2, "num_layers": 2,
        "intermediate_size": 128, "vocab_size": 128, "max_seq_len": 256, "head_dim": 16,
        "rope_freq_base": 10000.0, "rms_norm_eps": pytest.approx(1e-5), "eos_token_id": None, "bos_token_id": None,
    }
    reference = {t.name: np.asarray(t.data) for t in GGUFReader(path).tensors}
    assert [t["name"] for t in report["tensors"]] == list(reference) == [name for name, _ in expected_tensors()]
    for t in report["tensors"]:
        assert np.array_equal(t["values"].ravel(), reference[t["name"]].ravel()), t["name"]


def test_second_call_overwrites_with_new_values(tmp_path):
    first = pathlib.Path(_kestrune_core.generate_test_model(str(tmp_path))).read_bytes()
    second = pathlib.Path(_kestrune_core.generate_test_model(str(tmp_path))).read_bytes()
    assert len(first) == len(second) == 363328
    assert first[:1600] == second[:1600]
    assert first[1600:] != second[1600:]


@pytest.mark.parametrize("spelling", ["plain", "trailing separator", "keyword"])
def test_path_joining(tmp_path, spelling):
    if spelling == "plain":
        path = _kestrune_core.generate_test_model(str(tmp_path))
    elif spelling == "trailing separator":
        path = _kestrune_core.generate_test_model(str(tmp_path) + "/")
    else:
        path = _kestrune_core.generate_test_model(output_dir=str(tmp_path))
    assert path == str(tmp_path / "test_model.gguf")
    assert os.path.getsize(path) == 363328


def test_empty_directory_means_the_current_one(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert _kestrune_core.generate_test_model("") == "test_model.gguf"
    assert (tmp_path / "test_model.gguf").stat().st_size == 363328


def test_path_object_is_refused_and_nothing_written(tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'output_dir': 'PosixPath' object cannot be converted to 'str'$"):
        _kestrune_core.generate_test_model(tmp_path)
    with pytest.raises(TypeError):
        _kestrune_core.generate_test_model()
    assert list(tmp_path.iterdir()) == []


def test_missing_directory_raises_the_internal_failure(tmp_path):
    with pytest.raises(Exception, match=r"No such file or directory \(os error 2\)") as info:
        _kestrune_core.generate_test_model(str(tmp_path / "absent"))
    assert type(info.value).__name__ == "InternalError"
    assert not (tmp_path / "absent").exists()


def test_function_signature_and_module_placement():
    assert _kestrune_core.generate_test_model.__doc__ == "Generate a synthetic test GGUF model for testing."
    assert str(inspect.signature(_kestrune_core.generate_test_model)) == "(output_dir)"
    assert _kestrune_core.__all__.index("generate_test_model") == _kestrune_core.__all__.index("KestruneEngine") + 1
    assert _kestrune.core.generate_test_model.__name__ == "generate_test_model"
