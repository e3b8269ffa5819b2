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
