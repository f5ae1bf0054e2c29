"""Counts the file syncs (fsync and fdatasync) a command makes, all its threads and
child processes included, with `strace -f -c`. strace slows every system call
down, so a run measured here is never a run timed elsewhere."""

from __future__ import annotations

import shutil
import subprocess
import tempfile
from pathlib import Path

SYNC_CALLS = ("fsync", "fdatasync")


def available() -> bool:
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-f", "-qq", "-c", "-o", "/dev/null", "true"], capture_output=True)
    return probe.returncode == 0


def count(cmd: list[str], env: dict | None = None, timeout: float = 1800) -> tuple[int, str]:
    """(syncs made by `cmd`, its standard output). Raises when the command fails."""
    with tempfile.TemporaryDirectory(prefix="syncs-") as tmp:
        summary = Path(tmp) / "strace.txt"
        proc = subprocess.run(["strace", "-f", "-qq", "-c", "-e", f"trace={','.join(SYNC_CALLS)}", "-o",
                               str(summary), *cmd], capture_output=True, text=True, env=env, timeout=timeout)
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(cmd)} failed under strace:\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}")
        total = 0
        for line in summary.read_text().splitlines():
            fields = line.split()
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            if len(fields) >= 5 and fields[-1] in SYNC_CALLS:
                total += int(fields[3])
        return total, proc.stdout
