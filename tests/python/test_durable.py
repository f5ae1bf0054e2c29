"""@durable functions and the recovery of flows that a dead process left unfinished."""

import asyncio
import dataclasses
import logging
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import trov_core
from trov_effects import durable, recover, recovery_worker

HERE = Path(__file__).parent


@dataclasses.dataclass
class Order:
    id: str
    qty: int


def make(core, ran, fail_at=None):
    """A durable function of three steps whose effects count their runs."""

    @durable(core, name="orders.place")
    def place(order: Order, note: str = "") -> dict:
        total = 0
        for i in range(3):
            if fail_at == i:
                raise RuntimeError("card declined")
            out = core.execute({"v": 1, "target": "shop", "op": "POST /step", "args_hash": str(i)},
                               lambda n, i=i: ran.append((order.id, i)) or {"status": "ok", "payload": i * order.qty})
            total += out["payload"]
        return {"order": order.id, "total": total, "note": note}

    return place


def test_a_durable_call_runs_once_and_its_completed_flow_returns_the_recorded_value(jcore):
    ran = []
    place = make(jcore, ran)
    assert place(Order("a", 2), note="x") == {"order": "a", "total": 6, "note": "x"}
    assert len(ran) == 3
    # Called again with the same arguments: the recorded value, no step runs.
    assert place(Order("a", 2), note="x") == {"order": "a", "total": 6, "note": "x"}
    assert len(ran) == 3
    # Other arguments are another flow.
    assert place(Order("b", 1))["total"] == 3
    flows = jcore.flows_by_entrypoint("orders.place")
    assert [f["status"] for f in flows] == ["completed", "completed"]
    assert flows[0]["code_hash"] == place.__trov_durable__.code_hash


def test_an_exception_fails_the_flow_and_unrecordable_arguments_are_refused_up_front(jcore):
    ran = []
    with pytest.raises(RuntimeError, match="card declined"):
        make(jcore, ran, fail_at=1)(Order("a", 1))
    assert [f["status"] for f in jcore.flows_by_entrypoint("orders.place")] == ["failed"]

    @durable(jcore)
    def takes_anything(thing):
        return 1

    with pytest.raises(TypeError, match="argument 'thing' cannot be recorded"):
        takes_anything(object())
    assert jcore.flows_by_entrypoint(takes_anything.__trov_durable__.entrypoint) == []


def test_an_async_durable_function_replays_from_its_record(jcore, run):
    ran = []

    @durable(jcore, key=lambda user: f"user-{user}")
    async def greet(user: str) -> str:
        out = await jcore.execute_async({"v": 1, "target": "llm", "op": "chat"},
                                        lambda n: asyncio.sleep(0, {"status": "ok", "payload": f"hi {user}"}))
        ran.append(user)
        return out["payload"]

    assert run(greet("ann")) == "hi ann"
    assert run(greet("ann")) == "hi ann"
    assert ran == ["ann"]
    assert jcore.flows_by_entrypoint(greet.__trov_durable__.entrypoint)[0]["args_hash"] == "user-ann"


def crash_job(core, ledger):
    """A durable job of four steps; run with TROV_TEST_CRASH=1 its process dies inside
    step 3's effect (the first time)."""

    @durable(core, name="crash.job")
    def job(n: int) -> int:
        total = 0
        for i in range(4):
            def effect(attempt, i=i):
                with open(ledger, "a") as f:
                    f.write(f"{n} {i}\n")
                if os.environ.get("TROV_TEST_CRASH") == "1" and i == 2:
                    os.kill(os.getpid(), signal.SIGKILL)
                return {"status": "ok", "payload": i * n}
            total += core.execute({"v": 1, "target": "svc", "op": "step", "args_hash": str(i)}, effect)["payload"]
        return total

    return job


CRASHER = """
import sys, trov_core
from test_durable import crash_job
crash_job(trov_core.TrovCore(journal_path=sys.argv[1]), sys.argv[2])(1)
"""


def crash_a_job(path, ledger):
    proc = subprocess.run([sys.executable, "-c", CRASHER, path, str(ledger)], cwd=HERE,
                          env={**os.environ, "TROV_TEST_CRASH": "1"})
    assert proc.returncode == -signal.SIGKILL


def test_recover_resumes_a_dead_processs_flow_at_once_with_its_recorded_arguments(tmp_path, caplog):
    path, ledger = str(tmp_path / "j.db"), tmp_path / "ledger"
    crash_a_job(path, ledger)
    core = trov_core.TrovCore(journal_path=path)
    [flow] = core.incomplete_flows()
    assert flow["flow_id"].startswith("crash.job#") and flow["status"] == "running"
    # A flow entered by hand has no recorded arguments: skipped, never guessed.
    core.enter_flow("crash.job", "by-hand")
    core.exit_flow("failed")

    job = crash_job(core, ledger)
    with caplog.at_level(logging.WARNING, logger="trov_effects.durable"):
        # The dead holder ran on this machine: its lease is taken at once, no waiting.
        outcomes = recover(core, job)
    by_outcome = {o["outcome"]: o for o in outcomes}
    assert by_outcome["completed"]["result"] == 0 + 1 + 2 + 3
    assert by_outcome["skipped"]["flow_id"] == "crash.job#by-hand#"
    assert any("no recorded arguments" in r.getMessage() for r in caplog.records)
    # Steps 1 and 2 replayed; step 3 (interrupted inside its effect) and 4 ran again.
    assert ledger.read_text().split("\n")[:-1] == ["1 0", "1 1", "1 2", "1 2", "1 3"]
    assert recover(core, job) == [by_outcome["skipped"] | {"outcome": "skipped"}]


def test_dead_flows_are_revived_and_unfinished_ones_cancelled(jcore):
    ran = []
    place = make(jcore, ran, fail_at=0)
    for _ in range(3):
        with pytest.raises(RuntimeError):
            place(Order("a", 1))
    with pytest.raises(trov_core.TrovCoreError, match="attempt cap"):
        place(Order("a", 1))
    [flow] = jcore.incomplete_flows(expired=False)
    assert flow["status"] == "dead" and jcore.incomplete_flows() == []
    jcore.revive_flow(flow["flow_id"])
    assert [f["status"] for f in jcore.incomplete_flows()] == ["running"]
    fixed = make(jcore, ran)  # the same entry point, now working
    assert [o["outcome"] for o in recover(jcore, fixed)] == ["completed"]

    with pytest.raises(RuntimeError):
        make(jcore, ran, fail_at=2)(Order("b", 1))
    [failed] = jcore.incomplete_flows()
    jcore.cancel_flow(failed["flow_id"])
    assert jcore.incomplete_flows() == [] and recover(jcore, fixed) == []
    with pytest.raises(trov_core.TrovCoreError) as info:
        fixed(Order("b", 1))
    assert info.value.code == "TROV-E032"
    with pytest.raises(trov_core.TrovCoreError, match="is completed"):
        jcore.cancel_flow(jcore.flows_by_entrypoint("orders.place")[0]["flow_id"])


def test_a_recovery_worker_picks_up_what_a_dead_process_left(tmp_path, run):
    path, ledger = str(tmp_path / "j.db"), tmp_path / "ledger"
    core = trov_core.TrovCore(journal_path=path)
    job = crash_job(core, ledger)
    worker = recovery_worker(core, [job], every="50ms")
    try:
        crash_a_job(path, ledger)
        deadline = time.monotonic() + 20
        while not any(r["outcome"] == "completed" for r in worker.recovered):
            assert time.monotonic() < deadline, worker.recovered
            time.sleep(0.05)
    finally:
        worker.stop()
    assert worker.recovered[0]["result"] == 6
    assert core.incomplete_flows(expired=False) == []

    async def as_task():
        w = recovery_worker(core, [job], every=0.05)
        await asyncio.sleep(0.3)
        await w.stop_async()
        return w.rounds

    assert run(as_task()) >= 2
    with pytest.raises(TypeError, match="not a @durable function"):
        recovery_worker(core, [print])


def test_a_killed_holder_left_unreaped_is_taken_over_at_once(tmp_path):
    """A killed process whose parent has not reaped it (a container's pid 1 that never
    does) is a zombie: it still has its pid and start time, but runs nothing."""
    path, ledger = str(tmp_path / "j.db"), tmp_path / "ledger"
    proc = subprocess.Popen([sys.executable, "-c", CRASHER, path, str(ledger)], cwd=HERE,
                            env={**os.environ, "TROV_TEST_CRASH": "1"})
    try:
        stat = Path(f"/proc/{proc.pid}/stat")
        deadline = time.monotonic() + 30
        while stat.read_text().rsplit(")", 1)[1].split()[0] != "Z":
            assert time.monotonic() < deadline, "the child never died"
            time.sleep(0.01)
        core = trov_core.TrovCore(journal_path=path)
        [outcome] = recover(core, crash_job(core, ledger))
        assert outcome["outcome"] == "completed" and outcome["result"] == 0 + 1 + 2 + 3
    finally:
        proc.wait()
