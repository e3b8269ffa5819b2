"""Settings shared by every Python test."""
import os
from pathlib import Path

import pytest

# A Vulkan GPU (or CPU-type devices allowed by KESTRUNE_VULKAN_ALLOW_CPU=1) would make model loads
# pick the WebGPU backend; tests see no Vulkan driver unless they opt in (in a subprocess of their
# own, see gpu/conftest.py).
os.environ["VK_DRIVER_FILES"] = "/nonexistent"
os.environ["VK_ICD_FILENAMES"] = "/nonexistent"


@pytest.fixture(autouse=True)
def temporary_home(tmp_path_factory, monkeypatch):
    """Every test gets a home of its own: engines create their prefix cache there."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture(scope="session")
def native_fakes():
    """The build's test_fakes folder: test-only native libraries (fake device APIs), built by CMake
    with the C++ tests as test_fakes/<name>/<variant>/<soname>. The tests run against a CMake
    build tree, whose python/ folder holds the modules; without the folder the test is skipped."""
    import _kestrune_core

    fakes = Path(_kestrune_core.__file__).resolve().parent.parent / "test_fakes"
    if not fakes.is_dir():
        pytest.skip(f"native test fakes not built: {fakes} is missing (configure with KESTRUNE_TESTS=ON)")
    return fakes


def pytest_configure(config):
    config.addinivalue_line("markers", "gpu: needs an NVIDIA GPU and its driver; skipped without one")


def _real_cuda_device_present():
    """Whether the machine's own CUDA driver initialises and counts a device, asked directly
    through ctypes so that the answer does not depend on the code under test."""
    import ctypes

    try:
        driver = ctypes.CDLL("libcuda.so.1")
    except OSError:
        return False
    count = ctypes.c_int(0)
    return driver.cuInit(0) == 0 and driver.cuDeviceGetCount(ctypes.byref(count)) == 0 and count.value > 0


def pytest_collection_modifyitems(config, items):
    gpu_items = [item for item in items if item.get_closest_marker("gpu")]
    if gpu_items and not _real_cuda_device_present():
        skip = pytest.mark.skip(reason="needs an NVIDIA GPU and its driver (not verified here)")
        for item in gpu_items:
            item.add_marker(skip)
