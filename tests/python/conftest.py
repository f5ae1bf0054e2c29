import asyncio
import re
import os
import subprocess
import time

import pytest

import trov_core

# The PostgreSQL server that scripts/test starts for the tests, if any.
PG_URL = os.environ.get("TROV_TEST_PG_URL")
need_pg = pytest.mark.skipif(not PG_URL, reason="TROV_TEST_PG_URL is not set (scripts/test starts a server)")


def psql(sql, db="postgres"):
    out = subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", f"{PG_URL}/{db}", "-c", sql],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


@pytest.fixture
def pg_db():
    """The URL of a new, empty database of this test's own."""
    name = f"trov_py_{os.getpid()}_{time.monotonic_ns()}"
    psql(f"CREATE DATABASE {name}")
    yield f"{PG_URL}/{name}"
    psql(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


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
