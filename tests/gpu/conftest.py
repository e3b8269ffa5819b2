"""The fake NVML library for the GPU detection tests, compiled from the C++ tests' source.

Each variant lives in a folder of its own as libnvidia-ml.so.1; a test puts that folder on the
library path of a fresh interpreter, which is the only way the module's dlopen finds it. The
library is never installed.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

FAKE_SOURCE = Path(__file__).resolve().parents[1] / "cpp" / "gpu_detect" / "fake_nvml.c"


@pytest.fixture(scope="session")
def fake_nvml(tmp_path_factory):
    """fake_nvml(omit=()) -> folder holding a libnvidia-ml.so.1 without the named entry points."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.fail("no C compiler to build the fake NVML library")
    root = tmp_path_factory.mktemp("fake_nvml")
    built = {}

    def build(omit=()):
        key = tuple(sorted(omit))
        if key not in built:
            folder = root / ("full" if not key else "no_" + "_".join(key))
            folder.mkdir()
            defines = [f"-DFAKE_NVML_OMIT_{name}" for name in key]
            # The interpreter may run with a sanitizer preloaded; the fake needs none of it.
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            subprocess.run(
                [compiler, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", *defines, "-o",
                 str(folder / "libnvidia-ml.so.1"), str(FAKE_SOURCE)],
                check=True, env=env)
            built[key] = folder
        return built[key]

    return build


def _run_detect(library_dir=None, spec=None, prefix=(), code=None):
    env = dict(os.environ)
    env.pop("KESTRUNE_FAKE_NVML", None)
    env["PYTHONIOENCODING"] = "utf-8"
    if library_dir is not None:
        env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [str(library_dir), env.get("LD_LIBRARY_PATH")]))
    if spec is not None:
        env["KESTRUNE_FAKE_NVML"] = spec
    code = code or "import sys, _kestrune_gpu; sys.stdout.write(_kestrune_gpu.detect_gpus())"
    result = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], env=env,
                            capture_output=True, encoding="utf-8", check=False, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture
def run_detect():
    """run_detect(library_dir=None, spec=None, prefix=(), code=None) -> the text that detect_gpus()
    (or `code`) printed in a fresh interpreter, with library_dir on the library path, the fake's
    configuration `spec` and a command `prefix` such as taskset."""
    return _run_detect


@pytest.fixture
def detect():
    """The same, parsed as JSON."""
    return lambda *args, **kwargs: json.loads(_run_detect(*args, **kwargs))
