"""The GPU tests' kit: the fake libcuda.so.1 of the C++ tests (test_fakes/cuda/<variant>/, its
launches run in the emulation harness), the NVRTC shim (test_fakes/nvrtc/default/), Mesa's
lavapipe, and one way to run code in a fresh interpreter that finds them.

The fakes read their configuration strings from the child's environment: KESTRUNE_FAKE_CUDA (the
devices and the failures to inject) and KESTRUNE_FAKE_NVRTC (the shim's)."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent
LAVAPIPE_ICD_FILES = [Path(f"/usr/share/vulkan/icd.d/lvp_icd.{arch}.json") for arch in ("x86_64", "aarch64")]


def _run_python(code, *args, libraries=(), cuda_config=None, nvrtc_config=None, env=None, timeout=300):
    """The finished run of `code` (`args` as its sys.argv[1:]) in a fresh interpreter of this build.
    Its library path is `libraries` alone, so the only libcuda.so.1 it opens is one of theirs; the
    fakes' configuration strings are `cuda_config` and `nvrtc_config` (unset when None); `env` sets
    further variables, or unsets those whose value is None. The run must exit with status 0."""
    import _kestrune_core

    child = {k: v for k, v in os.environ.items()
             if k not in ("KESTRUNE_FAKE_CUDA", "KESTRUNE_FAKE_NVRTC", "LD_LIBRARY_PATH")}
    if libraries:
        child["LD_LIBRARY_PATH"] = os.pathsep.join(map(str, libraries))
    for name, value in (("KESTRUNE_FAKE_CUDA", cuda_config), ("KESTRUNE_FAKE_NVRTC", nvrtc_config),
                        *(env or {}).items()):
        if value is None:
            child.pop(name, None)
        else:
            child[name] = value
    # The child imports the very build this process imports, and the shared test helpers.
    child["PYTHONPATH"] = os.pathsep.join([str(Path(_kestrune_core.__file__).parent), str(TESTS)])
    if "ASAN_OPTIONS" in child:  # the leak checker's tracer cannot walk NVRTC's state
        child["ASAN_OPTIONS"] += ":detect_leaks=0"
    result = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=child, capture_output=True,
                            encoding="utf-8", errors="surrogateescape", check=False, timeout=timeout)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.fixture(scope="session")
def run_python():
    """run_python(code, *args, libraries=(), cuda_config=None, nvrtc_config=None, env=None,
    timeout=300) -> the finished subprocess (see _run_python)."""
    return _run_python


@pytest.fixture(scope="session")
def fake_cuda(native_fakes):
    """fake_cuda(variant="default") -> the folder holding that variant's libcuda.so.1."""
    return lambda variant="default": native_fakes / "cuda" / variant


@pytest.fixture(scope="session")
def nvrtc_shim(native_fakes):
    """The folder of the NVRTC shim, which compiles with the toolkit's NVRTC and records its images."""
    shim = native_fakes / "nvrtc" / "default"
    if not shim.is_dir():
        pytest.skip("the NVRTC shim was not built: no NVRTC in the CUDA toolkit here")
    return shim


@pytest.fixture(scope="session")
def lavapipe():
    """lavapipe(allow_cpu="1") -> the variables of a child that sees lavapipe (the suite hides every
    Vulkan driver); `allow_cpu` is KESTRUNE_VULKAN_ALLOW_CPU, None to leave it unset, without which
    the engine passes over CPU-type Vulkan devices."""
    icd = next((f for f in LAVAPIPE_ICD_FILES if f.exists()), None)
    if icd is None:
        pytest.skip("lavapipe (mesa-vulkan-drivers) is not installed")
    return lambda allow_cpu="1": {"VK_DRIVER_FILES": str(icd), "VK_ICD_FILENAMES": str(icd),
                                  "KESTRUNE_VULKAN_ALLOW_CPU": allow_cpu}
