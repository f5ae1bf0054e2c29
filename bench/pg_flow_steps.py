"""Live durable flow steps per second on PostgreSQL: trov_core's flows on its
PostgreSQL journal against DBOS workflows on a DBOS system database, both on the
same server, the same flow of N trivial steps on both sides.

    .venv/bin/python bench/pg_flow_steps.py [--steps N] [--repeat R] [--url URL] [--skip-dbos]
    .venv/bin/python bench/pg_flow_steps.py --breakdown [--steps N] [--repeat R]
      # trov_core's 1-thread live step only: this process's CPU, the server's CPU
      # (from /proc, so the server must run on this machine) and the server's
      # transactions per step

Three shapes, on each side:
  1 thread     one flow of N live steps
  8 threads    8 flows at once in one process, one per thread (trov_core: one handle
               per thread, as a handle holds one active flow; DBOS: one DBOS
               instance, 8 workflows with ids of their own)
  8 processes  8 flows at once, one per process (trov_core: one handle each; DBOS:
               one DBOS instance each on the same system database)
A flow is enter_flow, N synchronous `execute` steps each journaled live (an effect
returning a small integer payload), exit_flow("completed"); a DBOS workflow is N
@DBOS.step calls run to completion. The rate of a shape is all its steps over the
wall time from the common start to the last flow's end; every process and thread
has connected, opened its journal and run a warm-up flow before that start.

The server: the one at --url (a URL without a database name, as TROV_TEST_PG_URL
is), or else a throw-away server on loopback started with scripts/pg_server.sh for
this run (fsync off, as in the tests: the figures are the two sides' CPU and
round trips, not a disk's). Each side gets a database of its own on that server,
created for the run and dropped afterwards.

trov_core's figures are the best of R runs (fresh flows each time); DBOS runs each
shape once. Installs DBOS at the version bench/requirements.txt pins.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import _peers  # noqa: E402

WIDE = 8  # threads, and processes, of the wide shapes
SHAPES = ("1 thread", f"{WIDE} threads", f"{WIDE} processes")


def psql(url: str, sql: str) -> None:
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", f"{url}/postgres", "-c", sql],
                   check=True, capture_output=True)


# ---- trov_core ------------------------------------------------------------------

class TrovFlow:
    """One handle on the journal at `url`, running flows of `steps` live steps."""

    def __init__(self, url: str, steps: int, tag: str):
        import trov_core

        self.core = trov_core.TrovCore()
        self.core.configure({"journal": url})
        self.tag = tag
        self.requests = [{"v": 1, "target": "bench.step", "op": "POST /step", "args_hash": str(i),
                          "idempotent": True} for i in range(steps)]
        self.effects = [(lambda attempt, i=i: {"status": "ok", "payload": i}) for i in range(steps)]

    def run(self, key: str) -> tuple[float, float]:
        """Runs one flow live; its (start, end) on the monotonic clock."""
        t0 = time.perf_counter()
        info = self.core.enter_flow("bench.flow", "args", explicit_key=f"{self.tag}-{key}")
        for request, effect in zip(self.requests, self.effects):
            out = self.core.execute(request, effect)
        self.core.exit_flow("completed")
        t1 = time.perf_counter()
        assert info["replay"] is False and out["result"] == "ok" and out["replayed"] is False, (info, out)
        return t0, t1


def in_threads(workers: list, run) -> tuple[float, float]:
    """Runs run(worker) in a thread per worker from one start; (first start, last end)."""
    gate = threading.Barrier(len(workers) + 1)
    spans: list = [None] * len(workers)
    errors: list = []

    def body(k: int) -> None:
        gate.wait()
        try:
            spans[k] = run(workers[k])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(len(workers))]
    for t in threads:
        t.start()
    gate.wait()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return min(s[0] for s in spans), max(s[1] for s in spans)


def trov_threads(url: str, steps: int, repeat: int) -> dict:
    """The 1-thread and 8-thread shapes, in this process: seconds for all the steps, best of `repeat`."""
    one = TrovFlow(url, steps, "t1")
    one.run("warm-up")
    single = min(t1 - t0 for t0, t1 in (one.run(f"r{r}") for r in range(repeat)))
    wide = [TrovFlow(url, steps, f"t{WIDE}.{k}") for k in range(WIDE)]
    in_threads(wide, lambda w: w.run("warm-up"))
    best = float("inf")
    for r in range(repeat):
        t0, t1 = in_threads(wide, lambda w, r=r: w.run(f"r{r}"))
        best = min(best, t1 - t0)
    return {SHAPES[0]: single, SHAPES[1]: best}


def trov_child(url: str, steps: int, tag: str, runs: int) -> None:
    flow = TrovFlow(url, steps, tag)
    flow.run("warm-up")
    for r in range(runs):
        print("ready", flush=True)
        sys.stdin.readline()  # the parent's go
        print(json.dumps(flow.run(f"r{r}")), flush=True)


# ---- DBOS -------------------------------------------------------------------------

def dbos_child(mode: str, url: str, steps: int, tag: str) -> None:
    """mode "threads": the 1-thread and 8-thread shapes, printed as one JSON line;
    mode "process": one workflow of the 8-process shape, from the parent's go."""
    from dbos import DBOS, SetWorkflowID

    DBOS(config={"name": "pg-flow-steps-bench", "system_database_url": url, "executor_id": tag,
                 "log_level": "ERROR"})

    @DBOS.step()
    def step(i: int) -> int:
        return i

    @DBOS.workflow()
    def flow(n: int) -> int:
        total = 0
        for i in range(n):
            total += step(i)
        return total

    DBOS.launch()

    def run(key: str) -> tuple[float, float]:
        t0 = time.perf_counter()
        with SetWorkflowID(f"{tag}-{key}"):
            assert flow(steps) == steps * (steps - 1) // 2
        return t0, time.perf_counter()

    run("warm-up")
    if mode == "process":
        print("ready", flush=True)
        sys.stdin.readline()
        print(json.dumps(run("r0")), flush=True)
    else:
        t0, t1 = run("one")
        out = {SHAPES[0]: t1 - t0}
        w0, w1 = in_threads(list(range(WIDE)), lambda k: run(f"wide-{k}"))
        out[SHAPES[1]] = w1 - w0
        print(json.dumps(out), flush=True)
    DBOS.destroy()


# ---- processes ------------------------------------------------------------------

def in_processes(argv_for, count: int, runs: int) -> float:
    """Starts `count` children, lets them go at once `runs` times; the best wall time
    from the first child's start to the last one's end."""
    children = [subprocess.Popen([sys.executable, __file__, *argv_for(k)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True) for k in range(count)]
    best = float("inf")
    try:
        for _ in range(runs):
            for c in children:
                line = c.stdout.readline()
                if line.strip() != "ready":
                    raise SystemExit(f"a child failed before its run (exit {c.wait()}): {line!r}")
            for c in children:
                c.stdin.write("go\n")
                c.stdin.flush()
            spans = []
            for c in children:
                line = c.stdout.readline()
                if not line.startswith("["):
                    raise SystemExit(f"a child failed in its run (exit {c.wait()}): {line!r}")
                spans.append(json.loads(line))
            # perf_counter is CLOCK_MONOTONIC: one clock for every process on the machine.
            best = min(best, max(s[1] for s in spans) - min(s[0] for s in spans))
        for c in children:
            c.stdin.close()
            if c.wait(timeout=120) != 0:
                raise SystemExit(f"a child exited with {c.returncode}")
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()
    return best


def dbos_side(url: str, steps: int) -> dict:
    _peers.ensure("dbos")
    # The threads child runs first: it creates DBOS's schema, so that the 8 processes
    # that launch together afterwards find it in place.
    proc = subprocess.run([sys.executable, __file__, "--dbos-child", "threads", "--steps", str(steps),
                           "--url", url, "--tag", "dbos-threads"], capture_output=True, text=True, timeout=600)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit(f"DBOS run failed:\n{proc.stdout}\n{proc.stderr}")
    out = json.loads(lines[-1])
    out[SHAPES[2]] = in_processes(lambda k: ["--dbos-child", "process", "--steps", str(steps), "--url", url,
                                             "--tag", f"dbos-p{k}"], WIDE, 1)
    return out


def trov_side(url: str, steps: int, repeat: int) -> dict:
    out = trov_threads(url, steps, repeat)
    out[SHAPES[2]] = in_processes(lambda k: ["--trov-child", "--steps", str(steps), "--url", url,
                                             "--tag", f"p{k}", "--repeat", str(repeat)], WIDE, repeat)
    return out


# ---- where a live step's time goes --------------------------------------------------

def server_cpu(port: int) -> float:
    """CPU seconds so far of the server listening on `port`: its postmaster and every child."""
    tick = os.sysconf("SC_CLK_TCK")
    procs = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
                cmdline = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            procs[int(entry.name)] = (int(fields[1]), (int(fields[11]) + int(fields[12])) / tick, cmdline)
    master = next(pid for pid, (_, _, cmd) in procs.items()
                  if b"-p" in cmd and str(port).encode() in cmd and cmd[0].endswith(b"postgres"))
    return sum(cpu for pid, (ppid, cpu, _) in procs.items() if pid == master or ppid == master)


def commits(url: str, db: str) -> int:
    out = subprocess.run(["psql", "-X", "-q", "-t", "-A", f"{url}/postgres", "-c",
                          f"SELECT xact_commit FROM pg_stat_database WHERE datname = '{db}'"],
                         check=True, capture_output=True, text=True).stdout
    return int(out)


def breakdown(url: str, db: str, steps: int, repeat: int) -> None:
    """One thread's live flow, its time split into this process's CPU (the caller and
    the journal's workers), the server's CPU and the rest (waiting: wake-ups and the
    scheduler on a shared machine); with the server's transactions per step."""
    from urllib.parse import urlsplit

    port = urlsplit(url).port or 5432
    flow = TrovFlow(f"{url}/{db}", steps, "breakdown")
    flow.run("warm-up")
    for r in range(repeat):
        time.sleep(1.0)  # pg_stat_database lags its backends by up to PGSTAT_MIN_INTERVAL
        c0, s0, p0 = commits(url, db), server_cpu(port), time.process_time()
        t0, t1 = flow.run(f"r{r}")
        p1, s1 = time.process_time(), server_cpu(port)
        time.sleep(1.0)
        c1 = commits(url, db)
        us = 1e6 / steps
        print(f"trov_core 1 thread, {steps} steps: {(t1 - t0) * us:7.1f} µs/step wall; "
              f"this process's CPU {(p1 - p0) * us:6.1f}, server CPU {(s1 - s0) * us:6.1f}, "
              f"rest {((t1 - t0) - (p1 - p0) - (s1 - s0)) * us:6.1f}; "
              f"{(c1 - c0) / steps:.2f} server transactions per step")


# ---- report ---------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=500, help="steps per flow (default 500)")
    parser.add_argument("--repeat", type=int, default=3, help="trov_core runs per shape, best kept (default 3)")
    parser.add_argument("--url", default=os.environ.get("TROV_TEST_PG_URL"),
                        help="server URL without a database (default: TROV_TEST_PG_URL, else a "
                        "throw-away server)")
    parser.add_argument("--skip-dbos", action="store_true")
    parser.add_argument("--breakdown", action="store_true",
                        help="only split trov_core's 1-thread live step into client CPU, server CPU and waiting")
    parser.add_argument("--dbos-child", choices=("threads", "process"), help=argparse.SUPPRESS)
    parser.add_argument("--trov-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--tag", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.dbos_child:
        dbos_child(args.dbos_child, args.url, args.steps, args.tag)
        return
    if args.trov_child:
        trov_child(args.url, args.steps, args.tag, args.repeat)
        return
    if not args.url:
        # Start a server for this run and come back here with its URL.
        script = f'source "{ROOT}/scripts/pg_server.sh" && pg_start && trap pg_stop EXIT && "$@"'
        sys.exit(subprocess.call(["bash", "-c", script, "bash", sys.executable, __file__, *sys.argv[1:]]))

    n = args.steps
    stamp = f"{os.getpid()}_{time.monotonic_ns()}"
    trov_db, dbos_db = f"trov_flow_bench_{stamp}", f"dbos_flow_bench_{stamp}"
    for db in (trov_db, dbos_db):
        psql(args.url, f"CREATE DATABASE {db}")
    try:
        if args.breakdown:
            breakdown(args.url, trov_db, n, args.repeat)
            return
        trov = trov_side(f"{args.url}/{trov_db}", n, args.repeat)
        # Every flow either side ran, warm-ups included, over the transactions its database saw.
        flows = {"trov": (1 + args.repeat) * (1 + 2 * WIDE), "dbos": 2 + 3 * WIDE}
        dbos = None
        if not args.skip_dbos:
            dbos_url = f"{args.url}/{dbos_db}".replace("postgres://", "postgresql://", 1)
            dbos = dbos_side(dbos_url, n)
        time.sleep(1.0)  # pg_stat_database lags its backends by up to PGSTAT_MIN_INTERVAL
        per_step = {side: commits(args.url, db) / (flows[side] * n)
                    for side, db in (("trov", trov_db), ("dbos", dbos_db)) if side == "trov" or dbos}
    finally:
        for db in (trov_db, dbos_db):
            psql(args.url, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")

    def rate(steps: int, seconds: float) -> str:
        return f"{steps / seconds:>9,.0f} steps/s"

    print(f"flows of {n} trivial live steps on PostgreSQL; trov_core best of {args.repeat}, DBOS once")
    print(f"  {'':12}  {'trov_core':>15}" + (f"  {'DBOS':>15}  {'ratio':>7}" if dbos else ""))
    ratios = []
    for shape in SHAPES:
        flows = 1 if shape == SHAPES[0] else WIDE
        cells = [rate(flows * n, trov[shape])]
        if dbos:
            cells.append(rate(flows * n, dbos[shape]))
            ratios.append(dbos[shape] / trov[shape])
            cells.append(f"{ratios[-1]:6.1f}x")
        print(f"  {shape:12}  " + "  ".join(cells))
    if dbos:
        print("goal: live >= 10x DBOS's on the same server: "
              + ", ".join(f"{s} {x:.1f}x {'met' if x >= 10 else 'MISSED'}" for s, x in zip(SHAPES, ratios)))
    print("server transactions per step (enter and exit included, every flow run): "
          + ", ".join(f"{side} {x:.2f}" for side, x in per_step.items()))
    print(json.dumps({"steps": n, "trov": trov, "dbos": dbos, "transactions_per_step": per_step}))


if __name__ == "__main__":
    main()
