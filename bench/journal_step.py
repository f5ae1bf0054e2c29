"""Cost of one journaled step and one step read in the SQLite journal, against sqlite3.

The journal side is bench/journal_step.cc, built into build/bench with the venv's
cmake and ninja (-DTROV_BUILD_BENCH=ON): it opens a new journal file, begins one
flow, then per step issues what the flow layer issues for a live step, a
`record_step` with outcome "running" and no payload and then the final
`record_step` of the same (flow, seq) with outcome "ok" and a small MessagePack
payload; afterwards one `step_at` read per step.

The peer is the floor a Python program would pay for the same work: Python's own
sqlite3 module, in autocommit mode (isolation_level=None, so every statement commits
as the journal's do), on a file opened with the journal's connection settings and
schema, issuing the very statements the journal prepares (read from
trov-journal/src/trov_journal/sqlite_journal.cc) with the same parameters and
payload bytes, through sqlite3's own statement cache. Both sides read the wall clock
for the step's timestamps, as the flow layer will.

Each side runs --runs times (default 3) on a fresh file, interleaved; each figure is
the best of those runs. All figures come from one run on one machine: read them as
ratios. The writes are bound by the file system, so their figures vary a lot from run
to run on a busy disk; `--dir /dev/shm` (a RAM file system) leaves only the CPU and
system-call cost.

    .venv/bin/python bench/journal_step.py [--steps N] [--runs R] [--dir DIR]
"""

import argparse
import json
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
JOURNAL_SOURCE = ROOT / "trov-journal" / "src" / "trov_journal" / "sqlite_journal.cc"
VENV_BIN = Path(sys.executable).parent


def build() -> Path:
    cmake = str(VENV_BIN / "cmake")
    subprocess.check_call(
        [cmake, "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={VENV_BIN / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release",
         "-DTROV_BUILD_BENCH=ON", "-DTROV_BUILD_PYTHON=OFF", "-DTROV_BUILD_TESTS=OFF"],
        stdout=sys.stderr)
    subprocess.check_call([cmake, "--build", str(BUILD), "--target", "journal_step"],
                          stdout=sys.stderr)
    return BUILD / "journal_step"


def journal_statement(name: str) -> str:
    """The SQL text the journal prepares for `name` (kBeginFlow, kRecordStep, ...)."""
    source = JOURNAL_SOURCE.read_text()
    m = re.search(r"//\s*" + name + r"\s*\n((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*,", source)
    if not m:
        sys.exit(f"cannot find the {name} statement in {JOURNAL_SOURCE}")
    literals = re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(1))
    if any("\\" in part for part in literals):
        sys.exit(f"the {name} statement has escapes this script does not read")
    return "".join(literals)


def run_journal(exe: Path, path: Path, steps: int) -> dict:
    out = subprocess.run([str(exe), str(path), str(steps)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def run_sqlite3(d: dict, sql: dict, path: Path, steps: int) -> dict:
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        # As the journal opens a file: the settings batch, then the schema inside
        # BEGIN IMMEDIATE.
        conn.executescript(d["settings"])
        conn.executescript("BEGIN IMMEDIATE;\n" + d["schema"] + "\nCOMMIT;")
        cur = conn.cursor()
        execute = cur.execute
        now_ns = time.time_ns
        flow, key, kind = d["flow_id"], d["step_key"], d["kind"]
        payload = bytes.fromhex(d["payload_hex"])
        record, step_at = sql["kRecordStep"], sql["kStepAt"]

        execute(sql["kBeginFlow"], (flow, d["entrypoint"], d["args_hash"], None,
                                    now_ns() // 1_000_000))

        t0 = time.perf_counter()
        for seq in range(1, steps + 1):
            started = now_ns() // 1_000_000
            execute(record, (flow, seq, key, kind, 1, "running", None, None, started, None))
            execute(record, (flow, seq, key, kind, 1, "ok", payload, None, started,
                             now_ns() // 1_000_000))
        t1 = time.perf_counter()
        found_ok = 0
        for seq in range(1, steps + 1):
            row = execute(step_at, (flow, seq)).fetchone()
            if row is not None and row[3] == "ok":
                found_ok += 1
        t2 = time.perf_counter()

        if found_ok != steps:
            sys.exit(f"sqlite3 peer: step_at found {found_ok} ok steps of {steps}")
        if execute(step_at, (flow, steps)).fetchone()[4] != payload:
            sys.exit("sqlite3 peer: the last step's payload differs")
        return {"steps": steps, "step_us": (t1 - t0) / steps * 1e6,
                "read_us": (t2 - t1) / steps * 1e6}
    finally:
        conn.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--steps", type=int, default=5000, help="steps per run (default 5000)")
    parser.add_argument("--runs", type=int, default=3, help="runs per side, best kept (default 3)")
    parser.add_argument("--dir", help="where the temporary journal files go (default: the "
                        "system's temporary directory)")
    args = parser.parse_args()

    exe = build()
    d = json.loads(subprocess.run([str(exe), "--describe"], check=True, capture_output=True,
                                  text=True).stdout)
    sql = {name: journal_statement(name) for name in ("kBeginFlow", "kRecordStep", "kStepAt")}

    journal_runs, sqlite3_runs = [], []
    with tempfile.TemporaryDirectory(prefix="trov-bench-", dir=args.dir) as tmp:
        for i in range(args.runs):
            journal_runs.append(run_journal(exe, Path(tmp) / f"journal-{i}.db", args.steps))
            sqlite3_runs.append(run_sqlite3(d, sql, Path(tmp) / f"sqlite3-{i}.db", args.steps))

    def best(runs, field):
        return min(r[field] for r in runs)

    rows = [("one step (running + ok record_step)", "step_us"), ("one step_at read", "read_us")]
    print(f"SQLite journal, {args.steps} steps per run, best of {args.runs} runs; "
          f"SQLite {d['sqlite_version']} (C++) / {sqlite3.sqlite_version} (Python sqlite3); "
          f"files in {args.dir or tempfile.gettempdir()}")
    print(f"settings: {' '.join(d['settings'].split())}")
    print(f"payload: {len(bytes.fromhex(d['payload_hex']))} bytes of MessagePack")
    print()
    print(f"{'':38} {'journal (C++)':>14} {'sqlite3 (Python)':>17} {'journal / sqlite3':>18}")
    for label, field in rows:
        j, p = best(journal_runs, field), best(sqlite3_runs, field)
        print(f"{label:38} {j:11.2f} us {p:14.2f} us {j / p:17.2f}x")
    print()
    print("every run (us per step / per read):")
    for name, runs in (("journal", journal_runs), ("sqlite3", sqlite3_runs)):
        print(f"  {name:8} " + "  ".join(f"{r['step_us']:.2f} / {r['read_us']:.2f}" for r in runs))


if __name__ == "__main__":
    main()
