"""One engine used from several Python threads: parallel generation and the borrow errors."""
import json
import threading
import time

import pytest

from _kestrune_core import KestruneEngine
from random_gguf_models import Shape, write_model

# Big enough that a load and a generation of 100 ids each take a good fraction of a second.
MEDIUM = Shape(hidden=512, heads=8, kv_heads=4, layers=4, ffn=2048, vocab=8192, context=512)


@pytest.fixture(scope="module")
def medium_model(tmp_path_factory):
    return write_model(tmp_path_factory.mktemp("models") / "medium.gguf", MEDIUM)


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
        assert not t.is_alive()


def test_parallel_generations_match_their_single_runs(medium_model):
    engine = KestruneEngine()
    engine.load_model(str(medium_model))
    prompts = [[1, 2, 3], [400, 5], [7] * 10, [8191, 0, 99, 4]]
    alone = [engine.generate_tokens(p, 12, 0.0, 1.0) for p in prompts]
    results = [None] * len(prompts)

    def worker(i):
        def run():
            results[i] = engine.generate_tokens(prompts[i], 12, 0.0, 1.0)

        return run

    run_threads([worker(i) for i in range(len(prompts))])
    assert results == alone
    # Sampled generations in parallel each return their own ids.
    sampled = [None] * 4

    def sample(i):
        def run():
            sampled[i] = json.loads(engine.generate_tokens([1, 2, 3], 8, 1.0, 0.95))

        return run

    run_threads([sample(i) for i in range(4)])
    assert all(len(s) == 8 for s in sampled)
    # On this model two draws at temperature 1 agree with a chance below 1 in 2000 at every step
    # (no id has more than about 1%), so two equal runs of 8 ids have a chance near 1e-26: equal
    # runs mean shared or repeated random draws.
    assert len({tuple(s) for s in sampled}) == 4, sampled


def test_unload_while_generating_is_already_borrowed(medium_model):
    engine = KestruneEngine()
    engine.load_model(str(medium_model))
    started = threading.Event()
    outcome = {}

    def generate():
        started.set()
        outcome["ids"] = json.loads(engine.generate_tokens([1, 2, 3], 100, 0.0, 1.0))

    thread = threading.Thread(target=generate)
    thread.start()
    started.wait()
    time.sleep(0.2)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        engine.unload()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        engine.load_model(str(medium_model))
    assert engine.is_loaded  # shared borrows pass
    thread.join(timeout=300)
    assert len(outcome["ids"]) == 100
    engine.unload()
    assert not engine.is_loaded


def test_reads_while_loading_are_already_mutably_borrowed(medium_model):
    engine = KestruneEngine()
    done = threading.Event()
    errors = []

    def load():
        try:
            engine.load_model(str(medium_model))
        finally:
            done.set()

    thread = threading.Thread(target=load)
    thread.start()
    while not done.is_set():
        try:
            engine.is_loaded
        except RuntimeError as e:
            errors.append(str(e))
    thread.join()
    assert errors and set(errors) == {"Already mutably borrowed"}
    assert engine.is_loaded
