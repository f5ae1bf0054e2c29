"""Raw journaled-step and step-read throughput of the PostgreSQL journal, from 1 and 8 threads.

The journal side is bench/pg_journal_step.cc, built into build/bench with the venv's
cmake and ninja (-DTROV_BUILD_BENCH=ON): it opens the journal on a fresh database,
and each thread begins and leases a flow of its own and issues what the flow layer
issues per live step without an idempotency key: a fenced "running" record
(Durability::Relaxed: committed without waiting for its WAL) and then the fenced
final record of the same (flow, seq) with outcome "ok" and a small MessagePack
payload (Durability::Process); then one `lookup_step` read per step. Rates are
summed over the threads.

Beside it, the floor: the same statements, prepared, with the same typed
parameters, sent by each thread on a connection of its own, so the difference is
what the journal's connection pool and bookkeeping cost.

The server: the one at --url (a URL without a database name, as
TROV_TEST_PG_URL is), or else a throw-away server on loopback started with
scripts/pg_server.sh for this run (fsync off, as in the tests: the figures are the
journal's and the server's CPU and round trips, not a disk's). Each run gets a new
database, dropped afterwards.

All figures come from one run on one machine; read them as ratios (threads against
one thread), not as absolutes.

    .venv/bin/python bench/pg_journal.py [--steps N] [--runs R] [--threads 1,8] [--url URL]
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
VENV_BIN = Path(sys.executable).parent


def build() -> Path:
    cmake = str(VENV_BIN / "cmake")
    subprocess.check_call(
        [cmake, "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={VENV_BIN / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release",
         "-DTROV_BUILD_BENCH=ON", "-DTROV_BUILD_PYTHON=OFF", "-DTROV_BUILD_TESTS=OFF"],
        stdout=sys.stderr)
    subprocess.check_call([cmake, "--build", str(BUILD), "--target", "pg_journal_step", "--", "-j2"],
                          stdout=sys.stderr)
    return BUILD / "pg_journal_step"


def psql(url: str, sql: str) -> None:
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", f"{url}/postgres", "-c", sql],
                   check=True, capture_output=True)


def run_once(exe: Path, url: str, threads: int, steps: int, raw: bool) -> dict:
    db = f"trov_bench_{os.getpid()}_{time.monotonic_ns()}"
    psql(url, f"CREATE DATABASE {db}")
    try:
        out = subprocess.run([str(exe), f"{url}/{db}", str(threads), str(steps)] + (["--raw"] if raw else []),
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)
    finally:
        psql(url, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--steps", type=int, default=2000, help="steps per thread (default 2000)")
    parser.add_argument("--runs", type=int, default=3, help="runs per thread count, best kept (default 3)")
    parser.add_argument("--threads", default="1,8", help="thread counts (default 1,8)")
    parser.add_argument("--url", default=os.environ.get("TROV_TEST_PG_URL"),
                        help="server URL without a database (default: TROV_TEST_PG_URL, else a "
                        "throw-away server)")
    args = parser.parse_args()

    if not args.url:
        # Start a server for this run and come back here with its URL.
        script = f'source "{ROOT}/scripts/pg_server.sh" && pg_start && trap pg_stop EXIT && "$@"'
        sys.exit(subprocess.call(["bash", "-c", script, "bash", sys.executable, __file__, *sys.argv[1:]]))

    exe = build()
    counts = [int(n) for n in args.threads.split(",")]
    rows = []
    for threads in counts:
        best = {}
        for _ in range(args.runs):
            for raw in (False, True):  # the two sides alternate
                r = run_once(exe, args.url, threads, args.steps, raw)
                if raw not in best or r["steps_per_s"] > best[raw]["steps_per_s"]:
                    best[raw] = r
        rows += [best[False], best[True]]

    print(f"{'side':>8}  {'threads':>7}  {'steps/s':>9}  {'lookups/s':>9}  {'step us':>8}  {'lookup us':>9}")
    for r in rows:
        side = "raw" if r["raw"] else "journal"
        print(f"{side:>8}  {r['threads']:>7}  {r['steps_per_s']:>9.0f}  {r['lookups_per_s']:>9.0f}  "
              f"{r['step_us']:>8.0f}  {r['lookup_us']:>9.0f}")
    journal = [r for r in rows if not r["raw"]]
    if len(journal) > 1:
        print(f"journal, {journal[-1]['threads']} threads / {journal[0]['threads']}: "
              f"{journal[-1]['steps_per_s'] / journal[0]['steps_per_s']:.1f}x steps, "
              f"{journal[-1]['lookups_per_s'] / journal[0]['lookups_per_s']:.1f}x lookups")
    print(json.dumps(rows))


if __name__ == "__main__":
    main()
