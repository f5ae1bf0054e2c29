"""Many durable flows at once in one process: N flows of 5 trivial steps each, all
started together, as threads and as asyncio tasks, on SQLite and on PostgreSQL;
beside DBOS running N workflows at once in one process on the same journal kind.

    .venv/bin/python bench/flow_scopes.py [--flows 1,10,100,1000] [--steps 5] [--url URL]
                                           [--skip-dbos] [--skip-pg]

trov_core: one handle; each flow is `with core.flow(...)` in a thread of its own, or
`async with core.flow(...)` in a task of its own, whose 5 steps are synchronous
`execute` (threads) or awaited `execute_async` (tasks) calls returning a small
integer. DBOS: one DBOS instance; N workflows of 5 @DBOS.step calls started at once
with DBOS.start_workflow (its own thread pool) or, for tasks, async workflows with
DBOS.start_workflow_async. The figure is all steps over the wall time from the
common start to the last flow's end (enter and exit included), best of --repeat for
trov_core, one run for DBOS.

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


def psql(url: str, sql: str) -> None:
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", f"{url}/postgres", "-c", sql],
                   check=True, capture_output=True)


# ---- trov_core ------------------------------------------------------------------

def trov_core_on(journal: str):
    import trov_core

    if journal.startswith("postgres"):
        core = trov_core.TrovCore()
        core.configure({"journal": journal})
        return core
    return trov_core.TrovCore(journal_path=journal)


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


def trov_side(journal: str, counts: list[int], steps: int, repeat: int) -> dict:
    core = trov_core_on(journal)
    out = {}
    for shape, runner in (("threads", trov_threads), ("tasks", trov_tasks)):
        runner(core, 2, steps, f"warm-{shape}")
        for n in counts:
            best = min(runner(core, n, steps, f"{shape}-{n}-{r}") for r in range(repeat))
            out[f"{shape} {n}"] = n * steps / best
    return out


# ---- DBOS (a child process per journal kind) ------------------------------------------

def dbos_child(database_url: str, counts: list[int], steps: int) -> None:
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

    threads(2)
    for n in counts:
        out[f"threads {n}"] = n * steps / threads(n)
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


# ---- report ---------------------------------------------------------------------------

def report(kind: str, counts: list[int], steps: int, trov: dict, dbos: dict) -> None:
    print(f"\n{kind}: {steps} steps per flow, all flows at once; steps/s (all steps over the wall time)")
    print(f"{'shape':<16}{'trov_core':>12}{'DBOS':>12}{'ratio':>9}")
    for shape in ("threads", "tasks"):
        for n in counts:
            key = f"{shape} {n}"
            t, d = trov.get(key), dbos.get(key)
            ratio = f"{t / d:.1f}x" if t and d else "-"
            print(f"{key:<16}{t:>12,.0f}{(f'{d:,.0f}' if d else '-'):>12}{ratio:>9}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flows", default="1,10,100,1000")
    parser.add_argument("--steps", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--url", default=os.environ.get("TROV_TEST_PG_URL"))
    parser.add_argument("--skip-dbos", action="store_true")
    parser.add_argument("--skip-pg", action="store_true")
    parser.add_argument("--dbos-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    counts = [int(x) for x in args.flows.split(",")]
    if args.dbos_child:
        dbos_child(args.dbos_child, counts, args.steps)
        return

    with tempfile.TemporaryDirectory() as tmp:
        trov = trov_side(str(Path(tmp) / "journal.db"), counts, args.steps, args.repeat)
        dbos = {} if args.skip_dbos else dbos_side(f"sqlite:///{Path(tmp) / 'dbos.db'}", counts, args.steps)
        report("SQLite", counts, args.steps, trov, dbos)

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
        report("PostgreSQL", counts, args.steps, trov, dbos)
    finally:
        for db in (f"trov_scopes_{tag}", f"dbos_scopes_{tag}"):
            psql(url, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")
        if stop:
            subprocess.run([stop, "stop"], capture_output=True)


if __name__ == "__main__":
    main()
