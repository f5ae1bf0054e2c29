"""Durable flows through the handle: entering, replaying, divergence, value steps,
the journal listings, and the lease between processes."""

import asyncio
import logging
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import trov_core
from conftest import fixed_message, req

E = trov_core.TrovCoreError


class Effects:
    """Effects that count their runs per name."""

    def __init__(self):
        self.runs = []

    def ok(self, name, payload=None):
        def effect(n):
            self.runs.append(name)
            return {"status": "ok", "payload": payload if payload is not None else {"from": name}}
        return effect

    def fail(self, name, cls="http", status=503):
        def effect(n):
            self.runs.append(name)
            return {"status": "error", "class": cls, "http_status": status, "message": "down"}
        return effect


def call(core, target, effect, **extra):
    return core.execute(req(target=target, **extra), effect)


def keys(core, flow_id="main#h#"):
    return [s["step_key"] for s in core.steps_for_flow(flow_id)]


def raises(code, fn, *args, **kwargs):
    with pytest.raises(E) as info:
        fn(*args, **kwargs)
    assert info.value.code == code, info.value.message
    return info.value.message


def test_first_run_then_resume_then_pure_replay(jcore):
    fx = Effects()

    def run():
        return [call(jcore, t, fx.ok(t)) for t in ("a", "b", "c")]

    assert jcore.enter_flow("main", "h") == {"flow_id": "main#h#", "replay": False, "status": "running"}
    first = run()
    assert [o["replayed"] for o in first] == [False] * 3
    assert fx.runs == ["a", "b", "c"]
    steps = jcore.steps_for_flow("main#h#")
    assert [(s["step_key"], s["kind"], s["status"], s["attempt"]) for s in steps] == [
        ("flow:attempt", "marker", "ok", 1), ("a#-", "effect", "ok", 1),
        ("b#-", "effect", "ok", 1), ("c#-", "effect", "ok", 1)]
    assert steps[1]["payload"] == {"from": "a"} and steps[1]["ended_at"] >= steps[1]["started_at"]

    # Entered again without completing (a crash): every step replays, nothing runs
    # and nothing but the attempt counter is written.
    jcore.enter_flow("main", "h")
    again = run()
    assert fx.runs == ["a", "b", "c"]
    assert [o["replayed"] for o in again] == [True] * 3
    assert [o["payload"] for o in again] == [o["payload"] for o in first]
    assert [o["trace_id"] for o in again] == [f"flow-main#h#-s{i}" for i in (1, 2, 3)]
    assert again[0]["attempts"] == 1 and again[0]["waits_ms"] == [] and again[0]["breaker"] == "closed"
    assert jcore.steps_for_flow("main#h#")[0]["attempt"] == 2
    assert jcore.steps_for_flow("main#h#")[1:] == steps[1:]
    jcore.exit_flow("completed")

    # A completed flow is a pure replay: no lease, no attempt counted, and a step
    # past its record is refused without running.
    for _ in range(4):
        assert jcore.enter_flow("main", "h") == {"flow_id": "main#h#", "replay": True, "status": "completed"}
        assert [o["replayed"] for o in run()] == [True] * 3
        extra = call(jcore, "d", fx.ok("d"))
        assert extra["replayed"] is False and extra["error"]["code"] == "TROV-E031"
        assert extra["error"]["message"] == (
            "flow main#h# replay reached unrecorded step 4 (d#-); the completed flow's code changed (TROV-E031)")
        jcore.exit_flow("failed")  # changes nothing on a completed flow
    assert fx.runs == ["a", "b", "c"]
    assert jcore.steps_for_flow("main#h#")[0]["attempt"] == 2
    assert [f["status"] for f in jcore.flows_by_entrypoint("main")] == ["completed"]
    # Outside a flow the outcome has no `replayed`.
    assert "replayed" not in call(jcore, "a", fx.ok("a"))


def test_a_recorded_failure_replays_as_e015_with_its_class_and_attempts(jcore):
    jcore.configure({"defaults": {"outbound": {"retry": {"attempts": 2, "schedule": "fixed(0ms)"}}}})
    fx = Effects()
    jcore.enter_flow("main", "h")
    live = call(jcore, "a", fx.fail("a"), idempotent=True)
    assert live["error"]["code"] != "TROV-E015" and live["attempts"] == 2
    jcore.enter_flow("main", "h")
    replayed = call(jcore, "a", fx.fail("a"), idempotent=True)
    assert fx.runs == ["a", "a"]
    assert replayed["replayed"] is True and replayed["result"] == "error" and replayed["attempts"] == 2
    assert replayed["error"] == {"code": "TROV-E015", "class": "http", "message": "replayed failed step"}


def test_attempt_cap_marks_the_flow_dead(jcore):
    for attempt in (1, 2, 3):
        jcore.enter_flow("main", "h")
        assert jcore.steps_for_flow("main#h#")[0]["attempt"] == attempt
    msg = raises("TROV-E032", jcore.enter_flow, "main", "h")
    assert msg == "flow main#h# exceeded its 3 attempt cap; marked dead"
    assert raises("TROV-E032", jcore.enter_flow, "main", "h") == "flow main#h# is dead; refusing to resume"
    assert jcore.flows_by_entrypoint("main")[0]["status"] == "dead"


def test_a_failed_flow_is_reset_to_running_and_reports_failed(jcore):
    jcore.enter_flow("main", "h")
    jcore.exit_flow("failed")
    assert jcore.flows_by_entrypoint("main")[0]["status"] == "failed"
    assert jcore.enter_flow("main", "h")["status"] == "failed"
    assert jcore.flows_by_entrypoint("main")[0]["status"] == "running"


def test_identity(jcore):
    assert jcore.enter_flow("main", "h", explicit_key="")["flow_id"] == "main#h#"
    assert jcore.enter_flow("main", "h", explicit_key="k")["flow_id"] == "main#h#k"
    assert jcore.enter_flow(entrypoint="e", args_hash="x", code_hash="c1", explicit_key=None,
                            lease_ms=5000)["flow_id"] == "e#x#"
    with pytest.raises(TypeError, match="args_hash"):
        jcore.enter_flow("main", 3)
    with pytest.raises(OverflowError, match="lease_ms"):
        jcore.enter_flow("main", "h", lease_ms=-1)


def diverge(jcore, mode, code_hash_second="c1"):
    """Runs a, b, c; then a run whose second call goes to x instead of b."""
    if mode is not None:
        jcore.configure({"flows": {"on_nondeterminism": mode}})
    fx = Effects()
    jcore.enter_flow("main", "h", code_hash="c1")
    for t in "abc":
        call(jcore, t, fx.ok(t))
    jcore.enter_flow("main", "h", code_hash=code_hash_second)
    fx.runs.clear()
    outcomes = [call(jcore, t, fx.ok(t)) for t in "axc"]
    return fx, outcomes


def test_divergence_refused_under_fail(jcore, caplog):
    fx, outcomes = diverge(jcore, None)
    assert [o["replayed"] for o in outcomes] == [True, False, True]
    assert outcomes[1]["error"] == {
        "code": "TROV-E031", "class": "other",
        "message": "flow main#h# diverged at step 2: expected b#-, got x#- (TROV-E031)"}
    assert outcomes[1]["attempts"] == 0 and outcomes[1]["trace_id"] == "flow-main#h#-s2"
    assert fx.runs == []
    assert keys(jcore) == ["flow:attempt", "a#-", "b#-", "c#-"]


@pytest.mark.parametrize("mode,code_hash,expected", [
    ("warn", "c1", ["flow:attempt", "a#-", "flow:branch:warn", "x#-", "c#-"]),
    (None, "c2", ["flow:attempt", "a#-", "flow:branch:warn", "x#-", "c#-"]),  # fail, but the code changed
    ("branch", "c1", ["flow:attempt", "a#-", "b#-", "c#-", "flow:branch:branch", "x#-", "c#-"]),
])
def test_divergence_let_through_branches(jcore, caplog, mode, code_hash, expected):
    caplog.set_level(logging.WARNING, logger="trovrun_core.flow")
    fx, outcomes = diverge(jcore, mode, code_hash)
    # After the divergence every step runs live, the replayable c included.
    assert [o["replayed"] for o in outcomes] == [True, False, False]
    assert fx.runs == ["x", "c"]
    assert keys(jcore) == expected
    marker = next(s for s in jcore.steps_for_flow("main#h#") if s["step_key"].startswith("flow:branch"))
    assert marker["payload"] == {"expected": "b#-", "mode": mode or "warn", "observed": "x#-"}
    assert any(fixed_message(r) == "flow nondeterminism; abandoning replay" for r in caplog.records)


def test_a_step_interrupted_mid_effect_runs_again_with_its_idempotency_key(jcore):
    fx = Effects()

    def crash(n):
        raise KeyboardInterrupt

    jcore.enter_flow("main", "h")
    call(jcore, "a", fx.ok("a"))
    with pytest.raises(KeyboardInterrupt):
        jcore.execute(req(target="b", args_hash="q"), crash, idempotency_key="idem-1")
    steps = jcore.steps_for_flow("main#h#")
    assert steps[2]["status"] == "running" and steps[2]["payload"] == {"idempotency_key": "idem-1"}
    assert steps[2]["ended_at"] is None and steps[2]["attempt"] == 0

    # The same process re-enters at once (it holds the lease).
    jcore.enter_flow("main", "h")
    assert jcore.recorded_idempotency_key("b#q") is None  # step 1 comes first
    assert call(jcore, "a", fx.ok("a"))["replayed"] is True
    assert jcore.recorded_idempotency_key("other#-") is None
    assert jcore.recorded_idempotency_key("b#q") == "idem-1"
    assert jcore.recorded_idempotency_key("b#q") == "idem-1"  # peeking consumes no seq
    again = jcore.execute(req(target="b", args_hash="q"), fx.ok("b"), idempotency_key="idem-1")
    assert again["replayed"] is False and fx.runs == ["a", "b"]
    assert [s["status"] for s in jcore.steps_for_flow("main#h#")] == ["ok", "ok", "ok"]
    assert jcore.recorded_idempotency_key("b#q") is None  # finished now
    jcore.exit_flow("completed")
    assert jcore.recorded_idempotency_key("b#q") is None  # no flow open


def test_value_steps(jcore):
    jcore.enter_flow("main", "h")
    assert jcore.journal_time("py:time.time#-", 1000) == 1000
    assert jcore.journal_random("py:random#-", b"\x01\x02\x03") == b"\x01\x02\x03"
    assert jcore.journal_random("py:random#-", []) == b""
    assert jcore.journal_random("py:random#-", [7, 255]) == b"\x07\xff"
    for bad in ("text", 3):
        with pytest.raises(TypeError, match="data"):
            jcore.journal_random("py:random#-", bad)

    jcore.enter_flow("main", "h")
    assert jcore.journal_time("py:time.time#-", 99999) == 1000
    assert jcore.journal_random("py:random#-", b"zzz") == b"\x01\x02\x03"
    assert jcore.journal_random("py:random#-", b"zzz") == b""
    assert jcore.journal_random("py:random#-", b"zzz") == b"\x07\xff"
    # Past the record: live, and recorded.
    assert jcore.journal_time("py:time.time#-", 5) == 5
    steps = jcore.steps_for_flow("main#h#")
    assert [(s["kind"], s["attempt"]) for s in steps[1:]] == [("time", 0), ("random", 0), ("random", 0),
                                                               ("random", 0), ("time", 0)]
    assert steps[1]["payload"] == 1000
    jcore.exit_flow("completed")

    # A completed flow: reads replay; one past the record is refused.
    jcore.enter_flow("main", "h")
    assert jcore.journal_time("py:time.time#-", 1) == 1000
    for _ in range(3):
        jcore.journal_random("py:random#-", b"")
    assert jcore.journal_time("py:time.time#-", 1) == 5
    msg = raises("TROV-E031", jcore.journal_time, "py:time.time#-", 1)
    assert msg == ("flow main#h# replay reached unrecorded step 6 (py:time.time#-); "
                   "the completed flow's code changed (TROV-E031)")


def test_value_step_divergence_and_reads_inside_effects(jcore):
    fx = Effects()
    jcore.enter_flow("main", "h")
    inside = []

    def effect(n):
        # Inside a synchronous effect: the live value, no seq consumed, flow or not.
        inside.append(jcore.journal_time("py:time.time#-", 42))
        inside.append(jcore.journal_random("py:random#-", b"r"))
        inside.append(jcore.recorded_idempotency_key("a#-"))
        return {"status": "ok", "payload": 1}

    call(jcore, "a", effect)
    assert inside == [42, b"r", None]
    assert keys(jcore) == ["flow:attempt", "a#-"]

    jcore.enter_flow("main", "h")
    msg = raises("TROV-E031", jcore.journal_time, "py:time.time#-", 7)
    assert msg == "flow main#h# diverged at step 1: expected a#-, got py:time.time#- (TROV-E031)"
    # The refused read consumed seq 1: the effect call is planned against seq 2.
    assert call(jcore, "a", fx.ok("a"))["replayed"] is False
    jcore.exit_flow("completed")


def test_surface_without_a_flow_or_a_journal(core, jcore, paused):
    assert jcore.exit_flow("completed") is None
    assert raises("TROV-E040", jcore.exit_flow, "done") == 'exit_flow status must be "completed" or "failed", got "done"'
    assert raises("TROV-E040", core.exit_flow, 'x"y') == 'exit_flow status must be "completed" or "failed", got "x\\"y"'
    assert raises("TROV-E040", jcore.journal_time, "k", 1) == "journal_time called outside a flow"
    assert raises("TROV-E040", jcore.journal_random, "k", b"") == "journal_random called outside a flow"
    assert jcore.execute(req(), lambda n: {"status": "ok", "payload": jcore.journal_time("k", 9)})["payload"] == 9
    assert jcore.recorded_idempotency_key("a#-") is None
    assert jcore.flows_by_entrypoint("never") == []
    assert jcore.steps_for_flow("never#-#") == []
    tier2 = ("Tier 2 durable flows require a native core with a journal; this core is in-memory. "
             "Pass a journal_path (the front end attaches one under .trov/).")
    for method, args in [("enter_flow", ("m", "h")), ("steps_for_flow", ("m#h#",)), ("flows_by_entrypoint", ("m",))]:
        assert raises("TROV-E040", getattr(core, method), *args) == tier2
    paused.advance_clock(0)
    assert raises("TROV-E040", core.advance_clock, 0).startswith("advance_clock requires a paused=True handle")


def test_steps_and_flows_listings(jcore):
    jcore.enter_flow("main", "h1", code_hash="c")
    call(jcore, "a", lambda n: {"status": "ok", "payload": [1, 2.5, "x", None, {"k": True}]})
    call(jcore, "b", lambda n: {"status": "error", "class": "conn", "message": "reset"})
    jcore.exit_flow("completed")
    jcore.enter_flow("main", "h2")
    steps = jcore.steps_for_flow("main#h1#")
    assert [list(s) for s in steps] == [["attempt", "ended_at", "kind", "payload", "started_at", "status",
                                         "step_key"]] * 3
    assert steps[1]["payload"] == [1, 2.5, "x", None, {"k": True}]
    assert (steps[2]["status"], steps[2]["payload"]) == ("error", None)
    flows = jcore.flows_by_entrypoint("main")
    assert [list(f) for f in flows] == [["args_hash", "code_hash", "created_at", "entrypoint", "flow_id",
                                         "status", "updated_at"]] * 2
    assert [(f["flow_id"], f["code_hash"], f["status"]) for f in flows] == [
        ("main#h1#", "c", "completed"), ("main#h2#", None, "running")]


def test_corrupt_rows_are_reported_never_a_crash(tmp_path, caplog):
    path = str(tmp_path / "j.db")
    core = trov_core.TrovCore(journal_path=path)
    core.enter_flow("main", "h")
    call(core, "a", lambda n: {"status": "ok", "payload": 1})
    db = sqlite3.connect(path)
    db.execute("UPDATE steps SET error_class = 'bogus' WHERE seq = 1")
    db.commit()
    msg = raises("TROV-E040", core.steps_for_flow, "main#h#")
    assert msg.startswith("steps_for_flow: ") and "steps.error_class" in msg and '"bogus"' in msg
    # A step planned against the corrupt row is refused: not knowing what the
    # journal holds is no licence to run a step that may have finished.
    caplog.set_level(logging.WARNING, logger="trovrun_core.flow")
    core.enter_flow("main", "h")
    ran = []
    msg = raises("TROV-E040", call, core, "a", lambda n: ran.append(n) or {"status": "ok", "payload": 2})
    assert "step 1 (a#-) was not run" in msg and '"bogus"' in msg
    assert ran == []
    assert any(fixed_message(r) == "step_at failed; refusing the step" for r in caplog.records)
    db.execute("UPDATE steps SET attempt = -5 WHERE seq = 0")
    db.commit()
    msg = raises("TROV-E040", core.enter_flow, "main", "h")
    assert msg.startswith("attempt lookup failed: ") and "steps.attempt" in msg
    db.close()


# ---- Asynchronous steps ------------------------------------------------------


def test_gathered_async_steps_are_journaled_in_call_order_and_replay(jcore, run):
    order = []

    def effect(name, delay):
        async def fn(n):
            order.append(name)
            await asyncio.sleep(delay)
            return {"status": "ok", "payload": name}
        return fn

    async def flow():
        calls = [jcore.execute_async(req(target=t), effect(t, d)) for t, d in (("a", 0.03), ("b", 0), ("c", 0.01))]
        return await asyncio.gather(*calls)

    jcore.enter_flow("main", "h")
    first = run(flow())
    assert order == ["a", "b", "c"] and [o["replayed"] for o in first] == [False] * 3
    assert keys(jcore) == ["flow:attempt", "a#-", "b#-", "c#-"]
    jcore.enter_flow("main", "h")
    again = run(flow())
    assert order == ["a", "b", "c"]
    assert [(o["payload"], o["replayed"]) for o in again] == [("a", True), ("b", True), ("c", True)]
    jcore.exit_flow("completed")


def test_a_cancelled_async_step_stays_running_and_frees_the_flow(jcore, run):
    async def flow():
        started = asyncio.Event()

        async def slow(n):
            started.set()
            await asyncio.sleep(30)

        task = asyncio.ensure_future(jcore.execute_async(req(target="slow"), slow, idempotency_key="k1"))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The next step is not blocked by the cancelled one.
        return await asyncio.wait_for(jcore.execute_async(req(target="next"), ok_async), 10)

    async def ok_async(n):
        return {"status": "ok", "payload": "next"}

    jcore.enter_flow("main", "h")
    assert run(flow())["payload"] == "next"
    steps = jcore.steps_for_flow("main#h#")
    assert [(s["step_key"], s["status"]) for s in steps] == [("flow:attempt", "ok"), ("slow#-", "running"),
                                                               ("next#-", "ok")]
    assert steps[1]["payload"] == {"idempotency_key": "k1"}


def test_a_blocking_flow_method_on_the_loop_thread_of_a_running_step_is_refused(jcore, run):
    async def flow():
        jcore.enter_flow("main", "h")

        async def effect(n):
            await asyncio.sleep(0.05)
            return {"status": "ok", "payload": 1}

        step = asyncio.ensure_future(jcore.execute_async(req(), effect))
        await asyncio.sleep(0.01)  # the step holds the flow, waiting on this loop
        for method, args in [("journal_time", ("k", 1)), ("exit_flow", ("completed",)),
                             ("execute", (req(), lambda n: None))]:
            msg = raises("TROV-E040", getattr(jcore, method), *args)
            assert msg.startswith("waiting for the active flow here would never end")
        assert jcore.recorded_idempotency_key("a#-") is None  # never raises
        assert (await step)["result"] == "ok"
        assert jcore.journal_time("k", 1) == 1  # free again
        jcore.exit_flow("completed")

    run(flow())


# ---- Two processes -------------------------------------------------------------

HOLDER = textwrap.dedent("""
    import sys, time, trov_core
    core = trov_core.TrovCore(journal_path=sys.argv[1])
    core.enter_flow("main", "h", lease_ms=int(sys.argv[2]))
    print("entered", flush=True)
    sys.stdin.readline()          # held until told to go on (or killed, or stopped)
    out = core.execute({"v": 1, "target": "a", "op": "x"},
                       lambda n: print("EFFECT RAN", flush=True) or {"status": "ok", "payload": 1})
    print(out["result"], out.get("error", {}).get("code"), flush=True)
""")


def start_holder(path, lease_ms):
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, path, str(lease_ms)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "entered"
    return proc


def test_another_process_is_refused_while_the_lease_is_held_and_takes_over_when_it_lapses(tmp_path):
    path = str(tmp_path / "j.db")
    holder = start_holder(path, 300)
    core = trov_core.TrovCore(journal_path=path)
    try:
        # The heartbeat keeps the lease alive well past its 300 ms.
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            msg = raises("TROV-E030", core.enter_flow, "main", "h")
            time.sleep(0.1)
        assert msg.startswith("flow main#h# is leased by another holder (pid-")
        assert "ms of its lease left); not resuming." in msg and "TROV-E030" not in msg
    finally:
        holder.kill()
        holder.wait()
    # A killed holder's lease lapses after one lease period.
    deadline = time.monotonic() + 10
    while True:
        try:
            core.enter_flow("main", "h")
            break
        except E as e:
            assert e.code == "TROV-E030" and time.monotonic() < deadline
            time.sleep(0.05)
    # The refusals counted no attempt.
    assert core.steps_for_flow("main#h#")[0]["attempt"] == 2
    core.exit_flow("completed")
    assert core.enter_flow("main", "h")["replay"] is True


def test_a_process_that_lost_its_lease_refuses_to_run_a_live_step(tmp_path):
    path = str(tmp_path / "j.db")
    holder = start_holder(path, 200)
    try:
        holder.send_signal(signal.SIGSTOP)  # its heartbeat stops with it
        core = trov_core.TrovCore(journal_path=path)
        deadline = time.monotonic() + 10
        while True:
            try:
                core.enter_flow("main", "h")
                break
            except E:
                assert time.monotonic() < deadline
                time.sleep(0.05)
        # The new holder has the flow; the old one, woken up, must not run step 1.
        holder.send_signal(signal.SIGCONT)
        out, _ = holder.communicate("go\n", timeout=30)
        assert "EFFECT RAN" not in out
        assert out.split()[-2:] == ["error", "TROV-E030"]
        core.exit_flow("completed")
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()


def test_the_decorator_rebuilds_its_value_on_replay(jcore):
    import dataclasses
    from trov_effects import resilient

    @dataclasses.dataclass
    class Reply:
        text: str
        tokens: int

    calls = []

    @resilient(jcore, target="llm", op="POST /chat")
    def ask(question: str) -> Reply:
        calls.append(question)
        return Reply(question.upper(), len(question))

    jcore.enter_flow("main", "h")
    first = ask("hi")
    jcore.exit_flow("completed")
    jcore.enter_flow("main", "h")
    again = ask("hi")
    assert calls == ["hi"]
    assert isinstance(again, Reply) and again == first == Reply("HI", 2)
