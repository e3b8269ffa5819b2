"""The "wgpu" compute backend end to end, on lavapipe in a subprocess (the suite hides Vulkan)."""
import json
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from _kestrune_core import KestruneEngine
from greedy_reference import CASES
from random_gguf_models import Shape, write_model

TOP = pathlib.Path(__file__).resolve().parents[2]


def test_hidden_drivers_leave_the_cpu_backend(tmp_path):
    engine = KestruneEngine()
    engine.load_model(str(write_model(tmp_path / "m.gguf", Shape())))
    assert engine.backend_name() == "cpu"


# A CPU-type Vulkan device is taken only with KESTRUNE_VULKAN_ALLOW_CPU=1. Otherwise the model
# loads on "cpu", the probe's one line names the device it passed over, and the Vulkan loader's own
# log shows that no device was created.
@pytest.mark.parametrize("allow_cpu, backend", [
    (None, "cpu"), ("", "cpu"), ("0", "cpu"), ("1", "wgpu"), ("true", "cpu"), ("yes", "cpu"), (" 1", "cpu"),
    ("2", "cpu"),
])
def test_lavapipe_is_taken_only_when_cpu_devices_are_allowed(tmp_path, run_python, lavapipe, allow_cpu, backend):
    path = write_model(tmp_path / "m.gguf", Shape())
    code = f"""
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model({str(path)!r})
print(engine.backend_name())
"""
    # The loader logs each vkCreateDevice to standard error.
    run = run_python(code, env={**lavapipe(allow_cpu=allow_cpu), "VK_LOADER_DEBUG": "driver"})
    assert run.stdout.split() == [backend]
    assert ("vkCreateDevice" in run.stderr) == (backend == "wgpu"), run.stderr
    probe_lines = [line for line in run.stderr.splitlines() if line.startswith("kestrune: WebGPU backend probe:")]
    if backend == "wgpu":
        assert probe_lines == []
    else:
        assert len(probe_lines) == 1, run.stderr
        assert re.fullmatch(r"kestrune: WebGPU backend probe: wgpu: the CPU-type Vulkan adapter llvmpipe .* "
                            r"is passed over unless KESTRUNE_VULKAN_ALLOW_CPU=1", probe_lines[0])


def test_generation_reference_on_wgpu(tmp_path, run_python, lavapipe):
    # Every case of the reference test, with the kernel's fixed norm epsilon in the reference.
    paths = {name: str(write_model(tmp_path / f"{name}.gguf", shape, seed=len(name))) for name, shape in CASES.items()}
    out = run_python(f"""
from greedy_reference import check_greedy_tokens
for name, path in {paths!r}.items():
    check_greedy_tokens(path, eps=1e-6, backend="wgpu")
    print(name)
""", env=lavapipe()).stdout
    assert out.split() == list(CASES)


def test_threads_generate_on_one_wgpu_model_at_once(tmp_path, run_python, lavapipe):
    path = write_model(tmp_path / "m.gguf", Shape(hidden=128, heads=4, kv_heads=2, layers=2, ffn=256, vocab=512))
    out = run_python(f"""
import json, threading
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model({str(path)!r})
prompts = [[1, 2, 3], [40, 5], [7] * 9, [511, 0, 99, 4], [3], [100, 200]]
alone = [engine.generate_tokens(p, 8, 0.0, 1.0) for p in prompts]
results = [None] * len(prompts)
def run(i):
    results[i] = engine.generate_tokens(prompts[i], 8, 0.0, 1.0)
threads = [threading.Thread(target=run, args=(i,)) for i in range(len(prompts))]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps([engine.backend_name(), results == alone, [len(json.loads(r)) for r in results]]))
""", env=lavapipe()).stdout
    assert json.loads(out) == ["wgpu", True, [8] * 6]


@pytest.mark.skipif(shutil.which("glslc") is None or shutil.which("spirv-val") is None,
                    reason="glslc and spirv-val (Debian glslc, spirv-tools) are not installed")
def test_committed_spirv_is_what_the_kernel_sources_compile_to(tmp_path):
    # The script compiles every module and checks it with spirv-val; the committed words must be
    # exactly what the current sources give.
    subprocess.run([sys.executable, str(TOP / "scripts/gen-spirv.py"), "--out", str(tmp_path)], check=True)
    committed = {p.name: p for p in (TOP / "kestrune_core/src/kernels/spirv").glob("*.spv")}
    committed.update({p.name: p for p in (TOP / "tests/cpp/core/kernels/spirv").glob("*.spv")})
    fresh = {p.name: p for p in tmp_path.glob("*.spv")}
    assert sorted(committed) == sorted(fresh)
    for name, path in fresh.items():
        assert path.read_bytes() == committed[name].read_bytes(), name
