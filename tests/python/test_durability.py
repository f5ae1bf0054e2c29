"""What a step reported done survives, as the policy's flows.durability asks, seen
from outside: the syncs a flow's steps make on an SQLite journal, counted with
strace in a child process."""

import shutil
import subprocess
import sys
import textwrap

import pytest

STEPS = 12
MARK = "/nonexistent-trov-durability-mark"

CHILD = textwrap.dedent("""
    import os, sys
    import trov_core

    path, durability, keyed, steps = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])

    def mark(name):
        try:
            os.open(%(mark)r + "-" + name, os.O_RDONLY)
        except OSError:
            pass

    core = trov_core.TrovCore(journal_path=path)
    core.configure({"flows": {"durability": durability}})
    core.enter_flow("durability.flow", "args")
    mark("begin")
    for i in range(steps):
        out = core.execute({"v": 1, "target": "t", "op": "step", "args_hash": str(i)},
                           lambda attempt, i=i: {"status": "ok", "payload": i},
                           idempotency_key=f"key-{i}" if keyed else None)
        assert out["result"] == "ok" and out["payload"] == i and out["replayed"] is False, out
    mark("end")
    core.exit_flow("completed")
    done = [s for s in core.steps_for_flow("durability.flow#args#") if s["status"] == "ok"]
    print(len(done))
""") % {"mark": MARK}


def strace_usable():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


def syncs_of_the_steps(tmp_path, durability, keyed):
    """(syncs made between the first step's start and the last step's end, steps done)."""
    trace = tmp_path / "trace.txt"
    proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,fsync,fdatasync", "-o", str(trace),
                           sys.executable, "-c", CHILD, str(tmp_path / "j.db"), durability, "1" if keyed else "0",
                           str(STEPS)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = trace.read_text().splitlines()
    begin = next(i for i, line in enumerate(lines) if f"{MARK}-begin" in line)
    end = next(i for i, line in enumerate(lines) if f"{MARK}-end" in line)
    syncs = sum(1 for line in lines[begin:end] if "fsync(" in line or "fdatasync(" in line)
    return syncs, int(proc.stdout.split()[-1])


@pytest.mark.skipif(not strace_usable(), reason="strace cannot trace child processes here")
@pytest.mark.parametrize("durability, keyed, syncs_per_step", [
    ("process", False, 0),  # a crash of the process is survived without syncing
    ("process", True, 1),   # the running record that carries a key is synced before the effect runs
    ("power", False, 1),    # each step's result is synced before the step is reported done
    ("power", True, 2),     # both
])
def test_each_step_syncs_as_its_durability_asks(tmp_path, durability, keyed, syncs_per_step):
    syncs, done = syncs_of_the_steps(tmp_path, durability, keyed)
    assert done == STEPS + 1  # the steps and the entry's own record
    # One more at most: the first sync of the log also syncs its directory.
    assert STEPS * syncs_per_step <= syncs <= STEPS * syncs_per_step + (1 if syncs_per_step else 0), syncs
