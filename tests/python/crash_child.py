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

Contention plans (contend: true) are for several processes racing for one flow:
- "signals" lists points {"sig": "KILL" or "STOP", "at": marker, "delay_us": n}; a
  STOP point stops the whole process (all its threads, like a stalled VM or a long
  collector pause) and the fork server continues it after the point's "pause_ms";
- the child retries a refused entry until "enter_for_s" has passed;
- every effect takes "effect_ms" (so that a stop can land inside it) and writes a
  "start" and an "end" line to the effect ledger, with the flow, the step, the run,
  the pid and the monotonic time (shared by all processes of the machine);
- a refusal (an outcome or a raise with TROV-E030) does not end the child: it goes
  on through the program, so that the harness sees that nothing more runs live and
  that exit_flow("completed") is refused.
The journal is the SQLite file "journal", or the PostgreSQL database "pg", selected
through the policy's journal key.

The fork server reports, with the end of each child, when it was stopped and
continued ("stops": [[t_stop, t_cont], ...]) and when it ended ("ended"), all on
the monotonic clock; a child still running after "max_s" is killed ("timed_out").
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


def random_draw() -> bytes:
    """Eight random bytes, as a MessagePack string of their 16 hex digits, so that
    the journal's step listing shows the very draw the run saw."""
    return b"\xb0" + os.urandom(8).hex().encode()


def shown_draw(draw: bytes) -> str:
    return draw[1:].decode("ascii", "replace")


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
EXIT_DEAD = 7  # the entry found the flow dead (its attempt cap spent)
EXIT_GAVE_UP = 8  # refused (leased elsewhere) until its time to enter ran out

E030 = "TROV-E030"
SIGNALS = {"KILL": signal.SIGKILL, "STOP": signal.SIGSTOP}


# ---- a signal at a precise instant -------------------------------------------

class _SigEvent(ctypes.Structure):
    _fields_ = [("sigev_value", ctypes.c_void_p), ("sigev_signo", ctypes.c_int),
                ("sigev_notify", ctypes.c_int), ("_pad", ctypes.c_byte * 48)]


class _TimeSpec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


class _ITimerSpec(ctypes.Structure):
    _fields_ = [("it_interval", _TimeSpec), ("it_value", _TimeSpec)]


_CLOCK_MONOTONIC = 1
_SIGEV_SIGNAL = 0


def arm_signal(signo: int, delay_us: int) -> None:
    """Send signo (SIGKILL or SIGSTOP) to this whole process delay_us microseconds
    from now; no thread and no interpreter lock is involved, so the signal lands in
    whatever runs then."""
    if delay_us <= 0:
        os.kill(os.getpid(), signo)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    event = _SigEvent()
    event.sigev_signo = signo
    event.sigev_notify = _SIGEV_SIGNAL
    timer = ctypes.c_void_p()
    if libc.timer_create(_CLOCK_MONOTONIC, ctypes.byref(event), ctypes.byref(timer)) != 0:
        os.kill(os.getpid(), signo)
        return
    spec = _ITimerSpec()
    spec.it_value.tv_sec, spec.it_value.tv_nsec = divmod(delay_us * 1000, 1_000_000_000)
    if libc.timer_settime(timer, 0, ctypes.byref(spec), None) != 0:
        os.kill(os.getpid(), signo)


# ---- one run of the flow ------------------------------------------------------

class Run:
    def __init__(self, plan: dict):
        self.plan = plan
        self.contend = bool(plan.get("contend"))
        self.points = [dict(p) for p in plan.get("signals", [])]
        if plan.get("kill"):
            self.points.append({"sig": "KILL", **plan["kill"]})
        self.progress = os.open(plan["progress"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.effects = os.open(plan["effects"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.flow_id = f"{ENTRYPOINT}#{ARGS_HASH}#{plan['key']}"
        self.refusals: list[str] = []  # the error codes of this run's refused steps (contention)

    def mark(self, name: str, **data) -> None:
        os.write(self.progress, (json.dumps({"m": name, "t": time.monotonic(), **data}) + "\n").encode())
        for point in self.points:
            if point["at"] == name and not point.get("armed"):
                point["armed"] = True
                arm_signal(SIGNALS[point["sig"]], point["delay_us"])

    def ledger(self, event: str, k: int, idem: str | None, token: str | None = None) -> None:
        line = {"ev": event, "k": k, "run": self.plan["run"], "flow": self.plan["key"], "pid": os.getpid(),
                "idem": idem, "t": time.monotonic()}
        if token is not None:
            line["token"] = token
        os.write(self.effects, (json.dumps(line) + "\n").encode())

    def token(self, k: int) -> str:
        return f"{self.plan['run']}/{k}/{uuid.uuid4().hex[:8]}"

    def sync_effect(self, k: int, idem: str | None):
        def effect(attempt: int) -> dict:
            self.mark(f"effect-start-{k}")
            token = self.token(k)
            self.ledger("start", k, idem)
            if k == 4 and self.plan.get("slow_ms"):
                time.sleep(self.plan["slow_ms"] / 1000)  # long enough for a lease renewal
            if self.plan.get("effect_ms"):
                time.sleep(self.plan["effect_ms"] / 1000)
            self.ledger("end", k, idem, token)  # the effect's work is done
            self.mark(f"effect-end-{k}")
            return {"status": "ok", "payload": {"k": k, "token": token}}
        return effect

    def async_effect(self, k: int, idem: str | None):
        async def effect(attempt: int) -> dict:
            self.mark(f"effect-start-{k}")
            token = self.token(k)
            self.ledger("start", k, idem)
            await asyncio.sleep(self.plan.get("effect_ms", 0) / 1000)
            self.ledger("end", k, idem, token)
            await asyncio.sleep(0)
            self.mark(f"effect-end-{k}")
            return {"status": "ok", "payload": {"k": k, "token": token}}
        return effect

    def request(self, k: int) -> dict:
        target, args, _ = EFFECTS[k]
        return {"v": 1, "target": target, "op": f"POST /step{k}", "args_hash": args, "idempotent": True}

    def idempotency_key(self, core, k: int) -> str | None:
        if k not in PEEKED:
            return None
        return core.recorded_idempotency_key(step_key(k)) or f"idem-{uuid.uuid4().hex[:12]}"

    def refused(self, code: str) -> None:
        """A step, a value or the exit was refused with this code. A lost lease is
        a legitimate end of a run; a contender goes on, to show that the rest of
        its program is refused as well."""
        self.refusals.append(code)
        if not self.contend:
            os._exit(EXIT_LEASE_LOST if code == E030 else EXIT_STEP_FAILED)

    def done(self, k: int, outcome) -> None:
        if isinstance(outcome, trov_core.TrovCoreError):
            # Raised: the step's result could not be recorded (TROV-E030 when the
            # lease was lost while it ran); it is not done.
            error = {"code": outcome.code, "message": outcome.message}
            self.mark(f"done-{k}", result="raised", payload=None, replayed=None, error=error)
            self.refused(outcome.code)
            return
        self.mark(f"done-{k}", result=outcome["result"], payload=outcome.get("payload"),
                  replayed=outcome.get("replayed"), error=outcome.get("error"))
        if outcome["result"] != "ok":
            # A process starved for a whole lease period loses its lease and
            # rightly refuses to run the step; it leaves the flow to a later run.
            self.refused(outcome["error"]["code"])

    def sync_step(self, core, k: int) -> None:
        idem = self.idempotency_key(core, k)
        self.mark(f"call-{k}", idem=idem)
        try:
            outcome = core.execute(self.request(k), self.sync_effect(k, idem), idempotency_key=idem)
        except trov_core.TrovCoreError as e:
            outcome = e
        self.done(k, outcome)

    async def gathered_steps(self, core, first: int, second: int) -> list:
        idem = self.idempotency_key(core, first)
        self.mark(f"call-{first}", idem=idem)
        a = core.execute_async(self.request(first), self.async_effect(first, idem), idempotency_key=idem)
        self.mark(f"call-{second}", idem=None)
        b = core.execute_async(self.request(second), self.async_effect(second, None))
        results = await asyncio.gather(a, b, return_exceptions=True)
        for r in results:
            if isinstance(r, BaseException) and not isinstance(r, trov_core.TrovCoreError):
                raise r
        return results

    def value_step(self, name: str, read, show=lambda value: value):
        self.mark(f"value-{name}")
        try:
            value = read()
        except trov_core.TrovCoreError as e:
            self.mark(f"valued-{name}", error={"code": e.code, "message": e.message})
            self.refused(e.code)
            return None
        self.mark(f"valued-{name}", value=show(value))
        return value

    def enter(self, core) -> dict:
        self.mark("enter")
        refused = 0
        deadline = time.monotonic() + self.plan.get("enter_for_s", 15)
        while True:
            try:
                info = core.enter_flow(ENTRYPOINT, ARGS_HASH, explicit_key=self.plan["key"],
                                       lease_ms=self.plan["lease_ms"])
                break
            except trov_core.TrovCoreError as e:
                # A killed predecessor's lease lapses one lease period after its
                # last renewal; until then the entry is refused (and not counted).
                if e.code != E030 or time.monotonic() > deadline:
                    self.mark("enter-error", code=e.code, message=e.message, refused=refused)
                    if self.contend and e.code == E030:
                        os._exit(EXIT_GAVE_UP)
                    os._exit(EXIT_DEAD if self.contend and e.code == "TROV-E032" else EXIT_ENTER_FAILED)
                refused += 1
                time.sleep(0.01)
        self.mark("entered", replay=info["replay"], status=info["status"], refused=refused)
        return info

    def open_core(self):
        if self.plan.get("pg"):
            core = trov_core.TrovCore()
            core.configure({"journal": self.plan["pg"]})
            return core
        return trov_core.TrovCore(journal_path=self.plan["journal"])

    def run(self) -> None:
        core = self.open_core()
        if self.plan.get("start_at"):
            # Racers start together, whatever their set-up cost.
            time.sleep(max(0.0, self.plan["start_at"] - time.monotonic()))
        # What the previous run left behind, before this one touches the flow.
        self.mark("journal", steps=core.steps_for_flow(self.flow_id),
                  flows=core.flows_by_entrypoint(ENTRYPOINT))
        self.enter(core)

        self.value_step("time", lambda: core.journal_time(TIME_KEY, time.time_ns() // 1_000_000))

        self.sync_step(core, 1)
        for k, outcome in zip((2, 3), asyncio.run(self.gathered_steps(core, 2, 3))):
            self.done(k, outcome)

        self.value_step("random", lambda: core.journal_random(RANDOM_KEY, random_draw()), show=shown_draw)

        self.sync_step(core, 4)

        self.mark("exiting")
        try:
            core.exit_flow("completed")
        except trov_core.TrovCoreError as e:
            self.mark("exit-error", code=e.code, message=e.message)
            self.refused(e.code)
        else:
            self.mark("exited", steps=core.steps_for_flow(self.flow_id),
                      flows=core.flows_by_entrypoint(ENTRYPOINT))
        if any(code != E030 for code in self.refusals):
            os._exit(EXIT_STEP_FAILED)
        if self.refusals:
            os._exit(EXIT_LEASE_LOST)


# ---- several flows at once, in scopes ----------------------------------------
#
# A scopes plan ("flows": [...]) runs several flows at once in one process on one
# handle, each in a scope of its own: some as threads (`with core.flow`), the others
# as tasks of one event loop (`async with core.flow`). Each flow has a program of
# its own, a list of operations: ["time"], ["random"], ["sync", k], ["async", k],
# ["gather", k, k2]. Every step key names its flow (f<i>), so that a flow's journal
# shows whether another flow's steps landed in it. Markers carry the flow ("f"); a
# signal point {"sig", "nth", "delay_us"} is armed at the process's nth marker,
# whichever flow writes it. A refused step or exit (a lost lease) is marked and the
# flow goes on; a refused entry is retried until "enter_for_s" has passed.

SCOPE_ENTRYPOINT = "scopes.flow"


def scope_key(f: int, op: list) -> str:
    """The step key of operation op of flow f (for a gathered pair, of its first)."""
    if op[0] == "time":
        return f"py:time.time#f{f}"
    if op[0] == "random":
        return f"py:os.urandom#f{f}"
    return f"scope.{'sync' if op[0] == 'sync' else 'async'}#f{f}.{op[1]}"


def scope_steps(f: int, program: list) -> list[tuple[str, str, int | None]]:
    """The steps of flow f's program in call order: (step_key, kind, k or None)."""
    out = []
    for op in program:
        if op[0] in ("time", "random"):
            out.append((scope_key(f, op), op[0], None))
        elif op[0] == "gather":
            out += [(scope_key(f, ["async", k]), "effect", k) for k in op[1:]]
        else:
            out.append((scope_key(f, op), "effect", op[1]))
    return out


class ScopesRun:
    def __init__(self, plan: dict):
        import threading
        self.plan = plan
        self.lock = threading.Lock()
        self.count = 0  # markers written so far by the whole process
        self.points = [dict(p) for p in plan.get("signals", [])]
        self.progress = os.open(plan["progress"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.effects = os.open(plan["effects"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.core = None

    def key(self, f: int) -> str:
        return f"{self.plan['key']}-f{f}"

    def flow_id(self, f: int) -> str:
        return f"{SCOPE_ENTRYPOINT}#{ARGS_HASH}#{self.key(f)}"

    def mark(self, f: int | None, name: str, **data) -> None:
        line = (json.dumps({"m": name, "f": f, "t": time.monotonic(), **data}) + "\n").encode()
        with self.lock:
            os.write(self.progress, line)
            self.count += 1
            due = [p for p in self.points if p["nth"] == self.count]
        for point in due:
            arm_signal(SIGNALS[point["sig"]], point["delay_us"])

    def ledger(self, event: str, f: int, k: int, idem: str | None, token: str | None = None) -> None:
        line = {"ev": event, "f": f, "k": k, "run": self.plan["run"], "pid": os.getpid(), "idem": idem,
                "t": time.monotonic()}
        if token is not None:
            line["token"] = token
        os.write(self.effects, (json.dumps(line) + "\n").encode())

    def request(self, f: int, op: str, k: int) -> dict:
        target = "scope.sync" if op == "sync" else "scope.async"
        return {"v": 1, "target": target, "op": f"POST /f{f}/step{k}", "args_hash": f"f{f}.{k}",
                "idempotent": True}

    def work(self, f: int, k: int, idem: str | None) -> str:
        token = f"{self.plan['run']}/{f}/{k}/{uuid.uuid4().hex[:8]}"
        self.mark(f, f"effect-start-{k}")
        self.ledger("start", f, k, idem)
        return token

    def worked(self, f: int, k: int, idem: str | None, token: str) -> dict:
        self.ledger("end", f, k, idem, token)
        self.mark(f, f"effect-end-{k}")
        return {"status": "ok", "payload": {"f": f, "k": k, "token": token}}

    def sync_effect(self, f: int, k: int, idem: str | None):
        def effect(attempt: int) -> dict:
            token = self.work(f, k, idem)
            time.sleep(self.plan.get("effect_ms", 0) / 1000)
            return self.worked(f, k, idem, token)
        return effect

    def async_effect(self, f: int, k: int, idem: str | None):
        async def effect(attempt: int) -> dict:
            token = self.work(f, k, idem)
            await asyncio.sleep(self.plan.get("effect_ms", 0) / 1000)
            return self.worked(f, k, idem, token)
        return effect

    def peek(self, f: int, op: list) -> str:
        return self.core.recorded_idempotency_key(scope_key(f, op)) or f"idem-{uuid.uuid4().hex[:12]}"

    def done(self, f: int, k: int, outcome) -> None:
        if isinstance(outcome, trov_core.TrovCoreError):
            self.mark(f, f"done-{k}", result="raised", payload=None, replayed=None,
                      error={"code": outcome.code, "message": outcome.message})
        elif isinstance(outcome, BaseException):
            raise outcome
        else:
            self.mark(f, f"done-{k}", result=outcome["result"], payload=outcome.get("payload"),
                      replayed=outcome.get("replayed"), error=outcome.get("error"))

    def value(self, f: int, op: list) -> None:
        core, name = self.core, op[0]
        self.mark(f, f"value-{name}")
        try:
            if name == "time":
                got = core.journal_time(scope_key(f, op), time.time_ns() // 1_000_000)
            else:
                got = shown_draw(core.journal_random(scope_key(f, op), random_draw()))
        except trov_core.TrovCoreError as e:
            self.mark(f, f"valued-{name}", error={"code": e.code, "message": e.message})
            return
        self.mark(f, f"valued-{name}", value=got)

    # -- a flow's program, from a thread and from a task

    def program_in_thread(self, f: int, program: list) -> None:
        core = self.core
        for op in program:
            if op[0] in ("time", "random"):
                self.value(f, op)
            elif op[0] == "sync":
                k = op[1]
                idem = self.peek(f, op)
                self.mark(f, f"call-{k}", idem=idem)
                try:
                    outcome = core.execute(self.request(f, "sync", k), self.sync_effect(f, k, idem),
                                           idempotency_key=idem)
                except trov_core.TrovCoreError as e:
                    outcome = e
                self.done(f, k, outcome)
            else:
                # An event loop of the thread's own: its main task inherits the
                # thread's context, and with it the scope.
                for k, outcome in zip(op[1:], asyncio.run(self.async_op(f, op))):
                    self.done(f, k, outcome)

    async def async_op(self, f: int, op: list) -> list:
        core = self.core
        idem = self.peek(f, ["async", op[1]])
        calls = []
        for i, k in enumerate(op[1:]):
            mine = idem if i == 0 else None  # a peek sees the next step only
            self.mark(f, f"call-{k}", idem=mine)
            calls.append(core.execute_async(self.request(f, "async", k), self.async_effect(f, k, mine),
                                            idempotency_key=mine))
        return await asyncio.gather(*calls, return_exceptions=True)

    async def program_in_task(self, f: int, program: list) -> None:
        core = self.core
        for op in program:
            if op[0] in ("time", "random"):
                self.value(f, op)
            elif op[0] == "sync":
                # On a worker thread, which runs in a copy of the task's context.
                k = op[1]
                idem = self.peek(f, op)
                self.mark(f, f"call-{k}", idem=idem)
                try:
                    outcome = await asyncio.to_thread(core.execute, self.request(f, "sync", k),
                                                      self.sync_effect(f, k, idem), idempotency_key=idem)
                except trov_core.TrovCoreError as e:
                    outcome = e
                self.done(f, k, outcome)
            else:
                for k, outcome in zip(op[1:], await self.async_op(f, op)):
                    self.done(f, k, outcome)

    def scope(self, f: int):
        return self.core.flow(SCOPE_ENTRYPOINT, ARGS_HASH, explicit_key=self.key(f), lease_ms=self.plan["lease_ms"])

    def refused_entry(self, f: int, e: trov_core.TrovCoreError, deadline: float, refused: int) -> bool:
        """True to ask again (the flow is leased by another process)."""
        if e.code == E030 and time.monotonic() < deadline:
            return True
        self.mark(f, "enter-error", code=e.code, message=e.message, refused=refused)
        return False

    def thread_flow(self, spec: dict) -> None:
        f = spec["f"]
        deadline = time.monotonic() + self.plan["enter_for_s"]
        refused = 0
        self.mark(f, "enter", mode="thread")
        while True:
            entered = False
            try:
                with self.scope(f) as scope:
                    entered = True
                    self.mark(f, "entered", replay=scope.replay, status=scope.status, refused=refused)
                    self.program_in_thread(f, spec["program"])
                    self.mark(f, "exiting")
            except trov_core.TrovCoreError as e:
                if entered:
                    self.mark(f, "exit-error", code=e.code, message=e.message)
                    return
                if not self.refused_entry(f, e, deadline, refused):
                    return
                refused += 1
                time.sleep(0.01)
                continue
            self.mark(f, "exited")
            return

    async def task_flow(self, spec: dict) -> None:
        f = spec["f"]
        deadline = time.monotonic() + self.plan["enter_for_s"]
        refused = 0
        self.mark(f, "enter", mode="task")
        while True:
            entered = False
            try:
                async with self.scope(f) as scope:
                    entered = True
                    self.mark(f, "entered", replay=scope.replay, status=scope.status, refused=refused)
                    await self.program_in_task(f, spec["program"])
                    self.mark(f, "exiting")
            except trov_core.TrovCoreError as e:
                if entered:
                    self.mark(f, "exit-error", code=e.code, message=e.message)
                    return
                if not self.refused_entry(f, e, deadline, refused):
                    return
                refused += 1
                await asyncio.sleep(0.01)
                continue
            self.mark(f, "exited")
            return

    def guarded(self, f: int, body) -> None:
        try:
            body()
        except BaseException as e:  # noqa: BLE001 - marked, and the process ends with code 5
            self.mark(f, "crashed", error=f"{type(e).__name__}: {e}")

    def run(self) -> None:
        import threading
        self.core = core = (trov_core.TrovCore(journal_path=self.plan["journal"]) if not self.plan.get("pg")
                            else trov_core.TrovCore())
        if self.plan.get("pg"):
            core.configure({"journal": self.plan["pg"]})
        if self.plan.get("start_at"):
            time.sleep(max(0.0, self.plan["start_at"] - time.monotonic()))
        flows = self.plan["flows"]
        for spec in flows:  # what the previous runs left behind
            self.mark(spec["f"], "journal", steps=core.steps_for_flow(self.flow_id(spec["f"])))
        threads = [threading.Thread(target=self.guarded, args=(s["f"], lambda s=s: self.thread_flow(s)))
                   for s in flows if s["mode"] == "thread"]
        for t in threads:
            t.start()

        async def tasks() -> None:
            await asyncio.gather(*(self.task_flow(s) for s in flows if s["mode"] == "task"))
        self.guarded(None, lambda: asyncio.run(tasks()))
        for t in threads:
            t.join()
        self.mark(None, "over")


def child_main(plan: dict) -> None:
    try:
        (ScopesRun(plan) if "flows" in plan else Run(plan)).run()
    except BaseException as e:  # noqa: BLE001 - reported through the exit code
        try:
            text = f"{type(e).__name__}: {e}"
            os.write(2, f"crash child {plan['run']}: {text}\n".encode())
            with open(plan["progress"], "a") as progress:  # for the harness's report
                progress.write(json.dumps({"m": "crashed", "t": time.monotonic(), "error": text}) + "\n")
        finally:
            os._exit(5)
    os._exit(0)


# ---- the fork server -----------------------------------------------------------

def serve() -> None:
    sel = selectors.DefaultSelector()
    stdin = sys.stdin.fileno()
    sel.register(stdin, selectors.EVENT_READ, None)
    pending = b""
    open_input = True
    # pid -> what the server knows of the child: its STOP points' pauses still to
    # come, its stops so far ([t_stop, t_cont]), when to continue it, when it is due.
    children: dict[int, dict] = {}

    def start(plan: dict) -> None:
        pid = os.fork()
        if pid == 0:
            child_main(plan)
        fd = os.pidfd_open(pid)
        sel.register(fd, selectors.EVENT_READ, pid)
        children[pid] = {"run": plan["run"], "fd": fd, "started": time.monotonic(),
                         "pauses": [p["pause_ms"] for p in plan.get("signals", []) if p["sig"] == "STOP"],
                         "stops": [], "cont_at": None, "due": time.monotonic() + plan.get("max_s", 120),
                         "timed_out": False}

    def watch() -> None:
        """Continues the stopped children whose pause is over; notes new stops."""
        now = time.monotonic()
        for pid, child in children.items():
            if child["cont_at"] is not None:
                if now >= child["cont_at"]:
                    os.kill(pid, signal.SIGCONT)
                    child["stops"][-1][1] = time.monotonic()
                    child["cont_at"] = None
            elif child["pauses"]:
                try:
                    info = os.waitid(os.P_PID, pid, os.WSTOPPED | os.WNOHANG)
                except ChildProcessError:
                    info = None
                if info is not None and info.si_code == os.CLD_STOPPED:
                    t = time.monotonic()
                    child["stops"].append([t, None])
                    child["cont_at"] = t + child["pauses"].pop(0) / 1000
            if now > child["due"] and not child["timed_out"]:
                child["timed_out"] = True  # hung: killed, and reported as such
                os.kill(pid, signal.SIGKILL)

    while open_input or children:
        timeout = None
        if children:
            watching = any(c["pauses"] or c["cont_at"] is not None for c in children.values())
            timeout = 0.002 if watching else max(0.0, min(c["due"] for c in children.values()) - time.monotonic())
        for key, _ in sel.select(timeout):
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
                pid = key.data
                child = children.pop(pid)
                sel.unregister(key.fd)
                os.close(key.fd)
                _, status = os.waitpid(pid, 0)
                sig = os.WTERMSIG(status) if os.WIFSIGNALED(status) else None
                code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else None
                result = {"run": child["run"], "pid": pid, "signal": sig, "code": code, "stops": child["stops"],
                          "started": child["started"], "ended": time.monotonic(), "timed_out": child["timed_out"]}
                sys.stdout.write(json.dumps(result) + "\n")
                sys.stdout.flush()
        watch()


if __name__ == "__main__":
    serve()
