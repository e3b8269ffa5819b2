"""cuda_device_info: the CUDA device listing of _kestrune_core, in a fresh interpreter per case,
against no driver, the toolkit's stub driver (every call fails) and the fake libcuda.so.1 of the
C++ tests (test_fakes/cuda/<variant>/), which the library path makes the one the module opens."""
import json
import shutil
from pathlib import Path

import pytest

import _kestrune_core

KEYS = ["device_index", "name", "total_vram_bytes", "free_vram_bytes", "compute_capability_major",
        "compute_capability_minor", "cuda_driver_version"]
LISTING = "import sys, _kestrune_core; sys.stdout.write(_kestrune_core.cuda_device_info())"
REPORT = "kestrune: cuda_device_info: "


def run_listing(run_python, library_dir=None, config=None, code=LISTING):
    """(stdout, stderr) of `code` in a fresh interpreter that finds libcuda.so.1 only in library_dir,
    the fake driver configured by `config`."""
    result = run_python(code, libraries=[library_dir] if library_dir is not None else [], cuda_config=config,
                        timeout=60)
    return result.stdout, result.stderr


def device(index, name, total=8 << 30, free=8 << 30, major=8, minor=9, driver=12080):
    return {"device_index": index, "name": name, "total_vram_bytes": total, "free_vram_bytes": free,
            "compute_capability_major": major, "compute_capability_minor": minor, "cuda_driver_version": driver}


def test_several_devices_in_ordinal_order_with_every_field(run_python, fake_cuda):
    text, err = run_listing(run_python, fake_cuda(), "driver=12040;gpu=name:NVIDIA RTX 4090,cc:8.9,total:25757220864,"
                                                     "free:24000000000;gpu=name:Tesla T4,cc:7.5,total:16106127360,free:1000")
    assert json.loads(text) == [device(0, "NVIDIA RTX 4090", 25757220864, 24000000000, 8, 9, 12040),
                                device(1, "Tesla T4", 16106127360, 1000, 7, 5, 12040)]
    # Compact, keys in declared order.
    assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    assert [list(d) for d in json.loads(text)] == [KEYS, KEYS]
    assert text.startswith('[{"device_index":0,"name":"NVIDIA RTX 4090","total_vram_bytes":25757220864,')
    assert err == ""


@pytest.mark.parametrize("config,expected", [
    # A device that cannot be opened is left out, whether taking it or its context fails.
    ("gpu=name:A,fail:get;gpu=name:B", [device(1, "B")]),
    ("gpu=name:A,fail:retain;gpu=name:B", [device(1, "B")]),
    ("gpu=name:A;gpu=name:B,fail:get", [device(0, "A")]),
    # Failed field queries give their fallbacks.
    ("gpu=name:A;gpu=name:B,fail:name", [device(0, "A"), device(1, "GPU:1")]),
    ("gpu=name:A,fail:attr", [device(0, "A", major=0, minor=0)]),
    ("gpu=name:A,fail:mem", [device(0, "A", total=0, free=0)]),
    ("gpu=name:A;fail=cuDriverGetVersion:999", [device(0, "A", driver=0)]),
    ("gpu=name:A;gpu=name:B;fail=cuDeviceGetAttribute:1@3", [device(0, "A"), device(1, "B", major=0)]),
    ("gpu=name:A;gpu=name:B;fail=cuDevicePrimaryCtxRetain:2@1", [device(1, "B")]),
    # Names: JSON escapes, invalid UTF-8 replaced, exactly 127 bytes still fit with their NUL.
    ('gpu=name:Quote %22 back %5C tab %09', [device(0, 'Quote " back \\ tab \t')]),
    ("gpu=name:Bad %ff%c3 byte", [device(0, "Bad \ufffd\ufffd byte")]),
    ("gpu=name:" + "n" * 127, [device(0, "n" * 127)]),
])
def test_device_listing_cases(run_python, fake_cuda, config, expected):
    text, err = run_listing(run_python, fake_cuda(), config)
    assert json.loads(text) == expected
    assert err == ""


@pytest.mark.parametrize("config", [
    "",  # no device
    "gpu=name:A;fail=cuInit:100",
    "gpu=name:A;fail=cuDeviceGetCount:3",
    "gpu=name:A,fail:get",
])
def test_no_device_listed_is_an_empty_array_without_a_report(run_python, fake_cuda, config):
    assert run_listing(run_python, fake_cuda(), config) == ("[]", "")


@pytest.mark.parametrize("variant,config,message", [
    # A name that fills all 128 bytes without a NUL ends the whole listing.
    ("default", "gpu=name:A;gpu=name:" + "x" * 128,
     "the name of CUDA device 1 holds no NUL in its 128 bytes"),
    ("no_cuMemGetInfo_v2", "gpu=name:A", "lacks the entry point cuMemGetInfo_v2"),
])
def test_a_fault_in_the_listing_gives_an_empty_array_and_one_report_line(run_python, fake_cuda, variant, config,
                                                                         message):
    text, err = run_listing(run_python, fake_cuda(variant), config)
    assert text == "[]"
    assert err.startswith(REPORT) and err.endswith("\n") and err.count("\n") == 1
    assert message in err


def test_without_a_driver_the_list_is_empty_and_the_failure_reported(run_python, tmp_path):
    probe = "import ctypes\ntry:\n    ctypes.CDLL('libcuda.so.1')\nexcept OSError:\n    print('absent')"
    if run_listing(run_python, tmp_path, code=probe)[0].strip() != "absent":
        pytest.skip("this machine has a CUDA driver")
    text, err = run_listing(run_python, tmp_path)
    assert text == "[]"
    assert err.startswith(REPORT + "cannot load libcuda.so.1: ") and err.count("\n") == 1


def test_the_toolkits_stub_driver_gives_an_empty_list(run_python, tmp_path):
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    stubs = [Path(nvcc).resolve().parent.parent / sub / "libcuda.so"
             for sub in ("lib64/stubs", "targets/x86_64-linux/lib/stubs")]
    stub = next((s for s in stubs if s.is_file()), None)
    if stub is None:
        pytest.skip("no CUDA toolkit stub driver here")
    (tmp_path / "libcuda.so.1").symlink_to(stub)
    # Initialisation fails with 34: an ordinary "no device", not a fault, so nothing is reported.
    assert run_listing(run_python, tmp_path) == ("[]", "")


def test_repeated_calls_reuse_the_opened_driver(run_python, fake_cuda):
    code = "import _kestrune_core as k; a = k.cuda_device_info(); b = k.cuda_device_info(); print(a == b, a)"
    text, _ = run_listing(run_python, fake_cuda(), "gpu=name:A", code=code)
    assert text.startswith('True [{"device_index":0,"name":"A",')


def test_signature_docstring_and_arguments():
    f = _kestrune_core.cuda_device_info
    assert f.__doc__ == (
        "Return JSON array of CUDA device info for all GPUs on this machine.\n\n"
        "Each element contains: device_index, name, total_vram_bytes, free_vram_bytes, compute_capability_major, "
        "compute_capability_minor, cuda_driver_version.\n\n"
        "Returns \"[]\" when CUDA support was not compiled in, when no NVIDIA GPU is present, or when CUDA driver "
        "initialization fails.\n\nExample:\n    >>> import json\n    >>> from _kestrune_core import cuda_device_info\n"
        "    >>> devices = json.loads(cuda_device_info())")
    assert f.__text_signature__ == "()"
    assert _kestrune_core.__all__[-1] == "cuda_device_info"
    with pytest.raises(TypeError):
        f(1)
    with pytest.raises(TypeError):
        f(x=1)


@pytest.mark.gpu
def test_a_real_gpu_is_listed():
    devices = json.loads(_kestrune_core.cuda_device_info())
    assert devices and devices[0]["device_index"] == 0
    assert devices[0]["compute_capability_major"] > 0 and devices[0]["total_vram_bytes"] > 0
