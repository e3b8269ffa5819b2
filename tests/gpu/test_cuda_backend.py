"""The "cuda:0" compute backend end to end, in a subprocess whose libcuda.so.1 is the fake driver of
the C++ tests and whose NVRTC is the test shim: NVRTC really compiles every kernel variant, and the
fake runs each image through the emulation harness (every GPU thread a fiber, so the model is tiny).
"""
import pytest

from emulated_models import DRIVER, TINY
from random_gguf_models import write_model

OLD_DRIVER = "driver=12080;gpu=cc:8.9"  # PTX ISA 8.8: refuses NVRTC 13's PTX (9.0)
NVRTC_WITHOUT_SM89 = "archs=75,80,86"  # the shim reports an NVRTC that does not know sm_89


# NVRTC compiles machine code for a device it knows, which a driver older than NVRTC loads too;
# PTX (here for sm_86) where it does not know the device, which that driver would refuse.
@pytest.mark.parametrize("cuda_config, nvrtc_config",
                         [(DRIVER, None), (OLD_DRIVER, None), (DRIVER, NVRTC_WITHOUT_SM89)],
                         ids=["machine code", "machine code on an older driver", "ptx"])
def test_generation_reference_on_cuda(tmp_path, run_python, fake_cuda, nvrtc_shim, cuda_config, nvrtc_config):
    path = write_model(tmp_path / "tiny.gguf", TINY, seed=3)
    run = run_python(f"""
from greedy_reference import check_greedy_tokens
check_greedy_tokens({str(path)!r}, eps=1e-6, backend="cuda:0")
print("ok")
""", libraries=[fake_cuda(), nvrtc_shim], cuda_config=cuda_config, nvrtc_config=nvrtc_config, timeout=600)
    assert run.stdout.split() == ["ok"]
    assert "kestrune: CUDA backend probe" not in run.stderr


@pytest.mark.parametrize("cuda_config, nvrtc_config, reason", [
    (DRIVER, "fail", "nvrtcResult 11"),
    (OLD_DRIVER, NVRTC_WITHOUT_SM89, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"),
], ids=["failing nvrtc", "ptx on an older driver"])
def test_a_failing_compile_or_load_leaves_the_next_backend(tmp_path, run_python, fake_cuda, nvrtc_shim, cuda_config,
                                                           nvrtc_config, reason):
    path = write_model(tmp_path / "tiny.gguf", TINY, seed=3)
    run = run_python(f"""
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model({str(path)!r})
print(engine.backend_name())
""", libraries=[fake_cuda(), nvrtc_shim], cuda_config=cuda_config, nvrtc_config=nvrtc_config, timeout=600)
    assert run.stdout.split() == ["cpu"]
    lines = [line for line in run.stderr.splitlines() if line.startswith("kestrune: CUDA backend probe: ")]
    assert len(lines) == 1 and reason in lines[0], run.stderr
