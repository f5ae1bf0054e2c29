"""Calls outside a flow start without the layer chain's coroutine frames and hand
over to the coroutine where something has to wait; a handle switched with
`_testing_full_path(True)` runs the coroutine from the start. For every kind of
hand-over both must show the same, synchronously and asynchronously: the outcomes,
the report, the live event feed and the log records."""

import asyncio
import json
import logging
import re

import pytest

import trov_core
from conftest import req


def ok(payload):
    return {"status": "ok", "payload": payload}


def err(status, **extra):
    return {"status": "error", "class": "http", "http_status": status, "message": f"status {status}", **extra}


RAISE = object()  # the effect raises instead of returning
HANG = object()  # the effect never answers (asynchronous calls only: its deadline ends it)


class Script:
    """An effect answering attempt n with the n-th entry (the last one repeats)."""

    def __init__(self, *answers):
        self.answers = answers

    def answer(self, n):
        a = self.answers[min(n, len(self.answers)) - 1]
        if a is RAISE:
            raise ValueError("effect broke")
        return a

    def sync(self, n):
        a = self.answer(n)
        assert a is not HANG
        return a

    async def aio(self, n):
        await asyncio.sleep(0)
        a = self.answer(n)
        if a is HANG:
            await asyncio.Event().wait()
        return a


LAYERS = {"retry": {"attempts": 3, "schedule": "fixed(100ms)"},
          "breaker": {"failures": 5, "cooldown": "15s"}, "rate": "1000/s"}
ONE_SHOT_BREAKER = {"retry": {"attempts": 1}, "breaker": {"failures": 1, "cooldown": "1m"}}
POLL = {"poll": {"interval": "1s", "deadline": "10s", "until": {"field": "state", "terminal": ["done"]}}}

# (name, the target's policy, calls: (request keys, script, ms the clock moves first))
SCENARIOS = [
    ("nothing waits", LAYERS, [({}, Script(ok({"n": 1})), 0), ({}, Script(ok(2)), 0)]),
    # Without a policy the default retry jitters its back-off: no retry here.
    ("no policy", {}, [({}, Script(ok(1)), 0), ({}, Script(err(400)), 0)]),
    ("throttle wait", {"rate": "1/s", "retry": {"attempts": 2, "schedule": "fixed(50ms)"}},
     [({}, Script(ok(1)), 0), ({}, Script(ok(2)), 0), ({}, Script(err(503), ok(3)), 0)]),
    ("breaker open, then half-open probes", ONE_SHOT_BREAKER,
     [({}, Script(err(500)), 0), ({}, Script(ok(1)), 0), ({}, Script(err(500)), 60_000),
      ({}, Script(ok(2)), 60_000), ({}, Script(ok(3)), 0)]),
    ("first attempt fails and is retried", LAYERS,
     [({}, Script(err(503), err(503, retry_after_ms=250), ok(7)), 0), ({}, Script(RAISE, ok(8)), 0)]),
    ("first attempt fails for good", LAYERS,
     [({}, Script(err(400)), 0), ({"idempotent": False}, Script(err(503)), 0),
      ({}, Script(err(500)), 0), ({}, Script(RAISE), 0)]),
    ("cache miss then hit", {"cache": {"ttl": "1h"}, "rate": "1000/s"},
     [({"args_hash": "h1"}, Script(ok({"v": 1})), 0), ({"args_hash": "h1"}, Script(ok({"v": 2})), 0),
      ({}, Script(ok({"v": 3})), 0)]),
    ("timeout configured", {"timeout": "2s", "retry": {"attempts": 2, "schedule": "fixed(10ms)"}},
     [({}, Script(ok(1)), 0), ({}, Script(err(503), ok(2)), 0), ({"idempotent": False}, Script(ok(3)), 0)]),
    ("poll", POLL, [({"op": "GET /job"}, Script(ok({"state": "running"}), ok({"state": "done"})), 0),
                    ({"op": "POST /job"}, Script(ok({"state": "running"})), 0)]),
]
# Only an asynchronous effect can be left behind by its deadline.
ASYNC_ONLY = [
    ("a deadline passes", {"timeout": "2s", "retry": {"attempts": 2, "schedule": "fixed(10ms)"}},
     [({}, Script(HANG, ok(1)), 0), ({}, Script(HANG), 0)]),
]


class Records(logging.Handler):
    """Every core record as its text, without the span's duration."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        text = re.sub(r",? ?duration_ms=[^,)]*", "", record.getMessage())
        self.lines.append(f"{record.levelno} {record.name} {text}")


@pytest.fixture
def recorded():
    logger = logging.getLogger("trovrun_core")
    handler = Records()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)


def show(core, tmp, handler, outcomes):
    """What a run showed, with the feed's run id (it names the feed) left out."""
    core.flush_events()
    (feed,) = (tmp / ".trov" / "events").glob("*.ndjson")
    lines = feed.read_text().splitlines()
    run = json.loads(lines[0])["run"]
    unname = lambda text: text.replace(run, "RUN")  # noqa: E731
    return {"outcomes": [unname(json.dumps(o, sort_keys=True)) for o in outcomes],
            "report": core.report(),
            "events": [unname(line) for line in lines[1:]],
            "logs": [unname(line) for line in handler.lines]}


def fresh_core(tmp, monkeypatch, handler, policy, full_path):
    """A paused handle whose feed goes to `tmp`, with nothing recorded yet."""
    tmp.mkdir()
    monkeypatch.chdir(tmp)
    handler.lines.clear()
    core = trov_core.TrovCore(paused=True)
    core._testing_full_path(full_path)
    core.configure({"target": {"svc": policy}})
    return core


def play(tmp, monkeypatch, handler, policy, calls, asynchronous, full_path):
    core = fresh_core(tmp, monkeypatch, handler, policy, full_path)
    outcomes = []

    async def run_async():
        for keys, script, advance in calls:
            core.advance_clock(advance)
            outcomes.append(await core.execute_async(req("svc", **{"idempotent": True, **keys}), script.aio))

    if asynchronous:
        asyncio.run(run_async())
    else:
        for keys, script, advance in calls:
            core.advance_clock(advance)
            outcomes.append(core.execute(req("svc", **{"idempotent": True, **keys}), script.sync))
    return show(core, tmp, handler, outcomes)


@pytest.mark.parametrize("asynchronous", [False, True], ids=["execute", "execute_async"])
@pytest.mark.parametrize("name, policy, calls", SCENARIOS + ASYNC_ONLY, ids=[s[0] for s in SCENARIOS + ASYNC_ONLY])
def test_every_hand_over_shows_what_the_whole_coroutine_shows(tmp_path, monkeypatch, recorded, name, policy, calls,
                                                              asynchronous):
    if not asynchronous and name in {s[0] for s in ASYNC_ONLY}:
        pytest.skip("a synchronous effect always runs to its end")
    monkeypatch.setenv("TROV_EVENTS", "1")
    full = play(tmp_path / "full", monkeypatch, recorded, policy, calls, asynchronous, True)
    fast = play(tmp_path / "fast", monkeypatch, recorded, policy, calls, asynchronous, False)
    assert full["outcomes"] and full["events"] and full["logs"]
    assert fast == full


def test_a_call_cancelled_in_its_first_attempt_ends_alike(tmp_path, monkeypatch, recorded):
    monkeypatch.setenv("TROV_EVENTS", "1")

    def cancelled(tmp, full_path):
        core = fresh_core(tmp, monkeypatch, recorded, LAYERS, full_path)

        async def main():
            started = asyncio.Event()

            async def effect(n):
                started.set()
                await asyncio.Event().wait()

            task = asyncio.ensure_future(core.execute_async(req("svc", idempotent=True), effect))
            await started.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return await core.execute_async(req("svc", idempotent=True), Script(ok(1)).aio)

        return show(core, tmp, recorded, [asyncio.run(main())])

    full = cancelled(tmp_path / "full", True)
    assert any('"abandoned"' in e for e in full["events"])
    assert cancelled(tmp_path / "fast", False) == full


@pytest.mark.parametrize("asynchronous", [False, True], ids=["execute", "execute_async"])
def test_calls_inside_a_flow_are_its_steps_on_either_path(tmp_path, asynchronous):
    # A flow's calls take the coroutine whatever the switch says: each is a journaled
    # step, replayed when the flow is entered again.
    shown = []
    for full_path in (True, False):
        core = trov_core.TrovCore(journal_path=str(tmp_path / f"{full_path}.db"))
        core._testing_full_path(full_path)
        core.configure({"target": {"svc": LAYERS}})
        runs = []

        def effect(n, runs=runs):
            runs.append(n)
            return ok(len(runs))

        async def aeffect(n, effect=effect):
            return effect(n)

        async def in_scope(core=core):
            async with core.flow("f", "h"):
                return [await core.execute_async(req("svc", args_hash=str(i)), aeffect) for i in range(2)]

        def handle_wide(core=core):
            core.enter_flow("f", "h")
            try:
                return [core.execute(req("svc", args_hash=str(i)), effect) for i in range(2)]
            finally:
                core.exit_flow("completed")

        first = asyncio.run(in_scope()) if asynchronous else handle_wide()
        again = asyncio.run(in_scope()) if asynchronous else handle_wide()
        assert [o["replayed"] for o in first + again] == [False, False, True, True]
        assert runs == [1, 1]
        steps = [(s["step_key"], s["status"]) for s in core.steps_for_flow("f#h#")][1:]
        assert steps == [("svc#0", "ok"), ("svc#1", "ok")]
        shown.append([(o["result"], o["payload"], o["attempts"]) for o in first + again])
    assert shown[0] == shown[1]
