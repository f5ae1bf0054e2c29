"""A fleet of worker processes recovering durable flows on one journal, while the
submitters that start the flows and the workers themselves are SIGKILLed at random.

Every effect leaves its start and end in an external ledger (fleet_child.py), so
at the end the test can say, from outside the journal, whether a step ran twice
without having been interrupted, whether two effects of one flow overlapped, and
whether each flow completed with the result its steps make.
"""

from __future__ import annotations

import asyncio
import json
import math
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import trov_core
from trov_effects import durable, recover, recover_async
from fleet_child import ENTRYPOINT, STEPS, Ledger, expected_result, fleet_flow, open_core
from conftest import PG_URL, psql

HERE = Path(__file__).parent
CHILD = str(HERE / "fleet_child.py")

FLOWS = 200
WORKERS = 4
SUBMITTERS = 4
LEASE_MS = 2000   # long beside any stall of a loaded machine: a run must not lose its lease alive
EVERY = 0.2       # seconds between a worker's recovery rounds
PLANNED_CRASHES = 12  # (flow, step) pairs whose first run kills its process inside the effect
WORKER_LIFE = (0.5, 3.0)      # seconds a worker lives once ready before it is killed, at random
SUBMITTER_LIFE = (0.2, 1.5)
RESTART_DELAY = (0.0, 0.3)
CHAOS_TAIL = 3     # seconds of kills once every flow has been submitted
CHAOS_LIMIT = 60   # seconds: kills stop then even if submitters are still at work
SETTLE_LIMIT = 90  # seconds for the workers to finish every flow once kills stop
STUCK_AFTER = 1.5  # seconds without a sign of life from a worker's Python code


def unshare_reason() -> str | None:
    """Why workers cannot each have a PID namespace of their own here, or None."""
    if shutil.which("unshare") is None:
        return "no unshare program"
    probe = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"unshare --pid is not permitted: {probe.stderr.strip()}"
    return None


@pytest.fixture(params=["pg", "sqlite"])
def journal(request, tmp_path):
    if request.param == "sqlite":
        yield "sqlite", str(tmp_path / "fleet.db")
        return
    if not PG_URL:
        pytest.skip("TROV_TEST_PG_URL is not set (scripts/test starts a server)")
    name = f"trov_fleet_{os.getpid()}_{time.monotonic_ns()}"
    psql(f"CREATE DATABASE {name}")
    yield "pg", f"{PG_URL}/{name}"
    psql(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@dataclass
class Proc:
    kind: str  # "worker" or "submitter"
    slot: int
    tag: str
    popen: subprocess.Popen
    life: float  # seconds it lives once ready, unless the kills have stopped
    ns: bool  # in a PID namespace of its own (popen is unshare; the worker is its child)
    out: Path
    dies_at: float = math.inf  # set once the process says it is ready

    def ready(self) -> bool:
        if self.dies_at == math.inf and self.out.stat().st_size > 0:
            self.dies_at = time.monotonic() + self.life
        return self.dies_at != math.inf

    def target_pid(self) -> int:
        """The process to kill: the worker itself, not the unshare that waits for it."""
        if self.ns:
            try:
                children = Path(f"/proc/{self.popen.pid}/task/{self.popen.pid}/children").read_text().split()
            except OSError:
                children = []
            if children:
                return int(children[0])
        return self.popen.pid


@dataclass
class Fleet:
    """The processes, their kills and restarts."""

    journal: str
    ledger: Path
    outdir: Path
    ns_workers: bool
    rng: random.Random
    procs: dict = field(default_factory=dict)     # (kind, slot) -> Proc, the live incarnation
    gens: dict = field(default_factory=lambda: defaultdict(int))
    restart_at: dict = field(default_factory=dict)  # (kind, slot) -> when to start again
    done: set = field(default_factory=set)          # submitter slots that went through all their flows
    killed: dict = field(default_factory=dict)      # tag -> time the kill was sent
    kills: dict = field(default_factory=lambda: defaultdict(int))
    self_crashes: int = 0
    hung: list = field(default_factory=list)        # workers found stuck when killed or at the end
    failures: list = field(default_factory=list)    # processes that ended otherwise
    chaos: bool = True

    def flows_left(self, slot: int) -> list[int]:
        """A submitter slot's flows whose body no process has started yet: a restarted
        submitter goes on with those and leaves the ones it was killed in to the
        workers (a flow entered but killed before its body began is called again)."""
        begun = set()
        if self.ledger.exists():
            for line in self.ledger.read_text().splitlines():
                e = json.loads(line)
                if e["ev"] == "begin":
                    begun.add(e["n"])
        return [n for n in range(slot, FLOWS, SUBMITTERS) if n not in begun]

    def start(self, kind: str, slot: int) -> None:
        if kind == "submitter":
            left = self.flows_left(slot)
            if not left:
                self.done.add(slot)
                return
        self.gens[(kind, slot)] += 1
        tag = f"{kind[0]}{slot}.{self.gens[(kind, slot)]}"
        args = [str(EVERY)] if kind == "worker" else [str(n) for n in left]
        ns = kind == "worker" and self.ns_workers
        prefix = ["unshare", "--pid", "--fork", "--kill-child"] if ns else []
        out = open(self.outdir / f"{tag}.out", "w")
        err = open(self.outdir / f"{tag}.err", "w")
        popen = subprocess.Popen([*prefix, sys.executable, CHILD, kind, self.journal, str(self.ledger), tag,
                                  str(LEASE_MS), *args], stdout=out, stderr=err, cwd=HERE)
        out.close()
        err.close()
        life = WORKER_LIFE if kind == "worker" else SUBMITTER_LIFE
        self.procs[(kind, slot)] = Proc(kind, slot, tag, popen, self.rng.uniform(*life), ns, self.outdir / f"{tag}.out")

    def stuck(self, proc: Proc) -> bool:
        """A worker whose Python code has not run for STUCK_AFTER seconds: hung."""
        alive = Path(f"{self.ledger}.alive.{proc.tag}")
        return proc.kind == "worker" and alive.exists() and time.time() - alive.stat().st_mtime > STUCK_AFTER

    def kill(self, proc: Proc) -> None:
        if self.stuck(proc):
            self.hung.append(proc.tag)
        os.kill(proc.target_pid(), signal.SIGKILL)
        self.killed[proc.tag] = time.time()
        self.kills[proc.kind] += 1
        proc.popen.wait()

    def ended(self, proc: Proc) -> None:
        """proc ended by itself: done, a planned crash, or a failure."""
        rc = proc.popen.returncode
        del self.procs[(proc.kind, proc.slot)]
        if proc.kind == "submitter" and rc == 0:
            self.done.add(proc.slot)
            return
        if rc == 137:  # a planned crash inside an effect
            self.self_crashes += 1
        else:
            err = (self.outdir / f"{proc.tag}.err").read_text()[-3000:]
            self.failures.append(f"{proc.tag} ended with {rc}:\n{err}")
        self.restart_at[(proc.kind, proc.slot)] = time.monotonic() + self.rng.uniform(*RESTART_DELAY)

    def tick(self) -> None:
        now = time.monotonic()
        for key, proc in list(self.procs.items()):
            if proc.popen.poll() is not None:
                self.ended(proc)
            elif self.chaos and proc.ready() and now >= proc.dies_at:
                self.kill(proc)
                del self.procs[key]
                self.restart_at[key] = now + self.rng.uniform(*RESTART_DELAY)
        for key, when in list(self.restart_at.items()):
            if now >= when:
                del self.restart_at[key]
                self.start(*key)

    def submitters_done(self) -> bool:
        return len(self.done) == SUBMITTERS

    def stop(self) -> None:
        for proc in self.procs.values():
            if self.stuck(proc):
                self.hung.append(proc.tag)
            if proc.popen.poll() is None:
                os.kill(proc.target_pid(), signal.SIGKILL)
            proc.popen.wait()
        self.procs.clear()

    def ready_pids(self, kind: str) -> list[int]:
        pids = []
        for path in self.outdir.glob(f"{kind[0]}*.out"):
            for line in path.read_text().splitlines():
                pids.append(json.loads(line)["ready"])
        return pids


def deaths(events: list[dict], fleet: Fleet) -> dict[str, float]:
    """When each process that died with work in hand died: the kill sent by the
    test, or the planned crash's own note."""
    out = dict(fleet.killed)
    for e in events:
        if e["ev"] == "crash":
            out[e["proc"]] = e["t"]
    return out


def check_ledger(events: list[dict], died: dict[str, float], results: dict[int, dict]) -> tuple[list[str], dict]:
    """The violations the ledger shows, and counts for the report."""
    runs: dict[str, dict] = {}
    last_seen: dict[tuple[str, int], float] = defaultdict(float)  # (proc, flow) -> its last note of that flow
    for e in events:
        if e["ev"] in ("start", "end", "begin"):
            last_seen[(e["proc"], e["n"])] = max(last_seen[(e["proc"], e["n"])], e["t"])
        if e["ev"] == "start":
            runs[e["run"]] = {"n": e["n"], "i": e["i"], "proc": e["proc"], "key": e["key"], "start": e["t"],
                              "end": None}
        elif e["ev"] == "end":
            runs[e["run"]]["end"] = e["t"]
    by_step: dict[tuple[int, int], list[dict]] = defaultdict(list)
    by_flow: dict[int, list[dict]] = defaultdict(list)
    for r in runs.values():
        by_step[(r["n"], r["i"])].append(r)
        by_flow[r["n"]].append(r)

    bad: list[str] = []
    counts = {"effect runs": len(runs), "ran again, killed inside the effect": 0,
              "ran again, killed after the effect before its record": 0}
    for n in range(FLOWS):
        for i in range(STEPS):
            rs = sorted(by_step[(n, i)], key=lambda r: r["start"])
            if not rs:
                bad.append(f"flow {n} step {i}: its effect never ran")
                continue
            final = rs[-1]
            if final["end"] is None:
                bad.append(f"flow {n} step {i}: its last run ({final['proc']}) never ended")
            if final["key"] != results[n]["keys"][i]:
                bad.append(f"flow {n} step {i}: the result holds key {results[n]['keys'][i]}, its last run used "
                           f"{final['key']}")
            if len({r["key"] for r in rs}) != 1:
                bad.append(f"flow {n} step {i}: ran again with another idempotency key: "
                           f"{[(r['proc'], r['key']) for r in rs]}")
            for r in rs[:-1]:
                # A run followed by another must have been cut short: its process died
                # in it, with nothing of this flow done after it.
                own_last = r["end"] if r["end"] is not None else r["start"]
                if r["proc"] not in died or last_seen[(r["proc"], n)] > own_last:
                    bad.append(f"flow {n} step {i}: ran again after a run by {r['proc']} that was not interrupted "
                               f"(runs: {[(x['proc'], x['start'], x['end']) for x in rs]})")
                elif r["end"] is None:
                    counts["ran again, killed inside the effect"] += 1
                else:
                    counts["ran again, killed after the effect before its record"] += 1
        spans = sorted(((r["start"], r["end"] if r["end"] is not None else died.get(r["proc"], math.inf), r)
                        for r in by_flow[n]), key=lambda s: s[0])
        for (s0, e0, r0), (s1, _, r1) in zip(spans, spans[1:]):
            if s1 < e0:
                bad.append(f"flow {n}: step {r1['i']} by {r1['proc']} started at {s1:.6f}, inside step {r0['i']} "
                           f"by {r0['proc']} ({s0:.6f} .. {e0:.6f})")
    return bad, counts


def resume_delays(events: list[dict], died: dict[str, float]) -> dict[str, list[float]]:
    """For each flow a worker resumed: seconds from its lease lapsing (the row's
    updated_at, when its holder last renewed, plus the lease) to the worker's body
    starting; and from the holder's death to that start."""
    seen: dict[tuple[str, str], dict] = {}
    last_begin: dict[int, dict] = {}
    out: dict[str, list[float]] = {"lapse": [], "death": [], "before lapse": []}
    for e in events:
        if e["ev"] == "seen":
            seen[(e["proc"], e["flow_id"])] = e
        elif e["ev"] == "begin":
            prev = last_begin.get(e["n"])
            last_begin[e["n"]] = e
            if prev is None or prev["proc"] not in died or prev["proc"] == e["proc"]:
                continue
            out["death"].append(e["t"] - died[prev["proc"]])
            listed = seen.get((e["proc"], f"{ENTRYPOINT}#n{e['n']}#"))
            if e["proc"].startswith("w") and listed is not None and listed["status"] == "running":
                lapse = e["t"] - (listed["updated_at"] + LEASE_MS) / 1000
                if lapse >= 0:
                    out["lapse"].append(lapse)
                else:  # its holder was found gone: taken this long before the lease would have lapsed
                    out["before lapse"].append(-lapse)
    return out


def spread(xs: list[float]) -> str:
    if not xs:
        return "none"
    xs = sorted(xs)
    p90 = xs[min(len(xs) - 1, int(0.9 * len(xs)))]
    return (f"n={len(xs)} min {xs[0] * 1000:.0f} ms, median {statistics.median(xs) * 1000:.0f} ms, "
            f"p90 {p90 * 1000:.0f} ms, max {xs[-1] * 1000:.0f} ms")


def test_a_fleet_of_killed_workers_and_submitters_runs_every_step_once(journal, tmp_path, capsys):
    kind, where = journal
    seed = int(os.environ.get("TROV_FLEET_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    ns_reason = unshare_reason() if kind == "pg" else "an SQLite file is shared on one machine"
    ledger = tmp_path / "ledger"
    planned = rng.sample([(n, i) for n in range(FLOWS) for i in range(STEPS)], PLANNED_CRASHES)
    Path(f"{ledger}.crash").write_text("".join(f"{n} {i}\n" for n, i in planned))
    outdir = tmp_path / "procs"
    outdir.mkdir()

    core = open_core(where)
    fleet = Fleet(where, ledger, outdir, ns_workers=ns_reason is None, rng=rng)
    revived = 0
    t0 = time.monotonic()
    try:
        for slot in range(WORKERS):
            fleet.start("worker", slot)
        for slot in range(SUBMITTERS):
            fleet.start("submitter", slot)
        next_look = 0.0
        done_at = None
        while True:
            fleet.tick()
            assert not fleet.failures, "\n".join(fleet.failures)
            now = time.monotonic()
            if fleet.submitters_done() and done_at is None:
                done_at = now
            if fleet.chaos and ((done_at is not None and now - done_at > CHAOS_TAIL) or now - t0 > CHAOS_LIMIT):
                fleet.chaos = False  # no more kills: the workers finish what is left
                settle_from = now
            if now >= next_look:
                next_look = now + 0.25
                flows = core.flows_by_entrypoint(ENTRYPOINT)
                # A flow entered three times by processes that all died is dead on its
                # fourth entry (the attempt cap); an operator revives it.
                for f in flows:
                    if f["status"] == "dead":
                        core.revive_flow(f["flow_id"])
                        revived += 1
                if not fleet.chaos and len(flows) == FLOWS and all(f["status"] == "completed" for f in flows):
                    break
                assert fleet.chaos or now - settle_from < SETTLE_LIMIT, (
                    f"not completed {SETTLE_LIMIT}s after the kills stopped (workers hung so far: {fleet.hung}, "
                    f"now: {[p.tag for p in fleet.procs.values() if fleet.stuck(p)]}): "
                    f"{[(f['flow_id'], f['status']) for f in flows if f['status'] != 'completed']}")
            time.sleep(0.01)
        elapsed = time.monotonic() - t0
    finally:
        fleet.stop()

    # Read back through the durable function: a completed flow returns its recorded
    # value and runs nothing (the ledger's length is taken after).
    checker = fleet_flow(core, Ledger(str(ledger), "check"), LEASE_MS)
    results = {n: checker(n) for n in range(FLOWS)}
    events = [json.loads(line) for line in ledger.read_text().splitlines()]
    assert [e for e in events if e["proc"] == "check"] == []
    wrong = {n: r for n, r in results.items() if r["n"] != n or r["value"] != expected_result(n)}
    assert wrong == {}

    died = deaths(events, fleet)
    bad, counts = check_ledger(events, died, results)
    assert bad == [], "\n".join(bad[:20])
    for n, i in planned:  # each planned crash was a run cut short and run again
        assert len([e for e in events if e["ev"] == "start" and (e["n"], e["i"]) == (n, i)]) >= 2, (n, i)
    if fleet.ns_workers:  # each worker was pid 1 of a namespace of its own
        assert set(fleet.ready_pids("worker")) == {1}

    delays = resume_delays(events, died)
    outcomes = defaultdict(int)
    for e in events:
        if e["ev"] == "outcome":
            outcomes[e["outcome"]] += 1
    with capsys.disabled():
        print(f"\nfleet on {kind} (seed {seed}): {FLOWS} flows of {STEPS} steps, {WORKERS} workers "
              f"({'each pid 1 of its own PID namespace' if fleet.ns_workers else 'plain processes: ' + ns_reason}), "
              f"{SUBMITTERS} submitters, lease {LEASE_MS} ms, rounds every {EVERY * 1000:.0f} ms; {elapsed:.1f} s")
        print(f"  kills: {fleet.kills['worker']} workers, {fleet.kills['submitter']} submitters, "
              f"{fleet.self_crashes} planned crashes inside an effect; {len(fleet.killed) + fleet.self_crashes} "
              f"processes died in all, {sum(fleet.gens.values())} started")
        print(f"  effect runs {counts['effect runs']} for {FLOWS * STEPS} steps; ran again: "
              f"{counts['ran again, killed inside the effect']} killed inside the effect, "
              f"{counts['ran again, killed after the effect before its record']} killed after it before its record")
        print(f"  flow bodies started {sum(e['ev'] == 'begin' for e in events)}; submitter calls refused (E030) "
              f"{sum(e['ev'] == 'refused' for e in events)}; worker outcomes {dict(outcomes)}; "
              f"dead flows revived {revived}")
        print(f"  workers found hung (alive, no Python code run for {STUCK_AFTER} s): {len(fleet.hung)} "
              f"{fleet.hung}")
        print(f"  lease lapsed -> resumed by a worker: {spread(delays['lapse'])}")
        print(f"  taken over before the lease lapsed (its holder's process gone), by: {spread(delays['before lapse'])}")
        print(f"  holder died -> resumed: {spread(delays['death'])}")


class ListedThen:
    """A handle whose listing of unfinished flows runs `then()` before it returns:
    what another worker does between one worker's listing and its entries."""

    def __init__(self, core, then):
        self._core, self._then = core, then

    def __getattr__(self, name):
        return getattr(self._core, name)

    def incomplete_flows(self, expired=True):
        flows = self._core.incomplete_flows(expired)
        self._then()
        return flows


@pytest.mark.parametrize("how", ["recover", "recover_async"])
def test_a_flow_another_worker_completed_after_the_listing_is_refused_not_recovered_here(tmp_path, how):
    path = str(tmp_path / "j.db")
    ran, interrupt = [], [True]

    def make(core):
        @durable(core, name="fleet.race", code_hash="1")
        def job(n: int) -> int:
            out = core.execute({"v": 1, "target": "svc", "op": "x"},
                               lambda attempt: ran.append(n) or {"status": "ok", "payload": n * 2})
            if interrupt[0]:
                raise KeyboardInterrupt  # left running, its lease given back
            return out["payload"]
        return job

    here, there = trov_core.TrovCore(journal_path=path), trov_core.TrovCore(journal_path=path)
    job, other_job = make(here), make(there)
    with pytest.raises(KeyboardInterrupt):
        job(7)
    interrupt[0] = False
    listed = ListedThen(here, lambda: other_job(7))  # the other worker completes it meanwhile
    if how == "recover":
        outcomes = recover(listed, job)
    else:
        outcomes = asyncio.run(recover_async(listed, job))
    assert outcomes == [{"flow_id": "fleet.race#" + here.flows_by_entrypoint("fleet.race")[0]["args_hash"] + "#",
                         "outcome": "refused", "result": 14}]
    assert ran == [7]  # the other worker's run replayed the step; this one ran nothing


SHARER = r"""
import os, sys, time, trov_core
role, journal, mark = sys.argv[1:4]
core = trov_core.TrovCore(journal_path=journal)
def effect(attempt):
    with open(mark, "a") as f:
        f.write(f"{role} start\n")
    if role == "hold":
        time.sleep(3)
    with open(mark, "a") as f:
        f.write(f"{role} end\n")
    return {"status": "ok", "payload": role}
if role == "take":
    while "hold start" not in open(mark).read():
        time.sleep(0.01)
try:
    core.enter_flow("shared", "h", lease_ms=30000)
    out = core.execute({"v": 1, "target": "charge", "op": "POST"}, effect)
    print(role, out["result"], flush=True)
except trov_core.TrovCoreError as e:
    print(role, e.code, flush=True)
"""


def test_two_processes_of_one_pid_namespace_seeing_another_namespaces_proc_never_share_a_flow(tmp_path):
    if unshare_reason():
        pytest.skip(unshare_reason())
    script, journal, mark = tmp_path / "sharer.py", tmp_path / "j.db", tmp_path / "mark"
    script.write_text(SHARER)
    mark.write_text("")
    py = f"{sys.executable} {script}"
    out = subprocess.run(["unshare", "--pid", "--fork", "sh", "-c",
                          f"{py} hold {journal} {mark} & {py} take {journal} {mark}; wait"],
                         capture_output=True, text=True, timeout=60)
    assert sorted(out.stdout.split("\n")[:-1]) == ["hold ok", "take TROV-E030"], out.stdout + out.stderr
    assert mark.read_text() == "hold start\nhold end\n"


FIRST_SCOPES = r"""
import os, sys, tempfile, threading, trov_core
core = trov_core.TrovCore(journal_path=os.path.join(tempfile.mkdtemp(), "j.db"))
go = threading.Barrier(8)
def first_scope(k):
    go.wait()
    core.flow("first", str(k))
threads = [threading.Thread(target=first_scope, args=(k,)) for k in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("ok")
"""


def test_the_first_flow_scopes_of_a_process_made_by_threads_at_once_do_not_hang_it():
    try:
        out = subprocess.run([sys.executable, "-c", FIRST_SCOPES], capture_output=True, text=True, timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung")
    assert (out.returncode, out.stdout) == (0, "ok\n"), out.stderr
