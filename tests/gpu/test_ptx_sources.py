"""Each committed PTX text records the SHA-256 of the CUDA C sources it was generated from: the
module's .cu and every header it includes (scripts/generate-ptx.sh says which bytes). Recomputed
here without nvcc, so that a source edited without regenerating its text fails on every machine:
the emulated kernel tests compile the sources, while a GPU would run the committed text."""
import hashlib
import pathlib
import re

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
PTX_DIR = TOP / "kestrune_core" / "src" / "compute" / "quantized_cuda" / "ptx"
MODULES = sorted(path.stem for path in PTX_DIR.glob("*.cu"))
# A quoted include on a line of its own; the script reads the same lines with sed.
INCLUDE = re.compile(rb'^[ \t\r\f\v]*#[ \t\r\f\v]*include[ \t\r\f\v]*"([^"\n]*)"', re.MULTILINE)
RECORD = re.compile(r"^// Sources sha256 ([0-9a-f]{64}) over each path, size and bytes of:\n// (.*)\n", re.MULTILINE)


def module_sources(module):
    """Paths from the top, sorted, of the module's .cu and the headers it includes with quotes,
    transitively, each resolved as the script's nvcc does: the including file's folder, then the
    top, then the kernel folder."""
    seen, queue = set(), [PTX_DIR / f"{module}.cu"]
    while queue:
        file = queue.pop()
        path = file.resolve().relative_to(TOP).as_posix()
        if path in seen:
            continue
        seen.add(path)
        for name in INCLUDE.findall(file.read_bytes()):
            name = name.decode()
            found = next((folder / name for folder in (file.parent, TOP, PTX_DIR) if (folder / name).is_file()), None)
            assert found is not None, f'"{name}", included by {path}, not found'
            queue.append(found)
    return sorted(seen)


def sources_sha256(paths):
    digest = hashlib.sha256()
    for path in paths:
        data = (TOP / path).read_bytes()
        digest.update(path.encode() + b"\0" + str(len(data)).encode() + b"\0" + data)
    return digest.hexdigest()


def test_the_script_generates_every_module_and_each_has_its_text():
    # The script generates the modules of the kernel list, whose X(name, cc, rule) lines it reads.
    script = (TOP / "scripts" / "generate-ptx.sh").read_text()
    assert '"$src/kernel_modules.h"' in script
    listed = (PTX_DIR / "kernel_modules.h").read_text()
    assert sorted(re.findall(r"^[ \t]*X\((\w+), *\d+,", listed, re.MULTILINE)) == MODULES
    assert sorted(path.stem for path in PTX_DIR.glob("*.ptx")) == MODULES


@pytest.mark.parametrize("module", MODULES)
def test_each_text_was_generated_from_its_sources_as_they_stand(module):
    text = (PTX_DIR / f"{module}.ptx").read_text()
    record = RECORD.search(text)
    assert record, f"{module}.ptx records no source hash: regenerate it with scripts/generate-ptx.sh"
    recorded = (record[1], record[2].split(" "))
    sources = module_sources(module)
    now = (sources_sha256(sources), sources)
    assert recorded == now, (
        f"{module}.ptx is stale: it was generated from sources with sha256 {recorded[0]} ({' '.join(recorded[1])}), "
        f"which now hash to {now[0]} ({' '.join(now[1])}). Regenerate the texts with scripts/generate-ptx.sh.")
