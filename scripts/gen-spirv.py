#!/usr/bin/env python3
"""Compiles the portable kernels to SPIR-V for the Vulkan runtime.

Each kernel body (kestrune_core/src/kernels/<module>.kernel) is compiled after the GLSL prelude by
glslc, its entry point is renamed from "main" to the kernel's entry name, and the module is
checked with spirv-val. The product modules go to kestrune_core/src/kernels/spirv/; the
flash-attention and matrix-product bodies, which run on Vulkan only in tests, go to
tests/cpp/core/kernels/spirv/. The results are committed: building needs no shader compiler.

    python3 scripts/gen-spirv.py               # rewrite the committed modules
    python3 scripts/gen-spirv.py --out DIR     # write every module into DIR instead
"""
import argparse
import pathlib
import struct
import subprocess
import sys
import tempfile

TOP = pathlib.Path(__file__).resolve().parent.parent
KERNELS = TOP / "kestrune_core/src/kernels"
PRODUCT_DIR = KERNELS / "spirv"
TEST_DIR = TOP / "tests/cpp/core/kernels/spirv"

# module -> (entry name, shipped in the product)
MODULES = {
    "silu": ("silu_mul_kernel_f32", True),
    "rmsnorm": ("rmsnorm_kernel_f32", True),
    "rope_gpu": ("rope_kernel_f32", True),
    "softmax": ("softmax_kernel_f32", True),
    "flash_attn": ("flash_attention_kernel_f32", False),
    "matmul": ("matmul_kernel_f32", False),
}

OP_ENTRY_POINT = 15


def literal_string_words(text):
    data = text.encode() + b"\0"
    data += b"\0" * (-len(data) % 4)
    return list(struct.unpack(f"<{len(data) // 4}I", data))


def rename_entry_point(words, entry):
    """Returns the module with its one entry point named `entry` (glslc always writes "main")."""
    out = words[:5]
    i = 5
    while i < len(words):
        count, opcode = words[i] >> 16, words[i] & 0xFFFF
        inst = words[i:i + count]
        if opcode == OP_ENTRY_POINT:
            name_start = 3
            name_end = name_start
            while not any(b == 0 for b in struct.pack("<I", inst[name_end])):
                name_end += 1
            operands = inst[1:name_start] + literal_string_words(entry) + inst[name_end + 1:]
            inst = [((len(operands) + 1) << 16) | OP_ENTRY_POINT] + operands
        out.extend(inst)
        i += count
    return out


def compile_module(module, entry, dest):
    source = (KERNELS / "prelude_glsl.glsl").read_text() + "#line 1\n" + (KERNELS / f"{module}.kernel").read_text()
    with tempfile.TemporaryDirectory() as tmp:
        raw = pathlib.Path(tmp) / "raw.spv"
        subprocess.run(["glslc", "-fshader-stage=compute", "--target-env=vulkan1.1", "-O", "-o", str(raw), "-"],
                       input=source.encode(), check=True)
        data = raw.read_bytes()
    words = list(struct.unpack(f"<{len(data) // 4}I", data))
    words = rename_entry_point(words, entry)
    dest.parent.mkdir(parents=True, exist_ok=True)
    dest.write_bytes(struct.pack(f"<{len(words)}I", *words))
    subprocess.run(["spirv-val", "--target-env", "vulkan1.1", str(dest)], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, help="write every module into this folder")
    args = parser.parse_args()
    for module, (entry, product) in MODULES.items():
        folder = args.out if args.out else (PRODUCT_DIR if product else TEST_DIR)
        compile_module(module, entry, folder / f"{module}.spv")
    return 0


if __name__ == "__main__":
    sys.exit(main())
