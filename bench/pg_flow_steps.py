"""Live durable flow steps per second on PostgreSQL: trov_core's flows on its
PostgreSQL journal against DBOS workflows on a DBOS system database, both on the
same server, the same flow of N trivial steps on both sides.

    .venv/bin/python bench/pg_flow_steps.py [--steps N] [--repeat R] [--url URL] [--skip-dbos]
                                            [--before PYTHON] [--fsync off|on|both]
    .venv/bin/python bench/pg_flow_steps.py --breakdown [--steps N] [--repeat R] [--before PYTHON]
      # trov_core's 1-thread live step only: this process's CPU, the server's CPU
      # (from /proc, so the server must run on this machine) and the server's
      # transactions per step
    .venv/bin/python bench/pg_flow_steps.py --callgrind [--steps N] [--before PYTHON]
      # trov_core's 1-thread live flow under callgrind: the client's instructions
      # per step (every thread of the process; the server is not counted)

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

trov_core alone, two more rows (against its own earlier build with --before):
  2 KB, 1 thread   the 1-thread live flow with each effect returning the 2 KB
                   document of bench/_payloads.py
  replay, 1 thread the completed flow entered again: enter_flow, N replayed steps,
                   exit_flow

--before PYTHON runs trov_core's side a second time with another interpreter (the
module as it was before a change, built in its own checkout), in the same run, on
the same server, each side on a database of its own: before, after and DBOS side
by side.

The server: the one at --url (a URL without a database name, as TROV_TEST_PG_URL
is), or else a throw-away server on loopback started with scripts/pg_server.sh for
this run (fsync off, as in the tests: the figures are the two sides' CPU and
round trips, not a disk's). --fsync on or both (a throw-away server only) runs a
pass on a server started with fsync on, so that every commit that waits for its
WAL waits for the disk. Each side gets a database of its own on
that server, created for the run and dropped afterwards.

trov_core's figures are the best of R runs (fresh flows each time); DBOS runs each
shape once. Installs DBOS at the version bench/requirements.txt pins.
"""

from __future__ import annotations

import argparse
import gc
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
EXTRA = ("2 KB, 1 thread", "replay, 1 thread")  # trov_core only


def psql(url: str, sql: str) -> None:
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", f"{url}/postgres", "-c", sql],
                   check=True, capture_output=True)


# ---- trov_core ------------------------------------------------------------------

class TrovFlow:
    """One handle on the journal at `url`, running flows of `steps` live steps."""

    def __init__(self, url: str, steps: int, tag: str, payload=None):
        import trov_core

        self.core = trov_core.TrovCore()
        self.core.configure({"journal": url})
        self.tag = tag
        self.requests = [{"v": 1, "target": "bench.step", "op": "POST /step", "args_hash": str(i),
                          "idempotent": True} for i in range(steps)]
        self.effects = [(lambda attempt, i=i: {"status": "ok", "payload": i if payload is None else payload})
                        for i in range(steps)]

    def run(self, key: str, replay: bool = False) -> tuple[float, float]:
        """Runs one flow, live (or, with `replay`, the completed flow `key` again);
        its (start, end) on the monotonic clock."""
        t0 = time.perf_counter()
        info = self.core.enter_flow("bench.flow", "args", explicit_key=f"{self.tag}-{key}")
        for request, effect in zip(self.requests, self.effects):
            out = self.core.execute(request, effect)
        self.core.exit_flow("completed")
        t1 = time.perf_counter()
        assert info["replay"] is replay and out["result"] == "ok" and out["replayed"] is replay, (info, out)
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


def trov_extra(url: str, steps: int, repeat: int) -> dict:
    """The 2 KB live flow and the replay of a completed flow, 1 thread: seconds for
    all the steps, best of `repeat`."""
    from _payloads import DOC_2K

    big = TrovFlow(url, steps, "t1-2k", payload=DOC_2K)
    big.run("warm-up")
    live_2k = min(t1 - t0 for t0, t1 in (big.run(f"r{r}") for r in range(repeat)))
    small = TrovFlow(url, steps, "t1-replay")
    for r in range(repeat):
        small.run(f"r{r}")
    small.run("r0", replay=True)  # warm-up
    replay = min(t1 - t0 for t0, t1 in (small.run(f"r{r}", replay=True) for r in range(repeat)))
    return {EXTRA[0]: live_2k, EXTRA[1]: replay}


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
    """The three shapes, the server's transactions they made (`commits_of_shapes`),
    then the two trov_core-only rows; `url` names the side's own database."""
    out = trov_threads(url, steps, repeat)
    out[SHAPES[2]] = in_processes(lambda k: ["--trov-child", "--steps", str(steps), "--url", url,
                                             "--tag", f"p{k}", "--repeat", str(repeat)], WIDE, repeat)
    time.sleep(1.0)  # pg_stat_database lags its backends by up to PGSTAT_MIN_INTERVAL
    server, db = url.rsplit("/", 1)
    out["commits_of_shapes"] = commits(server, db)
    out["wal_syncs_of_shapes"] = wal_syncs(server)
    out.update(trov_extra(url, steps, repeat))
    return out


def in_child(python: str, args: list) -> dict:
    """Runs this script with `python` (whose trov_core is the one measured) and the
    given arguments; the JSON object on its last line."""
    proc = subprocess.run([python, __file__, *args], capture_output=True, text=True, timeout=1800)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise SystemExit(f"{python} {' '.join(args)} failed (exit {proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return json.loads(lines[-1])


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


def wal_syncs(url: str) -> int:
    """WAL syncs the whole server made so far (0 while fsync is off)."""
    out = subprocess.run(["psql", "-X", "-q", "-t", "-A", f"{url}/postgres", "-c", "SELECT wal_sync FROM pg_stat_wal"],
                         check=True, capture_output=True, text=True).stdout
    return int(out)


def commits(url: str, db: str) -> int:
    out = subprocess.run(["psql", "-X", "-q", "-t", "-A", f"{url}/postgres", "-c",
                          f"SELECT xact_commit FROM pg_stat_database WHERE datname = '{db}'"],
                         check=True, capture_output=True, text=True).stdout
    return int(out)


def breakdown(url: str, db: str, steps: int, repeat: int) -> dict:
    """One thread's live flow, its time split into this process's CPU (the caller and
    any journal threads), the server's CPU and the rest (waiting: wake-ups and the
    scheduler on a shared machine); with the server's transactions per step. The
    run with the least client CPU per step is returned (µs per step)."""
    from urllib.parse import urlsplit

    port = urlsplit(url).port or 5432
    best: dict = {}
    for r in range(repeat):
        # A backend reports its transactions to pg_stat_database when it ends, or at
        # times of its own choosing (up to 10 s late when it stays idle): each run
        # gets a handle of its own, let go before the count is read. Its flows are a
        # warm-up and the measured one, both of `steps` steps.
        c0 = commits(url, db)
        flow = TrovFlow(f"{url}/{db}", steps, f"breakdown-{r}")
        flow.run("warm-up")
        s0, p0 = server_cpu(port), time.process_time()
        t0, t1 = flow.run("measured")
        p1, s1 = time.process_time(), server_cpu(port)
        del flow
        gc.collect()
        time.sleep(1.0)
        c1 = commits(url, db)
        us = 1e6 / steps
        row = {"wall": (t1 - t0) * us, "client_cpu": (p1 - p0) * us, "server_cpu": (s1 - s0) * us,
               "rest": ((t1 - t0) - (p1 - p0) - (s1 - s0)) * us, "transactions": (c1 - c0) / (2 * steps)}
        print(f"trov_core 1 thread, {steps} steps: {row['wall']:7.1f} µs/step wall; "
              f"this process's CPU {row['client_cpu']:6.1f}, server CPU {row['server_cpu']:6.1f}, "
              f"rest {row['rest']:6.1f}; {row['transactions']:.2f} server transactions per step", file=sys.stderr)
        if not best or row["client_cpu"] < best["client_cpu"]:
            best = row
    return best


# ---- the client's instructions (callgrind) -------------------------------------------

def callgrind_child(url: str, steps: int) -> None:
    """A warm-up flow, then one live flow of `steps` steps with callgrind's
    instrumentation on around it alone (every thread of this process)."""
    sys.path.insert(0, str(HERE))
    import instructions

    marks = instructions.load_marks()
    flow = TrovFlow(url, steps, "callgrind")
    flow.run("warm-up")
    marks.trov_bench_start()
    flow.run("measured")
    marks.trov_bench_stop()


def callgrind(python: str, url: str, db: str, steps: int) -> dict:
    import instructions

    instructions.build_marks()
    out = instructions.BUILD / f"callgrind.pg-flow-live.{os.getpid()}.out"
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "-q", f"--callgrind-out-file={out}",
           python, __file__, "--callgrind-child", "--steps", str(steps), "--url", f"{url}/{db}"]
    subprocess.run(cmd, env=dict(os.environ, PYTHONHASHSEED="0"), check=True, timeout=3600)
    total = next(int(line.split()[1]) for line in reversed(out.read_text().splitlines())
                 if line.startswith("totals:"))
    out.unlink()
    return {"ir_per_step": total / steps}


# ---- report ---------------------------------------------------------------------------

def server_setting(url: str, name: str) -> str:
    return subprocess.run(["psql", "-X", "-q", "-t", "-A", f"{url}/postgres", "-c", f"SHOW {name}"],
                          check=True, capture_output=True, text=True).stdout.strip()


class Databases:
    """Databases of this run on the server, each dropped when the run ends."""

    def __init__(self, url: str):
        self.url = url
        self.made: list = []

    def new(self, side: str) -> str:
        name = f"{side}_flow_bench_{os.getpid()}_{time.monotonic_ns()}"
        psql(self.url, f"CREATE DATABASE {name}")
        self.made.append(name)
        return name

    def drop_all(self) -> None:
        for name in self.made:
            psql(self.url, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def rate(steps: int, seconds: float) -> str:
    return f"{steps / seconds:>9,.0f} steps/s"


def one_pass(args, dbs: Databases, sides: dict) -> dict:
    """trov_core's sides (name -> python) and DBOS on the server as it is now."""
    n = args.steps
    trov = {}
    per_step, syncs = {}, {}
    flows = (1 + args.repeat) * (1 + 2 * WIDE)  # every flow of the three shapes, warm-ups included
    for name, python in sides.items():
        db = dbs.new("trov")
        time.sleep(1.0)
        w0 = wal_syncs(args.url)
        trov[name] = in_child(python, ["--trov-json", "--steps", str(n), "--repeat", str(args.repeat),
                                       "--url", f"{args.url}/{db}"])
        # Only the three shapes' flows are counted: the extra rows ran after them.
        per_step[name] = trov[name].pop("commits_of_shapes") / (flows * n)
        syncs[name] = (trov[name].pop("wal_syncs_of_shapes") - w0) / (flows * n)
    dbos = None
    if not args.skip_dbos:
        db = dbs.new("dbos")
        time.sleep(1.0)
        w0 = wal_syncs(args.url)
        dbos = dbos_side(f"{args.url}/{db}".replace("postgres://", "postgresql://", 1), n)
        time.sleep(1.0)
        per_step["DBOS"] = commits(args.url, db) / ((2 + 3 * WIDE) * n)
        syncs["DBOS"] = (wal_syncs(args.url) - w0) / ((2 + 3 * WIDE) * n)

    names = list(trov)
    print(f"flows of {n} trivial live steps on PostgreSQL (fsync {args.fsync_now}); "
          f"trov_core best of {args.repeat}, DBOS once")
    header = "".join(f"  {name:>15}" for name in names) + (f"  {'DBOS':>15}" if dbos else "")
    if dbos:
        header += "".join(f"  {name + '/DBOS':>12}" for name in names)
    if len(names) == 2:
        header += f"  {names[1] + '/' + names[0]:>14}"
    print(f"  {'':16}{header}")
    for shape in SHAPES + EXTRA:
        flows_in = WIDE if shape in SHAPES[1:] else 1
        cells = [rate(flows_in * n, trov[name][shape]) for name in names]
        if dbos:
            cells.append(rate(flows_in * n, dbos[shape]) if shape in dbos else f"{'':>15}")
            cells += [f"{dbos[shape] / trov[name][shape]:11.1f}x" if shape in dbos else f"{'':>12}"
                      for name in names]
        if len(names) == 2:
            cells.append(f"{trov[names[0]][shape] / trov[names[1]][shape]:13.2f}x")
        print(f"  {shape:16}" + "  ".join(cells))
    if dbos:
        last = names[-1]
        ratios = [dbos[shape] / trov[last][shape] for shape in SHAPES]
        print(f"goal ({last}): live >= 10x DBOS's on the same server: "
              + ", ".join(f"{s} {x:.1f}x {'met' if x >= 10 else 'MISSED'}" for s, x in zip(SHAPES, ratios)))
    print("server transactions per step (the three shapes' flows, enter and exit included): "
          + ", ".join(f"{side} {x:.2f}" for side, x in per_step.items()))
    print("WAL syncs per step, the server's own included (0 while fsync is off): "
          + ", ".join(f"{side} {x:.2f}" for side, x in syncs.items()))
    return {"fsync": args.fsync_now, "steps": n, "trov": trov, "dbos": dbos, "transactions_per_step": per_step,
            "wal_syncs_per_step": syncs}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=500, help="steps per flow (default 500)")
    parser.add_argument("--repeat", type=int, default=3, help="trov_core runs per shape, best kept (default 3)")
    parser.add_argument("--url", default=os.environ.get("TROV_TEST_PG_URL"),
                        help="server URL without a database (default: TROV_TEST_PG_URL, else a "
                        "throw-away server)")
    parser.add_argument("--skip-dbos", action="store_true")
    parser.add_argument("--before", metavar="PYTHON",
                        help="also measure trov_core with this interpreter's module, as 'before'")
    parser.add_argument("--fsync", choices=("off", "on", "both"), default="off",
                        help="the throw-away server's fsync: off (default), on, or a pass of each")
    parser.add_argument("--breakdown", action="store_true",
                        help="only split trov_core's 1-thread live step into client CPU, server CPU and waiting")
    parser.add_argument("--callgrind", action="store_true",
                        help="only count the client's instructions per live step (1 thread) with callgrind")
    parser.add_argument("--dbos-child", choices=("threads", "process"), help=argparse.SUPPRESS)
    parser.add_argument("--trov-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--trov-json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--breakdown-child", metavar="DB", help=argparse.SUPPRESS)
    parser.add_argument("--callgrind-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--own-server", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--tag", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.dbos_child:
        dbos_child(args.dbos_child, args.url, args.steps, args.tag)
        return
    if args.trov_child:
        trov_child(args.url, args.steps, args.tag, args.repeat)
        return
    if args.trov_json:
        print(json.dumps(trov_side(args.url, args.steps, args.repeat)))
        return
    if args.breakdown_child:
        print(json.dumps(breakdown(args.url, args.breakdown_child, args.steps, args.repeat)))
        return
    if args.callgrind_child:
        callgrind_child(args.url, args.steps)
        return
    if not args.url:
        # Start a server for each pass (fsync is a start option of the throw-away
        # server) and come back here with its URL.
        script = f'source "{ROOT}/scripts/pg_server.sh" && pg_start && trap pg_stop EXIT && "$@"'
        argv, rest = [], iter(sys.argv[1:])
        for a in rest:
            if a == "--fsync":
                next(rest)  # and its value
            elif not a.startswith("--fsync="):
                argv.append(a)
        for fsync in (("off", "on") if args.fsync == "both" else (args.fsync,)):
            code = subprocess.call(["bash", "-c", script, "bash", sys.executable, __file__, *argv,
                                    "--fsync", fsync, "--own-server"], env=dict(os.environ, TROV_TEST_PG_FSYNC=fsync))
            if code:
                sys.exit(code)
        return
    if args.fsync != "off" and not args.own_server:
        raise SystemExit("--fsync on|both needs the throw-away server (no --url, no TROV_TEST_PG_URL)")

    sides = {"after": sys.executable}
    if args.before:
        sides = {"before": args.before, **sides}
    dbs = Databases(args.url)
    results = []
    try:
        if args.breakdown or args.callgrind:
            for name, python in sides.items():
                db = dbs.new("trov")
                if args.breakdown:
                    row = in_child(python, ["--breakdown-child", db, "--steps", str(args.steps),
                                            "--repeat", str(args.repeat), "--url", args.url])
                    print(f"{name}: {row['wall']:7.1f} µs/step wall; client CPU {row['client_cpu']:6.1f}, "
                          f"server CPU {row['server_cpu']:6.1f}, rest {row['rest']:6.1f}; "
                          f"{row['transactions']:.2f} server transactions per step (least client CPU of "
                          f"{args.repeat})")
                else:
                    row = callgrind(python, args.url, db, args.steps)
                    print(f"{name}: {row['ir_per_step']:,.0f} client instructions per live step "
                          f"(enter and exit included, every thread of the process)")
                results.append({name: row})
        else:
            args.fsync_now = server_setting(args.url, "fsync")
            results.append(one_pass(args, dbs, sides))
    finally:
        dbs.drop_all()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
