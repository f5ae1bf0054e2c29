"""Durable flows fail the way fleets fail: paused processes, contenders, equal pids,
forks, a locked or full journal, a restarted server, damaged rows. Effect runs are
counted in an external ledger, and no run may report a step done that the journal
does not hold."""

import asyncio
import json
import os
import queue
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import trov_core
from conftest import PG_URL, fixed_message, psql
from test_journal_selection import PG_CTL

HERE = Path(__file__).parent
CHILD = str(HERE / "fence_child.py")
FLOW = "fence.flow#h#"
LEASE_MS = 300
PAST_LEASE = 0.8  # seconds: well past one lease


@pytest.fixture(params=["sqlite", "pg"])
def journal(request, tmp_path):
    """Where the flow is journaled: an SQLite file, or a new PostgreSQL database."""
    if request.param == "sqlite":
        yield str(tmp_path / "j.db")
        return
    if not PG_URL:
        pytest.skip("TROV_TEST_PG_URL is not set (scripts/test starts a server)")
    name = f"trov_fence_{os.getpid()}_{time.monotonic_ns()}"
    psql(f"CREATE DATABASE {name}")
    yield f"{PG_URL}/{name}"
    psql(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def open_core(journal):
    if journal.startswith("postgres"):
        core = trov_core.TrovCore()
        core.configure({"journal": journal})
        return core
    return trov_core.TrovCore(journal_path=journal)


def step(core, name, value, runs=None):
    def effect(attempt):
        if runs is not None:
            runs.append(name)
        return {"status": "ok", "payload": value}
    return core.execute({"v": 1, "target": name, "op": "step"}, effect)


def raises(code, fn, *args, **kwargs):
    with pytest.raises(trov_core.TrovCoreError) as info:
        fn(*args, **kwargs)
    assert info.value.code == code, info.value.message
    return info.value.message


def ledger_runs(path):
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


class Child:
    """A fence_child.py process, driven one command at a time."""

    def __init__(self, journal, ledger, tag, lease_ms=LEASE_MS, prefix=()):
        self.proc = subprocess.Popen([*prefix, sys.executable, CHILD, journal, str(ledger), tag, str(lease_ms)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=HERE)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        self.ready = self.read()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def read(self, timeout=30):
        line = self.lines.get(timeout=timeout)
        assert line is not None, f"child ended with {self.proc.wait()}"
        return line

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def ask(self, text, timeout=30):
        self.send(text)
        return self.read(timeout)

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def children():
    made = []
    yield lambda *a, **k: made.append(Child(*a, **k)) or made[-1]
    for c in made:
        try:
            c.signal(signal.SIGCONT)
        except ProcessLookupError:
            pass
        c.close()


def enter_when_lapsed(core, **kwargs):
    deadline = time.monotonic() + 10
    while True:
        try:
            return core.enter_flow("fence.flow", "h", **kwargs)
        except trov_core.TrovCoreError as e:
            assert e.code == "TROV-E030" and time.monotonic() < deadline, e
            time.sleep(0.05)


def test_a_run_paused_inside_an_effect_cannot_overwrite_the_flow_finished_meanwhile(journal, tmp_path, children):
    ledger = tmp_path / "ledger"
    a = children(journal, ledger, "A")
    assert a.ask("enter")["ev"] == "entered"
    assert a.ask("step s1 A gate") == {"ev": "in-effect"}
    a.signal(signal.SIGSTOP)  # a GC pause, a stalled VM: the heartbeat stops too
    time.sleep(PAST_LEASE)

    b = open_core(journal)
    enter_when_lapsed(b)
    # A's running record is there and unfinished: B runs the step again.
    assert step(b, "s1", "B")["payload"] == "B"
    b.exit_flow("completed")

    a.signal(signal.SIGCONT)
    a.send("release")
    late = a.read()
    assert late["ev"] == "raised" and late["code"] == "TROV-E030", late
    assert a.ask("exit failed")["code"] == "TROV-E030"

    # The journal holds what the completing run saw, and replays it.
    c = open_core(journal)
    assert c.enter_flow("fence.flow", "h")["replay"] is True
    again = step(c, "s1", "C")
    assert (again["replayed"], again["payload"]) == (True, "B")
    assert [s["status"] for s in c.steps_for_flow(FLOW)] == ["ok", "ok"]
    # A's effect did run (it was inside it when paused); its result was never recorded.
    assert sorted(r["tag"] for r in ledger_runs(ledger)) == ["A"]


def test_a_run_paused_between_steps_runs_no_finished_step_again(journal, tmp_path, children):
    ledger = tmp_path / "ledger"
    a = children(journal, ledger, "A")
    assert a.ask("enter")["ev"] == "entered"
    assert a.ask("step s1 A1")["result"] == "ok"
    a.signal(signal.SIGSTOP)
    time.sleep(PAST_LEASE)

    # B takes over, runs steps 2 and 3 and dies without a word.
    b = children(journal, ledger, "B")
    deadline = time.monotonic() + 10
    while (entered := b.ask("enter"))["ev"] != "entered":
        assert entered["code"] == "TROV-E030" and time.monotonic() < deadline
        time.sleep(0.05)
    assert b.ask("step s1 B1")["replayed"] is True
    assert b.ask("step s2 B2")["payload"] == "B2"
    assert b.ask("step s3 B3")["payload"] == "B3"
    b.send("crash")
    assert b.proc.wait(10) == 3
    time.sleep(PAST_LEASE)  # B's lease lapses too

    # A wakes with a history read before its pause: it runs nothing, writes nothing.
    a.signal(signal.SIGCONT)
    for name in ("s2", "s3"):
        refused = a.ask(f"step {name} A")
        assert (refused["result"], refused["code"]) == ("error", "TROV-E030"), refused
    assert a.ask("exit completed")["code"] == "TROV-E030"

    runs = [(r["step"], r["tag"]) for r in ledger_runs(ledger)]
    assert sorted(runs) == [("s1", "A"), ("s2", "B"), ("s3", "B")]
    c = open_core(journal)
    assert c.enter_flow("fence.flow", "h")["status"] == "running"
    assert [step(c, n, "C")["payload"] for n in ("s1", "s2", "s3")] == ["A1", "B2", "B3"]
    c.exit_flow("completed")


def test_a_refused_contender_leaves_no_trace_and_does_not_kill_the_live_run(journal):
    holder, contender = open_core(journal), open_core(journal)
    # The holder's third entry (each entry drops the one before, giving its lease back).
    for _ in range(3):
        holder.enter_flow("fence.flow", "h")
    before = contender.flows_by_entrypoint("fence.flow")
    for _ in range(5):
        msg = raises("TROV-E030", contender.enter_flow, "fence.flow", "h")
        assert "leased by another holder (pid-" in msg
    assert contender.flows_by_entrypoint("fence.flow") == before
    assert contender.steps_for_flow(FLOW)[0]["attempt"] == 3
    # Nor can the contender end the holder's flow: it has none open.
    contender.exit_flow("failed")
    assert step(holder, "s1", 1)["result"] == "ok"
    holder.exit_flow("completed")
    assert contender.flows_by_entrypoint("fence.flow")[0]["status"] == "completed"


def test_processes_with_equal_pids_in_separate_pid_namespaces_never_share_a_flow(journal, tmp_path, children):
    if shutil.which("unshare") is None or subprocess.run(["unshare", "--pid", "--fork", "true"],
                                                          capture_output=True).returncode != 0:
        pytest.skip("unshare --pid is not permitted here")
    ledger = tmp_path / "ledger"
    x = children(journal, ledger, "X", prefix=("unshare", "--pid", "--fork"))
    y = children(journal, ledger, "Y", prefix=("unshare", "--pid", "--fork"))
    assert x.ready["pid"] == y.ready["pid"] == 1  # both are pid 1 of their own namespace
    assert x.ask("enter")["ev"] == "entered"
    refused = y.ask("enter")
    assert refused["code"] == "TROV-E030" and refused["message"].startswith(
        "flow fence.flow#h# is leased by another holder (pid-1@"), refused
    assert x.ask("step s1 X")["result"] == "ok"
    assert y.ask("step s1 Y")["replayed"] is None  # not in a flow: a plain call
    assert x.ask("exit completed") == {"ev": "exited"}
    assert y.ask("enter")["replay"] is True
    assert y.ask("step s1 Y")["payload"] == "X"
    assert [r["tag"] for r in ledger_runs(ledger) if r["step"] == "s1"] == ["X", "Y"]


FORKER = r"""
import os, sys, threading, signal, trov_core
core = trov_core.TrovCore(journal_path=sys.argv[1])
core.enter_flow("fence.flow", "h")
def step(name, effect):
    return core.execute({"v": 1, "target": name, "op": "step"}, effect)
step("s1", lambda n: {"status": "ok", "payload": 1})
inside, release = threading.Event(), threading.Event()
def slow(n):
    inside.set(); release.wait()
    return {"status": "ok", "payload": 2}
held = threading.Thread(target=lambda: step("s2", slow))
if sys.argv[2] == "in-call":
    held.start(); inside.wait()   # the fork lands while a step holds the flow
pid = os.fork()
if pid == 0:
    signal.alarm(10)              # a hang fails the test instead of blocking it
    out = []
    for what, fn in [("execute", lambda: step("s3", lambda n: {"status": "ok", "payload": 3})),
                     ("journal_time", lambda: core.journal_time("py:time.time#-", 5)),
                     ("exit_flow", lambda: core.exit_flow("completed"))]:
        try:
            fn(); out.append(what + ":ok")
        except trov_core.TrovCoreError as e:
            out.append(what + ":" + e.code)
    fresh = trov_core.TrovCore()
    out.append("plain:" + fresh.execute({"v": 1, "target": "x", "op": "o"},
                                        lambda n: {"status": "ok", "payload": 4})["result"])
    print(" ".join(out), flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
if sys.argv[2] == "in-call":
    release.set(); held.join()
else:
    step("s2", lambda n: {"status": "ok", "payload": 2})
core.exit_flow("completed")
print("parent", os.waitstatus_to_exitcode(status), [s["status"] for s in core.steps_for_flow("fence.flow#h#")],
      flush=True)
"""


@pytest.mark.parametrize("when", ["idle", "in-call"])
def test_a_forked_child_refuses_its_parents_flow_at_once_and_leaves_it_alone(tmp_path, when):
    out = subprocess.run([sys.executable, "-c", FORKER, str(tmp_path / "j.db"), when], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    child, parent = out.stdout.splitlines()
    assert child == "execute:TROV-E040 journal_time:TROV-E040 exit_flow:TROV-E040 plain:ok"
    assert parent == "parent 0 ['ok', 'ok', 'ok']"


def test_a_locked_journal_fails_the_step_instead_of_reporting_it_done(tmp_path):
    path = str(tmp_path / "j.db")
    core = trov_core.TrovCore(journal_path=path)
    core.enter_flow("fence.flow", "h", lease_ms=1500)
    assert step(core, "s1", 1)["result"] == "ok"
    blocker = sqlite3.connect(path, isolation_level=None)
    blocker.execute("BEGIN EXCLUSIVE")  # another program holds the write lock
    runs = []
    try:
        msg = raises("TROV-E040", step, core, "s2", 2, runs)
        assert "step 2 (s2#-) was not run: its running record could not be written" in msg
        assert "database is locked" in msg
        assert runs == []
        msg = raises("TROV-E040", core.exit_flow, "completed")
        assert "could not be recorded" in msg
    finally:
        blocker.execute("ROLLBACK")
        blocker.close()
    # The flow stayed running (the lease could not be given back while the file was
    # locked, so it lapses): a new run resumes it.
    again = trov_core.TrovCore(journal_path=path)
    assert enter_when_lapsed(again)["status"] == "running"
    assert step(again, "s1", 9)["replayed"] is True
    assert step(again, "s2", 2, runs)["payload"] == 2 and runs == ["s2"]


@pytest.mark.parametrize("durability", ["process", "power"])
def test_a_full_disk_never_reports_an_unjournaled_step_done(tmp_path, durability):
    mnt = tmp_path / "small"
    mnt.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)], capture_output=True).returncode:
        pytest.skip("mounting a small tmpfs is not permitted here")
    try:
        path = str(mnt / "j.db")
        core = trov_core.TrovCore(journal_path=path)
        core.configure({"flows": {"durability": durability}})
        core.enter_flow("fence.flow", "h")
        reported, refused = [], []
        for i in range(1, 120):
            try:
                if step(core, f"s{i}", "x" * 20000)["result"] == "ok":
                    reported.append(f"s{i}#-")
            except trov_core.TrovCoreError as e:
                assert e.code == "TROV-E040", e
                refused.append(i)
        assert reported and refused
        raises("TROV-E040", core.exit_flow, "completed")
        del core
        recorded = {s["step_key"] for s in trov_core.TrovCore(journal_path=path).steps_for_flow(FLOW)
                    if s["status"] == "ok"}
        assert set(reported) <= recorded
    finally:
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True)


@pytest.mark.skipif(not (PG_URL and PG_CTL), reason="needs the test PostgreSQL server and its control script")
def test_steps_after_an_idle_server_restart_are_journaled_and_a_read_during_one_runs_nothing(journal):
    if not journal.startswith("postgres"):
        pytest.skip("a PostgreSQL server restart")
    core = open_core(journal)
    core.enter_flow("fence.flow", "h")
    assert step(core, "s1", 1)["result"] == "ok"
    subprocess.run([PG_CTL, "stop"], check=True, capture_output=True)
    subprocess.run([PG_CTL, "start"], check=True, capture_output=True)
    # Every connection broke unseen; the statements that find out are sent again.
    assert [step(core, f"s{i}", i)["result"] for i in range(2, 12)] == ["ok"] * 10
    core.exit_flow("completed")
    assert [s["status"] for s in core.steps_for_flow(FLOW)] == ["ok"] * 12

    # A resumed run whose history cannot be read while the server is down runs nothing.
    other = open_core(journal)
    other.enter_flow("fence.flow", "other")
    subprocess.run([PG_CTL, "stop"], check=True, capture_output=True)
    runs = []
    try:
        msg = raises("TROV-E040", step, other, "s1", 1, runs)
        assert "was not run" in msg and runs == []
    finally:
        subprocess.run([PG_CTL, "start"], check=True, capture_output=True)


def test_identifiers_and_leases_a_journal_cannot_hold_are_refused_before_anything_is_written(journal):
    core = open_core(journal)
    for kwargs in ({"entrypoint": "a\0b", "args_hash": "h"}, {"entrypoint": "e", "args_hash": "h\0"},
                   {"entrypoint": "e", "args_hash": "h", "explicit_key": "k\0"},
                   {"entrypoint": "e", "args_hash": "h", "lease_ms": 0},
                   {"entrypoint": "e", "args_hash": "h", "lease_ms": 2**62}):
        msg = raises("TROV-E040", core.enter_flow, **kwargs)
        assert "NUL" in msg or "lease_ms must be between 1 and" in msg
    assert core.flows_by_entrypoint("e") == []
    core.enter_flow("e", "h")
    runs = []
    msg = raises("TROV-E040", core.execute, {"v": 1, "target": "t", "op": "o", "args_hash": "a\0b"},
                 lambda n: runs.append(n) or {"status": "ok", "payload": 1})
    assert "NUL" in msg and runs == []
    raises("TROV-E040", core.journal_time, "k\0", 5)
    assert [s["step_key"] for s in core.steps_for_flow("e#h#")] == ["flow:attempt"]


@pytest.mark.parametrize("damage", ["flip the envelope header", "append a byte", "truncate"])
def test_a_damaged_payload_is_refused_never_replayed_as_a_value(tmp_path, damage, caplog):
    path = str(tmp_path / "j.db")
    core = trov_core.TrovCore(journal_path=path)
    core.enter_flow("fence.flow", "h")
    step(core, "s1", {"answer": [1, 2]})
    core.exit_flow("completed")
    db = sqlite3.connect(path)
    (blob,) = db.execute("SELECT payload FROM steps WHERE seq = 1").fetchone()
    blob = {"flip the envelope header": bytes([0x02]) + blob[1:], "append a byte": blob + b"\x00",
            "truncate": blob[:-1]}[damage]
    db.execute("UPDATE steps SET payload = ? WHERE seq = 1", (blob,))
    db.commit()
    db.close()
    again = trov_core.TrovCore(journal_path=path)
    assert again.enter_flow("fence.flow", "h")["replay"] is True
    msg = raises("TROV-E040", step, again, "s1", "live")
    assert msg.startswith("flow fence.flow#h# step 1 cannot be replayed: its recorded payload is corrupt")
    # The asynchronous path raises the same refusal from its awaitable.
    third = trov_core.TrovCore(journal_path=path)
    third.enter_flow("fence.flow", "h")

    async def live(n):
        return {"status": "ok", "payload": "live"}

    async def replay():
        return await third.execute_async({"v": 1, "target": "s1", "op": "step"}, live)

    with pytest.raises(trov_core.TrovCoreError, match="recorded payload is corrupt"):
        asyncio.run(replay())
    assert any(fixed_message(r) == "recorded step payload is corrupt; refusing to replay it" for r in caplog.records)
