"""Many durable flows at once in one process: N flows of 5 trivial steps each, all
started together, as threads and as asyncio tasks, on SQLite and on PostgreSQL;
beside DBOS running N workflows at once in one process on the same journal kind.

    .venv/bin/python bench/flow_scopes.py [--flows 1,10,100,1000] [--steps 5] [--url URL]
                                           [--skip-dbos] [--skip-pg] [--durability process,power]
                                           [--before PYTHON] [--syncs N]

trov_core: one handle; each flow is `with core.flow(...)` in a thread of its own, or
`async with core.flow(...)` in a task of its own, whose 5 steps are synchronous
`execute` (threads) or awaited `execute_async` (tasks) calls returning a small
integer. DBOS: one DBOS instance; N workflows of 5 @DBOS.step calls started at once
with DBOS.start_workflow (its own thread pool) or, for tasks, async workflows with
DBOS.start_workflow_async. The figure is all steps over the wall time from the
common start to the last flow's end (enter and exit included), best of --repeat for
trov_core, one run for DBOS.

SQLite: trov_core runs once per policy `flows.durability` asked for ("process": the
journal is not synced per step; "power": each step synced before it is reported
done, the steps of flows running at once sharing syncs), each in a child process
of its own; `--before PYTHON` adds the "process" figures of that interpreter's
trov_core (another build) to the same run. `--syncs N` (default 100; 0 to skip)
counts the fsync and fdatasync calls of one run of N flows per shape and
configuration, DBOS's included, with `perf stat` or `strace` (bench/_syncs.py;
enter, exit and closing included), and reports them per step.

PostgreSQL: the server at --url (a URL without a database name, as TROV_TEST_PG_URL
is), or a throw-away one on loopback from scripts/pg_server.sh (fsync off, as in the
tests). Each side gets databases of its own, dropped afterwards.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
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
import _syncs  # noqa: E402

DURABILITIES = ("process", "power")
SHAPES = ("threads", "tasks")


def psql(url: str, sql: str) -> None:
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", f"{url}/postgres", "-c", sql],
                   check=True, capture_output=True)


# ---- trov_core ------------------------------------------------------------------

def trov_core_on(journal: str, durability: str = "process"):
    import trov_core

    if journal.startswith("postgres"):
        core = trov_core.TrovCore()
        core.configure({"journal": journal})
        return core
    core = trov_core.TrovCore(journal_path=journal)
    if durability != "process":
        core.configure({"flows": {"durability": durability}})
    return core


def trov_threads(core, n: int, steps: int, tag: str) -> float:
    gate = threading.Barrier(n + 1)
    errors: list = []
    ends: list = []

    def flow(k: int) -> None:
        gate.wait()
        try:
            with core.flow("bench.scopes", f"{tag}-{k}"):
                for i in range(steps):
                    out = core.execute({"v": 1, "target": "bench.step", "op": "step", "args_hash": str(i)},
                                       lambda attempt, i=i: {"status": "ok", "payload": i})
                    assert out["result"] == "ok" and out["replayed"] is False, out
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
        ends.append(time.perf_counter())

    threads = [threading.Thread(target=flow, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    gate.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return max(ends) - t0


def trov_tasks(core, n: int, steps: int, tag: str) -> float:
    async def effect(i):
        return {"status": "ok", "payload": i}

    async def flow(k: int) -> None:
        async with core.flow("bench.scopes", f"{tag}-{k}"):
            for i in range(steps):
                out = await core.execute_async({"v": 1, "target": "bench.step", "op": "step", "args_hash": str(i)},
                                               lambda attempt, i=i: effect(i))
                assert out["result"] == "ok" and out["replayed"] is False, out

    async def main() -> float:
        t0 = time.perf_counter()
        async with asyncio.TaskGroup() as tg:
            for k in range(n):
                tg.create_task(flow(k))
        return time.perf_counter() - t0

    return asyncio.run(main())


def trov_side(journal: str, counts: list[int], steps: int, repeat: int, durability: str = "process",
              shapes: tuple[str, ...] = SHAPES, warm: bool = True) -> dict:
    core = trov_core_on(journal, durability)
    out = {}
    runners = {"threads": trov_threads, "tasks": trov_tasks}
    for shape in shapes:
        runner = runners[shape]
        if warm:
            runner(core, 2, steps, f"warm-{shape}")
        for n in counts:
            best = min(runner(core, n, steps, f"{shape}-{n}-{r}") for r in range(repeat))
            out[f"{shape} {n}"] = n * steps / best
    return out


def trov_child_cmd(python: str, durability: str, journal: str, counts: list[int], steps: int, repeat: int,
                   shapes: tuple[str, ...] = SHAPES, warm: bool = True) -> list[str]:
    return [python, __file__, "--trov-child", durability, "--flows", ",".join(map(str, counts)), "--steps",
            str(steps), "--repeat", str(repeat), "--shapes", ",".join(shapes), *([] if warm else ["--cold"]),
            journal]


def trov_run(python: str, durability: str, journal: str, counts: list[int], steps: int, repeat: int) -> dict:
    """trov_side on SQLite in a child process running `python` (whose trov_core is measured)."""
    proc = subprocess.run(trov_child_cmd(python, durability, journal, counts, steps, repeat),
                          capture_output=True, text=True, timeout=3600)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise SystemExit(f"trov_core run ({python}, {durability}) failed:\n{proc.stdout}\n{proc.stderr[-4000:]}")
    return json.loads(lines[-1])


def trov_syncs(python: str, durability: str, journal: str, flows: int, steps: int, shape: str) -> float:
    calls, _ = _syncs.count(trov_child_cmd(python, durability, journal, [flows], steps, 1, (shape,), warm=False))
    return calls / (flows * steps)


# ---- DBOS (a child process per journal kind) ------------------------------------------

def dbos_child(database_url: str, counts: list[int], steps: int, shapes: tuple[str, ...] = SHAPES,
               warm: bool = True) -> None:
    from dbos import DBOS

    DBOS(config={"name": "flow-scopes-bench", "system_database_url": database_url, "log_level": "ERROR"})

    @DBOS.step()
    def step(i: int) -> int:
        return i

    @DBOS.workflow()
    def flow(n: int) -> int:
        return sum(step(i) for i in range(n))

    @DBOS.step()
    async def astep(i: int) -> int:
        return i

    @DBOS.workflow()
    async def aflow(n: int) -> int:
        total = 0
        for i in range(n):
            total += await astep(i)
        return total

    DBOS.launch()
    out: dict = {}

    def threads(n: int) -> float:
        t0 = time.perf_counter()
        handles = [DBOS.start_workflow(flow, steps) for _ in range(n)]
        assert all(h.get_result() == steps * (steps - 1) // 2 for h in handles)
        return time.perf_counter() - t0

    async def tasks(n: int) -> float:
        t0 = time.perf_counter()
        handles = [await DBOS.start_workflow_async(aflow, steps) for _ in range(n)]
        results = [await h.get_result() for h in handles]
        assert all(r == steps * (steps - 1) // 2 for r in results)
        return time.perf_counter() - t0

    if "threads" in shapes:
        if warm:
            threads(2)
        for n in counts:
            out[f"threads {n}"] = n * steps / threads(n)
    if "tasks" in shapes:
        if warm:
            asyncio.run(tasks(2))
        for n in counts:
            out[f"tasks {n}"] = n * steps / asyncio.run(tasks(n))
    print(json.dumps(out), flush=True)
    DBOS.destroy()


def dbos_side(database_url: str, counts: list[int], steps: int) -> dict:
    _peers.ensure("dbos")
    proc = subprocess.run([sys.executable, __file__, "--dbos-child", database_url, "--flows",
                           ",".join(map(str, counts)), "--steps", str(steps)],
                          capture_output=True, text=True, timeout=1800)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if not lines:
        print(f"DBOS run failed:\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}", file=sys.stderr)
        return {}
    return json.loads(lines[-1])


def dbos_syncs(database_url: str, flows: int, steps: int, shape: str) -> float:
    _peers.ensure("dbos")
    calls, _ = _syncs.count([sys.executable, __file__, "--dbos-child", database_url, "--flows", str(flows),
                             "--steps", str(steps), "--shapes", shape, "--cold"])
    return calls / (flows * steps)


# ---- report ---------------------------------------------------------------------------

def report(kind: str, counts: list[int], steps: int, trov: dict, dbos: dict) -> None:
    """`trov`: {column name: figures}, one column per configuration measured."""
    print(f"\n{kind}: {steps} steps per flow, all flows at once; steps/s (all steps over the wall time); "
          "ratio: trov_core / DBOS")
    header = f"{'shape':<16}" + "".join(f"{name:>16}{'ratio':>8}" for name in trov) + f"{'DBOS':>10}"
    print(header)
    for shape in SHAPES:
        for n in counts:
            key = f"{shape} {n}"
            d = dbos.get(key)
            row = f"{key:<16}"
            for figures in trov.values():
                t = figures.get(key)
                row += f"{(f'{t:,.0f}' if t else '-'):>16}{(f'{t / d:.1f}x' if t and d else '-'):>8}"
            print(row + f"{(f'{d:,.0f}' if d else '-'):>10}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flows", default="1,10,100,1000")
    parser.add_argument("--steps", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--url", default=os.environ.get("TROV_TEST_PG_URL"))
    parser.add_argument("--skip-dbos", action="store_true")
    parser.add_argument("--skip-pg", action="store_true")
    parser.add_argument("--durability", default=",".join(DURABILITIES),
                        help="the flows.durability settings measured on SQLite, comma-separated")
    parser.add_argument("--before", metavar="PYTHON",
                        help="also measure this interpreter's trov_core on SQLite (\"process\" only)")
    parser.add_argument("--syncs", type=int, default=100, metavar="N",
                        help="flows of the run whose syncs are counted on SQLite (0: do not count)")
    parser.add_argument("--dbos-child", help=argparse.SUPPRESS)
    parser.add_argument("--trov-child", choices=DURABILITIES, help=argparse.SUPPRESS)
    parser.add_argument("--shapes", default=",".join(SHAPES), help=argparse.SUPPRESS)
    parser.add_argument("--cold", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("journal", nargs="?", help=argparse.SUPPRESS)
    args = parser.parse_args()
    counts = [int(x) for x in args.flows.split(",")]
    shapes = tuple(x for x in args.shapes.split(",") if x)
    durabilities = [d for d in args.durability.split(",") if d]
    if any(d not in DURABILITIES for d in durabilities):
        parser.error(f"--durability takes {', '.join(DURABILITIES)}")
    if args.dbos_child:
        dbos_child(args.dbos_child, counts, args.steps, shapes, warm=not args.cold)
        return
    if args.trov_child:
        print(json.dumps(trov_side(args.journal, counts, args.steps, args.repeat, args.trov_child, shapes,
                                   warm=not args.cold)))
        return

    runs = ([("before", args.before, "process")] if args.before else []) + \
        [("after" if args.before else "trov_core", sys.executable, d) for d in durabilities]
    counting = args.syncs > 0 and _syncs.available()
    if args.syncs > 0 and not counting:
        print("neither perf nor strace can count syscalls here: syncs are not counted", file=sys.stderr)
    with tempfile.TemporaryDirectory() as tmp:
        def journal(tag: str) -> str:
            return str(Path(tmp) / f"{tag}-{time.monotonic_ns()}.db")

        trov = {f"{label} {d}": trov_run(python, d, journal("journal"), counts, args.steps, args.repeat)
                for label, python, d in runs}
        dbos = {} if args.skip_dbos else dbos_side(f"sqlite:///{Path(tmp) / 'dbos.db'}", counts, args.steps)
        report("SQLite", counts, args.steps, trov, dbos)
        if counting:
            print(f"\nSQLite: fsync + fdatasync per step, {args.syncs} flows of {args.steps} steps at once "
                  f"({_syncs.tool()}; enter, exit and closing included)")
            for shape in SHAPES:
                figures = [f"{label} {d} {trov_syncs(python, d, journal('syncs'), args.syncs, args.steps, shape):.3f}"
                           for label, python, d in runs]
                if not args.skip_dbos:
                    url = f"sqlite:///{journal('dbos-syncs')}"
                    figures.append(f"DBOS {dbos_syncs(url, args.syncs, args.steps, shape):.3f}")
                print(f"  {shape:<8} " + ";  ".join(figures))

    if args.skip_pg:
        return
    url, stop = args.url, None
    if not url:
        out = subprocess.run(["bash", "-c", f"source {ROOT}/scripts/pg_server.sh; pg_start; "
                              "echo $TROV_TEST_PG_URL; echo $TROV_TEST_PG_CTL"], capture_output=True, text=True,
                             check=True).stdout.split()
        url, stop = out[0], out[1]
    tag = f"{os.getpid()}"
    try:
        psql(url, f"CREATE DATABASE trov_scopes_{tag}")
        psql(url, f"CREATE DATABASE dbos_scopes_{tag}")
        trov = trov_side(f"{url}/trov_scopes_{tag}", counts, args.steps, args.repeat)
        dbos = {} if args.skip_dbos else dbos_side(f"{url}/dbos_scopes_{tag}", counts, args.steps)
        report("PostgreSQL", counts, args.steps, {"trov_core": trov}, dbos)
    finally:
        for db in (f"trov_scopes_{tag}", f"dbos_scopes_{tag}"):
            psql(url, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
        if stop:
            subprocess.run([stop, "stop"], capture_output=True)


if __name__ == "__main__":
    main()
