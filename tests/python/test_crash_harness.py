"""Crash harness: SIGKILL a process at random points of a durable flow, resume the
flow to its end, and check that nothing was lost or done twice.

Each trial is one flow (its own journal and explicit key) run by processes forked
from crash_child.py's fork server: up to two runs killed at a random kill point,
then a run to completion, then a run that must be a pure replay. A kill point is a
progress marker plus a delay of 0 to 5 ms (log-uniform; up to 60 ms from the start
of an entry), so kills land inside
effects, inside the core's native code (entering, journal writes) and between
steps. In every eighth trial step 4's effect takes longer than half the lease, and
the first kill falls inside it, around the heartbeat's lease renewal. The flow's
entry cap of 3 allows two crashed entries and the finishing one.

After each trial:
  - the journal lists every step, in order, with status "ok";
  - every effect ran at least once, and every run of it but the last was in a
    process killed inside that very step, or starved there until its lease was
    lost (so at most once more per such interruption);
    the recorded outcome is the last run's, and all runs of a step carried the
    same idempotency key (recorded_idempotency_key hands a crashed call's key on);
  - every outcome any run saw equals the recorded one, with `replayed` true
    exactly when that run did not execute the effect;
  - every clock read and random draw saw the first run's value.

TROV_CRASH_SEED=N reproduces a run (the seed is printed on failure, and with the
coverage summary); TROV_CRASH_TRIALS=N changes the number of trials.

The second half of this file races several processes for one flow and stops them
(SIGSTOP) as well as killing them, on SQLite and on PostgreSQL: see "contention".
"""

from __future__ import annotations

import json
import math
import os
import random
import shutil
import subprocess
import sys
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

import pytest
import trov_core

import crash_child as child

TRIALS = int(os.environ.get("TROV_CRASH_TRIALS", "120"))
JOBS = 8  # runs in flight at once: most of a resumed run's time is spent waiting
# A killed run's lease lapses at most this long after its last renewal, so a resumed
# run waits up to this long; a run starved of the processor for as long loses its
# lease and stops (a legitimate interruption the checks allow for).
LEASE_MS = 500
MAX_KILLS = 2  # with the finishing run, three entries: the flow's cap
SLOW_EVERY = 8  # every 8th trial's step 4 outlasts half a lease: the heartbeat renews inside it
SLOW_MS = 350


def read_lines(path: Path) -> list[dict]:
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def work_lines(path: Path) -> list[dict]:
    """The effect ledger's lines of effects that did their work."""
    return [e for e in read_lines(path) if e["ev"] == "end"]


@dataclass
class RunRecord:
    run_id: str
    kill: dict | None
    verify: bool
    progress: Path
    signal: int | None = None
    code: int | None = None
    markers: list[dict] = field(default_factory=list)

    def names(self) -> list[str]:
        return [m["m"] for m in self.markers]

    def marker(self, name: str) -> dict | None:
        return next((m for m in self.markers if m["m"] == name), None)

    @property
    def killed(self) -> bool:
        return self.signal == 9

    @property
    def lease_lost(self) -> bool:
        return self.code == child.EXIT_LEASE_LOST

    def lost_inside(self, k: int) -> bool:
        """Step k ran here, but its result was refused for a lost lease."""
        done = self.marker(f"done-{k}")
        return bool(done) and done["result"] == "raised" and done["error"]["code"] == child.E030


@dataclass
class Trial:
    index: int
    dir: Path
    rng: random.Random
    kills_planned: int
    runs: list[RunRecord] = field(default_factory=list)
    done: bool = False
    problems: list[str] = field(default_factory=list)

    @property
    def key(self) -> str:
        return f"trial-{self.index}"

    @property
    def effects(self) -> Path:
        return self.dir / "effects.log"

    @property
    def slow(self) -> bool:
        return self.index % SLOW_EVERY == SLOW_EVERY - 1

    def completed(self) -> bool:
        return any("exited" in r.names() for r in self.runs)

    def kill_plan(self) -> dict:
        if not self.runs and self.slow:
            # Around the lease renewal that falls inside the slow step (half a lease
            # after entering, some 20-60 ms before the step starts).
            return {"at": "effect-start-4", "delay_us": self.rng.randrange(120_000, SLOW_MS * 1000)}
        if not self.runs:
            # The first kill of the n-th trial that is not slow is at the n-th marker
            # (cycling), so that every marker is a kill point a few times in each
            # hundred trials.
            n = self.index - (self.index + 1) // SLOW_EVERY
            at = child.MARKERS[n % len(child.MARKERS)]
            if at == "exited" or self.rng.random() < 0.5:
                return {"at": at, "delay_us": 0}  # after "exited" the process ends at once
        else:
            finished = {int(name.split("-")[1]) for r in self.runs for name in r.names()
                        if name.startswith("done-")}
            # Effect markers of a finished step never come again: the step replays.
            at = self.rng.choice([m for m in child.MARKERS
                                  if not (m.startswith("effect-") and int(m.rsplit("-", 1)[1]) in finished)])
        # Entering a flow syncs the journal's log to disk on a process's first
        # write, which takes tens of milliseconds: its kills get a longer reach.
        longest = 60_000 if at == "enter" else 5_000
        delay = 0 if self.rng.random() < 0.3 else int(math.exp(self.rng.uniform(math.log(20), math.log(longest))))
        return {"at": at, "delay_us": delay}

    def next_plan(self) -> dict:
        n = len(self.runs)
        verify = self.completed()
        kills_so_far = sum(1 for r in self.runs if r.kill)
        lost = any(r.lease_lost for r in self.runs)  # it took one of the three entries
        kill = None if verify or lost or kills_so_far >= self.kills_planned else self.kill_plan()
        run_id = f"t{self.index}r{n}"
        progress = self.dir / f"run{n}.log"
        self.runs.append(RunRecord(run_id, kill, verify, progress))
        return {"run": run_id, "journal": str(self.dir / "journal.db"), "key": self.key,
                "progress": str(progress), "effects": str(self.effects), "lease_ms": LEASE_MS, "kill": kill,
                "slow_ms": SLOW_MS if self.slow else 0}

    def finish(self, result: dict) -> None:
        run = self.runs[-1]
        run.signal, run.code = result["signal"], result["code"]
        run.markers = read_lines(run.progress)
        if run.killed and not run.kill:
            self.problems.append(f"{run.run_id} died of signal 9 without a planned kill")
        elif not run.killed and run.code not in (0, child.EXIT_LEASE_LOST):
            last = run.markers[-1] if run.markers else None
            self.problems.append(f"{run.run_id} ended with signal {run.signal} code {run.code}; last marker {last}")
        if self.problems or run.verify:
            self.done = True
        elif len(self.runs) > MAX_KILLS + 2:
            self.problems.append(f"no completion after {len(self.runs)} runs")
            self.done = True


# ---- classification of kill points -------------------------------------------

def step_status(steps: list[dict], key: str) -> str | None:
    return next((s["status"] for s in steps if s["step_key"] == key), None)


def attempts(steps: list[dict]) -> int:
    return next((s["attempt"] for s in steps if s["step_key"] == "flow:attempt"), 0)


def classify(run: RunRecord, next_run: RunRecord, effect_lines: list[dict]) -> str:
    """Where the kill of run landed, from its last marker and the journal the next
    run found."""
    last = run.markers[-1]["m"]
    pre = run.markers[0].get("steps", []) if run.markers else []
    post = next_run.markers[0].get("steps", []) if next_run.markers else []
    if last == "journal":
        return "before entry"
    if last == "enter":
        counted = attempts(post) > attempts(pre)
        return "during entry, " + ("after the attempt was counted" if counted else "before the attempt was counted")
    if last in ("entered", "valued-time", "valued-random") or last.startswith("done-"):
        return "between steps"
    if last in ("value-time", "value-random"):
        key = child.TIME_KEY if last == "value-time" else child.RANDOM_KEY
        return "during a value step, " + ("recorded" if step_status(post, key) else "not recorded")
    if last == "exiting":
        status = next((f["status"] for f in next_run.markers[0].get("flows", [])), None)
        return "during exit, " + ("flow completed" if status == "completed" else "flow still running")
    if last == "exited":
        return "after exit"
    kind, k = last.rsplit("-", 1)
    k = int(k)
    if kind == "call":
        k = 2 if k == 3 else k  # the gathered pair: step 2 goes first
        if step_status(pre, child.step_key(k)) == "ok":
            return "during a replayed step"
        recorded = step_status(post, child.step_key(k))
        return "before an effect, " + ("running record written" if recorded else "nothing recorded")
    if kind == "effect-start":
        if run.kill["delay_us"] >= 100_000:
            # Nothing but a renewal writes the flow row while a step runs.
            started = next(s["started_at"] for s in post if s["step_key"] == child.step_key(k))
            renewed = next_run.markers[0]["flows"][0]["updated_at"] > started
            return "inside a slow effect, " + ("after a lease renewal" if renewed else "before any renewal")
        worked = any(e["run"] == run.run_id and e["k"] == k for e in effect_lines)
        return "inside an effect, " + ("after its side effect" if worked else "before its side effect")
    assert kind == "effect-end", last
    if step_status(post, child.step_key(k)) == "running":
        return "between effect end and final record"
    return "after the final record, before the step returned"


# ---- the checks -----------------------------------------------------------------

def check_trial(trial: Trial) -> list[str]:
    problems = list(trial.problems)
    if problems:
        return problems
    runs = trial.runs
    verify = runs[-1]
    tag = f"trial {trial.index}"
    entered = verify.marker("entered")
    if not entered or entered["replay"] is not True or entered["status"] != "completed":
        problems.append(f"{tag}: the run after completion was not a pure replay: {entered}")
    exited = verify.marker("exited")
    steps = exited["steps"]
    listed = [(s["step_key"], s["kind"], s["status"]) for s in steps]
    want = [(key, kind, "ok") for key, kind in child.JOURNAL]
    if listed != want:
        problems.append(f"{tag}: journal lists {listed}, want {want}")
        return problems
    if [f["status"] for f in exited["flows"]] != ["completed"]:
        problems.append(f"{tag}: flow rows {exited['flows']}")
    live_entries = sum(1 for r in runs if (m := r.marker("entered")) and not m["replay"])
    started = sum(1 for r in runs if "enter" in r.names() and not r.verify)
    if not live_entries <= attempts(steps) <= min(started, 3):
        problems.append(f"{tag}: attempt counter {attempts(steps)} for {live_entries} live entries of {started}")
    recorded = {s["step_key"]: s["payload"] for s in steps}

    lines = work_lines(trial.effects)
    by_run = {r.run_id: r for r in runs}
    for k in child.EFFECTS:
        mine = [e for e in lines if e["k"] == k]
        want_payload = recorded[child.step_key(k)]
        if not mine:
            problems.append(f"{tag}: step {k}'s effect never ran")
            continue
        if want_payload != {"k": k, "token": mine[-1]["token"]}:
            problems.append(f"{tag}: step {k} recorded {want_payload}, its last run returned {mine[-1]['token']}")
        runs_of_k = [e["run"] for e in mine]
        if len(set(runs_of_k)) != len(runs_of_k):
            problems.append(f"{tag}: step {k}'s effect ran twice in one run: {runs_of_k}")
        for e in mine[:-1]:
            r = by_run[e["run"]]
            if not (r.killed and f"done-{k}" not in r.names()) and not r.lost_inside(k):
                problems.append(f"{tag}: step {k}'s effect ran again after {r.run_id} ran it, "
                                f"which was not killed inside that step (markers {r.names()[-3:]})")
        if k in child.PEEKED and len({e["idem"] for e in mine}) != 1:
            problems.append(f"{tag}: step {k} re-ran with another idempotency key: {[e['idem'] for e in mine]}")
        for r in runs:
            done = r.marker(f"done-{k}")
            if done is None:
                continue
            ran_here = r.run_id in runs_of_k
            if r.lost_inside(k):
                continue  # ran, and its result was refused: not done
            if r.lease_lost and done["result"] == "error" and done["error"]["code"] == child.E030:
                if ran_here:
                    problems.append(f"{tag}: {r.run_id} refused step {k} for a lost lease, yet ran it")
                continue
            if done["result"] != "ok" or done["payload"] != want_payload or done["replayed"] is ran_here:
                problems.append(f"{tag}: {r.run_id} saw step {k} as {done} (ran here: {ran_here}); "
                                f"recorded {want_payload}")

    times = {m["value"] for r in runs if (m := r.marker("valued-time")) and "value" in m}
    if times != {recorded[child.TIME_KEY]}:
        problems.append(f"{tag}: clock reads {times}, recorded {recorded[child.TIME_KEY]}")
    draws = {m["value"] for r in runs if (m := r.marker("valued-random")) and "value" in m}
    if len(draws) != 1:
        problems.append(f"{tag}: random draws {draws}")
    return problems


def run_trials(tmp_path: Path, seed: int, count: int) -> tuple[list[Trial], Counter, Counter]:
    master = random.Random(seed)
    template = tmp_path / "template"
    template.mkdir()
    handle = trov_core.TrovCore(journal_path=str(template / "journal.db"))
    del handle  # an empty journal, copied for each trial (creating one costs more than the trial)

    trials = []
    for i in range(count):
        d = tmp_path / f"t{i:03d}"
        shutil.copytree(template, d)
        trials.append(Trial(i, d, random.Random(master.random()), kills_planned=1 + i % MAX_KILLS))

    server = subprocess.Popen([sys.executable, str(Path(child.__file__))], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, bufsize=1)
    try:
        pending = list(reversed(trials))
        in_flight: dict[str, Trial] = {}
        while pending or in_flight:
            while pending and len(in_flight) < JOBS:
                trial = pending.pop()
                plan = trial.next_plan()
                in_flight[plan["run"]] = trial
                server.stdin.write(json.dumps(plan) + "\n")
            line = server.stdout.readline()
            assert line, f"the fork server ended early (code {server.poll()})"
            result = json.loads(line)
            trial = in_flight.pop(result["run"])
            trial.finish(result)
            if not trial.done:
                pending.append(trial)
    finally:
        server.stdin.close()
        server.wait(timeout=60)

    points: Counter = Counter()
    delayed: Counter = Counter()
    for trial in trials:
        lines = work_lines(trial.effects)
        for run, nxt in zip(trial.runs, trial.runs[1:]):
            if run.killed and run.markers:
                where = classify(run, nxt, lines)
                points[where] += 1
                delayed[where] += bool(run.kill["delay_us"])
    return trials, points, delayed


def test_sigkill_anywhere_in_a_flow_then_resume(tmp_path, capsys):
    seed = int(os.environ.get("TROV_CRASH_SEED") or random.SystemRandom().randrange(1 << 32))
    trials, points, delayed = run_trials(tmp_path, seed, TRIALS)

    kills = sum(points.values())
    lost = sum(r.lease_lost for t in trials for r in t.runs)
    summary = [f"crash harness: seed {seed}, {len(trials)} trials, {kills} processes killed, "
               f"{sum(len(t.runs) for t in trials)} runs, {lost} stopped by a lost lease"]
    summary += [f"    {n:4d} ({delayed[where]:3d} by timer)  {where}" for where, n in sorted(points.items())]
    with capsys.disabled():
        print("\n" + "\n".join(summary))

    problems = [p for t in trials for p in check_trial(t)]
    assert not problems, f"seed {seed} (TROV_CRASH_SEED={seed} reproduces it):\n" + "\n".join(problems[:20])
    if len(trials) < 100:
        return  # a quick run (TROV_CRASH_TRIALS): no coverage to insist on
    assert kills >= 100, summary
    for must in ("during entry", "inside an effect", "between effect end and final record",
                 "between steps", "after exit", "inside a slow effect, after a lease renewal"):
        assert any(where.startswith(must) for where in points), f"seed {seed}: no kill {must}\n{summary}"


# ==== contention: processes racing for one flow, stopped, continued, killed =====
#
# Each contention trial is one flow raced for by 3 or 4 processes that start
# together, with a short lease. Some are stopped (SIGSTOP) at a random point (a
# progress marker plus a delay: inside an effect, inside a journal write, between
# steps, while entering or exiting) and continued after a pause, short or longer
# than the lease; some are killed at a random point. A process refused the flow
# keeps asking until the flow is free or completed (some give up soon). Then a final
# run drives the flow to completion, a verifying run replays it, and the harness
# reads the journal. With at most two kills or long stops per trial, the flow's
# three entries suffice; a flow starved of the processor for whole lease periods
# may still spend them, and ends dead (counted, and checked to have spent its cap).
#
# Every effect writes a "start" and an "end" line to the trial's ledger (O_APPEND),
# and every run writes what it saw (each step's outcome and payload, each value)
# to its progress file. The checks, on SQLite and on PostgreSQL:
#   finished twice  a step whose final record was written is never run again: no
#                   run reaches its effect having called the step after the
#                   recorded run's effect ended, or after any run was told the step
#                   was done (a stop may fall between a call and its effect's work,
#                   so the call is what tells a re-run from a stale run);
#   journal differs a completed flow's journal is what its completing run saw;
#   not journaled   every step and value a run was given as done (ok) is in the
#                   journal with that very payload;
#   overlap         two effects of the flow overlapping in time never both have
#                   their results accepted (recorded, or reported done live); an
#                   overlap with one result refused is a stale run: counted as an
#                   "interrupted re-run" when both ran the same step;
#   after loss      a run refused for a lost lease runs no further effect, and its
#                   exit_flow("completed") is refused;
#   idempotency     every run of a step carries the key its first run recorded;
#   attempts        the attempt counter counts entries that held the flow only,
#                   and a dead flow spent its whole cap;
#   process         no process ends unexpectedly, hangs, or is left unable to finish
#                   the flow.
#
# TROV_CONTEND_TRIALS=N sets the number of trials per journal (40); TROV_CRASH_SEED=N
# replays a run's plans (who starts when, where each is stopped or killed, for how
# long), though not the machine's interleaving of the processes.

CONTEND_TRIALS = int(os.environ.get("TROV_CONTEND_TRIALS", "40"))
CONTEND_LEASE_MS = 300
CONTEND_JOBS = 3  # trials in flight at once
EFFECT_MS = 8  # each effect's duration, so that a stop can land inside it
ENTER_FOR_S = 5.0  # how long a racer keeps asking for the flow
# Kills and long stops per trial: each may cost an entry, and the flow has three
# (the attempt cap), so that the final run is left one.
MAX_DISRUPTIONS = 2
# The first racer of trial i is stopped for longer than the lease at the i-th of
# these points (cycling), so that each is hit a few times in every run of the harness.
FORCED_STOPS = ["effect-start-1", "done-1", "effect-start-2", "effect-end-4", "enter", "valued-random",
                "exiting", "call-4", "effect-start-3", "value-time"]
VIOLATIONS = {
    "finished twice": "a finished step ran again",
    "journal differs": "a completed flow's journal differs from what its completing run saw",
    "not journaled": "a step reported done is not in the journal as reported",
    "overlap": "overlapping effects whose results were both accepted",
    "after loss": "a run went on after losing its lease",
    "idempotency": "a step re-ran with another idempotency key",
    "attempts": "the attempt counter disagrees with the entries",
    "process": "a process failed, hung or could not finish the flow",
}
PG_URL = os.environ.get("TROV_TEST_PG_URL")


def signal_delay_us(rng: random.Random, at: str) -> int:
    """How long after the marker the signal lands."""
    if at.startswith("effect-start-"):
        return rng.randrange(0, EFFECT_MS * 900)  # inside the effect, mostly
    longest = 60_000 if at == "enter" else 5_000  # entering syncs the journal: longer
    return 0 if rng.random() < 0.3 else int(math.exp(rng.uniform(math.log(20), math.log(longest))))


def pause_ms(rng: random.Random, long: bool) -> int:
    return rng.randrange(CONTEND_LEASE_MS * 13 // 10, CONTEND_LEASE_MS * 3) if long else rng.randrange(10, 80)


@dataclass
class Racer:
    """One process of a contention trial: a racer, the final run or the verifying run."""
    run_id: str
    role: str
    points: list[dict]
    progress: Path
    result: dict = field(default_factory=dict)
    markers: list[dict] = field(default_factory=list)

    def names(self) -> list[str]:
        return [m["m"] for m in self.markers]

    def marker(self, name: str) -> dict | None:
        return next((m for m in self.markers if m["m"] == name), None)

    @property
    def killed(self) -> bool:
        return self.result.get("signal") == 9 and not self.result.get("timed_out")

    @property
    def entered_live(self) -> bool:
        entered = self.marker("entered")
        return bool(entered) and not entered["replay"]

    @property
    def completed_live(self) -> bool:
        return self.entered_live and "exited" in self.names()

    def refusals(self) -> list[dict]:
        """The markers of this run's refusals, in order: its step outcomes that are
        errors, its raised steps and values, its refused exit."""
        out = []
        for m in self.markers:
            error = m.get("error") if m["m"].startswith(("done-", "valued-")) else None
            if m["m"] == "exit-error":
                error = {"code": m["code"], "message": m["message"]}
            if error:
                out.append({**m, "code": error["code"]})
        return out

    def lost_at(self) -> float | None:
        """When this run first learned that its lease was lost."""
        return next((m["t"] for m in self.refusals() if m["code"] == child.E030), None)

    def stops(self) -> list[tuple[float, float]]:
        return [(a, b if b is not None else self.result["ended"]) for a, b in self.result.get("stops", [])]

    def seen(self) -> dict[str, object]:
        """What this run was given as done: step key -> payload (effects) or value."""
        out: dict[str, object] = {}
        for k in child.EFFECTS:
            done = self.marker(f"done-{k}")
            if done and done["result"] == "ok":
                out[child.step_key(k)] = done["payload"]
        for name, key in (("time", child.TIME_KEY), ("random", child.RANDOM_KEY)):
            valued = self.marker(f"valued-{name}")
            if valued and "value" in valued:
                out[key] = valued["value"]
        return out


@dataclass
class EffectRun:
    run_id: str
    k: int
    called: float  # when the run called the step (its call-k marker)
    start: float  # the ledger's start line: the effect's work begins
    end: float  # the ledger's end line: its work is done
    token: str | None
    idem: str | None


@dataclass
class ContentionTrial:
    index: int
    dir: Path
    rng: random.Random
    journal: dict  # {"journal": path} or {"pg": url}
    journal_kind: str  # "sqlite" or "postgres"
    runs: list[Racer] = field(default_factory=list)
    phase: str = "race"  # then "final", "verify", "done"
    in_flight: int = 0
    # The journal once every process of the trial has ended: the flow's steps and row.
    final_steps: list[dict] = field(default_factory=list)
    final_flow: dict | None = None

    @property
    def flow_id(self) -> str:
        return f"{child.ENTRYPOINT}#{child.ARGS_HASH}#{self.key}"

    def read_journal(self, core) -> None:
        self.final_steps = core.steps_for_flow(self.flow_id)
        self.final_flow = next((f for f in core.flows_by_entrypoint(child.ENTRYPOINT)
                                if f["flow_id"] == self.flow_id), None)

    @property
    def key(self) -> str:
        return f"contend-{self.index}"

    @property
    def effects(self) -> Path:
        return self.dir / "effects.log"

    def stop(self, at: str, long: bool) -> dict:
        return {"sig": "STOP", "at": at, "delay_us": signal_delay_us(self.rng, at),
                "pause_ms": pause_ms(self.rng, long)}

    def racer_points(self, i: int, budget: list[int]) -> list[dict]:
        """Where racer i is stopped or killed. Kills and long stops draw on the
        trial's budget; the first racer, which usually wins the flow, is stopped for
        longer than the lease at a point chosen in turn."""
        rng = self.rng
        stoppable = [m for m in child.MARKERS if m != "exited"]
        if i == 0:
            budget[0] -= 1
            points = [self.stop(FORCED_STOPS[self.index % len(FORCED_STOPS)], True)]
        else:
            roll = rng.random()
            if roll < 0.25 and budget[0] > 0:
                budget[0] -= 1
                at = rng.choice(child.MARKERS)
                return [{"sig": "KILL", "at": at, "delay_us": signal_delay_us(rng, at)}]
            if roll >= 0.65:
                return []
            long = budget[0] > 0 and rng.random() < 0.5
            budget[0] -= long
            points = [self.stop(rng.choice(stoppable), long)]
        if rng.random() < 0.2:
            # Stopped again, later on (a short stop: the budget is the first's).
            later = stoppable[stoppable.index(points[0]["at"]) + 1:]
            if later:
                points.append(self.stop(rng.choice(later), False))
        return points

    def plan(self, role: str, points: list[dict], start_at: float | None = None,
             enter_for_s: float = ENTER_FOR_S) -> dict:
        n = len(self.runs)
        run_id = f"c{self.index}r{n}"
        progress = self.dir / f"run{n}.log"
        self.runs.append(Racer(run_id, role, points, progress))
        return {"run": run_id, **self.journal, "key": self.key, "progress": str(progress),
                "effects": str(self.effects), "lease_ms": CONTEND_LEASE_MS, "contend": True,
                "signals": points, "effect_ms": EFFECT_MS, "enter_for_s": enter_for_s,
                "start_at": start_at, "max_s": 60}

    def next_plans(self) -> list[dict]:
        if self.phase == "race":
            budget = [MAX_DISRUPTIONS]
            start_at = time.monotonic() + 0.3  # once every racer has opened its journal
            count = 3 + self.rng.randrange(2)
            # Some contenders give up soon, so that the final run has a flow to
            # finish now and then.
            plans = [self.plan("racer", self.racer_points(i, budget),
                               start_at + (0 if i == 0 else self.rng.uniform(0.003, 0.03)),
                               ENTER_FOR_S if i == 0 or self.rng.random() < 0.7 else self.rng.uniform(0.1, 0.6))
                     for i in range(count)]
        else:
            plans = [self.plan(self.phase, [])]
        self.in_flight = len(plans)
        return plans

    def finish(self, result: dict) -> bool:
        """Takes one run's end; true when the trial is over."""
        run = next(r for r in self.runs if r.run_id == result["run"])
        run.result = result
        run.markers = read_lines(run.progress)
        self.in_flight -= 1
        if self.in_flight:
            return False
        self.phase = {"race": "final", "final": "verify", "verify": "done"}[self.phase]
        return self.phase == "done"

    # ---- the checks -------------------------------------------------------------

    def effect_runs(self) -> list[EffectRun]:
        by_id = {r.run_id: r for r in self.runs}
        starts: dict[tuple[str, int], list[dict]] = {}
        ends: dict[tuple[str, int], list[dict]] = {}
        for e in read_lines(self.effects):
            (starts if e["ev"] == "start" else ends).setdefault((e["run"], e["k"]), []).append(e)
        out = []
        for (run_id, k), begun in starts.items():
            finished = ends.get((run_id, k), [])
            for i, s in enumerate(begun):
                f = finished[i] if i < len(finished) else None
                # An effect with no end was cut short by its process's death.
                r = by_id[run_id]
                out.append(EffectRun(run_id, k, r.marker(f"call-{k}")["t"], s["t"],
                                     f["t"] if f else r.result["ended"], f and f["token"], s["idem"]))
        return sorted(out, key=lambda e: e.start)

    def check(self, stats: Counter) -> dict[str, list[str]]:
        found: dict[str, list[str]] = {kind: [] for kind in VIOLATIONS}
        tag = f"{self.journal_kind} trial {self.index} ({self.key})"
        by_id = {r.run_id: r for r in self.runs}
        verify = self.runs[-1]
        steps = self.final_steps
        status = self.final_flow["status"] if self.final_flow else None
        journal = {s["step_key"]: s for s in steps}
        attempt = next((s["attempt"] for s in steps if s["step_key"] == "flow:attempt"), 0)
        efs = self.effect_runs()
        stats["effect runs"] += len(efs)

        def say(kind: str, text: str) -> None:
            found[kind].append(f"{tag}: {text}")

        # ---- processes
        for r in self.runs:
            res = r.result
            ok_codes = {0, child.EXIT_LEASE_LOST, child.EXIT_DEAD, child.EXIT_GAVE_UP}
            planned_kill = any(p["sig"] == "KILL" for p in r.points)
            if res.get("timed_out"):
                say("process", f"{r.run_id} hung (killed after {res['ended'] - res['started']:.1f} s); "
                               f"last markers {r.names()[-3:]}")
            elif res["signal"] is not None and not (res["signal"] == 9 and planned_kill):
                say("process", f"{r.run_id} died of signal {res['signal']}; last markers {r.names()[-3:]}")
            elif res["signal"] is None and res["code"] not in ok_codes:
                last = r.markers[-1] if r.markers else None
                say("process", f"{r.run_id} ended with code {res['code']}; last marker {last}")
            elif r.role == "final" and res["code"] == child.EXIT_GAVE_UP:
                say("process", f"{r.run_id}, the final run, was refused the flow for {ENTER_FOR_S} s after "
                               f"every racer had ended: {r.marker('enter-error')}")
        if status is None:
            say("process", "the journal holds no row for the flow")
            return found
        stats[f"flows {status}"] += 1
        if status == "completed":
            completer = next((r for r in self.runs if r.completed_live), None)
            stats[f"completed by the {completer.role} run" if completer else
                  "completed by a run killed before it could tell"] += 1

        # ---- the attempt counter counts the entries that held the flow: those that
        # said so, and perhaps some killed while entering (after the count)
        live = sum(r.entered_live for r in self.runs)
        cut = sum(1 for r in self.runs if r.killed and r.markers and r.markers[-1]["m"] == "enter")
        if not live <= attempt <= live + cut:
            say("attempts", f"attempt counter {attempt} for {live} live entries and {cut} killed while entering")
        if status == "dead" and attempt != 3:
            say("attempts", f"the flow is dead at attempt {attempt}, short of its cap of 3")
        if status not in ("completed", "dead"):
            say("process", f"the flow ended {status}, neither completed nor dead")

        # ---- a completed flow's journal, against what its completing run saw
        if status == "completed":
            listed = [(s["step_key"], s["kind"], s["status"]) for s in steps]
            want = [(key, kind, "ok") for key, kind in child.JOURNAL]
            if listed != want:
                say("journal differs", f"the completed flow's journal lists {listed}, want {want}")
            completers = [r for r in self.runs if r.completed_live]
            if len(completers) > 1:
                say("journal differs", f"completed live by {[r.run_id for r in completers]}")
            for r in completers:
                seen = r.seen()
                for key, _ in child.JOURNAL[1:]:
                    if key not in seen:
                        say("journal differs", f"{r.run_id} completed the flow without being given {key} "
                                               f"(its markers {[m['m'] for m in r.refusals()]})")
                    elif journal.get(key, {}).get("payload") != seen[key]:
                        say("journal differs", f"{r.run_id} completed the flow having seen {key} as {seen[key]}, "
                                               f"the journal holds {journal.get(key)}")
            seen_done = any(f["status"] == "completed" for f in (verify.marker("journal") or {}).get("flows", [])
                            if f["flow_id"] == self.flow_id)
            if seen_done and not (verify.marker("entered") or {}).get("replay"):
                say("journal differs", f"the run after completion was not a pure replay: {verify.marker('entered')}")

        # ---- everything a run was given as done is journaled as given
        for r in self.runs:
            for key, value in r.seen().items():
                rec = journal.get(key)
                if rec is None or rec["status"] != "ok" or rec["payload"] != value:
                    say("not journaled", f"{r.run_id} ({r.role}) was given {key} as {value}; the journal "
                                         f"holds {rec}")

        # ---- finished steps never run again. A run may be stopped anywhere between
        # calling a step and its effect's work, so what it did after a stop says
        # nothing; when it called the step does: a call made once the step's final
        # record was written (its recorded run had ended, or a run was told the step
        # was done) must never reach the effect.
        recorded = {k: (journal.get(child.step_key(k)) or {}) for k in child.EFFECTS}
        for k in child.EFFECTS:
            mine = [e for e in efs if e.k == k]
            per_run = Counter(e.run_id for e in mine)
            for run_id, n in per_run.items():
                if n > 1:
                    say("finished twice", f"step {k} ran {n} times in {run_id}")
            rec = recorded[k]
            token = (rec.get("payload") or {}).get("token") if rec.get("status") == "ok" else None
            if token:
                star = next((e for e in mine if e.token == token), None)
                if star is None:
                    say("not journaled", f"step {k}'s recorded result {token} was produced by no effect run")
                else:
                    for e in mine:
                        if e is not star and e.called > star.end:
                            say("finished twice", f"step {k} ran in {e.run_id}, called at {e.called:.4f}, after "
                                                  f"{star.run_id}'s recorded run ended at {star.end:.4f}")
            for r in self.runs:
                done = r.marker(f"done-{k}")
                if done and done["result"] == "ok":
                    for e in mine:
                        if e.run_id != r.run_id and e.called > done["t"]:
                            say("finished twice", f"step {k} ran in {e.run_id}, called at {e.called:.4f}, after "
                                                  f"{r.run_id} was told it was done at {done['t']:.4f}")
            if k in child.PEEKED and len({e.idem for e in mine}) > 1:
                say("idempotency", f"step {k} ran with keys {[(e.run_id, e.idem) for e in mine]}")

        # ---- overlapping effects: at most one result accepted
        def accepted(e: EffectRun) -> bool:
            if e.token is None:
                return False
            if (recorded[e.k].get("payload") or {}).get("token") == e.token:
                return True
            done = by_id[e.run_id].marker(f"done-{e.k}")
            return bool(done) and done["result"] == "ok" and (done["payload"] or {}).get("token") == e.token
        for i, a in enumerate(efs):
            for b in efs[i + 1:]:
                if b.start >= a.end:
                    break
                if a.run_id == b.run_id:
                    continue
                if accepted(a) and accepted(b):
                    say("overlap", f"step {a.k} in {a.run_id} [{a.start:.4f}, {a.end:.4f}] and step {b.k} in "
                                   f"{b.run_id} [{b.start:.4f}, {b.end:.4f}] overlap, and both results were "
                                   f"accepted")
                else:
                    stats["interrupted re-runs" if a.k == b.k else "stale effects overlapping another step"] += 1

        # ---- a run that lost its lease goes no further
        for r in self.runs:
            lost = r.lost_at()
            if lost is None:
                continue
            stats["runs refused for a lost lease"] += 1
            late = [e for e in efs if e.run_id == r.run_id and e.called > lost]
            if late:
                say("after loss", f"{r.run_id} ran step(s) {[e.k for e in late]} after its lease was lost")
            if "exited" in r.names() and r.entered_live:
                say("after loss", f"{r.run_id} completed the flow after its lease was lost "
                                  f"({[(m['m'], m['code']) for m in r.refusals()]})")
            other = [m for m in r.refusals() if m["code"] != child.E030]
            if other:
                say("process", f"{r.run_id} was refused with {[(m['m'], m['code']) for m in other]}")
        return found


def timeline(trial: ContentionTrial) -> str:
    """What each process of the trial did, when (ms from the first start), merged
    with the effect ledger, and the journal the verifying run read: the report of a
    violation."""
    def brief(m: dict) -> str:
        skip = {"m", "t", "steps", "flows"}
        data = {k: v for k, v in m.items() if k not in skip and v is not None}
        if "steps" in m:
            data["steps"] = [(s["step_key"], s["status"]) for s in m["steps"]]
            data["flow"] = [f["status"] for f in m["flows"] if f["flow_id"] == trial.flow_id]
        return m["m"] + (" " + json.dumps(data) if data else "")

    events = []
    for r in trial.runs:
        what = f"{r.role} {json.dumps(r.points)}" if r.points else r.role
        events.append((r.result["started"], r.run_id, f"forked: {what}"))
        events += [(m["t"], r.run_id, brief(m)) for m in r.markers]
        for t_stop, t_cont in r.stops():
            events += [(t_stop, r.run_id, "** STOPPED"), (t_cont, r.run_id, "** CONTINUED")]
        res = r.result
        events.append((res["ended"], r.run_id, f"ended: signal {res['signal']} code {res['code']}"))
    for e in read_lines(trial.effects):
        events.append((e["t"], e["run"], f"ledger: {e['ev']} step {e['k']} pid {e['pid']} idem {e['idem']}"
                                         + (f" token {e['token']}" if "token" in e else "")))
    t0 = min(t for t, _, _ in events)
    lines = [f"  {(t - t0) * 1000:9.1f} ms  {run:8s} {text}" for t, run, text in sorted(events, key=lambda x: x[0])]
    lines.append("  journal: " + json.dumps([(s["step_key"], s["status"], s["attempt"], s["payload"])
                                             for s in trial.final_steps]))
    lines.append("  flow: " + json.dumps(trial.final_flow))
    return "\n".join(lines)


def where_stopped(run: Racer, t_stop: float) -> str:
    """Where a stop landed, from the last marker the run wrote before it."""
    before = [m for m in run.markers if m["t"] <= t_stop]
    last = before[-1]["m"] if before else "start"
    if last in ("start", "journal"):
        return "before entering"
    if last == "enter":
        return "while entering"
    if last.startswith("effect-start-"):
        return "inside an effect"
    if last.startswith("effect-end-"):
        return "between an effect's end and its final record"
    if last.startswith("call-"):
        return "before an effect (its running record)"
    if last.startswith("value-"):
        return "inside a value step"
    if last == "exiting":
        return "while exiting"
    if last in ("exited", "exit-error", "enter-error"):
        return "after exit"
    return "between steps"


def run_contention(tmp_path: Path, seed: int, count: int, journal_kind: str, pg_url: str | None):
    master = random.Random(seed)
    template = tmp_path / "template"
    if journal_kind == "sqlite":
        template.mkdir()
        handle = trov_core.TrovCore(journal_path=str(template / "journal.db"))
        del handle  # an empty journal, copied for each trial
    trials = []
    for i in range(count):
        d = tmp_path / f"c{i:03d}"
        if journal_kind == "sqlite":
            shutil.copytree(template, d)
            where = {"journal": str(d / "journal.db")}
        else:
            d.mkdir()
            where = {"pg": pg_url}
        trials.append(ContentionTrial(i, d, random.Random(master.random()), where, journal_kind))

    reader = None  # reads the journal of a trial that is over
    if journal_kind == "postgres":
        reader = trov_core.TrovCore()
        reader.configure({"journal": pg_url})
    # The children's log (the core's warnings of lost leases) goes to a file.
    log = open(tmp_path / "children.log", "w")
    server = subprocess.Popen([sys.executable, str(Path(child.__file__))], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=log, text=True, bufsize=1)
    try:
        pending = list(reversed(trials))
        active: dict[str, ContentionTrial] = {}  # run id -> its trial
        busy = set()
        while pending or active:
            while pending and len(busy) < CONTEND_JOBS:
                trial = pending.pop()
                busy.add(trial.index)
                for plan in trial.next_plans():
                    active[plan["run"]] = trial
                    server.stdin.write(json.dumps(plan) + "\n")
            line = server.stdout.readline()
            assert line, f"the fork server ended early (code {server.poll()})"
            result = json.loads(line)
            trial = active.pop(result["run"])
            if trial.finish(result):
                busy.discard(trial.index)
                trial.read_journal(reader or trov_core.TrovCore(journal_path=trial.journal["journal"]))
            elif not trial.in_flight:
                for plan in trial.next_plans():
                    active[plan["run"]] = trial
                    server.stdin.write(json.dumps(plan) + "\n")
    finally:
        server.stdin.close()
        server.wait(timeout=60)
        log.close()
    return trials


@pytest.fixture
def pg_database():
    """A new, empty PostgreSQL database of this test's own, by URL."""
    if not PG_URL:
        pytest.skip("TROV_TEST_PG_URL is not set (scripts/test starts a PostgreSQL server)")
    name = f"trov_contend_{os.getpid()}_{time.monotonic_ns()}"

    def psql(sql: str) -> None:
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", f"{PG_URL}/postgres", "-c", sql],
                       capture_output=True, text=True, check=True)
    psql(f"CREATE DATABASE {name}")
    yield f"{PG_URL}/{name}"
    psql(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.mark.parametrize("journal_kind", ["sqlite", "postgres"])
def test_contenders_stopped_continued_and_killed(journal_kind, tmp_path, capsys, request):
    pg_url = request.getfixturevalue("pg_database") if journal_kind == "postgres" else None
    seed = int(os.environ.get("TROV_CRASH_SEED") or random.SystemRandom().randrange(1 << 32))
    trials = run_contention(tmp_path, seed, CONTEND_TRIALS, journal_kind, pg_url)

    stats: Counter = Counter()
    found: dict[str, list[str]] = {kind: [] for kind in VIOLATIONS}
    where: Counter = Counter()
    for trial in trials:
        for kind, texts in trial.check(stats).items():
            found[kind] += texts
        for r in trial.runs:
            for t_stop, t_cont in r.stops():
                longer = (t_cont - t_stop) * 1000 > CONTEND_LEASE_MS
                where[where_stopped(r, t_stop) + (", longer than the lease" if longer else "")] += 1
    processes = sum(len(t.runs) for t in trials)
    kills = sum(r.killed for t in trials for r in t.runs)
    summary = [f"contention harness ({journal_kind}): seed {seed}, {len(trials)} trials, {processes} processes, "
               f"{sum(where.values())} stops, {kills} kills, lease {CONTEND_LEASE_MS} ms"]
    summary += [f"    {n:4d}  stopped {w}" for w, n in sorted(where.items())]
    summary += [f"    {n:4d}  {what}" for what, n in sorted(stats.items())]
    summary += [f"    {len(found[kind]):4d}  violations: {text}" for kind, text in VIOLATIONS.items()]
    with capsys.disabled():
        print("\n" + "\n".join(summary))

    problems = [text for texts in found.values() for text in texts]
    failing = [t for t in trials if any(f"trial {t.index} (" in p for p in problems)]
    report = "\n\n".join(f"{journal_kind} trial {t.index}:\n{timeline(t)}" for t in failing[:2])
    assert not problems, (f"seed {seed} (TROV_CRASH_SEED={seed} replays the plans):\n" + "\n".join(problems[:20])
                          + "\n\n" + report)
    if len(trials) < 20:
        return  # a quick run (TROV_CONTEND_TRIALS): no coverage to insist on
    for must in ("inside an effect, longer than the lease", "between steps, longer than the lease"):
        assert where[must], f"seed {seed}: no process stopped {must}\n" + "\n".join(summary)
    assert kills and stats["interrupted re-runs"], "\n".join(summary)


# ==== several flows at once in one process, each in a scope ===================
#
# Each scopes trial is a set of 4 to 8 flows (a program of its own each: a clock
# read, a random draw, synchronous, asynchronous and gathered effect steps, in an
# order of its own) that one process runs at once on one handle, some flows as
# threads (`with core.flow`), the others as asyncio tasks (`async with`). That
# process is killed at a random point (its nth progress marker, whichever flow
# writes it, plus a delay), or stopped there for longer than the lease while a
# second process, started beside it, takes the flows over. A second process may be
# killed as well; then 1 to 3 processes race to run the whole set to its end, and a
# last one replays it. Per flow, on SQLite and on PostgreSQL:
#   finished twice  no run reaches a step's effect having called it after the
#                   step's recorded run ended, or after any run was told it was done;
#   journal differs a completed flow's journal lists its program, and holds what the
#                   run that completed it saw;
#   not journaled   every step and value a run was given as done is journaled so;
#   mixed           a flow's journal holds only its own steps, in its call order;
#   process         no process dies unplanned or hangs, nothing raises but a lost
#                   lease, and each flow ends completed (or dead with its cap spent).
#
# TROV_SCOPE_TRIALS=N sets the number of trials per journal (12).

SCOPE_TRIALS = int(os.environ.get("TROV_SCOPE_TRIALS", "12"))
SCOPE_LEASE_MS = 400
SCOPE_JOBS = 2  # trials in flight at once
SCOPE_EFFECT_MS = 4
SCOPE_VIOLATIONS = {
    "finished twice": "a finished step ran again",
    "journal differs": "a completed flow's journal differs from what its completing run saw",
    "not journaled": "a step reported done is not in the journal as reported",
    "mixed": "a flow's journal holds another flow's steps, or its own out of call order",
    "idempotency": "a step re-ran with another idempotency key",
    "process": "a process failed or hung, or a flow was left unfinished",
}


def scope_program(rng: random.Random) -> list[list]:
    kinds = ["time", "random", "sync", "async", "gather"] + rng.sample(["sync", "async", "gather"], rng.randrange(2))
    rng.shuffle(kinds)
    program, k = [], 0
    for kind in kinds:
        if kind in ("time", "random"):
            program.append([kind])
        elif kind == "gather":
            program.append(["gather", k + 1, k + 2])
            k += 2
        else:
            k += 1
            program.append([kind, k])
    return program


@dataclass
class ScopeRun:
    run_id: str
    role: str  # "first", "taker" (started beside a stopped first), "second", "final", "verify"
    points: list[dict]
    progress: Path
    result: dict = field(default_factory=dict)
    markers: list[dict] = field(default_factory=list)

    @property
    def killed(self) -> bool:
        return self.result.get("signal") == 9 and not self.result.get("timed_out")

    def of(self, f: int) -> list[dict]:
        return [m for m in self.markers if m["f"] == f]

    def marker(self, f: int, name: str) -> dict | None:
        return next((m for m in self.of(f) if m["m"] == name), None)

    def entered_live(self, f: int) -> bool:
        entered = self.marker(f, "entered")
        return bool(entered) and not entered["replay"]

    def seen(self, f: int, steps: list[tuple]) -> dict[str, object]:
        """What this run was given as done in flow f: step key -> payload or value."""
        out: dict[str, object] = {}
        for key, kind, k in steps:
            m = self.marker(f, f"done-{k}" if k else f"valued-{kind}")
            if m and k and m["result"] == "ok":
                out[key] = m["payload"]
            elif m and not k and "value" in m:
                out[key] = m["value"]
        return out


@dataclass
class ScopeTrial:
    index: int
    dir: Path
    rng: random.Random
    journal: dict
    journal_kind: str
    flows: list[dict] = field(default_factory=list)
    runs: list[ScopeRun] = field(default_factory=list)
    phases: list[str] = field(default_factory=list)
    in_flight: int = 0
    final_steps: dict[int, list[dict]] = field(default_factory=dict)
    final_flows: dict[int, dict | None] = field(default_factory=dict)

    def __post_init__(self):
        rng = self.rng
        n = rng.randrange(4, 9)
        threads = rng.randrange(1, n)
        self.flows = [{"f": f, "mode": "thread" if f < threads else "task", "program": scope_program(rng)}
                      for f in range(n)]
        self.stopped = self.index % 3 == 2  # every third trial: stopped past the lease
        # Each phase but the last takes one of a flow's three entries at most (the
        # stopped process and its taker, two).
        second = not self.stopped and rng.random() < 0.5
        self.phases = ["first"] + (["second"] if second else []) + ["final", "verify"]

    @property
    def key(self) -> str:
        return f"scopes-{self.index}"

    def flow_id(self, f: int) -> str:
        return f"{child.SCOPE_ENTRYPOINT}#{child.ARGS_HASH}#{self.key}-f{f}"

    def steps(self, f: int) -> list[tuple]:
        return child.scope_steps(f, self.flows[f]["program"])

    @property
    def effects(self) -> Path:
        return self.dir / "effects.log"

    def point(self, sig: str) -> dict:
        # Some 4 markers per step and 5 per flow besides: the nth falls anywhere.
        total = sum(5 + 4 * len(self.steps(s["f"])) for s in self.flows)
        nth = self.rng.randrange(len(self.flows) + 1, total)
        delay = 0 if self.rng.random() < 0.3 else int(math.exp(self.rng.uniform(math.log(20), math.log(5_000))))
        p = {"sig": sig, "nth": nth, "delay_us": delay}
        if sig == "STOP":
            p["pause_ms"] = self.rng.randrange(SCOPE_LEASE_MS * 13 // 10, SCOPE_LEASE_MS * 3)
        return p

    def plan(self, role: str, points: list[dict], start_at: float | None = None) -> dict:
        n = len(self.runs)
        run_id = f"s{self.index}r{n}"
        progress = self.dir / f"run{n}.log"
        self.runs.append(ScopeRun(run_id, role, points, progress))
        return {"run": run_id, **self.journal, "key": self.key, "progress": str(progress),
                "effects": str(self.effects), "lease_ms": SCOPE_LEASE_MS, "flows": self.flows,
                "signals": points, "effect_ms": SCOPE_EFFECT_MS, "enter_for_s": 10.0, "start_at": start_at,
                "max_s": 60}

    def next_plans(self) -> list[dict]:
        phase = self.phases[0]
        if phase == "first" and self.stopped:
            # Stopped past the lease; the taker, started beside it, takes the flows
            # over while it is stopped, and it is continued into a lost lease.
            start_at = time.monotonic() + 0.2
            plans = [self.plan("first", [self.point("STOP")], start_at),
                     self.plan("taker", [], start_at + 0.05)]
        elif phase in ("first", "second"):
            plans = [self.plan(phase, [self.point("KILL")])]
        elif phase == "final":
            plans = [self.plan("final", []) for _ in range(1 + self.rng.randrange(3))]
        else:
            plans = [self.plan("verify", [])]
        self.in_flight = len(plans)
        return plans

    def finish(self, result: dict) -> bool:
        run = next(r for r in self.runs if r.run_id == result["run"])
        run.result = result
        run.markers = read_lines(run.progress)
        self.in_flight -= 1
        if self.in_flight:
            return False
        self.phases.pop(0)
        return not self.phases

    def read_journal(self, core) -> None:
        rows = {f["flow_id"]: f for f in core.flows_by_entrypoint(child.SCOPE_ENTRYPOINT)}
        for s in self.flows:
            self.final_steps[s["f"]] = core.steps_for_flow(self.flow_id(s["f"]))
            self.final_flows[s["f"]] = rows.get(self.flow_id(s["f"]))

    def effect_runs(self, f: int) -> list[EffectRun]:
        by_id = {r.run_id: r for r in self.runs}
        starts: dict[tuple[str, int], list[dict]] = {}
        ends: dict[tuple[str, int], list[dict]] = {}
        for e in read_lines(self.effects):
            if e["f"] == f:
                (starts if e["ev"] == "start" else ends).setdefault((e["run"], e["k"]), []).append(e)
        out = []
        for (run_id, k), begun in starts.items():
            finished = ends.get((run_id, k), [])
            r = by_id[run_id]
            for i, s in enumerate(begun):
                e = finished[i] if i < len(finished) else None
                out.append(EffectRun(run_id, k, r.marker(f, f"call-{k}")["t"], s["t"],
                                     e["t"] if e else r.result["ended"], e and e["token"], s["idem"]))
        return sorted(out, key=lambda e: e.start)

    def check(self, stats: Counter) -> dict[str, list[str]]:
        found: dict[str, list[str]] = {kind: [] for kind in SCOPE_VIOLATIONS}

        def say(kind: str, f: int | None, text: str) -> None:
            found[kind].append(f"{self.journal_kind} trial {self.index} ({self.key}) flow {f}: {text}")

        for r in self.runs:
            res = r.result
            planned_kill = any(p["sig"] == "KILL" for p in r.points)
            if res.get("timed_out"):
                say("process", None, f"{r.run_id} hung; last markers {[m['m'] for m in r.markers[-4:]]}")
            elif res["signal"] is not None and not (res["signal"] == 9 and planned_kill):
                say("process", None, f"{r.run_id} died of signal {res['signal']}")
            elif res["signal"] is None and res["code"] != 0:
                say("process", None, f"{r.run_id} ended with code {res['code']}")
            for m in r.markers:
                if m["m"] == "crashed":
                    say("process", m["f"], f"{r.run_id} raised {m['error']}")
            stats["processes killed"] += r.killed
            stats["processes stopped past the lease"] += bool(res.get("stops"))

        verify = self.runs[-1]
        for s in self.flows:
            f = s["f"]
            stats[f"flows as {s['mode']}s"] += 1
            steps, row = self.final_steps[f], self.final_flows[f]
            want = self.steps(f)
            journal = {x["step_key"]: x for x in steps}
            attempt = next((x["attempt"] for x in steps if x["step_key"] == "flow:attempt"), 0)
            status = row["status"] if row else None
            stats[f"flows {status}"] += 1

            # ---- refusals: only for a lost lease, and only by runs that lost it
            for r in self.runs:
                for m in r.of(f):
                    error = m.get("error") if m["m"].startswith(("done-", "valued-")) else None
                    if m["m"] in ("exit-error", "enter-error"):
                        error = {"code": m["code"], "message": m["message"]}
                    if not error:
                        continue
                    stats["refusals for a lost lease" if error["code"] == child.E030 else "other refusals"] += 1
                    dead = error["code"] == "TROV-E032" and m["m"] == "enter-error" and status == "dead"
                    if error["code"] != child.E030 and not dead:
                        say("process", f, f"{r.run_id} was refused at {m['m']}: {error}")
                    elif m["m"] == "enter-error" and r.role in ("final", "verify") and not dead:
                        say("process", f, f"{r.run_id} ({r.role}) was refused the flow: {error}")

            # ---- the flow's journal holds its own steps only, in its call order
            order = {key: i for i, (key, _, _) in enumerate(want)}
            listed = [x["step_key"] for x in steps]
            if not listed or listed[0] != "flow:attempt":
                say("mixed", f, f"journal does not start with the flow's entry: {listed}")
            own = [key for key in listed[1:] if key in order]
            if len(own) != len(listed) - 1 or len(set(own)) != len(own) or own != sorted(own, key=order.get):
                say("mixed", f, f"journal lists {listed}, the program's steps are {[w[0] for w in want]}")
            for x in steps:
                payload = x["payload"] if x["kind"] == "effect" and x["status"] == "ok" else None
                if isinstance(payload, dict) and payload.get("f") != f:
                    say("mixed", f, f"step {x['step_key']} holds another flow's result {payload}")

            # ---- how the flow ended
            if status == "dead":
                if attempt != 3:
                    say("process", f, f"dead at attempt {attempt}, short of its cap of 3")
            elif status != "completed":
                say("process", f, f"the flow ended {status}, neither completed nor dead")
            else:
                if [(x["step_key"], x["kind"], x["status"]) for x in steps] != \
                        [("flow:attempt", "marker", "ok")] + [(key, kind, "ok") for key, kind, _ in want]:
                    say("journal differs", f, f"completed with {[(x['step_key'], x['status']) for x in steps]}")
                completers = [r for r in self.runs if r.entered_live(f) and r.marker(f, "exited")]
                if len(completers) > 1:
                    say("journal differs", f, f"completed live by {[r.run_id for r in completers]}")
                for r in completers:
                    seen = r.seen(f, want)
                    for key, _, _ in want:
                        if key not in seen:
                            say("journal differs", f, f"{r.run_id} completed the flow without being given {key}")
                        elif (journal.get(key) or {}).get("payload") != seen[key]:
                            say("journal differs", f, f"{r.run_id} completed the flow having seen {key} as "
                                                      f"{seen[key]}; the journal holds {journal.get(key)}")
                entered = verify.marker(f, "entered") or {}
                if not (entered.get("replay") is True and entered.get("status") == "completed"):
                    say("journal differs", f, f"the run after completion was not a pure replay: {entered}")

            # ---- everything a run was given as done is journaled as given
            for r in self.runs:
                for key, value in r.seen(f, want).items():
                    rec = journal.get(key)
                    if rec is None or rec["status"] != "ok" or rec["payload"] != value:
                        say("not journaled", f, f"{r.run_id} was given {key} as {value}; the journal holds {rec}")

            # ---- a finished step never runs again
            efs = self.effect_runs(f)
            stats["effect runs"] += len(efs)
            for key, _, k in want:
                if k is None:
                    continue
                mine = [e for e in efs if e.k == k]
                for run_id, n in Counter(e.run_id for e in mine).items():
                    if n > 1:
                        say("finished twice", f, f"step {k} ran {n} times in {run_id}")
                stats["steps re-run after an interruption"] += len(mine) > 1
                rec = journal.get(key) or {}
                token = (rec.get("payload") or {}).get("token") if rec.get("status") == "ok" else None
                if token:
                    star = next((e for e in mine if e.token == token), None)
                    if star is None:
                        say("not journaled", f, f"step {k}'s recorded result {token} was produced by no effect run")
                    else:
                        for e in mine:
                            if e is not star and e.called > star.end:
                                say("finished twice", f, f"step {k} ran in {e.run_id}, called at {e.called:.4f}, "
                                                         f"after {star.run_id}'s recorded run ended at {star.end:.4f}")
                for r in self.runs:
                    done = r.marker(f, f"done-{k}")
                    if done and done["result"] == "ok":
                        for e in mine:
                            if e.run_id != r.run_id and e.called > done["t"]:
                                say("finished twice", f, f"step {k} ran in {e.run_id} after {r.run_id} was told "
                                                         f"it was done")
                if len({e.idem for e in mine if e.idem}) > 1:
                    say("idempotency", f, f"step {k} ran with keys {[(e.run_id, e.idem) for e in mine]}")
        return found


def scope_timeline(trial: ScopeTrial, f: int) -> str:
    """What each process did in flow f, merged with its effect ledger: the report of a violation."""
    events = []
    for r in trial.runs:
        events.append((r.result["started"], r.run_id, f"forked: {r.role} {json.dumps(r.points)}"))
        for m in r.of(f):
            data = {k: v for k, v in m.items() if k not in ("m", "t", "f", "steps") and v is not None}
            events.append((m["t"], r.run_id, m["m"] + (" " + json.dumps(data) if data else "")))
        for t_stop, t_cont in r.result.get("stops", []):
            events += [(t_stop, r.run_id, "** STOPPED"), (t_cont or r.result["ended"], r.run_id, "** CONTINUED")]
        events.append((r.result["ended"], r.run_id, f"ended: signal {r.result['signal']} code {r.result['code']}"))
    for e in read_lines(trial.effects):
        if e["f"] == f:
            events.append((e["t"], e["run"], f"ledger: {e['ev']} step {e['k']} idem {e['idem']} {e.get('token', '')}"))
    t0 = min(t for t, _, _ in events)
    lines = [f"  {(t - t0) * 1000:9.1f} ms  {run:7s} {text}" for t, run, text in sorted(events, key=lambda x: x[0])]
    lines.append("  program: " + json.dumps(trial.flows[f]))
    lines.append("  journal: " + json.dumps([(s["step_key"], s["status"], s["attempt"], s["payload"])
                                             for s in trial.final_steps[f]]))
    lines.append("  flow: " + json.dumps(trial.final_flows[f]))
    return "\n".join(lines)


def run_scopes(tmp_path: Path, seed: int, count: int, journal_kind: str, pg_url: str | None) -> list[ScopeTrial]:
    master = random.Random(seed)
    template = tmp_path / "template"
    if journal_kind == "sqlite":
        template.mkdir()
        trov_core.TrovCore(journal_path=str(template / "journal.db"))  # an empty journal, copied per trial
    trials = []
    for i in range(count):
        d = tmp_path / f"s{i:03d}"
        if journal_kind == "sqlite":
            shutil.copytree(template, d)
            where = {"journal": str(d / "journal.db")}
        else:
            d.mkdir()
            where = {"pg": pg_url}
        trials.append(ScopeTrial(i, d, random.Random(master.random()), where, journal_kind))
    reader = None
    if journal_kind == "postgres":
        reader = trov_core.TrovCore()
        reader.configure({"journal": pg_url})
    log = open(tmp_path / "children.log", "w")
    server = subprocess.Popen([sys.executable, str(Path(child.__file__))], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=log, text=True, bufsize=1)
    try:
        pending = list(reversed(trials))
        active: dict[str, ScopeTrial] = {}
        busy: set[int] = set()

        def send(trial: ScopeTrial) -> None:
            for plan in trial.next_plans():
                active[plan["run"]] = trial
                server.stdin.write(json.dumps(plan) + "\n")
        while pending or active:
            while pending and len(busy) < SCOPE_JOBS:
                trial = pending.pop()
                busy.add(trial.index)
                send(trial)
            line = server.stdout.readline()
            assert line, f"the fork server ended early (code {server.poll()})"
            result = json.loads(line)
            trial = active.pop(result["run"])
            if trial.finish(result):
                busy.discard(trial.index)
                trial.read_journal(reader or trov_core.TrovCore(journal_path=trial.journal["journal"]))
            elif not trial.in_flight:
                send(trial)
    finally:
        server.stdin.close()
        server.wait(timeout=60)
        log.close()
    return trials


@pytest.mark.parametrize("journal_kind", ["sqlite", "postgres"])
def test_several_flows_in_scopes_per_process_killed_stopped_and_resumed(journal_kind, tmp_path, capsys, request):
    pg_url = request.getfixturevalue("pg_database") if journal_kind == "postgres" else None
    seed = int(os.environ.get("TROV_CRASH_SEED") or random.SystemRandom().randrange(1 << 32))
    trials = run_scopes(tmp_path, seed, SCOPE_TRIALS, journal_kind, pg_url)

    stats: Counter = Counter()
    found: dict[str, list[str]] = {kind: [] for kind in SCOPE_VIOLATIONS}
    for trial in trials:
        for kind, texts in trial.check(stats).items():
            found[kind] += texts
    processes = sum(len(t.runs) for t in trials)
    summary = [f"scopes harness ({journal_kind}): seed {seed}, {len(trials)} trials, "
               f"{sum(len(t.flows) for t in trials)} flows, {processes} processes, lease {SCOPE_LEASE_MS} ms"]
    summary += [f"    {n:4d}  {what}" for what, n in sorted(stats.items())]
    summary += [f"    {len(found[kind]):4d}  violations: {text}" for kind, text in SCOPE_VIOLATIONS.items()]
    with capsys.disabled():
        print("\n" + "\n".join(summary))

    problems = [text for texts in found.values() for text in texts]
    report = []
    for p in problems[:2]:
        t = next(t for t in trials if f"trial {t.index} (" in p)
        f = p.split(" flow ", 1)[1].split(":", 1)[0]
        if f != "None":
            report.append(f"{journal_kind} trial {t.index} flow {f}:\n{scope_timeline(t, int(f))}")
    assert not problems, (f"seed {seed} (TROV_CRASH_SEED={seed} replays the plans):\n" + "\n".join(problems[:20])
                          + "\n\n" + "\n\n".join(report))
    assert stats["processes killed"], "\n".join(summary)
