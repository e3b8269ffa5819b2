"""Generated tokens against an independent float64 forward pass over the same random model."""
import pytest

from greedy_reference import CASES, check_greedy_tokens
from random_gguf_models import write_model


@pytest.mark.parametrize("name", list(CASES))
def test_greedy_tokens_are_the_references_maxima(tmp_path, name):
    check_greedy_tokens(write_model(tmp_path / f"{name}.gguf", CASES[name], seed=len(name)))
