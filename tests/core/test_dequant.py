"""Dequantization equals the gguf package's, bit for bit, on random blocks of every supported type."""
import numpy as np
import pytest
from gguf import GGMLQuantizationType as Q
from gguf import GGUFWriter
from gguf.quants import GGML_QUANT_SIZES, dequantize, quantize

from gguf_dump_tool import assert_same_floats, read_with_engine

BLOCKS = 2048


def small_finite_halves(rng, count):
    """Half-precision scales of moderate magnitude, positive and negative, as raw u16."""
    return rng.uniform(-4.0, 4.0, count).astype(np.float16).view(np.uint16)


def random_blocks(rng, qtype, blocks):
    """Random block bytes with finite d (and dmin) fields: the package cannot quantize K types."""
    _, size = GGML_QUANT_SIZES[qtype]
    raw = rng.integers(0, 256, (blocks, size), dtype=np.uint8)
    halves = lambda: small_finite_halves(rng, blocks).view(np.uint8).reshape(blocks, 2)
    if qtype in (Q.Q5_0, Q.Q8_0, Q.Q4_K, Q.Q5_K):
        raw[:, 0:2] = halves()  # d
    if qtype in (Q.Q4_K, Q.Q5_K):
        raw[:, 2:4] = halves()  # dmin
    if qtype == Q.Q6_K:
        raw[:, 208:210] = halves()  # d is the last field
    return raw


def write(path, tensors):
    writer = GGUFWriter(str(path), "llama")
    for name, data, raw_dtype in tensors:
        writer.add_tensor(name, data, raw_dtype=raw_dtype)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


@pytest.mark.parametrize("qtype", [Q.Q5_0, Q.Q8_0, Q.Q4_K, Q.Q5_K, Q.Q6_K])
def test_random_blocks_match_the_gguf_package(tmp_path, qtype):
    rng = np.random.default_rng(int(qtype))
    raw = random_blocks(rng, qtype, BLOCKS)
    path = tmp_path / "blocks.gguf"
    write(path, [("blocks", raw, qtype)])
    report = read_with_engine(path, tmp_path)
    (tensor,) = report["tensors"]
    assert "error" not in tensor
    assert_same_floats(tensor["values"], dequantize(raw, qtype))


@pytest.mark.parametrize("qtype", [Q.Q5_0, Q.Q8_0])
def test_quantized_weights_match_the_gguf_package(tmp_path, qtype):
    rng = np.random.default_rng(7)
    weights = rng.normal(0, 0.05, (16, 256)).astype(np.float32)
    blocks = quantize(weights, qtype)
    path = tmp_path / "weights.gguf"
    write(path, [("w", blocks, qtype)])
    (tensor,) = read_with_engine(path, tmp_path)["tensors"]
    assert tensor["shape"] == [16, 256]
    assert_same_floats(tensor["values"], dequantize(blocks, qtype))


def test_every_half_matches_numpy_but_nans_follow_the_quieting_rule(tmp_path):
    halves = np.arange(65536, dtype=np.uint32).astype(np.uint16)
    path = tmp_path / "halves.gguf"
    write(path, [("h", halves.view(np.float16), None)])
    (tensor,) = read_with_engine(path, tmp_path)["tensors"]
    got = tensor["values"].ravel()
    assert_same_floats(got, dequantize(halves.view(np.uint8), Q.F16))
    # NaN halves: sign and payload kept, quiet bit set (checked on the bits, not against numpy).
    nan = ((halves & 0x7C00) == 0x7C00) & ((halves & 0x3FF) != 0)
    bits = got.view(np.uint32)[nan]
    h = halves[nan].astype(np.uint32)
    expected = ((h & 0x8000) << 16) | 0x7F800000 | 0x00400000 | ((h & 0x3FF) << 13)
    assert np.array_equal(bits, expected)


def test_f32_values_are_copied_bit_for_bit(tmp_path):
    rng = np.random.default_rng(3)
    bits = rng.integers(0, 2**32, 4096, dtype=np.uint64).astype(np.uint32)
    path = tmp_path / "f32.gguf"
    write(path, [("x", bits.view(np.float32).reshape(64, 64), None)])
    (tensor,) = read_with_engine(path, tmp_path)["tensors"]
    assert np.array_equal(tensor["values"].ravel().view(np.uint32), bits)
