"""GGUF files written by the gguf package read back with the same metadata and tensor values."""
import struct

import numpy as np
import pytest
from gguf import GGMLQuantizationType as Q
from gguf import GGUFReader, GGUFValueType as V, GGUFWriter
from gguf.quants import dequantize, quantize

from gguf_dump_tool import assert_same_floats, read_with_engine
from test_dequant import random_blocks

F32_BITS = lambda x: struct.unpack("<I", struct.pack("<f", x))[0]
F64_BITS = lambda x: struct.unpack("<Q", struct.pack("<d", x))[0]

# key, value type, value as written, value as the dump reports it
SCALARS = [
    ("t.u8", V.UINT8, 250, 250),
    ("t.i8", V.INT8, -100, -100),
    ("t.u16", V.UINT16, 65000, 65000),
    ("t.i16", V.INT16, -32000, -32000),
    ("t.u32", V.UINT32, 4_000_000_000, 4_000_000_000),
    ("t.i32", V.INT32, -2_000_000_000, -2_000_000_000),
    ("t.f32", V.FLOAT32, 0.1, F32_BITS(0.1)),
    ("t.bool", V.BOOL, True, True),
    ("t.str", V.STRING, "h\u00e9llo \u4e16\u754c", "h\u00e9llo \u4e16\u754c"),
    ("t.u64", V.UINT64, 2**63 + 5, 2**63 + 5),
    ("t.i64", V.INT64, -(2**62), -(2**62)),
    ("t.f64", V.FLOAT64, 1e-300, F64_BITS(1e-300)),
]
ARRAYS = [
    ("a.i32", V.INT32, [1, -2, 3], [1, -2, 3]),
    ("a.u8", V.UINT8, [0, 255], [0, 255]),
    ("a.f32", V.FLOAT32, [0.5, -1.25], [F32_BITS(0.5), F32_BITS(-1.25)]),
    ("a.f64", V.FLOAT64, [2.5], [F64_BITS(2.5)]),
    ("a.bool", V.BOOL, [True, False], [True, False]),
    ("a.str", V.STRING, ["a", "", "\u00fc"], ["a", "", "\u00fc"]),
    ("a.u64", V.UINT64, [2**64 - 1], [2**64 - 1]),
]


def tensors(rng):
    """name, array to write, raw dtype, expected floats with their shape."""
    f32 = rng.normal(size=(3, 5)).astype(np.float32)
    f16 = rng.normal(size=(4, 8)).astype(np.float16)
    out = [("f32", f32, None, f32), ("f16", f16, None, f16.astype(np.float32))]
    for qtype in (Q.Q5_0, Q.Q8_0):
        w = rng.normal(0, 0.1, (2, 64)).astype(np.float32)
        blocks = quantize(w, qtype)
        out.append((qtype.name, blocks, qtype, dequantize(blocks, qtype)))
    for qtype in (Q.Q4_K, Q.Q5_K, Q.Q6_K):
        raw = random_blocks(rng, qtype, 6).reshape(2, -1)  # 2 rows of 3 blocks: [2, 768]
        out.append((qtype.name, raw, qtype, dequantize(raw, qtype)))
    return out


def write_file(path, alignment, rng):
    writer = GGUFWriter(str(path), "llama")
    if alignment is not None:
        writer.add_custom_alignment(alignment)
    for key, vtype, value, _ in SCALARS:
        writer.add_key_value(key, value, vtype)
    for key, vtype, value, _ in ARRAYS:
        writer.add_key_value(key, value, V.ARRAY, sub_type=vtype)
    expected = tensors(rng)
    for name, data, raw_dtype, _ in expected:
        writer.add_tensor(name, data, raw_dtype=raw_dtype)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return expected


@pytest.mark.parametrize("alignment", [None, 32, 64])
def test_metadata_and_tensors_read_back(tmp_path, alignment):
    path = tmp_path / "m.gguf"
    expected = write_file(path, alignment, np.random.default_rng(11))
    report = read_with_engine(path, tmp_path)
    reference = GGUFReader(str(path))

    assert report["version"] == 3
    assert report["data_offset"] == reference.data_offset
    if alignment == 64:
        assert report["data_offset"] % 64 == 0
    md = report["metadata"]
    assert md["general.architecture"] == {"type": 8, "value": "llama"}
    for key, vtype, _, shown in SCALARS:
        assert md[key] == {"type": int(vtype), "value": shown}, key
    for key, vtype, _, shown in ARRAYS:
        assert md[key] == {"type": 9, "value": {"element_type": int(vtype), "items": shown}}, key
    if alignment is not None:
        assert md["general.alignment"] == {"type": 4, "value": alignment}
    assert set(md) == {f.name for f in reference.fields.values() if not f.name.startswith("GGUF.")}

    by_name = {t.name: t for t in reference.tensors}
    assert [t["name"] for t in report["tensors"]] == [name for name, *_ in expected]
    for got, (name, _, _, want) in zip(report["tensors"], expected):
        ref = by_name[name]
        assert got["dims"] == [int(d) for d in ref.shape], name
        assert got["type"] == int(ref.tensor_type), name
        assert got["offset"] == int(ref.data_offset) - reference.data_offset, name
        assert got["shape"] == list(reversed(got["dims"])), name
        assert_same_floats(got["values"], want)


def test_version_2_reads_like_version_3(tmp_path):
    path = tmp_path / "v3.gguf"
    expected = write_file(path, None, np.random.default_rng(5))
    data = bytearray(path.read_bytes())
    data[4:8] = struct.pack("<I", 2)
    v2 = tmp_path / "v2.gguf"
    v2.write_bytes(bytes(data))
    a, b = read_with_engine(path, tmp_path / "a"), read_with_engine(v2, tmp_path / "b")
    assert b["version"] == 2
    assert a["metadata"] == b["metadata"]
    names = [name for name, *_ in expected]
    assert [t["name"] for t in a["tensors"]] == [t["name"] for t in b["tensors"]] == names
    for x, y in zip(a["tensors"], b["tensors"]):
        assert np.array_equal(x["values"].view(np.uint32), y["values"].view(np.uint32))
