#!/usr/bin/env python3
"""Checks the include order of kestrune_core/src: every quoted include in a source (.cpp, .h,
.cu, .kernel, .glsl) stays inside its own layer or reaches a layer that its layer names. A layer
may name only layers further down LAYERS, so every include points down the list.

A layer's members are folders of src/ (a trailing slash; the folder's own files, not its
subfolders) and entries of the top level (a file name without its extension: "tensor" is
tensor.h and tensor.cpp). Every source belongs to exactly one layer: a new folder or top-level
entry is placed in the table before it builds. Includes outside src/ name one of OUTSIDE.

Usage: check_include_order.py [TOP]   (TOP: the repository; default, the one holding this file)
Prints each include that breaks the order, with its file and line, and exits 1; exits 0 and
prints nothing when every include keeps it. The build runs it whenever a source changes.
"""
import pathlib
import re
import sys

# Top first: (layer, members, the layers it may include).
LAYERS = [
    ("module bodies", ["lib", "py_engine", "py_test_model", "py_cuda_device_info"],
     ["engine", "model/", "compute/quantized_cuda/", "gpu/", "basics", "bind", "common"]),
    ("engine", ["engine", "loader", "generate", "engine_json", "loaded_model", "model_slot", "test_utils"],
     ["model/", "prefix_cache/", "gguf/", "basics", "common"]),
    ("model/", ["model/"],
     ["prefix_cache/", "gpu_kv_cache", "compute/", "compute/quantized_cuda/", "kernels/", "gguf/", "quant/", "basics",
      "common"]),
    ("prefix_cache/", ["prefix_cache/"], ["basics", "blake3", "common"]),
    ("gpu_kv_cache", ["gpu_kv_cache"], ["compute/quantized_cuda/", "common"]),
    ("compute/", ["compute/"], ["kernels/", "basics", "cpu_kernels/", "common"]),
    ("compute/quantized_cuda/", ["compute/quantized_cuda/"],
     ["compute/quantized_cuda/ptx/", "gpu/", "quant/", "basics", "common"]),
    ("compute/quantized_cuda/ptx/", ["compute/quantized_cuda/ptx/"], ["quant/"]),
    ("kernels/", ["kernels/"], ["gpu/", "common"]),
    ("gpu/", ["gpu/"], ["common"]),
    ("gguf/", ["gguf/"], ["quant/", "basics", "common"]),
    ("quant/", ["quant/"], ["common"]),
    # The host's tensors and the operations on them, the call error and the JSON value texts.
    ("basics", ["tensor", "attention", "rope", "kv_cache", "sample", "call_error", "physical_memory", "json_values"],
     ["cpu_kernels/", "common"]),
    ("cpu_kernels/", ["cpu_kernels/"], []),
]

# Libraries outside kestrune_core/src, by how an include names them.
OUTSIDE = {"common": "common/", "bind": "bind/", "blake3": "blake3.h"}

SOURCE_SUFFIXES = {".cpp", ".h", ".cu", ".kernel", ".glsl"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]*)"', re.MULTILINE)
SRC = "kestrune_core/src/"


def table_errors():
    """What makes the table itself unsound: a layer that may include itself, a layer above it or
    an unknown one, or a member placed in two layers."""
    errors, placed, below = [], {}, set(OUTSIDE)
    for name, members, allowed in reversed(LAYERS):
        errors += [f'layer "{name}" may include "{target}", which is not below it' for target in allowed
                   if target not in below]
        for member in members:
            if member in placed:
                errors.append(f'"{member}" is in layers "{placed[member]}" and "{name}"')
            placed[member] = name
        below.add(name)
    return errors


def member_of(path):
    """The member name of a path below src/: its folder with a slash, or its stem at the top."""
    folder, _, file = path.rpartition("/")
    return folder + "/" if folder else file.rsplit(".", 1)[0]


def resolve(top, source, name):
    """What an include names: ("src", path below src/), ("outside", library) or (None, why)."""
    if name.startswith(SRC):
        return "src", name[len(SRC):]
    beside = (top / source).parent / name
    if beside.is_file():  # a kernel source's own headers, named from its folder
        resolved = beside.resolve().relative_to(top.resolve()).as_posix()
        if resolved.startswith(SRC):
            return "src", resolved[len(SRC):]
        return None, f"{resolved}, outside {SRC}"
    for library, prefix in OUTSIDE.items():
        if name.startswith(prefix):
            return "outside", library
    return None, f'"{name}", which names no layer'


def order_errors(top):
    layer_of = {member: name for name, members, _ in LAYERS for member in members}
    allowed = {name: set(targets) for name, _, targets in LAYERS}
    errors = table_errors()
    for file in sorted((top / SRC).rglob("*")):
        if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
            continue
        source = file.relative_to(top).as_posix()
        own = layer_of.get(member_of(source[len(SRC):]))
        if own is None:
            errors.append(f'{source}: "{member_of(source[len(SRC):])}" is in no layer of {pathlib.Path(__file__).name}')
            continue
        text = file.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            kind, target = resolve(top, source, match[1])
            if kind is None:
                errors.append(f"{source}:{line}: includes {target}")
                continue
            reached = target if kind == "outside" else layer_of.get(member_of(target))
            if reached is None:
                errors.append(f'{source}:{line}: includes {match[1]}, whose "{member_of(target)}" is in no layer')
            elif reached != own and reached not in allowed[own]:
                may = ", ".join(sorted(allowed[own])) or "nothing outside itself"
                errors.append(f'{source}:{line}: includes {match[1]}: layer "{own}" reaches "{reached}", '
                              f"but may include only {may}")
    return errors


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
    errors = order_errors(top)
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f"include order of {SRC} broken: {len(errors)} place(s); the order is LAYERS in "
              f"kestrune_core/{pathlib.Path(__file__).name}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
