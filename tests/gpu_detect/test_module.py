"""_kestrune_gpu and _kestrune.gpu: names, signature, and the report on this machine."""
import ctypes
import json

import pytest

import _kestrune
import _kestrune_gpu

REPORT_KEYS = ["gpus", "total_vram_mb", "total_free_vram_mb", "recommended_strategy", "cpu_cores", "ram_total_mb",
               "ram_free_mb"]


def nvml_present():
    try:
        ctypes.CDLL("libnvidia-ml.so.1")
        return True
    except OSError:
        return False


@pytest.mark.parametrize("module", [_kestrune_gpu, _kestrune.gpu], ids=["standalone", "submodule"])
def test_module_names(module):
    assert module.__all__ == ["KESTRUNE_GPU_VERSION", "detect_gpus"]
    assert module.KESTRUNE_GPU_VERSION == "0.1.0"
    fn = module.detect_gpus
    assert fn.__name__ == "detect_gpus"
    assert fn.__text_signature__ == "()"
    assert fn.__doc__ is None
    assert isinstance(fn(), str)


def test_standalone_module_docstring_is_empty():
    assert _kestrune_gpu.__doc__ == ""


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1})])
def test_detect_gpus_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        _kestrune_gpu.detect_gpus(*args, **kwargs)


@pytest.mark.skipif(nvml_present(), reason="this machine has an NVIDIA driver")
def test_this_machine_has_no_gpu_and_runs_on_the_cpu():
    text = _kestrune_gpu.detect_gpus()
    assert text.startswith('{"gpus":[],')
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert report["total_vram_mb"] == 0
    assert report["total_free_vram_mb"] == 0
    assert report["recommended_strategy"] == "CpuOnly"
    assert report["cpu_cores"] >= 1
    assert report["ram_total_mb"] > 0
    # Compact, members in declared order: re-serialising the parsed text gives it back.
    assert text == json.dumps(report, separators=(",", ":"), ensure_ascii=False)
    # The submodule runs the same body; only the free memory may move between the two calls.
    other = json.loads(_kestrune.gpu.detect_gpus())
    for each in (report, other):
        each.pop("ram_free_mb")
    assert other == report
