"""Writes the fuzz target's seed corpus (corpus/) with the gguf package: small files that reach
every metadata value type, every tensor type the host reads, alignments and version 2.
Run once by hand; the files are committed."""
import pathlib
import struct

import numpy as np
from gguf import GGMLQuantizationType as Q
from gguf import GGUFValueType as V
from gguf import GGUFWriter
from gguf.quants import GGML_QUANT_SIZES

here = pathlib.Path(__file__).parent / "corpus"
rng = np.random.default_rng(1)


def write(name, fill, alignment=None):
    path = here / name
    writer = GGUFWriter(str(path), "llama")
    if alignment:
        writer.add_custom_alignment(alignment)
    fill(writer)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


def model(writer):
    for key, value in [("embedding_length", 8), ("block_count", 1), ("feed_forward_length", 16),
                       ("context_length", 32)]:
        writer.add_uint32(f"llama.{key}", value)
    writer.add_uint32("llama.attention.head_count", 2)
    writer.add_uint32("llama.attention.head_count_kv", 1)
    writer.add_float32("llama.rope.freq_base", 10000.0)
    writer.add_uint32("tokenizer.ggml.eos_token_id", 2)
    writer.add_tensor("token_embd.weight", rng.normal(size=(4, 8)).astype(np.float32))
    writer.add_tensor("blk.0.attn_norm.weight", rng.normal(size=8).astype(np.float16))


def blocks(writer):
    for qtype in (Q.Q5_0, Q.Q8_0, Q.Q4_K, Q.Q5_K, Q.Q6_K):
        _, size = GGML_QUANT_SIZES[qtype]
        raw = rng.integers(0, 256, (1, size), dtype=np.uint8)
        raw[0, 0:2] = np.frombuffer(np.float16(0.5).tobytes(), dtype=np.uint8)
        writer.add_tensor(qtype.name, raw, raw_dtype=qtype)


def metadata(writer):
    for key, vtype, value in [("u8", V.UINT8, 1), ("i8", V.INT8, -1), ("u16", V.UINT16, 2), ("i16", V.INT16, -2),
                              ("u32", V.UINT32, 3), ("i32", V.INT32, -3), ("f32", V.FLOAT32, 0.5),
                              ("bool", V.BOOL, True), ("str", V.STRING, "text"), ("u64", V.UINT64, 4),
                              ("i64", V.INT64, -4), ("f64", V.FLOAT64, 0.25)]:
        writer.add_key_value(f"k.{key}", value, vtype)
    writer.add_key_value("k.strings", ["a", "bc"], V.ARRAY, sub_type=V.STRING)
    writer.add_key_value("k.ints", [1, 2, 3], V.ARRAY, sub_type=V.INT32)


here.mkdir(exist_ok=True)
write("model.gguf", model)
write("blocks.gguf", blocks)
write("metadata.gguf", metadata)
write("aligned64.gguf", model, alignment=64)
v2 = bytearray((here / "model.gguf").read_bytes())
v2[4:8] = struct.pack("<I", 2)
(here / "version2.gguf").write_bytes(bytes(v2))
