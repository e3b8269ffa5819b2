"""A host that sets a locale whose decimal mark is a comma (as GUI toolkits do at start) changes
neither the kernel sources the "cuda:0" backend compiles nor the quantized road's timing line."""
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from emulated_models import DRIVER, TINY, json_run, write_model
from random_gguf_models import write_model as write_32_bit_model

COMMA_LOCALE = """
import locale
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert locale.localeconv()["decimal_point"] == ","
"""


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """LOCPATH for a generated de_DE.UTF-8 locale, set for the child processes."""
    folder = tmp_path_factory.mktemp("locales")
    if shutil.which("localedef") is None or not Path("/usr/share/i18n/locales/de_DE").exists():
        pytest.skip("no locale sources to generate de_DE.UTF-8 from (Debian package locales)")
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                          capture_output=True, text=True, check=False)
    assert (folder / "de_DE.UTF-8").is_dir(), made.stderr
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("LOCPATH", str(folder))
        yield


def test_cuda_backend_compiles_its_float_constants_under_a_comma_locale(tmp_path, run_python, fake_cuda, nvrtc_shim,
                                                                        comma_locale):
    # RMS norm's 1/dim is a float constant of its source; written with a comma, NVRTC refuses it.
    path = write_32_bit_model(tmp_path / "tiny.gguf", TINY, seed=3)
    result = run_python(COMMA_LOCALE + f"""
from greedy_reference import check_greedy_tokens
check_greedy_tokens({str(path)!r}, eps=1e-6, backend="cuda:0")
print("ok")
""", libraries=[fake_cuda(), nvrtc_shim], cuda_config=DRIVER, timeout=600)
    assert result.stdout.split() == ["ok"], result.stderr


def test_timing_line_keeps_its_decimal_point_under_a_comma_locale(tmp_path, run_python, fake_cuda, comma_locale):
    path = write_model(tmp_path / "m.gguf", layers=1, ff=256)
    out, stderr = json_run(run_python, COMMA_LOCALE + """
import json, sys
from _kestrune_core import KestruneEngine
engine = KestruneEngine()
engine.load_model(sys.argv[1])
print(json.dumps({"tokens": json.loads(engine.generate_tokens([1, 17, 299, 4, 150, 8, 0], 2, 0.0, 1.0))}))
""", [fake_cuda()], "gpu=cc:8.9", path)
    assert len(out["tokens"]) == 2
    lines = [line for line in stderr.splitlines() if line.startswith("[CORE] forward() prefill: seq_len=7 ")]
    assert len(lines) == 1 and re.search(r"\(\d+\.\dms/tok\)", lines[0]), stderr
