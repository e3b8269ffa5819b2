"""The "cuda:0" compute backend end to end, in a subprocess whose libcuda.so.1 is the fake driver of
the C++ tests and whose NVRTC is the test shim: NVRTC really compiles every kernel variant, and the
fake runs each image through the emulation harness (every GPU thread a fiber, so the model is tiny).
"""
import os
import pathlib
import subprocess
import sys

import pytest

from random_gguf_models import Shape, write_model

HERE = pathlib.Path(__file__).resolve().parent
# The harness holds the kernel variants of this model's shapes, which serve every prompt length and
# position (tests/cpp/core/gpu/harness/CMakeLists.txt).
TINY = Shape(hidden=128, heads=2, kv_heads=2, layers=1, ffn=256)
DRIVER = "driver=13000;gpu=cc:8.9"  # a driver that takes NVRTC 13's PTX
OLD_DRIVER = "driver=12080;gpu=cc:8.9"  # PTX ISA 8.8: refuses NVRTC 13's PTX (9.0)
NVRTC_WITHOUT_SM89 = "archs=75,80,86"  # the shim reports an NVRTC that does not know sm_89


def run_on_fake_cuda(native_fakes, code, fake_spec=DRIVER, nvrtc_spec=None):
    shim = native_fakes / "nvrtc" / "default"
    if not shim.is_dir():
        pytest.skip("the NVRTC shim was not built: no NVRTC in the CUDA toolkit here")
    import _kestrune_core

    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = os.pathsep.join([str(native_fakes / "cuda" / "default"), str(shim)])
    env["KESTRUNE_FAKE_CUDA"] = fake_spec
    env.pop("KESTRUNE_FAKE_NVRTC", None)
    if nvrtc_spec is not None:
        env["KESTRUNE_FAKE_NVRTC"] = nvrtc_spec
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(_kestrune_core.__file__).parent), str(HERE)])
    if "ASAN_OPTIONS" in env:  # the leak checker's tracer cannot walk NVRTC's state
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    run = subprocess.run([sys.executable, "-c", code], env=env, cwd=HERE, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    return run


# NVRTC compiles machine code for a device it knows, which a driver older than NVRTC loads too;
# PTX (here for sm_86) where it does not know the device, which that driver would refuse.
@pytest.mark.parametrize("fake_spec, nvrtc_spec", [(DRIVER, None), (OLD_DRIVER, None), (DRIVER, NVRTC_WITHOUT_SM89)],
                         ids=["machine code", "machine code on an older driver", "ptx"])
def test_generation_reference_on_cuda(tmp_path, native_fakes, fake_spec, nvrtc_spec):
    path = write_model(tmp_path / "tiny.gguf", TINY, seed=3)
    run = run_on_fake_cuda(native_fakes, f"""
from test_generation_reference import check_greedy_tokens
check_greedy_tokens({str(path)!r}, eps=1e-6, backend="cuda:0")
print("ok")
""", fake_spec=fake_spec, nvrtc_spec=nvrtc_spec)
    assert run.stdout.split() == ["ok"]
    assert "kestrune: CUDA backend probe" not in run.stderr


@pytest.mark.parametrize("fake_spec, nvrtc_spec, reason", [
    (DRIVER, "fail", "nvrtcResult 11"),
    (OLD_DRIVER, NVRTC_WITHOUT_SM89, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"),
], ids=["failing nvrtc", "ptx on an older driver"])
def test_a_failing_compile_or_load_leaves_the_next_backend(tmp_path, native_fakes, fake_spec, nvrtc_spec, reason):
    path = write_model(tmp_path / "tiny.gguf", TINY, seed=3)
    run = run_on_fake_cuda(native_fakes, f"""
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model({str(path)!r})
print(engine.backend_name())
""", fake_spec=fake_spec, nvrtc_spec=nvrtc_spec)
    assert run.stdout.split() == ["cpu"]
    lines = [line for line in run.stderr.splitlines() if line.startswith("kestrune: CUDA backend probe: ")]
    assert len(lines) == 1 and reason in lines[0], run.stderr
