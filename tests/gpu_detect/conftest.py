"""The fake NVML library for the GPU detection tests, built by CMake with the C++ tests.

Each variant lives in a folder of its own as libnvidia-ml.so.1; a test puts that folder on the
library path of a fresh interpreter, which is the only way the module's dlopen finds it. The
library is never installed.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture(scope="session")
def fake_nvml(native_fakes):
    """fake_nvml(omit=()) -> folder holding a libnvidia-ml.so.1 without the named entry point."""

    def folder(omit=()):
        variant = "no_" + "_".join(sorted(omit)) if omit else "full"
        path = native_fakes / "nvml" / variant
        assert (path / "libnvidia-ml.so.1").is_file(), f"fake NVML variant {variant} not built in {path}"
        return path

    return folder


def _run_detect(library_dir=None, config=None, prefix=(), code=None):
    env = dict(os.environ)
    env.pop("KESTRUNE_FAKE_NVML", None)
    env["PYTHONIOENCODING"] = "utf-8"
    if library_dir is not None:
        env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [str(library_dir), env.get("LD_LIBRARY_PATH")]))
    if config is not None:
        env["KESTRUNE_FAKE_NVML"] = config
    code = code or "import sys, _kestrune_gpu; sys.stdout.write(_kestrune_gpu.detect_gpus())"
    result = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], env=env,
                            capture_output=True, encoding="utf-8", check=False, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture
def run_detect():
    """run_detect(library_dir=None, config=None, prefix=(), code=None) -> the text that detect_gpus()
    (or `code`) printed in a fresh interpreter, with library_dir on the library path, the fake's
    configuration `config` and a command `prefix` such as taskset."""
    return _run_detect


@pytest.fixture
def detect():
    """The same, parsed as JSON."""
    return lambda *args, **kwargs: json.loads(_run_detect(*args, **kwargs))
