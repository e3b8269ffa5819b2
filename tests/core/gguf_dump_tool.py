"""Runs the engine's GGUF reader on a file through the gguf_dump tool of the C++ test build."""
import json
import os
import pathlib
import subprocess

import numpy as np

import _kestrune_core


def dump_tool() -> pathlib.Path:
    # The tests run against a CMake build tree: build/python holds the modules and
    # build/tests/cpp/core the tool.
    build = pathlib.Path(_kestrune_core.__file__).resolve().parent.parent
    tool = pathlib.Path(os.environ.get("KESTRUNE_GGUF_DUMP", build / "tests" / "cpp" / "core" / "gguf_dump"))
    assert tool.exists(), f"gguf_dump not built at {tool}"
    return tool


def read_with_engine(path, workdir):
    """The engine's view of a GGUF file: header, metadata, config and every tensor's floats."""
    out = pathlib.Path(workdir) / "dump"
    out.mkdir(parents=True, exist_ok=True)
    result = subprocess.run([dump_tool(), str(path), str(out)], capture_output=True, text=True, check=True, timeout=120)
    report = json.loads(result.stdout)
    for i, tensor in enumerate(report.get("tensors", [])):
        if "error" not in tensor:
            tensor["values"] = np.fromfile(out / f"{i}.f32", dtype="<f4").reshape(tensor["shape"])
    return report


def assert_same_floats(got, want):
    """Bit for bit, except that NaNs compare by NaN-ness and sign (payload quieting may differ)."""
    got = np.asarray(got, dtype=np.float32).ravel()
    want = np.asarray(want, dtype=np.float32).ravel()
    assert got.shape == want.shape
    got_nan, want_nan = np.isnan(got), np.isnan(want)
    assert np.array_equal(got_nan, want_nan)
    assert np.array_equal(np.signbit(got[got_nan]), np.signbit(want[want_nan]))
    mismatch = np.flatnonzero(got[~got_nan].view(np.uint32) != want[~want_nan].view(np.uint32))
    assert mismatch.size == 0, f"{mismatch.size} values differ, first at {mismatch[:5]}"
