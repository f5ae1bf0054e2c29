import asyncio
import re

import pytest

import trov_core


def req(target="api.example", op="GET /x", **extra):
    r = {"v": 1, "target": target, "op": op}
    r.update(extra)
    return r


def ok(payload=None):
    return lambda attempt: {"status": "ok", "payload": payload}


def fixed_message(record):
    """A core log record's fixed message, without the fields its text ends with
    ("trov.call (target=%s, ...)" is "trov.call")."""
    return re.sub(r" \((\w+=%s, )*\w+=%s\)$", "", record.msg)


@pytest.fixture
def core():
    return trov_core.TrovCore()


@pytest.fixture
def jcore(tmp_path):
    """A handle with a journal of its own, for durable flows."""
    return trov_core.TrovCore(journal_path=str(tmp_path / "journal.db"))


@pytest.fixture
def paused():
    return trov_core.TrovCore(paused=True)


try:
    import uvloop
except ImportError:  # pragma: no cover - installed by the test script
    uvloop = None

# The event loops every asynchronous test runs on.
LOOPS = ["asyncio"] + (["uvloop"] if uvloop else [])


@pytest.fixture(params=LOOPS)
def run(request):
    """Runs a coroutine to its end on a new loop of each kind."""
    return uvloop.run if request.param == "uvloop" else asyncio.run


@pytest.fixture(scope="session")
def fault_server():
    from fault_server import FaultServer

    server = FaultServer()
    yield server
    server.stop()
