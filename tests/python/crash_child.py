"""The process side of the crash harness (test_crash_harness.py drives it).

Run as a script, this is a fork server: it imports trov_core (creating no handle and
starting no thread), then reads one JSON plan per line on stdin, forks a child per
plan, and writes one JSON line per child on stdout once that child has ended:
{"run": ..., "pid": ..., "signal": 9 or null, "code": exit code or null}. Forking
from a warm interpreter keeps a run to a few milliseconds.

A child opens the plan's journal and runs FLOW, one multi-step durable flow (a
clock read, synchronous and asynchronous effect steps, a random draw), to its end.
It writes a progress marker (one JSON line) to the plan's progress file at every
point of interest, and each effect appends one line to the trial's effect file
when it does its work. Both files are opened with O_APPEND and written with
write(2): what reached the kernel survives a SIGKILL of the writer.

A plan may make step 4's effect slow (slow_ms), so that the lease heartbeat renews
the lease while it runs. A plan may carry a kill point: at the named marker the child arms a POSIX timer
that delivers SIGKILL to the whole process after delay_us microseconds (at once
when 0), so the kill lands wherever the process then is, native code included.
"""

from __future__ import annotations

import asyncio
import ctypes
import json
import os
import selectors
import signal
import sys
import time
import uuid

import trov_core

ENTRYPOINT = "crash.flow"
ARGS_HASH = "args-1"
TIME_KEY = "py:time.time#-"
RANDOM_KEY = "py:os.urandom#-"

# Effect steps: number -> (target, args_hash, synchronous?). Steps 2 and 3 are
# started together on one event loop and gathered.
EFFECTS = {
    1: ("crash.sync", "1", True),
    2: ("crash.async", "2", False),
    3: ("crash.async", "3", False),
    4: ("crash.sync", "4", True),
}
# Steps whose caller peeks the crashed call's idempotency key before sending it (a
# peek reads the step the next call takes, so the second of two gathered calls
# cannot have one).
PEEKED = (1, 2, 4)

# The journal's steps after a completed run, in seq order: (step_key, kind).
JOURNAL = [
    ("flow:attempt", "marker"),
    (TIME_KEY, "time"),
    ("crash.sync#1", "effect"),
    ("crash.async#2", "effect"),
    ("crash.async#3", "effect"),
    (RANDOM_KEY, "random"),
    ("crash.sync#4", "effect"),
]


def step_key(k: int) -> str:
    target, args, _ = EFFECTS[k]
    return f"{target}#{args}"


# Markers in the order a live run writes them; the harness picks kill points from
# these ("journal" comes first, before the child touches the flow).
MARKERS = [
    "enter", "entered",
    "value-time", "valued-time",
    "call-1", "effect-start-1", "effect-end-1", "done-1",
    "call-2", "call-3", "effect-start-2", "effect-end-2", "effect-start-3", "effect-end-3",
    "done-2", "done-3",
    "value-random", "valued-random",
    "call-4", "effect-start-4", "effect-end-4", "done-4",
    "exiting", "exited",
]

EXIT_ENTER_FAILED = 3
EXIT_STEP_FAILED = 4
EXIT_LEASE_LOST = 6


# ---- SIGKILL at a precise instant -------------------------------------------

class _SigEvent(ctypes.Structure):
    _fields_ = [("sigev_value", ctypes.c_void_p), ("sigev_signo", ctypes.c_int),
                ("sigev_notify", ctypes.c_int), ("_pad", ctypes.c_byte * 48)]


class _TimeSpec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


class _ITimerSpec(ctypes.Structure):
    _fields_ = [("it_interval", _TimeSpec), ("it_value", _TimeSpec)]


_CLOCK_MONOTONIC = 1
_SIGEV_SIGNAL = 0


def arm_sigkill(delay_us: int) -> None:
    """SIGKILL this process delay_us microseconds from now; no thread and no
    interpreter lock is involved, so the signal lands in whatever runs then."""
    if delay_us <= 0:
        os.kill(os.getpid(), signal.SIGKILL)
    libc = ctypes.CDLL(None, use_errno=True)
    event = _SigEvent()
    event.sigev_signo = signal.SIGKILL
    event.sigev_notify = _SIGEV_SIGNAL
    timer = ctypes.c_void_p()
    if libc.timer_create(_CLOCK_MONOTONIC, ctypes.byref(event), ctypes.byref(timer)) != 0:
        os.kill(os.getpid(), signal.SIGKILL)
    spec = _ITimerSpec()
    spec.it_value.tv_sec, spec.it_value.tv_nsec = divmod(delay_us * 1000, 1_000_000_000)
    if libc.timer_settime(timer, 0, ctypes.byref(spec), None) != 0:
        os.kill(os.getpid(), signal.SIGKILL)


# ---- one run of the flow ------------------------------------------------------

class Run:
    def __init__(self, plan: dict):
        self.plan = plan
        self.kill = plan.get("kill")
        self.progress = os.open(plan["progress"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.effects = os.open(plan["effects"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.flow_id = f"{ENTRYPOINT}#{ARGS_HASH}#{plan['key']}"

    def mark(self, name: str, **data) -> None:
        os.write(self.progress, (json.dumps({"m": name, "t": time.perf_counter(), **data}) + "\n").encode())
        if self.kill and self.kill["at"] == name:
            arm_sigkill(self.kill["delay_us"])

    def effect_work(self, k: int, idem: str | None) -> dict:
        token = f"{self.plan['run']}/{k}/{uuid.uuid4().hex[:8]}"
        line = {"k": k, "run": self.plan["run"], "idem": idem, "token": token}
        os.write(self.effects, (json.dumps(line) + "\n").encode())
        return {"k": k, "token": token}

    def sync_effect(self, k: int, idem: str | None):
        def effect(attempt: int) -> dict:
            self.mark(f"effect-start-{k}")
            if k == 4 and self.plan.get("slow_ms"):
                time.sleep(self.plan["slow_ms"] / 1000)  # long enough for a lease renewal
            payload = self.effect_work(k, idem)
            self.mark(f"effect-end-{k}")
            return {"status": "ok", "payload": payload}
        return effect

    def async_effect(self, k: int, idem: str | None):
        async def effect(attempt: int) -> dict:
            self.mark(f"effect-start-{k}")
            await asyncio.sleep(0)
            payload = self.effect_work(k, idem)
            await asyncio.sleep(0)
            self.mark(f"effect-end-{k}")
            return {"status": "ok", "payload": payload}
        return effect

    def request(self, k: int) -> dict:
        target, args, _ = EFFECTS[k]
        return {"v": 1, "target": target, "op": f"POST /step{k}", "args_hash": args, "idempotent": True}

    def idempotency_key(self, core, k: int) -> str | None:
        if k not in PEEKED:
            return None
        return core.recorded_idempotency_key(step_key(k)) or f"idem-{uuid.uuid4().hex[:12]}"

    def done(self, k: int, outcome: dict) -> None:
        self.mark(f"done-{k}", result=outcome["result"], payload=outcome.get("payload"),
                  replayed=outcome.get("replayed"), error=outcome.get("error"))
        if outcome["result"] != "ok":
            # A process starved for a whole lease period loses its lease and
            # rightly refuses to run the step; it leaves the flow to a later run.
            lost = outcome["error"]["code"] == "TROV-E030"
            os._exit(EXIT_LEASE_LOST if lost else EXIT_STEP_FAILED)

    def sync_step(self, core, k: int) -> None:
        idem = self.idempotency_key(core, k)
        self.mark(f"call-{k}", idem=idem)
        self.done(k, core.execute(self.request(k), self.sync_effect(k, idem), idempotency_key=idem))

    async def gathered_steps(self, core, first: int, second: int) -> list[dict]:
        idem = self.idempotency_key(core, first)
        self.mark(f"call-{first}", idem=idem)
        a = core.execute_async(self.request(first), self.async_effect(first, idem), idempotency_key=idem)
        self.mark(f"call-{second}", idem=None)
        b = core.execute_async(self.request(second), self.async_effect(second, None))
        return await asyncio.gather(a, b)

    def enter(self, core) -> dict:
        self.mark("enter")
        refused = 0
        deadline = time.monotonic() + 15
        while True:
            try:
                info = core.enter_flow(ENTRYPOINT, ARGS_HASH, explicit_key=self.plan["key"],
                                       lease_ms=self.plan["lease_ms"])
                break
            except trov_core.TrovCoreError as e:
                # A killed predecessor's lease lapses one lease period after its
                # last renewal; until then the entry is refused (and not counted).
                if e.code != "TROV-E030" or time.monotonic() > deadline:
                    self.mark("enter-error", code=e.code, message=e.message, refused=refused)
                    os._exit(EXIT_ENTER_FAILED)
                refused += 1
                time.sleep(0.01)
        self.mark("entered", replay=info["replay"], status=info["status"], refused=refused)
        return info

    def run(self) -> None:
        core = trov_core.TrovCore(journal_path=self.plan["journal"])
        # What the previous run left behind, before this one touches the flow.
        self.mark("journal", steps=core.steps_for_flow(self.flow_id),
                  flows=core.flows_by_entrypoint(ENTRYPOINT))
        self.enter(core)

        self.mark("value-time")
        now = core.journal_time(TIME_KEY, time.time_ns() // 1_000_000)
        self.mark("valued-time", value=now)

        self.sync_step(core, 1)
        for k, outcome in zip((2, 3), asyncio.run(self.gathered_steps(core, 2, 3))):
            self.done(k, outcome)

        self.mark("value-random")
        drawn = core.journal_random(RANDOM_KEY, os.urandom(8))
        self.mark("valued-random", value=drawn.hex())

        self.sync_step(core, 4)

        self.mark("exiting")
        core.exit_flow("completed")
        self.mark("exited", steps=core.steps_for_flow(self.flow_id),
                  flows=core.flows_by_entrypoint(ENTRYPOINT))


def child_main(plan: dict) -> None:
    try:
        Run(plan).run()
    except BaseException as e:  # noqa: BLE001 - reported through the exit code
        try:
            os.write(2, f"crash child {plan['run']}: {type(e).__name__}: {e}\n".encode())
        finally:
            os._exit(5)
    os._exit(0)


# ---- the fork server -----------------------------------------------------------

def serve() -> None:
    sel = selectors.DefaultSelector()
    stdin = sys.stdin.fileno()
    sel.register(stdin, selectors.EVENT_READ, None)
    pending = b""
    running = 0
    open_input = True

    def start(plan: dict) -> None:
        nonlocal running
        pid = os.fork()
        if pid == 0:
            child_main(plan)
        fd = os.pidfd_open(pid)
        sel.register(fd, selectors.EVENT_READ, (plan["run"], pid))
        running += 1

    while open_input or running:
        for key, _ in sel.select():
            if key.data is None:
                chunk = os.read(stdin, 65536)
                if not chunk:
                    sel.unregister(stdin)
                    open_input = False
                    continue
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    if line.strip():
                        start(json.loads(line))
            else:
                run_id, pid = key.data
                sel.unregister(key.fd)
                os.close(key.fd)
                _, status = os.waitpid(pid, 0)
                running -= 1
                sig = os.WTERMSIG(status) if os.WIFSIGNALED(status) else None
                code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else None
                sys.stdout.write(json.dumps({"run": run_id, "pid": pid, "signal": sig, "code": code}) + "\n")
                sys.stdout.flush()


if __name__ == "__main__":
    serve()
