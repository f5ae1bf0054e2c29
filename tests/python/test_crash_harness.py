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
    process killed inside that very step (so at most once more per such crash);
    the recorded outcome is the last run's, and all runs of a step carried the
    same idempotency key (recorded_idempotency_key hands a crashed call's key on);
  - every outcome any run saw equals the recorded one, with `replayed` true
    exactly when that run did not execute the effect;
  - every clock read and random draw saw the first run's value.

TROV_CRASH_SEED=N reproduces a run (the seed is printed on failure, and with the
coverage summary); TROV_CRASH_TRIALS=N changes the number of trials.
"""

from __future__ import annotations

import json
import math
import os
import random
import shutil
import subprocess
import sys
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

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

    lines = read_lines(trial.effects)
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
            if not (r.killed and f"done-{k}" not in r.names()):
                problems.append(f"{tag}: step {k}'s effect ran again after {r.run_id} ran it, "
                                f"which was not killed inside that step (markers {r.names()[-3:]})")
        if k in child.PEEKED and len({e["idem"] for e in mine}) != 1:
            problems.append(f"{tag}: step {k} re-ran with another idempotency key: {[e['idem'] for e in mine]}")
        for r in runs:
            done = r.marker(f"done-{k}")
            if done is None:
                continue
            ran_here = r.run_id in runs_of_k
            if r.lease_lost and done["result"] == "error" and done["error"]["code"] == "TROV-E030":
                if ran_here:
                    problems.append(f"{tag}: {r.run_id} refused step {k} for a lost lease, yet ran it")
                continue
            if done["result"] != "ok" or done["payload"] != want_payload or done["replayed"] is ran_here:
                problems.append(f"{tag}: {r.run_id} saw step {k} as {done} (ran here: {ran_here}); "
                                f"recorded {want_payload}")

    times = {r.marker("valued-time")["value"] for r in runs if r.marker("valued-time")}
    if times != {recorded[child.TIME_KEY]}:
        problems.append(f"{tag}: clock reads {times}, recorded {recorded[child.TIME_KEY]}")
    draws = {r.marker("valued-random")["value"] for r in runs if r.marker("valued-random")}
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
        lines = read_lines(trial.effects)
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
