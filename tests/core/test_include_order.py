"""The include order of kestrune_core/src, which the build checks with
kestrune_core/check_include_order.py: the tree as it stands keeps it, and each kind of include
that breaks it, planted in a small tree of its own, fails the check with its place."""
import pathlib
import subprocess
import sys

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
CHECK = TOP / "kestrune_core" / "check_include_order.py"
SRC = "kestrune_core/src/"
PTX = SRC + "compute/quantized_cuda/ptx/"


def check(top):
    result = subprocess.run([sys.executable, str(CHECK), str(top)], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stderr


def test_the_tree_keeps_the_order():
    assert check(TOP) == (0, "")


CASES = [
    ("downward", {SRC + "model/a.h": '#include "kestrune_core/src/gguf/gguf.h"\n'}, None),
    ("same layer at the top level", {SRC + "tensor.h": '#include "kestrune_core/src/call_error.h"\n'}, None),
    ("kernel header beside its source", {PTX + "a.cu": '#include "b.h"\n', PTX + "b.h": ""}, None),
    ("upward", {SRC + "gguf/gguf.h": '#pragma once\n#include "kestrune_core/src/model/config.h"\n'},
     f'{SRC}gguf/gguf.h:2: includes kestrune_core/src/model/config.h: layer "gguf/" reaches "model/"'),
    ("upward from the top level", {SRC + "tensor.cpp": '#include "kestrune_core/src/loader.h"\n'},
     f'{SRC}tensor.cpp:1: includes kestrune_core/src/loader.h: layer "basics" reaches "engine"'),
    ("kernel source climbing out of its folder",
     {PTX + "a.cu": '#include "../../../model/config.h"\n', SRC + "model/config.h": ""},
     f'{PTX}a.cu:1: includes ../../../model/config.h: layer "compute/quantized_cuda/ptx/" reaches "model/"'),
    ("sibling the layer does not name", {SRC + "gpu/a.h": '#include "kestrune_core/src/quant/blocks.h"\n'},
     f'{SRC}gpu/a.h:1: includes kestrune_core/src/quant/blocks.h: layer "gpu/" reaches "quant/"'),
    ("binding layer below the module bodies", {SRC + "engine.cpp": '#include "bind/args.h"\n'},
     f'{SRC}engine.cpp:1: includes bind/args.h: layer "engine" reaches "bind"'),
    ("another facility", {SRC + "tensor.h": '#include "relay_core/src/relay.h"\n'},
     f'{SRC}tensor.h:1: includes "relay_core/src/relay.h", which names no layer'),
    ("top-level entry in no layer", {SRC + "new_entry.h": ""}, f'{SRC}new_entry.h: "new_entry" is in no layer'),
    ("folder in no layer", {SRC + "new_folder/a.h": ""}, f'{SRC}new_folder/a.h: "new_folder/" is in no layer'),
]


@pytest.mark.parametrize("files, error", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_an_include_against_the_order_fails_with_its_place(tmp_path, files, error):
    for path, text in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    code, stderr = check(tmp_path)
    if error is None:
        assert (code, stderr) == (0, "")
    else:
        assert code == 1
        assert error in stderr
