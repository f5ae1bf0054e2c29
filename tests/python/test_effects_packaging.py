"""trov_effects as installed: it needs none of the clients it adapts, and the typed
records of the trov_core stub check user code under mypy."""

import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

CLIENTS = ["requests", "urllib3", "httpx", "httpx2", "aiohttp", "openai", "anthropic", "pydantic"]

WITHOUT_CLIENTS = f"""
import dataclasses, sys

class NoClients:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in {CLIENTS!r}:
            raise ImportError("not installed: " + name)

sys.meta_path.insert(0, NoClients())
import trov_core, trov_effects

@dataclasses.dataclass
class P:
    x: int

core = trov_core.TrovCore()
core.configure({{"defaults": {{"outbound": {{"retry": {{"attempts": 2, "schedule": "fixed(1ms)"}}}}}}}})
hits = []

@trov_effects.resilient(core, target="svc", idempotent=True)
def make() -> P:
    hits.append(1)
    if len(hits) == 1:
        raise ConnectionResetError("reset")
    return P(1)

assert make() == P(1) and len(hits) == 2
assert trov_effects.from_json(P, trov_effects.to_json(P(2))) == P(2)
assert trov_effects.classify_exception(TimeoutError())["class"] == "timeout"
loaded = sorted(m for m in sys.modules if m.partition(".")[0] in {CLIENTS!r})
assert not loaded, loaded
print("ok")
"""


def test_imports_and_works_with_none_of_the_clients():
    done = subprocess.run([sys.executable, "-c", WITHOUT_CLIENTS], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


GOOD = '''
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import trov_core
import trov_effects

if TYPE_CHECKING:
    from trov_core import AttemptResult, Outcome, Request

core = trov_core.TrovCore()


def effect(attempt: int) -> AttemptResult:
    if attempt == 1:
        return {"status": "error", "class": "http", "http_status": 503, "retry_after_ms": 1000}
    return {"status": "ok", "payload": {"n": attempt}}


request: Request = {"v": 1, "target": "api.example", "op": "GET /x", "idempotent": True}
outcome: Outcome = core.execute(request, effect)
if "error" in outcome:
    code: str = outcome["error"]["code"]
    status: int | None = outcome["error"].get("http_status")
waits: list[int] = outcome["waits_ms"]
calls: int = core.report()["targets"]["api.example"]["calls"]


@dataclass
class Point:
    x: int


@trov_effects.resilient(core, target="svc", idempotent=True)
def point(x: int) -> Point:
    return Point(x)


@trov_effects.resilient(core, target="svc")
async def later(x: int) -> Point:
    return Point(x)


p: Point = point(2)


async def main() -> int:
    return (await later(3)).x
'''

# mypy must flag each line marked "# expect: {error code}", and nothing else.
BAD = '''
from __future__ import annotations

from typing import TYPE_CHECKING

import trov_core
import trov_effects

if TYPE_CHECKING:
    from trov_core import AttemptResult

core = trov_core.TrovCore()


@trov_effects.resilient(core, target="svc")
def double(x: int) -> int:
    return 2 * x


def effect(attempt: int) -> AttemptResult:
    if attempt == 1:
        return {"status": "error", "class": "timeot"}  # expect: typeddict-item
    if attempt == 2:
        return {"status": "error", "class": "http", "retry_after_ms": 1.5}  # expect: typeddict-item
    return {"status": "ok"}  # expect: return-value


outcome = core.execute({"v": 1, "target": "t"}, effect)  # expect: typeddict-item
flag: str = outcome["from_cache"]  # expect: assignment
x = outcome["payloadd"]  # expect: typeddict-item
y: str = double(2)  # expect: assignment
double("2")  # expect: arg-type
'''


# The project's own mypy settings (strict), so that this test and a `mypy` run from
# the repository root check alike.
PROJECT_CONFIG = Path(__file__).resolve().parents[2] / "pyproject.toml"


def _mypy(cwd, *args):
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(PROJECT_CONFIG),
                           "--no-incremental", "--cache-dir", str(cwd / ".mypy_cache"), *args],
                          cwd=cwd, capture_output=True, text=True, timeout=600)


def test_the_installed_package_checks_clean_under_strict_mypy(tmp_path):
    assert tomllib.loads(PROJECT_CONFIG.read_text())["tool"]["mypy"]["strict"] is True
    done = _mypy(tmp_path, "-p", "trov_effects")
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_checks_user_code_against_the_typed_records(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(BAD)
    done = _mypy(tmp_path, "good.py", "bad.py")
    assert "error" in done.stdout, done.stdout + done.stderr
    found = set()
    for line in done.stdout.splitlines():
        if ": error: " in line:
            where, _, rest = line.partition(": error: ")
            found.add((where, rest.rsplit("[", 1)[-1].rstrip("]")))
    expected = {(f"bad.py:{n}", text.rsplit("# expect: ", 1)[1])
                for n, text in enumerate(BAD.splitlines(), 1) if "# expect: " in text}
    assert found == expected, done.stdout
