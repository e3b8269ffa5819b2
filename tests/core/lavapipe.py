"""Running engine code with Mesa's lavapipe visible, the Vulkan CPU driver of the set-up script.

The suite hides every Vulkan driver (conftest.py), so models load on the "cpu" backend; code that
wants the "wgpu" backend runs in a subprocess of its own with lavapipe's driver file and
KESTRUNE_VULKAN_ALLOW_CPU=1, without which the engine passes over CPU-type Vulkan devices."""
import os
import pathlib
import subprocess
import sys

import pytest

ICD_FILES = [pathlib.Path(f"/usr/share/vulkan/icd.d/lvp_icd.{arch}.json") for arch in ("x86_64", "aarch64")]
HERE = pathlib.Path(__file__).resolve().parent


def lavapipe_env(allow_cpu="1"):
    """The environment of a subprocess that sees lavapipe; `allow_cpu` is the value of
    KESTRUNE_VULKAN_ALLOW_CPU, None to leave it unset."""
    icd = next((f for f in ICD_FILES if f.exists()), None)
    if icd is None:
        pytest.skip("lavapipe (mesa-vulkan-drivers) is not installed")
    env = dict(os.environ)
    env["VK_DRIVER_FILES"] = env["VK_ICD_FILENAMES"] = str(icd)
    env.pop("KESTRUNE_VULKAN_ALLOW_CPU", None)
    if allow_cpu is not None:
        env["KESTRUNE_VULKAN_ALLOW_CPU"] = allow_cpu
    # The subprocess imports the very build this process imports, and the test helpers.
    import _kestrune_core

    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(_kestrune_core.__file__).parent), str(HERE)])
    return env


def run_with_lavapipe(code, timeout=300):
    """Runs `code` in a fresh interpreter that sees lavapipe; returns its standard output."""
    run = subprocess.run([sys.executable, "-c", code], env=lavapipe_env(), cwd=HERE, capture_output=True,
                         text=True, timeout=timeout)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout
