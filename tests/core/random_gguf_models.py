"""Random-weight GGUF models written with the gguf package, and a float64 numpy forward pass that
reads them back through the gguf package (its own reader and dequantizer) as the reference."""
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
        add(name, lambda nm: _matrix(w, rng, nm, rows, cols, s.weight_type))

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


class Reference:
    """The forward pass in float64 over the weights as the gguf package reads and dequantizes them."""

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
        self.t = {}
        for tensor in reader.tensors:
            values = gguf.quants.dequantize(tensor.data, tensor.tensor_type)
            rows = [int(d) for d in reversed(tensor.shape)]
            self.t[tensor.name] = np.asarray(values, dtype=np.float64).reshape(rows)
        if "output.weight" not in self.t:
            self.t["output.weight"] = self.t["token_embd.weight"]

    def _rms(self, x, w):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * w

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
            q, k, v = (x @ t[b + f"attn_{m}.weight"].T + t.get(b + f"attn_{m}.bias", 0.0) for m in "qkv")
            q, k = self._rope(q, self.heads), self._rope(k, self.kv_heads)
            out = np.zeros((n, self.heads * d))
            for head in range(self.heads):
                kvh = head // group
                qh, kh, vh = q[:, head * d : (head + 1) * d], k[:, kvh * d : (kvh + 1) * d], v[:, kvh * d : (kvh + 1) * d]
                s = qh @ kh.T / np.sqrt(d) + mask
                s = np.exp(s - s.max(axis=1, keepdims=True))
                out[:, head * d : (head + 1) * d] = (s / s.sum(axis=1, keepdims=True)) @ vh
            h = h + out @ t[b + "attn_output.weight"].T
            x = self._rms(h, t[b + "ffn_norm.weight"])
            g, u = x @ t[b + "ffn_gate.weight"].T, x @ t[b + "ffn_up.weight"].T
            h = h + (g / (1.0 + np.exp(-g)) * u) @ t[b + "ffn_down.weight"].T
        return self._rms(h, t["output_norm.weight"]) @ t["output.weight"].T
