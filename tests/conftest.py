"""Settings shared by every Python test."""
import os

import pytest

# With Mesa's Vulkan drivers installed every model load would pick the WebGPU backend; tests see
# no Vulkan driver unless they opt in (in a subprocess of their own).
os.environ["VK_DRIVER_FILES"] = "/nonexistent"
os.environ["VK_ICD_FILENAMES"] = "/nonexistent"


@pytest.fixture(autouse=True)
def temporary_home(tmp_path_factory, monkeypatch):
    """Every test gets a home of its own: engines create their prefix cache there."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    return home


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
