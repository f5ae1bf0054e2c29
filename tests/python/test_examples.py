"""The LLM examples run offline against their fake server and get through its four
misbehaving answers (503, 429, too slow, 429 with a date) to the fifth."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("name", ["llm_resilient.py", "llm_peers.py"])
def test_llm_example_runs(name):
    done = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "ChatCompletion: 'Hello! (request 5)' after " in done.stdout
