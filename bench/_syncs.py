"""Counts the file syncs (fsync and fdatasync) a command makes, all its threads and
child processes included: with `perf stat` on the system-call tracepoints where the
kernel allows it (counted in the kernel, the command runs at full speed), else with
`strace -f -c` (which slows every system call down, and with it how the command's
threads interleave)."""

from __future__ import annotations

import shutil
import subprocess
import tempfile
from pathlib import Path

SYNC_CALLS = ("fsync", "fdatasync")
PERF_EVENTS = ",".join(f"syscalls:sys_enter_{call}" for call in SYNC_CALLS)


def _works(cmd: list[str]) -> bool:
    return shutil.which(cmd[0]) is not None and subprocess.run(cmd, capture_output=True).returncode == 0


def tool() -> str | None:
    """"perf", "strace", or None when neither can count here."""
    if _works(["perf", "stat", "-x,", "-e", PERF_EVENTS, "-o", "/dev/null", "true"]):
        return "perf"
    if _works(["strace", "-f", "-qq", "-c", "-o", "/dev/null", "true"]):
        return "strace"
    return None


def available() -> bool:
    return tool() is not None


def count(cmd: list[str], env: dict | None = None, timeout: float = 1800) -> tuple[int, str]:
    """(syncs made by `cmd`, its standard output). Raises when the command fails."""
    how = tool()
    if how is None:
        raise SystemExit("neither perf nor strace can count system calls here")
    with tempfile.TemporaryDirectory(prefix="syncs-") as tmp:
        summary = Path(tmp) / "summary.txt"
        if how == "perf":
            wrapper = ["perf", "stat", "-x,", "-e", PERF_EVENTS, "-o", str(summary), "--"]
        else:
            wrapper = ["strace", "-f", "-qq", "-c", "-e", f"trace={','.join(SYNC_CALLS)}", "-o", str(summary)]
        proc = subprocess.run([*wrapper, *cmd], capture_output=True, text=True, env=env, timeout=timeout)
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(cmd)} failed under {how}:\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}")
        total = 0
        for line in summary.read_text().splitlines():
            if how == "perf":
                # "count,unit,event,..."
                fields = line.split(",")
                if len(fields) >= 3 and fields[2].startswith("syscalls:sys_enter_"):
                    total += int(fields[0])
            else:
                # "% time  seconds  usecs/call  calls  [errors]  syscall"
                fields = line.split()
                if len(fields) >= 5 and fields[-1] in SYNC_CALLS:
                    total += int(fields[3])
        return total, proc.stdout
