"""Random-weight GGUF models written with the gguf package, and a float64 numpy forward pass that
reads them back through the gguf package's reader as the reference: K-quant blocks are decoded here
from their raw bytes in float64, other types by the gguf package's dequantizer."""
from dataclasses import dataclass, field

import gguf
import numpy as np

Q = gguf.GGMLQuantizationType


@dataclass
class Shape:
    arch: str = "llama"
    hidden: int = 256
    heads: int = 4
    kv_heads: int = 2
    layers: int = 2
    ffn: int = 512
    vocab: int = 96
    context: int = 64
    weight_type: Q = Q.F32
    matrix_types: dict = field(default_factory=dict)  # "attn_v", "ffn_down", "output", ... -> type
    biases: bool = False
    tied_output: bool = False
    eos: int | None = None
    rope_base: float | None = None
    extra: dict = field(default_factory=dict)  # tensor name -> (array or raw bytes, raw_dtype)
    skip: tuple = ()  # tensor names left out


def _raw_k_blocks(rng, rows, cols, qtype):
    """Random K-quant blocks with small, finite scales: the bytes are the weights."""
    block_elems, block_bytes = gguf.GGML_QUANT_SIZES[qtype]
    blocks = rows * cols // block_elems
    raw = rng.integers(0, 256, size=(blocks, block_bytes), dtype=np.uint8)
    scale = (rng.uniform(0.5, 1.0, size=blocks) * 2e-3).astype(np.float16).view(np.uint8).reshape(blocks, 2)
    if qtype == Q.Q4_K:
        # Each sub-block's minimum equal to its scale and dmin = 7.5 d: values d·sc·(q − 7.5),
        # centred on zero like trained weights.
        low = rng.integers(8, 64, size=(blocks, 4), dtype=np.uint8)
        high = rng.integers(1, 16, size=(blocks, 4), dtype=np.uint8)
        raw[:, 4:8], raw[:, 8:12], raw[:, 12:16] = low, low, high | (high << 4)
        d = rng.uniform(0.5, 1.0, size=blocks) * 1e-3
        raw[:, 0:2] = d.astype(np.float16).view(np.uint8).reshape(blocks, 2)
        raw[:, 2:4] = (d * 7.5).astype(np.float16).view(np.uint8).reshape(blocks, 2)
    elif qtype == Q.Q6_K:
        raw[:, 208:210] = scale  # d, after ql, qh and the scales
    else:
        raise ValueError(qtype)
    return raw.reshape(rows, cols // block_elems * block_bytes)


def _matrix(writer, rng, name, rows, cols, qtype):
    """A [rows, cols] matrix (GGUF dims [cols, rows]) stored as qtype."""
    values = (rng.standard_normal((rows, cols)) / np.sqrt(cols)).astype(np.float32)
    if qtype == Q.F32:
        writer.add_tensor(name, values)
    elif qtype == Q.F16:
        writer.add_tensor(name, values.astype(np.float16))
    elif qtype == Q.Q8_0:
        writer.add_tensor(name, gguf.quants.quantize(values, Q.Q8_0), raw_dtype=Q.Q8_0)
    else:
        writer.add_tensor(name, _raw_k_blocks(rng, rows, cols, qtype), raw_dtype=qtype)


def write_model(path, shape: Shape, seed: int = 0):
    rng = np.random.default_rng(seed)
    s = shape
    head_dim = s.hidden // s.heads
    w = gguf.GGUFWriter(str(path), s.arch)
    w.add_uint32(f"{s.arch}.embedding_length", s.hidden)
    w.add_uint32(f"{s.arch}.attention.head_count", s.heads)
    w.add_uint32(f"{s.arch}.attention.head_count_kv", s.kv_heads)
    w.add_uint32(f"{s.arch}.block_count", s.layers)
    w.add_uint32(f"{s.arch}.feed_forward_length", s.ffn)
    w.add_uint32(f"{s.arch}.context_length", s.context)
    if s.rope_base is not None:
        w.add_float32(f"{s.arch}.rope.freq_base", s.rope_base)
    if s.eos is not None:
        w.add_uint32("tokenizer.ggml.eos_token_id", s.eos)

    def add(name, make):
        if name in s.skip:
            return
        if name in s.extra:
            data, raw_dtype = s.extra[name]
            w.add_tensor(name, data, raw_dtype=raw_dtype)
        else:
            make(name)

    def norm(name, n):
        add(name, lambda nm: w.add_tensor(nm, (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)))

    def mat(name, rows, cols):
        qtype = s.matrix_types.get(name.split(".")[-2], s.weight_type)
        add(name, lambda nm: _matrix(w, rng, nm, rows, cols, qtype))

    def vec(name, n):
        add(name, lambda nm: w.add_tensor(nm, (0.2 * rng.standard_normal(n)).astype(np.float32)))

    # Tied to the output projection, large embeddings would make every step repeat its input id.
    embd_scale = 0.2 if s.tied_output else 1.0
    add("token_embd.weight",
        lambda nm: w.add_tensor(nm, (embd_scale * rng.standard_normal((s.vocab, s.hidden))).astype(np.float32)))
    for i in range(s.layers):
        b = f"blk.{i}."
        norm(b + "attn_norm.weight", s.hidden)
        mat(b + "attn_q.weight", s.heads * head_dim, s.hidden)
        mat(b + "attn_k.weight", s.kv_heads * head_dim, s.hidden)
        mat(b + "attn_v.weight", s.kv_heads * head_dim, s.hidden)
        if s.biases:
            vec(b + "attn_q.bias", s.heads * head_dim)
            vec(b + "attn_k.bias", s.kv_heads * head_dim)
            vec(b + "attn_v.bias", s.kv_heads * head_dim)
        mat(b + "attn_output.weight", s.hidden, s.heads * head_dim)
        norm(b + "ffn_norm.weight", s.hidden)
        mat(b + "ffn_gate.weight", s.ffn, s.hidden)
        mat(b + "ffn_up.weight", s.ffn, s.hidden)
        mat(b + "ffn_down.weight", s.hidden, s.ffn)
    norm("output_norm.weight", s.hidden)
    if not s.tied_output:
        mat("output.weight", s.vocab, s.hidden)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return path


def _half(raw, offset):
    """The f16 at `offset` of every block (rows of `raw`) as float64."""
    return raw[:, offset : offset + 2].copy().view("<f2")[:, 0].astype(np.float64)


def dequantize_q4_k(raw):
    """Q4_K blocks (any shape of whole 144-byte blocks) as float64 values, 256 per block: element
    64c + l of a block is the low nibble of qs[32c + l] in sub-block 2c, element 64c + 32 + l its high
    nibble in sub-block 2c + 1, valued (d·sc)·q − dmin·m with 6-bit sc and m packed in 12 bytes."""
    raw = np.asarray(raw, dtype=np.uint8).reshape(-1, 144)
    d, dmin = _half(raw, 0), _half(raw, 2)
    s = raw[:, 4:16].astype(np.int64)
    sc, m = np.empty((len(raw), 8), np.int64), np.empty((len(raw), 8), np.int64)
    sc[:, :4], m[:, :4] = s[:, 0:4] & 63, s[:, 4:8] & 63
    sc[:, 4:] = (s[:, 8:12] & 15) | ((s[:, 0:4] >> 6) << 4)
    m[:, 4:] = (s[:, 8:12] >> 4) | ((s[:, 4:8] >> 6) << 4)
    qs = raw[:, 16:144].reshape(-1, 4, 32)
    q = np.stack([qs & 15, qs >> 4], axis=2).reshape(-1, 8, 32)  # [block, sub-block, element]
    values = (d[:, None] * sc)[..., None] * q - (dmin[:, None] * m)[..., None]
    return values.reshape(-1)


def dequantize_q6_k(raw):
    """Q6_K blocks (whole 210-byte blocks) as float64 values, 256 per block: 6-bit q from a low
    nibble in ql and two high bits in qh, valued (d·scale)·(q − 32) with a signed scale per 16."""
    raw = np.asarray(raw, dtype=np.uint8).reshape(-1, 210)
    d = _half(raw, 208)
    scales = raw[:, 192:208].view(np.int8).astype(np.float64)
    ql, qh = raw[:, 0:128].astype(np.int64).reshape(-1, 2, 64), raw[:, 128:192].astype(np.int64).reshape(-1, 2, 32)
    la, lb = ql[:, :, :32], ql[:, :, 32:]
    # Per half: four runs of 32 elements, in element order.
    q = np.stack([(la & 15) | ((qh & 3) << 4), (lb & 15) | (((qh >> 2) & 3) << 4),
                  (la >> 4) | (((qh >> 4) & 3) << 4), (lb >> 4) | (((qh >> 6) & 3) << 4)], axis=2)
    # Element 128h + 32r + l takes scale 8h + 2r + l/16.
    scale = np.repeat(scales.reshape(-1, 2, 4, 2), 16, axis=3)
    return (d[:, None, None, None] * scale * (q - 32)).reshape(-1)


_K_DEQUANTIZERS = {Q.Q4_K: dequantize_q4_k, Q.Q6_K: dequantize_q6_k}


class Reference:
    """The forward pass in float64 over the weights of the file."""

    def __init__(self, path):
        reader = gguf.GGUFReader(str(path))
        field = lambda key: reader.fields[key].parts[reader.fields[key].data[0]]  # noqa: E731
        self.arch = bytes(field("general.architecture")).decode()
        a = self.arch
        self.hidden = int(field(f"{a}.embedding_length")[0])
        self.heads = int(field(f"{a}.attention.head_count")[0])
        self.kv_heads = int(field(f"{a}.attention.head_count_kv")[0])
        self.layers = int(field(f"{a}.block_count")[0])
        key = f"{a}.rope.freq_base"
        self.base = float(field(key)[0]) if key in reader.fields else 10000.0
        self.eps = 1e-5
        self.head_dim = self.hidden // self.heads
        self.t, self.types = {}, {}
        for tensor in reader.tensors:
            if tensor.tensor_type in _K_DEQUANTIZERS:
                values = _K_DEQUANTIZERS[tensor.tensor_type](tensor.data)
            else:
                values = gguf.quants.dequantize(tensor.data, tensor.tensor_type)
            rows = [int(d) for d in reversed(tensor.shape)]
            self.t[tensor.name] = np.asarray(values, dtype=np.float64).reshape(rows)
            self.types[tensor.name] = tensor.tensor_type
        if "output.weight" not in self.t:
            self.t["output.weight"] = self.t["token_embd.weight"]
            self.types["output.weight"] = self.types["token_embd.weight"]

    def _rms(self, x, w):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * w

    def _product(self, x, name):
        """x [n, in] times the matrix `name` ([out, in]) transposed."""
        return x @ self.t[name].T

    def _rope(self, x, heads):
        """x: [n, heads * d]. llama files pair adjacent values (2i, 2i + 1); others pair halves."""
        n, d = x.shape[0], self.head_dim
        x = x.reshape(n, heads, d).copy()
        i = np.arange(d // 2)
        angle = np.arange(n)[:, None] * self.base ** (-2.0 * i / d)[None, :]
        cos, sin = np.cos(angle)[:, None, :], np.sin(angle)[:, None, :]
        if self.arch == "llama":
            a, b = x[..., 0::2].copy(), x[..., 1::2].copy()
            x[..., 0::2], x[..., 1::2] = a * cos - b * sin, a * sin + b * cos
        else:
            a, b = x[..., : d // 2].copy(), x[..., d // 2 :].copy()
            x[..., : d // 2], x[..., d // 2 :] = a * cos - b * sin, a * sin + b * cos
        return x.reshape(n, heads * d)

    def logits(self, tokens):
        """Logits of every position of the sequence, [len(tokens), vocab]."""
        t, n, d = self.t, len(tokens), self.head_dim
        h = t["token_embd.weight"][np.asarray(tokens)]
        group = self.heads // self.kv_heads
        mask = np.triu(np.full((n, n), -np.inf), k=1)
        for i in range(self.layers):
            b = f"blk.{i}."
            x = self._rms(h, t[b + "attn_norm.weight"])
            q, k, v = (self._product(x, b + f"attn_{m}.weight") + t.get(b + f"attn_{m}.bias", 0.0) for m in "qkv")
            q, k = self._rope(q, self.heads), self._rope(k, self.kv_heads)
            out = np.zeros((n, self.heads * d))
            for head in range(self.heads):
                kvh = head // group
                qh, kh, vh = q[:, head * d : (head + 1) * d], k[:, kvh * d : (kvh + 1) * d], v[:, kvh * d : (kvh + 1) * d]
                s = qh @ kh.T / np.sqrt(d) + mask
                s = np.exp(s - s.max(axis=1, keepdims=True))
                out[:, head * d : (head + 1) * d] = (s / s.sum(axis=1, keepdims=True)) @ vh
            h = h + self._product(out, b + "attn_output.weight")
            x = self._rms(h, t[b + "ffn_norm.weight"])
            g, u = self._product(x, b + "ffn_gate.weight"), self._product(x, b + "ffn_up.weight")
            h = h + self._product(g / (1.0 + np.exp(-g)) * u, b + "ffn_down.weight")
        return self._product(self._rms(h, t["output_norm.weight"]), "output.weight")


def quantize_activations(x):
    """Rows of x as the GPU quantizer stores them for the 8-bit products, read back as values: per
    block of 32 float32 values, d = amax / 127 and q = round(x · (127 / amax)) with halves away from
    zero, each operation in float32 as the kernel does it; the product then sees d · q. A block
    holding a NaN or an infinity has a NaN amax, so all its values read back as NaN."""
    x32 = np.asarray(x, dtype=np.float32)
    rows, width = x32.shape
    blocks = np.zeros((rows, -(-width // 32) * 32), np.float32)
    blocks[:, :width] = x32
    blocks = blocks.reshape(rows, -1, 32)
    magnitude = np.abs(blocks)
    finite = np.isfinite(blocks).all(axis=2, keepdims=True)
    amax = np.where(finite, magnitude.max(axis=2, keepdims=True), np.float32(np.nan))
    d = amax / np.float32(127)
    with np.errstate(divide="ignore"):
        inv = np.where(amax == 0, np.float32(0), np.float32(127) / amax).astype(np.float32)
    v = np.clip(inv * blocks, np.float32(-127), np.float32(127)).astype(np.float64)  # exact in float64
    q = np.where(np.isnan(v), 0.0, np.sign(v) * np.floor(np.abs(v) + 0.5))
    return (d.astype(np.float64) * q).reshape(rows, -1)[:, :width]


class QuantizedRoadReference(Reference):
    """The forward pass as the quantized GPU road computes it: a Q4_K product on the MMA path (two or
    more rows in the pass, when that kernel is loaded) or the dp4a path (when loaded) takes its input
    rows quantized to 8 bits; Q6_K products and Q4_K ones on the 32-bit kernel take them as they are."""

    def __init__(self, path, mma=True, dp4a=True):
        super().__init__(path)
        self.mma, self.dp4a = mma, dp4a
        self._eight_bit_rows = None

    def logits(self, tokens, prompt_length):
        """Logits of every position when the first `prompt_length` tokens were one pass and every
        later token a pass of its own."""
        rows_in_pass = np.where(np.arange(len(tokens)) < prompt_length, prompt_length, 1)
        self._eight_bit_rows = ((rows_in_pass >= 2) & self.mma) | self.dp4a
        return super().logits(tokens)

    def _product(self, x, name):
        if self.types[name] == Q.Q4_K and self._eight_bit_rows.any():
            x = x.copy()
            x[self._eight_bit_rows] = quantize_activations(x[self._eight_bit_rows])
        return super()._product(x, name)
