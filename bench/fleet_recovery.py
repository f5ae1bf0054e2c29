"""Recovering abandoned durable flows: how many flows per second 1 and 4 worker
processes bring to completion, and how long after a dead holder's lease lapses its
flow resumes; beside DBOS recovering the same workflows, on SQLite and PostgreSQL.

    .venv/bin/python bench/fleet_recovery.py [--flows N] [--trials T] [--url URL]
                                             [--skip-dbos] [--skip-pg] [--skip-sqlite]

The flows: a durable function of 5 steps (each an `execute` whose effect returns a
small integer; a DBOS workflow of 5 @DBOS.step calls), N of them abandoned after
their second step by a process that dies (trov_core: N threads each holding one
flow, the process SIGKILLed once all are there, then left until the leases (2 s)
have lapsed; DBOS: N workflows left PENDING under a dead executor's id). Recovering a
flow is entering it, replaying 2 steps, running 3 live and completing it.

Throughput: W worker processes (1 or 4), each with its handle open and warmed up,
start together, all given the same N abandoned flows. trov_core: each calls
`recover(core, fn)` (8 threads) round after round until no flow is left; the lease
decides who runs which. DBOS: each calls `DBOS._recover_pending_workflows([the
dead executor])`, which puts the workflows back on DBOS's internal queue (again
harmlessly when another worker did already), whose runner in each process
dequeues each workflow exactly once; each worker then waits for every result.
The figure is N over the wall time from the common start to the last flow's
completion (trov_core: the end of the recover round that completed it; DBOS: the
workflow body's return, which is before DBOS records it, and the time until every
result was in is shown beside it); trov_core best of --repeat, DBOS once.

Delay (trov_core only: DBOS has no lease that lapses; its recovery runs when an
executor launches or is told to): a worker runs `recovery_worker(core, [fn],
every=E)`; T times, a process holding one flow (lease 1 s) is SIGKILLed, and the
time from its lease's expiry (the row's last renewal plus the lease) to the
worker's function body starting again is measured. The holder runs in a PID
namespace of its own when `unshare --pid` is permitted, so the worker cannot see
that it died and waits for the lease to lapse (as a worker on another machine
does); a second series keeps the holder in the worker's namespace, where it is
found dead at once, and measures from the kill.

PostgreSQL: the server at --url (a URL without a database name, as
TROV_TEST_PG_URL is), or a throw-away one on loopback from scripts/pg_server.sh
(fsync off, as in the tests). Installs DBOS at the version bench/requirements.txt
pins.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import _peers  # noqa: E402

STEPS, DONE = 5, 2   # steps per flow; steps done before the crash
SEED_LEASE_MS = 2000  # the seeder's lease (long enough for its heartbeats to hold N flows on a busy machine)
DELAY_LEASE_MS = 1000
ENTRYPOINT = "bench.recover"


def psql(url: str, sql: str) -> None:
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", f"{url}/postgres", "-c", sql],
                   check=True, capture_output=True)


# ---- trov_core ------------------------------------------------------------------

def open_core(journal: str):
    import trov_core

    if journal.startswith("postgres"):
        core = trov_core.TrovCore()
        core.configure({"journal": journal})
        return core
    return trov_core.TrovCore(journal_path=journal)


def trov_function(core, lease_ms: int, hold: threading.Event | None = None, reached=None, started=None):
    """The benchmark's durable function. With `hold`, a call stops after its second
    step (reporting to `reached`) until hold is set; `started(n)` is told when a
    body starts."""
    from trov_effects import durable

    @durable(core, name=ENTRYPOINT, key=lambda n: f"n{n}", code_hash="bench-1", lease_ms=lease_ms)
    def flow(n: int) -> int:
        if started:
            started(n)
        total = 0
        for i in range(STEPS):
            if hold is not None and i == DONE:
                reached()
                hold.wait()
            out = core.execute({"v": 1, "target": f"bench.s{i}", "op": "POST /step"},
                               lambda attempt, i=i: {"status": "ok", "payload": n + i})
            if out["result"] != "ok":
                raise RuntimeError(out["error"])
            total += out["payload"]
        return total

    return flow


def expected(n: int) -> int:
    return sum(n + i for i in range(STEPS))


def trov_seed(journal: str, first: int, count: int, lease_ms: int) -> None:
    """Child: `count` flows, each stopped after its second step in a thread of its
    own; prints "held" once all are there, then waits to be killed."""
    core = open_core(journal)
    hold, lock = threading.Event(), threading.Lock()
    reached = [0]

    def note():
        with lock:
            reached[0] += 1
            if reached[0] == count:
                print("held", flush=True)

    flow = trov_function(core, lease_ms, hold, note)

    def run(n: int) -> None:
        try:
            flow(n)
        except BaseException as e:  # noqa: BLE001 - the seeding failed: say so instead of hanging
            print(f"failed: flow {n}: {e!r}", flush=True)
            os._exit(1)

    for n in range(first, first + count):
        threading.Thread(target=run, args=(n,), daemon=True).start()
    hold.wait()


def seed_and_kill(journal: str, first: int, count: int, lease_ms: int, prefix=()) -> float:
    """Leaves `count` flows abandoned by a SIGKILLed process; the kill's time.time()."""
    proc = subprocess.Popen([*prefix, sys.executable, __file__, "--trov-seed", journal, str(first), str(count),
                             str(lease_ms)], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if line.strip() != "held":
        raise SystemExit(f"the seeder failed (exit {proc.wait()}): {line.strip()}")
    target = proc.pid
    if prefix:  # kill the seeder itself (pid 1 of its namespace), not unshare
        children = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        target = int(children[0])
    os.kill(target, signal.SIGKILL)
    killed = time.time()
    proc.wait()
    return killed


def trov_worker(journal: str) -> None:
    """Child: recover() rounds from the parent's go until no flow is left; prints
    the flows it completed and when (perf_counter) its last one completed."""
    from trov_effects import recover

    core = open_core(journal)
    flow = trov_function(core, 30000)
    core.incomplete_flows(expired=False)  # connected and warm
    # The first flow scope of a process, made by several threads at once, can hang
    # it (tests/python/test_fleet.py, the strict xfail): one made here first.
    core.flow("bench.warm-up", "-")
    print("ready", flush=True)
    sys.stdin.readline()
    completed, last, refused = 0, None, 0
    while True:
        outcomes = recover(core, flow)
        done = [o for o in outcomes if o["outcome"] == "completed"]
        if done:
            completed += len(done)
            last = time.perf_counter()
            assert all(o["result"] == expected(int(o["flow_id"].split("#")[1][1:])) for o in done)
        refused += sum(o["outcome"] == "refused" for o in outcomes)
        if any(o["outcome"] not in ("completed", "refused") for o in outcomes):
            raise SystemExit(f"unexpected outcomes: {outcomes}")
        if not core.incomplete_flows(expired=False):
            break
        if not done:
            time.sleep(0.002)  # the rest are another worker's now
    print(json.dumps({"completed": completed, "last": last, "refused": refused}), flush=True)


def go_together(argvs: list[list[str]]) -> tuple[float, list[dict]]:
    """Starts one child per argv, waits for each to say "ready", lets them go at
    once; (the go's perf_counter, their reports)."""
    children = [subprocess.Popen([sys.executable, __file__, *argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True) for argv in argvs]
    try:
        for c in children:
            if c.stdout.readline().strip() != "ready":
                raise SystemExit(f"a child failed before its run (exit {c.wait()})")
        t0 = time.perf_counter()
        for c in children:
            c.stdin.write("go\n")
            c.stdin.flush()
        reports = []
        for c in children:
            line = c.stdout.readline()
            if not line.startswith("{"):
                raise SystemExit(f"a child failed in its run (exit {c.wait()})")
            reports.append(json.loads(line))
            c.wait(timeout=120)
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()
    return t0, reports


def last_done(t0: float, reports: list[dict]) -> float:
    """Seconds from the go to the last flow's completion (perf_counter is
    CLOCK_MONOTONIC: one clock for every process of the machine)."""
    return max(r["last"] for r in reports if r["last"] is not None) - t0


def trov_throughput(journal: str, flows: int, workers: int, base: int) -> tuple[float, list[dict]]:
    seed_and_kill(journal, base, flows, SEED_LEASE_MS)
    time.sleep(SEED_LEASE_MS / 1000 + 0.3)  # every lease has lapsed
    t0, reports = go_together([["--trov-worker", journal] for _ in range(workers)])
    seconds = last_done(t0, reports)
    core = open_core(journal)
    states = [f["status"] for f in core.flows_by_entrypoint(ENTRYPOINT)]
    assert states.count("completed") == len(states) and sum(r["completed"] for r in reports) == flows, reports
    return seconds, reports


def trov_delay_worker(journal: str, every: float) -> None:
    """Child: a recovery worker that prints {"n", "t"} (time.time()) whenever a body starts."""
    from trov_effects import recovery_worker

    core = open_core(journal)
    flow = trov_function(core, DELAY_LEASE_MS,
                         started=lambda n: print(json.dumps({"n": n, "t": time.time()}), flush=True))
    recovery_worker(core, [flow], every=every)
    print("ready", flush=True)
    sys.stdin.readline()  # until the parent closes stdin


def trov_delays(journal: str, trials: int, every: float, other_ns: bool, base: int) -> list[float]:
    """Seconds from each abandoned flow's lease expiry (other_ns) or holder's death
    (same namespace: found dead at once) to its body starting on the worker."""
    worker = subprocess.Popen([sys.executable, __file__, "--trov-delay-worker", journal, str(every)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    core = open_core(journal)
    prefix = ("unshare", "--pid", "--fork", "--kill-child") if other_ns else ()
    out = []
    try:
        assert worker.stdout.readline().strip() == "ready"
        for k in range(trials):
            n = base + k
            killed = seed_and_kill(journal, n, 1, DELAY_LEASE_MS, prefix)
            [row] = [f for f in core.flows_by_entrypoint(ENTRYPOINT) if f["flow_id"] == f"{ENTRYPOINT}#n{n}#"]
            lapse = (row["updated_at"] + DELAY_LEASE_MS) / 1000
            while True:
                line = json.loads(worker.stdout.readline())
                if line["n"] == n:
                    break
            out.append(line["t"] - (lapse if other_ns else killed))
            time.sleep(random.uniform(0, every))  # no phase lock between the kills and the worker's rounds
    finally:
        worker.kill()
        worker.wait()
    return out


# ---- DBOS -------------------------------------------------------------------------

class Abandon(BaseException):
    """Leaves a DBOS workflow PENDING, as a crash does (DBOS records no outcome)."""


BODY_ENDS: list[float] = []  # when each workflow body run in this process returned (perf_counter)


def dbos_instance(url: str, executor: str):
    from dbos import DBOS

    DBOS(config={"name": "fleet-recovery-bench", "system_database_url": url, "executor_id": executor,
                 "log_level": "ERROR"})
    abandon = os.environ.get("FLEET_BENCH_ABANDON") == "1"

    @DBOS.step()
    def step(n: int, i: int) -> int:
        return n + i

    @DBOS.workflow()
    def flow(n: int) -> int:
        total = 0
        for i in range(STEPS):
            if abandon and i == DONE:
                raise Abandon
            total += step(n, i)
        BODY_ENDS.append(time.perf_counter())
        return total

    DBOS.launch()
    return DBOS, flow


def dbos_seed(url: str, executor: str, first: int, count: int) -> None:
    """Child: `count` workflows left PENDING after their second step under `executor`;
    the process then ends without a word (os._exit)."""
    from dbos import SetWorkflowID

    os.environ["FLEET_BENCH_ABANDON"] = "1"
    DBOS, flow = dbos_instance(url, executor)  # noqa: N806 - the class, named as DBOS names it
    for n in range(first, first + count):
        try:
            with SetWorkflowID(f"wf-{n}"):
                flow(n)
        except Abandon:
            pass
    print("held", flush=True)
    os._exit(0)


def dbos_worker(url: str, executor: str, dead: str) -> None:
    """Child: from the parent's go, recovers the dead executor's workflows and waits
    for every result. DBOS re-enqueues them on its internal queue, whose runners (one
    in each worker process) dequeue each exactly once, so several workers share them.
    "last" is when the last workflow body run here returned."""
    DBOS, _ = dbos_instance(url, executor)  # noqa: N806
    print("ready", flush=True)
    sys.stdin.readline()
    handles = DBOS._recover_pending_workflows([dead])
    for h in handles:
        n = int(h.get_workflow_id().split("-")[1])
        assert h.get_result() == expected(n)
    print(json.dumps({"completed": len(BODY_ENDS), "last": max(BODY_ENDS, default=None), "refused": 0,
                      "results": time.perf_counter()}), flush=True)
    DBOS.destroy()


def dbos_throughput(url: str, flows: int, workers: int, base: int) -> tuple[float, float]:
    """(seconds to the last workflow body's return, seconds until every worker had
    every result), from the go."""
    dead = f"dead-{base}"
    proc = subprocess.run([sys.executable, __file__, "--dbos-seed", url, dead, str(base), str(flows)],
                          capture_output=True, text=True, timeout=600)
    if "held" not in proc.stdout:
        raise SystemExit(f"DBOS seeding failed:\n{proc.stdout}\n{proc.stderr}")
    t0, reports = go_together([["--dbos-worker", url, f"rec-{base}-{k}", dead] for k in range(workers)])
    assert sum(r["completed"] for r in reports) == flows, reports
    return last_done(t0, reports), max(r["results"] for r in reports) - t0


# ---- report ---------------------------------------------------------------------------

def spread(xs: list[float]) -> str:
    xs = sorted(xs)
    p90 = xs[min(len(xs) - 1, int(0.9 * len(xs)))]
    return (f"median {statistics.median(xs) * 1000:6.0f} ms  p90 {p90 * 1000:6.0f} ms  "
            f"min {xs[0] * 1000:5.0f} ms  max {xs[-1] * 1000:6.0f} ms  (n={len(xs)})")


def unshare_ok() -> bool:
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "--pid", "--fork", "--kill-child", "true"], capture_output=True).returncode == 0


def run_journal(label: str, trov_journal, dbos_url, args) -> None:
    n = args.flows
    print(f"\n{label}: {n} flows of {STEPS} steps abandoned after step {DONE}")
    for workers in (1, 4):
        best, refused = float("inf"), 0
        for _ in range(args.repeat):
            seconds, reports = trov_throughput(trov_journal(), n, workers, 0)
            if seconds < best:
                best, refused = seconds, sum(x["refused"] for x in reports)
        line = f"  {workers} worker{'s' if workers > 1 else ' '}  trov_core {n / best:7.0f} flows/s"
        line += f" ({best * 1000:5.0f} ms; {refused} entries refused to contenders)"
        if dbos_url:
            dbos, results = dbos_throughput(dbos_url, n, workers, 100_000 * workers)
            line += (f"   DBOS {n / dbos:6.0f} flows/s ({dbos * 1000:5.0f} ms; every result in "
                     f"{results * 1000:5.0f} ms)   ratio {dbos / best:5.1f}x")
        print(line, flush=True)
    for every in args.every:
        if unshare_ok():
            xs = trov_delays(trov_journal(), args.trials, every, True, 0)
            print(f"  lease expiry -> resumed, worker every {every * 1000:.0f} ms:  {spread(xs)}", flush=True)
        else:
            print("  lease expiry -> resumed: not measured (unshare --pid is not permitted here)")
        xs = trov_delays(trov_journal(), args.trials, every, False, 0)
        print(f"  holder killed on this machine -> resumed, every {every * 1000:.0f} ms: {spread(xs)}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flows", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3, help="trov_core throughput runs, best kept")
    parser.add_argument("--trials", type=int, default=20, help="killed holders per delay series")
    parser.add_argument("--every", type=lambda s: [float(x) for x in s.split(",")], default=[0.1, 1.0],
                        help="the recovery worker's intervals, seconds (default 0.1,1)")
    parser.add_argument("--url", default=os.environ.get("TROV_TEST_PG_URL"),
                        help="server URL without a database (default: TROV_TEST_PG_URL, else a throw-away server)")
    parser.add_argument("--skip-dbos", action="store_true")
    parser.add_argument("--skip-pg", action="store_true")
    parser.add_argument("--skip-sqlite", action="store_true")
    parser.add_argument("--trov-seed", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--trov-worker", help=argparse.SUPPRESS)
    parser.add_argument("--trov-delay-worker", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--dbos-seed", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--dbos-worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.trov_seed:
        journal, first, count, lease = args.trov_seed
        return trov_seed(journal, int(first), int(count), int(lease))
    if args.trov_worker:
        return trov_worker(args.trov_worker)
    if args.trov_delay_worker:
        return trov_delay_worker(args.trov_delay_worker[0], float(args.trov_delay_worker[1]))
    if args.dbos_seed:
        url, executor, first, count = args.dbos_seed
        return dbos_seed(url, executor, int(first), int(count))
    if args.dbos_worker:
        return dbos_worker(*args.dbos_worker)
    if not args.skip_pg and not args.url:
        # Start a server for this run and come back here with its URL.
        script = f'source "{ROOT}/scripts/pg_server.sh" && pg_start && trap pg_stop EXIT && "$@"'
        sys.exit(subprocess.call(["bash", "-c", script, "bash", sys.executable, __file__, *sys.argv[1:]]))
    if not args.skip_dbos:
        _peers.ensure("dbos")

    print(f"fleet recovery; trov_core throughput best of {args.repeat}, DBOS once; delays over {args.trials} kills")
    with tempfile.TemporaryDirectory(prefix="fleet-recovery-") as tmp:
        made = [0]

        def fresh_sqlite() -> str:
            made[0] += 1
            return str(Path(tmp) / f"j{made[0]}.db")

        if not args.skip_sqlite:
            run_journal("SQLite (one file, processes of one machine)", fresh_sqlite,
                        None if args.skip_dbos else f"sqlite:///{Path(tmp) / 'dbos.sqlite'}", args)
        if not args.skip_pg:
            dbs: list[str] = []

            def fresh_db(prefix: str = "trov_fleet_bench") -> str:
                dbs.append(f"{prefix}_{os.getpid()}_{len(dbs)}")
                psql(args.url, f"CREATE DATABASE {dbs[-1]}")
                return f"{args.url}/{dbs[-1]}"

            try:
                dbos_url = None
                if not args.skip_dbos:
                    dbos_url = fresh_db("dbos_fleet_bench").replace("postgres://", "postgresql://", 1)
                run_journal("PostgreSQL (one server on loopback)", fresh_db, dbos_url, args)
            finally:
                for db in dbs:
                    psql(args.url, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")


if __name__ == "__main__":
    main()
