import pytest

import trov_core


def req(target="api.example", op="GET /x", **extra):
    r = {"v": 1, "target": target, "op": op}
    r.update(extra)
    return r


def ok(payload=None):
    return lambda attempt: {"status": "ok", "payload": payload}


@pytest.fixture
def core():
    return trov_core.TrovCore()


@pytest.fixture
def paused():
    return trov_core.TrovCore(paused=True)
