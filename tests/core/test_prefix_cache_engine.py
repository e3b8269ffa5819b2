"""The engine's prefix cache without a model: where it lives, how it opens, what it reports."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

from _kestrune_core import KestruneEngine

FRESH = '{"eviction_count":0,"hit_count":0,"hit_rate":0.0,"miss_count":0,"total_entries":0,"total_size_bytes":0}'
DISABLED = '{"enabled":false}'


def test_method_signature_and_doc():
    method = KestruneEngine.prefix_cache_stats
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ == "Prefix cache statistics (hit/miss counts, size, hit rate)."
    with pytest.raises(TypeError):
        KestruneEngine().prefix_cache_stats(1)
    with pytest.raises(TypeError):
        KestruneEngine().prefix_cache_stats(x=1)


def test_fresh_engine_creates_a_private_folder_under_home(temporary_home):
    engine = KestruneEngine()
    assert engine.prefix_cache_stats() == FRESH
    folder = temporary_home / ".kestrune" / "prefix_cache"
    assert folder.is_dir()
    for made in (folder, folder.parent):
        assert stat.S_IMODE(os.stat(made).st_mode) == 0o700
    assert list(folder.iterdir()) == []


def test_existing_folder_keeps_its_mode_and_entries_are_counted(temporary_home):
    folder = temporary_home / ".kestrune" / "prefix_cache"
    folder.mkdir(parents=True)
    os.chmod(folder, 0o755)
    digest = "ab" * 32
    meta = {
        "hash": digest, "model_name": "llama", "quant_format": "Q4_K_M", "kv_format": "F32",
        "num_prefix_tokens": 32, "num_layers": 2, "num_kv_heads": 2, "head_dim": 4,
        "file_size_bytes": 2 * 2 * 32 * 8 * 4, "created_at": 1, "last_accessed_at": 1, "access_count": 0,
    }
    (folder / f"{digest}.meta.json").write_text(json.dumps(meta, indent=2))
    (folder / "junk.meta.json").write_text("{not json")
    stats = json.loads(KestruneEngine().prefix_cache_stats())
    assert stats["total_entries"] == 1
    assert stats["total_size_bytes"] == 2 * 2 * 32 * 8 * 4
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o755


def test_home_below_a_regular_file_disables_the_cache(tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    monkeypatch.setenv("HOME", str(blocker / "home"))
    engine = KestruneEngine()
    assert engine.prefix_cache_stats() == DISABLED
    assert engine.prefix_cache_stats() == DISABLED
    assert blocker.read_text() == "x"


def test_userprofile_then_current_directory(tmp_path, monkeypatch):
    monkeypatch.delenv("HOME")
    monkeypatch.setenv("USERPROFILE", str(tmp_path / "profile"))
    assert KestruneEngine().prefix_cache_stats() == FRESH
    assert (tmp_path / "profile" / ".kestrune" / "prefix_cache").is_dir()
    monkeypatch.delenv("USERPROFILE")
    monkeypatch.chdir(tmp_path)
    assert KestruneEngine().prefix_cache_stats() == FRESH
    assert (tmp_path / ".kestrune" / "prefix_cache").is_dir()


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping privileges needs root")
def test_read_only_home_as_another_user():
    """Root writes anywhere: a child process drops to nobody, for whom a 0555 home is read-only.
    The same child with a writable home is the control that the set-up itself works."""
    script = (
        "import os, sys\n"
        "from _kestrune_core import KestruneEngine\n"
        "os.setgid(65534); os.setuid(65534)\n"
        "for home in sys.argv[1:]:\n"
        "    os.environ['HOME'] = home\n"
        "    print(KestruneEngine().prefix_cache_stats())\n"
    )
    top = tempfile.mkdtemp(prefix="kestrune-ro-")
    try:
        os.chmod(top, 0o755)
        homes = [os.path.join(top, "read-only"), os.path.join(top, "writable")]
        os.mkdir(homes[0], 0o555)
        os.mkdir(homes[1])
        os.chmod(homes[0], 0o555)
        os.chmod(homes[1], 0o777)
        out = subprocess.run([sys.executable, "-c", script, *homes], capture_output=True, text=True, check=True)
        assert out.stdout.split() == [DISABLED, FRESH]
        assert os.listdir(homes[0]) == []
    finally:
        shutil.rmtree(top)
