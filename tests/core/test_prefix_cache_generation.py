"""Generation through the on-disk prefix cache: restored runs give the cold run's ids, in the same
process and in new ones, and damaged, planted or unwritable cache folders never break a call."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

from _kestrune_core import KestruneEngine, generate_test_model

LAYERS, KV_WIDTH = 2, 32  # the synthetic model: 2 layers, 2 KV heads of 16


def entry_bytes(p):
    return LAYERS * 2 * p * KV_WIDTH * 4


def prompt(n, seed=1):
    return [(i * 37 + seed * 11) % 128 for i in range(n)]


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    folder = tmp_path_factory.mktemp("model")
    generate_test_model(str(folder))
    return str(folder / "test_model.gguf")


@pytest.fixture(scope="module")
def cold(model_path, tmp_path_factory):
    """Greedy ids from an engine without a prefix cache (its home lies below a regular file)."""
    blocker = tmp_path_factory.mktemp("blocked") / "file"
    blocker.write_text("x")
    saved = os.environ["HOME"]
    os.environ["HOME"] = str(blocker / "home")
    try:
        engine = KestruneEngine()
    finally:
        os.environ["HOME"] = saved
    assert engine.prefix_cache_stats() == '{"enabled":false}'
    engine.load_model(model_path)
    results = {}

    def run(ids, max_tokens=8):
        key = (tuple(ids), max_tokens)
        if key not in results:
            results[key] = engine.generate_tokens(ids, max_tokens, 0.0, 1.0)
        return results[key]

    return run


def stats(engine):
    return json.loads(engine.prefix_cache_stats())


def cache_dir(home):
    return home / ".kestrune" / "prefix_cache"


def entries(home):
    return sorted(p.name for p in cache_dir(home).iterdir())


@pytest.fixture
def engine(model_path):
    e = KestruneEngine()
    e.load_model(model_path)
    return e


def test_second_call_restores_and_generates_the_cold_ids(engine, cold, temporary_home):
    ids = prompt(40)
    assert engine.generate_tokens(ids, 8, 0.0, 1.0) == cold(ids)
    assert stats(engine) == {"eviction_count": 0, "hit_count": 0, "hit_rate": 0.0, "miss_count": 1,
                             "total_entries": 1, "total_size_bytes": entry_bytes(40)}
    [data, meta] = entries(temporary_home)
    assert data.endswith(".kvcache") and meta == data.replace(".kvcache", ".meta.json")
    assert (cache_dir(temporary_home) / data).stat().st_size == entry_bytes(40)

    assert engine.generate_tokens(ids, 8, 0.0, 1.0) == cold(ids)
    assert engine.prefix_cache_stats() == (
        '{"eviction_count":0,"hit_count":1,"hit_rate":0.5,"miss_count":1,'
        f'"total_entries":1,"total_size_bytes":{entry_bytes(40)}}}')
    text = (cache_dir(temporary_home) / meta).read_text()
    lines = text.split("\n")
    assert lines[0] == "{" and lines[-1] == "}" and not text.endswith("\n")
    assert lines[4] == '  "kv_format": "F32",'
    written = json.loads(text)
    assert list(written) == ["hash", "model_name", "quant_format", "kv_format", "num_prefix_tokens", "num_layers",
                             "num_kv_heads", "head_dim", "file_size_bytes", "created_at", "last_accessed_at",
                             "access_count"]
    assert written["hash"] + ".kvcache" == data
    assert (written["model_name"], written["quant_format"], written["num_prefix_tokens"]) == ("llama", "Q4_K_M", 40)
    assert (written["num_layers"], written["num_kv_heads"], written["head_dim"]) == (2, 2, 16)
    assert written["file_size_bytes"] == entry_bytes(40)
    assert written["access_count"] == 1
    assert written["created_at"] <= written["last_accessed_at"]


@pytest.mark.parametrize("n, stored", [(31, None), (32, 32), (128, 128), (200, 128)])
def test_prompt_lengths(engine, cold, temporary_home, n, stored):
    ids = prompt(n, seed=n)
    for _ in range(2):
        assert engine.generate_tokens(ids, 4, 0.0, 1.0) == cold(ids, 4)
    s = stats(engine)
    if stored is None:
        assert s["miss_count"] == s["hit_count"] == s["total_entries"] == 0
        assert entries(temporary_home) == []
    else:
        assert (s["miss_count"], s["hit_count"], s["total_size_bytes"]) == (1, 1, entry_bytes(stored))


def test_prompts_sharing_128_ids_share_an_entry(engine, cold):
    long = prompt(200)
    other = long[:128] + prompt(22, seed=5)
    assert engine.generate_tokens(long, 6, 0.0, 1.0) == cold(long, 6)
    assert engine.generate_tokens(other, 6, 0.0, 1.0) == cold(other, 6)
    assert (stats(engine)["hit_count"], stats(engine)["total_entries"]) == (1, 1)


def test_max_tokens_zero_still_stores(engine, cold):
    ids = prompt(33)
    assert engine.generate_tokens(ids, 0, 0.0, 1.0) == "[]"
    assert stats(engine)["total_entries"] == 1
    assert engine.generate_tokens(ids, 5, 0.0, 1.0) == cold(ids, 5)
    assert stats(engine)["hit_count"] == 1


WORKER = textwrap.dedent("""
    import json, sys, threading
    from _kestrune_core import KestruneEngine
    model, threads, rounds, prompts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
    engine = KestruneEngine()
    engine.load_model(model)
    results = {}
    def work(t):
        for r in range(rounds):
            i = (t * 3 + r) % len(prompts)
            out = engine.generate_tokens(prompts[i], 8, 0.0, 1.0)
            results.setdefault(i, set()).add(out)
    ts = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    print(json.dumps({"results": {i: sorted(v) for i, v in results.items()},
                      "stats": json.loads(engine.prefix_cache_stats())}))
""")


def run_worker(model_path, prompts, threads=1, rounds=1, env=None):
    args = [sys.executable, "-c", WORKER, model_path, str(threads), str(rounds), json.dumps(prompts)]
    return subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)


def finish(process):
    out, _ = process.communicate(timeout=300)
    assert process.returncode == 0
    return json.loads(out)


def test_a_new_process_restores_what_another_stored(engine, cold, model_path):
    ids = prompt(48)
    assert engine.generate_tokens(ids, 8, 0.0, 1.0) == cold(ids)
    report = finish(run_worker(model_path, [ids]))
    assert report["results"] == {"0": [cold(ids)]}
    assert (report["stats"]["hit_count"], report["stats"]["miss_count"]) == (1, 0)


def test_two_processes_and_many_threads_share_one_folder(engine, cold, model_path, temporary_home):
    prompts = [prompt(32 + 9 * i, seed=i) for i in range(5)]
    workers = [run_worker(model_path, prompts, threads=4, rounds=6) for _ in range(2)]
    results = [None] * 6

    def work(t):
        results[t] = [engine.generate_tokens(prompts[(t + r) % 5], 8, 0.0, 1.0) for r in range(5)]

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    reports = [finish(w) for w in workers]
    for t in range(6):
        assert results[t] == [cold(prompts[(t + r) % 5]) for r in range(5)]
    for report in reports:
        for i, outs in report["results"].items():
            assert outs == [cold(prompts[int(i)])]
        s = report["stats"]
        assert s["hit_count"] + s["miss_count"] == 4 * 6
    s = stats(engine)
    assert s["hit_count"] + s["miss_count"] == 6 * 5
    assert s["total_entries"] == 5
    assert not [n for n in entries(temporary_home) if ".tmp-" in n]


def test_several_threads_on_one_engine_count_every_call(engine, cold):
    ids = prompt(64)
    out = []
    threads = [threading.Thread(target=lambda: out.append(engine.generate_tokens(ids, 8, 0.0, 1.0)))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert out == [cold(ids)] * 8
    s = stats(engine)
    assert s["hit_count"] + s["miss_count"] == 8 and s["miss_count"] >= 1 and s["total_entries"] == 1


def b3sum(data, folder):
    path = os.path.join(folder, "input")
    with open(path, "wb") as f:
        f.write(data)
    return subprocess.run(["b3sum", "--no-names", "--raw", path], capture_output=True, check=True).stdout


def test_entry_name_is_the_b3sum_of_the_key_bytes(engine, model_path, temporary_home, tmp_path):
    ids = prompt(45)
    engine.generate_tokens(ids, 1, 0.0, 1.0)
    model = open(model_path, "rb").read()
    # The synthetic model's data section is far below 4 MiB: the fingerprint hashes the size and
    # then every byte of the file.
    fingerprint = b3sum(struct.pack("<Q", len(model)) + model, tmp_path)
    key = b3sum(b"llama|Q4_K_M|F32|" + fingerprint + struct.pack(f"<{len(ids)}I", *ids), tmp_path).hex()
    assert entries(temporary_home) == [f"{key}.kvcache", f"{key}.meta.json"]


def damage_truncate(data):
    os.truncate(data, os.path.getsize(data) // 2)


def damage_nan(data):
    with open(data, "r+b") as f:
        f.write(struct.pack("<4f", *[float("nan")] * 4))


def damage_garbage(data):
    with open(data, "r+b") as f:
        f.write(b"\xff" * os.path.getsize(data))


def damage_remove(data):
    os.remove(data)


@pytest.mark.parametrize("damage", [damage_truncate, damage_nan, damage_garbage, damage_remove])
def test_a_damaged_entry_is_a_miss_and_is_replaced(engine, cold, model_path, temporary_home, damage):
    ids = prompt(40)
    engine.generate_tokens(ids, 8, 0.0, 1.0)
    [data] = [p for p in cache_dir(temporary_home).iterdir() if p.suffix == ".kvcache"]
    damage(data)
    fresh = KestruneEngine()  # a new engine reads the folder again
    fresh.load_model(model_path)
    assert fresh.generate_tokens(ids, 8, 0.0, 1.0) == cold(ids)
    assert (stats(fresh)["hit_count"], stats(fresh)["miss_count"]) == (0, 1)
    assert data.stat().st_size == entry_bytes(40)
    assert fresh.generate_tokens(ids, 8, 0.0, 1.0) == cold(ids)
    assert stats(fresh)["hit_count"] == 1


def test_planted_metadata_never_names_a_path(model_path, cold, temporary_home):
    folder = cache_dir(temporary_home)
    folder.mkdir(parents=True)
    (temporary_home / "x").write_text("outside")
    (temporary_home / "x.kvcache").write_text("outside data")
    planted = {"hash": "../../x", "model_name": "llama", "quant_format": "Q4_K_M", "kv_format": "F32",
               "num_prefix_tokens": 32, "num_layers": 2, "num_kv_heads": 2, "head_dim": 16,
               "file_size_bytes": entry_bytes(32), "created_at": 0, "last_accessed_at": 0, "access_count": 0}
    (folder / "evil.meta.json").write_text(json.dumps(planted))
    (folder / "garbage.meta.json").write_bytes(os.urandom(300))
    (folder / "list.json").write_text("[1, 2, 3]")
    engine = KestruneEngine()
    assert stats(engine)["total_entries"] == 0
    engine.load_model(model_path)
    for seed in range(3):
        ids = prompt(32, seed=seed)
        assert engine.generate_tokens(ids, 4, 0.0, 1.0) == cold(ids, 4)
    assert (temporary_home / "x").read_text() == "outside"
    assert (temporary_home / "x.kvcache").read_text() == "outside data"
    assert json.loads((folder / "evil.meta.json").read_text()) == planted
    assert stats(engine)["total_entries"] == 3


# A child process that loads the model, then makes its cache folder unusable, then generates.
UNUSABLE = textwrap.dedent("""
    import json, os, resource, signal, sys
    from _kestrune_core import KestruneEngine
    model, how, ids = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    engine = KestruneEngine()
    engine.load_model(model)
    if how == "full":
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    else:
        os.setgid(65534); os.setuid(65534)  # nobody: the root-owned 0700 folder is closed to it
    out = [engine.generate_tokens(ids, 8, 0.0, 1.0) for _ in range(2)]
    print(json.dumps({"out": out, "stats": json.loads(engine.prefix_cache_stats())}))
""")


@pytest.mark.parametrize("how", ["full", "unwritable"])
def test_a_full_or_unwritable_folder_still_generates_uncached(model_path, cold, temporary_home, how):
    if how == "unwritable" and os.geteuid() != 0:
        pytest.skip("dropping privileges needs root")
    ids = prompt(40)
    model = model_path
    if how == "unwritable":
        # nobody must be able to read the model: a copy in a folder open to everyone.
        top = tempfile.mkdtemp(prefix="kestrune-model-")
        os.chmod(top, 0o755)
        model = os.path.join(top, "m.gguf")
        with open(model_path, "rb") as src, open(model, "wb") as dst:
            dst.write(src.read())
        os.chmod(model, 0o644)
    try:
        run = subprocess.run([sys.executable, "-c", UNUSABLE, model, how, json.dumps(ids)],
                             capture_output=True, text=True, timeout=300)
    finally:
        if how == "unwritable":
            os.remove(model)
            os.rmdir(top)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["out"] == [cold(ids)] * 2
    assert report["stats"]["hit_count"] == 0
    assert report["stats"]["miss_count"] == 2
    assert report["stats"]["total_entries"] == 0
    assert entries(temporary_home) == []


def test_the_101st_entry_evicts_the_oldest_access(engine, temporary_home):
    prompts = [[i, *prompt(31, seed=i)] for i in range(101)]
    for ids in prompts[:100]:
        assert engine.generate_tokens(ids, 0, 0.0, 1.0) == "[]"
    folder = cache_dir(temporary_home)
    metas = {p.name: json.loads(p.read_text()) for p in folder.glob("*.meta.json")}
    assert len(metas) == 100
    # Oldest access first; entries stored within the same second go in key order.
    victim = min(metas.values(), key=lambda m: (m["last_accessed_at"], m["hash"]))["hash"]
    engine.generate_tokens(prompts[100], 0, 0.0, 1.0)
    s = stats(engine)
    assert (s["eviction_count"], s["total_entries"], s["total_size_bytes"]) == (1, 100, 100 * entry_bytes(32))
    names = entries(temporary_home)
    assert len(names) == 200
    assert f"{victim}.kvcache" not in names and f"{victim}.meta.json" not in names


def test_models_of_one_architecture_do_not_share_entries(engine, tmp_path, temporary_home):
    generate_test_model(str(tmp_path))  # other random weights, same architecture and shapes
    other = KestruneEngine()
    other.load_model(str(tmp_path / "test_model.gguf"))
    ids = prompt(40)
    engine.generate_tokens(ids, 4, 0.0, 1.0)
    other.generate_tokens(ids, 4, 0.0, 1.0)
    assert (stats(other)["hit_count"], stats(other)["miss_count"]) == (0, 1)
    assert len(entries(temporary_home)) == 4
