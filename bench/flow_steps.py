"""Durable flow steps per second: trov_core's flows on the default SQLite journal
against DBOS workflows on DBOS's SQLite system database, the same flow of N
trivial steps on both sides.

    .venv/bin/python bench/flow_steps.py [--steps N] [--repeat R] [--skip-dbos]
        [--durability process,power] [--before PYTHON] [--syncs N] [--rounds R]
    .venv/bin/python bench/flow_steps.py --callgrind live|resumed|completed [--steps N]
        [--durability process|power]
      # builds the unstripped module (as bench/instructions.py --annotate does),
      # counts that scenario's instructions and prints where they go

trov_core runs once per policy `flows.durability` asked for ("process": a step
survives a crash of the process, the journal is not synced per step; "power": a
step survives a power cut too, each step synced before it is reported done), each
in a child process of its own. `--before PYTHON` runs the "process" figures once
more with that interpreter's trov_core (another build, e.g. the tree before a
change), in the same run. `--syncs N` (default 200; 0 to skip) counts the fsync and
fdatasync calls of one live flow of N steps per configuration, DBOS's included, with
`perf stat` or `strace` (bench/_syncs.py; enter, exit and closing included), and
reports them per step. `--rounds R` measures everything R times, each round's
trov_core runs right before its DBOS run (the disk's load moves both), and sums up
the ratios of the rounds.

trov_core (a child process, a fresh journal in a temporary directory):
  live       enter_flow, N synchronous `execute` steps journaled live, exit_flow
  resumed    re-entering that flow before it completed (the same process holds the
             lease): enter_flow + N replayed steps
  completed  entering the completed flow (a pure replay) + N replayed steps + exit_flow;
             its time is also given as a fraction of the live run's
DBOS (two child processes on one fresh system database, so that a process crash
is real):
  live       a workflow of N @DBOS.step calls, run to completion
  replayed   a workflow killed (os._exit) after its N steps, recovered by a second
             process: the time from the workflow body's start to its last step's
             return, every step answered from the system database; "recovery" is
             the whole recover call to the result, queue pick-up included
  completed  calling the completed workflow again under its id (DBOS answers with
             the stored result and runs no step)

Each trov figure is the best of R runs (fresh flows each time); DBOS runs once
(its live run is slow). Installs DBOS at the version bench/requirements.txt pins.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import _peers  # noqa: E402
import _syncs  # noqa: E402

DBOS_EXECUTOR = "bench-crashed"
SCENARIOS = ("live", "resumed", "completed")
DURABILITIES = ("process", "power")


# ---- trov_core ------------------------------------------------------------------

def trov_core_with(journal: Path, durability: str):
    import trov_core

    core = trov_core.TrovCore(journal_path=str(journal))
    if durability != "process":
        core.configure({"flows": {"durability": durability}})
    return core


def trov_side(steps: int, repeat: int, journal: Path, durability: str = "process", live_only: bool = False) -> dict:
    core = trov_core_with(journal, durability)
    requests = [{"v": 1, "target": "bench.step", "op": "POST /step", "args_hash": str(i), "idempotent": True}
                for i in range(steps)]
    effects = [(lambda attempt, i=i: {"status": "ok", "payload": i}) for i in range(steps)]

    def run(key: str, complete: bool = True, expect_replay: bool = False) -> float:
        t0 = time.perf_counter()
        info = core.enter_flow("bench.flow", "args", explicit_key=key)
        for request, effect in zip(requests, effects):
            out = core.execute(request, effect)
        if complete:
            core.exit_flow("completed")
        elapsed = time.perf_counter() - t0
        assert out["result"] == "ok" and out["replayed"] is expect_replay, out
        assert info["replay"] is (expect_replay and complete), info
        return elapsed

    if live_only:  # one live flow, for counting its syncs
        return {"live": run("live")}
    run("warm-up")
    live, completed, ratio, resumed = [], [], [], []
    for r in range(repeat):
        live.append(run(f"live-{r}"))
        completed.append(run(f"live-{r}", expect_replay=True))
        ratio.append(completed[-1] / live[-1])
        run(f"resume-{r}", complete=False)  # left running: re-entered below
        resumed.append(run(f"resume-{r}", complete=False, expect_replay=True))
        core.exit_flow("completed")
    return {"live": min(live), "resumed": min(resumed), "completed": min(completed), "ratio": min(ratio)}


def trov_child_cmd(python: str, durability: str, steps: int, repeat: int, journal: Path,
                   live_only: bool = False) -> list[str]:
    return [python, __file__, "--trov-child", durability, "--steps", str(steps), "--repeat", str(repeat),
            *(["--live-only"] if live_only else []), str(journal)]


def trov_run(python: str, durability: str, steps: int, repeat: int, directory: Path) -> dict:
    """trov_side in a child process running `python` (whose trov_core is measured)."""
    journal = directory / f"journal-{time.monotonic_ns()}.db"
    proc = subprocess.run(trov_child_cmd(python, durability, steps, repeat, journal),
                          capture_output=True, text=True, timeout=3600)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise SystemExit(f"trov_core run ({python}, {durability}) failed:\n{proc.stdout}\n{proc.stderr}")
    return json.loads(lines[-1])


def trov_syncs(python: str, durability: str, steps: int, directory: Path) -> float:
    journal = directory / f"syncs-{time.monotonic_ns()}.db"
    calls, _ = _syncs.count(trov_child_cmd(python, durability, steps, 1, journal, live_only=True))
    return calls / steps


# ---- DBOS (child processes) --------------------------------------------------------

def dbos_child(mode: str, steps: int, database: str) -> None:
    from dbos import DBOS, SetWorkflowID

    DBOS(config={"name": "flow-steps-bench", "system_database_url": f"sqlite:///{database}",
                 "executor_id": DBOS_EXECUTOR if mode == "live" else "local", "log_level": "ERROR"})
    ran = {"steps": 0}
    marks: dict[str, float] = {}

    @DBOS.step()
    def step(i: int) -> int:
        ran["steps"] += 1
        return i

    @DBOS.workflow()
    def flow(n: int) -> int:
        marks["start"] = time.perf_counter()
        total = 0
        for i in range(n):
            total += step(i)
        marks["end"] = time.perf_counter()
        if os.environ.get("FLOW_STEPS_CRASH") == "1":
            os._exit(0)  # after the last step, before the workflow completes
        return total

    DBOS.launch()
    result: dict = {}
    if mode == "syncs":  # one live workflow, for counting its syncs
        with SetWorkflowID("syncs"):
            flow(steps)
        DBOS.destroy()
        return
    if mode == "live":
        with SetWorkflowID("warm-up"):
            flow(10)
        t0 = time.perf_counter()
        with SetWorkflowID("live"):
            flow(steps)
        result["live"] = time.perf_counter() - t0
        print(json.dumps(result), flush=True)
        os.environ["FLOW_STEPS_CRASH"] = "1"
        with SetWorkflowID("crashed"):
            flow(steps)
        raise SystemExit("the crashing workflow did not end the process")
    ran["steps"] = 0
    t0 = time.perf_counter()
    handles = DBOS._recover_pending_workflows([DBOS_EXECUTOR])
    assert len(handles) == 1, handles
    assert handles[0].get_result() == steps * (steps - 1) // 2
    result["recovery"] = time.perf_counter() - t0
    result["replayed"] = marks["end"] - marks["start"]
    assert ran["steps"] == 0, f"{ran['steps']} steps ran again on recovery"
    t0 = time.perf_counter()
    with SetWorkflowID("live"):
        flow(steps)
    result["completed"] = time.perf_counter() - t0
    assert ran["steps"] == 0
    print(json.dumps(result), flush=True)
    DBOS.destroy()


def dbos_side(steps: int, directory: Path) -> dict:
    _peers.ensure("dbos")
    database = str(directory / f"dbos-{time.monotonic_ns()}.sqlite")
    out: dict = {}
    for mode in ("live", "recover"):
        proc = subprocess.run([sys.executable, __file__, "--dbos-child", mode, "--steps", str(steps), database],
                              capture_output=True, text=True, timeout=3600)
        lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
        if not lines:
            raise SystemExit(f"DBOS {mode} run failed:\n{proc.stdout}\n{proc.stderr}")
        out.update(json.loads(lines[-1]))
    return out


def dbos_syncs(steps: int, directory: Path) -> float:
    _peers.ensure("dbos")
    database = str(directory / f"dbos-syncs-{time.monotonic_ns()}.sqlite")
    calls, _ = _syncs.count([sys.executable, __file__, "--dbos-child", "syncs", "--steps", str(steps), database])
    return calls / steps


# ---- where the instructions go (callgrind) ----------------------------------------

def callgrind_child(scenario: str, steps: int, journal: str, durability: str) -> None:
    """Runs one scenario with callgrind's instrumentation on around it alone."""
    import instructions

    marks = instructions.load_marks()
    core = trov_core_with(Path(journal), durability)
    requests = [{"v": 1, "target": "bench.step", "op": "POST /step", "args_hash": str(i), "idempotent": True}
                for i in range(steps)]

    def flow(key: str, complete: bool) -> None:
        core.enter_flow("bench.flow", "args", explicit_key=key)
        for i, request in enumerate(requests):
            core.execute(request, lambda attempt, i=i: {"status": "ok", "payload": i})
        if complete:
            core.exit_flow("completed")

    for key in ("warm-up", "measured"):
        if scenario != "live":
            flow(key, complete=scenario == "completed")  # what the measured run replays
        if key == "measured":
            marks.trov_bench_start()
        flow(key, complete=scenario != "resumed")
        if key == "measured":
            marks.trov_bench_stop()


def callgrind(scenario: str, steps: int, top: int, durability: str) -> None:
    import instructions

    instructions.build_marks()
    instructions.build_profiled_module()
    with tempfile.TemporaryDirectory(prefix="flow-steps-") as tmp:
        out = instructions.BUILD / f"callgrind.flow-{scenario}.out"
        cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "-q", f"--callgrind-out-file={out}",
               sys.executable, __file__, "--callgrind-child", scenario, "--steps", str(steps),
               "--durability", durability, str(Path(tmp) / "journal.db")]
        env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=str(instructions.PROF_BUILD))
        subprocess.run(cmd, env=env, check=True)
    total = next(int(line.split()[1]) for line in reversed(out.read_text().splitlines())
                 if line.startswith("totals:"))
    print(f"{scenario} ({durability}): {total:,} instructions for {steps} steps, {total / steps:,.0f} per step "
          f"(enter and exit included; unstripped build)\nprofile kept in {out}\n")
    instructions.print_annotated(out, top)


# ---- report ---------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--skip-dbos", action="store_true")
    parser.add_argument("--durability", default=",".join(DURABILITIES),
                        help="the flows.durability settings measured, comma-separated")
    parser.add_argument("--before", metavar="PYTHON",
                        help="also measure this interpreter's trov_core (\"process\" only)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="measure everything this many times, each configuration next to DBOS")
    parser.add_argument("--syncs", type=int, default=200, metavar="N",
                        help="steps of the flow whose syncs are counted (0: do not count)")
    parser.add_argument("--callgrind", choices=SCENARIOS,
                        help="count where one trov_core scenario's instructions go instead")
    parser.add_argument("--top", type=int, default=40, help="functions shown by --callgrind")
    parser.add_argument("--dbos-child", choices=("live", "recover", "syncs"), help=argparse.SUPPRESS)
    parser.add_argument("--callgrind-child", choices=SCENARIOS, help=argparse.SUPPRESS)
    parser.add_argument("--trov-child", choices=DURABILITIES, help=argparse.SUPPRESS)
    parser.add_argument("--live-only", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("database", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args()
    durabilities = [d for d in args.durability.split(",") if d]
    if any(d not in DURABILITIES for d in durabilities):
        parser.error(f"--durability takes {', '.join(DURABILITIES)}")
    if args.dbos_child:
        dbos_child(args.dbos_child, args.steps, args.database)
        return
    if args.trov_child:
        print(json.dumps(trov_side(args.steps, args.repeat, Path(args.database), args.trov_child, args.live_only)))
        return
    if args.callgrind_child:
        callgrind_child(args.callgrind_child, args.steps, args.database, durabilities[0])
        return
    if args.callgrind:
        callgrind(args.callgrind, args.steps, args.top, durabilities[0])
        return

    n = args.steps
    runs = ([("before", args.before, "process")] if args.before else []) + \
        [("after" if args.before else "trov_core", sys.executable, d) for d in durabilities]
    counting = args.syncs > 0 and _syncs.available()
    if args.syncs > 0 and not counting:
        print("neither perf nor strace can count syscalls here: syncs are not counted", file=sys.stderr)

    def rate(seconds: float) -> str:
        return f"{n / seconds:>12,.0f} steps/s  ({seconds * 1e6 / n:8.2f} µs/step)"

    ratios: dict[tuple[str, str], list[float]] = {(label, d): [] for label, _, d in runs}
    with tempfile.TemporaryDirectory(prefix="flow-steps-") as tmp:
        syncs = {}
        if counting:
            syncs = {(label, d): trov_syncs(python, d, args.syncs, Path(tmp)) for label, python, d in runs}
            if not args.skip_dbos:
                syncs["DBOS"] = dbos_syncs(args.syncs, Path(tmp))
        for round_no in range(1, args.rounds + 1):
            # One round: every configuration, then DBOS right after, so that a round's
            # ratios compare runs made under the same load of the disk.
            trov = {(label, d): trov_run(python, d, n, args.repeat, Path(tmp)) for label, python, d in runs}
            dbos = None if args.skip_dbos else dbos_side(n, Path(tmp))
            print(f"round {round_no} of {args.rounds}: flow of {n} trivial steps; trov_core best of {args.repeat}, "
                  "each configuration in a process of its own")
            for (label, d), t in trov.items():
                name = f"{label} {d}"
                per_sync = f"   {syncs[(label, d)]:.3f} syncs/step" if (label, d) in syncs else ""
                print(f"  {name:<18} live       {rate(t['live'])}{per_sync}")
                print(f"  {name:<18} resumed    {rate(t['resumed'])}   enter + {n} replayed steps")
                print(f"  {name:<18} completed  {rate(t['completed'])}   enter + {n} replayed steps + exit; "
                      f"{t['ratio'] * 100:.2f}% of the live run")
                if dbos:
                    ratios[(label, d)].append(dbos["live"] / t["live"])
            if dbos:
                per_sync = f"   {syncs['DBOS']:.3f} syncs/step" if "DBOS" in syncs else ""
                print(f"  DBOS live                     {rate(dbos['live'])}{per_sync}")
                print(f"  DBOS replayed                 {rate(dbos['replayed'])}   "
                      f"recovery {dbos['recovery'] * 1000:.0f} ms in all")
                print(f"  DBOS completed                {dbos['completed'] * 1000:10.2f} ms to answer the completed "
                      "workflow")
            print("  goals")
            for (label, d), t in trov.items():
                if dbos:
                    x = dbos["live"] / t["live"]
                    goal = 5 if d == "power" else 20
                    print(f"    {label} {d}: live >= {goal}x DBOS's:   {x:8.1f}x   {'met' if x >= goal else 'MISSED'}")
                replay = n / t["resumed"]
                print(f"    {label} {d}: replay >= 200,000 steps/s: {replay:8,.0f}   "
                      f"{'met' if replay >= 200_000 else 'MISSED'}")
    if args.rounds > 1 and not args.skip_dbos:
        print("live, DBOS's time / trov_core's, by round")
        for (label, d), xs in ratios.items():
            print(f"  {label} {d}: " + "  ".join(f"{x:.1f}x" for x in xs) + f"   (median {statistics.median(xs):.1f}x)")

if __name__ == "__main__":
    main()
