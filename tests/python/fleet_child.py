"""A process of the fleet test (test_fleet.py): a recovery worker, or a submitter of
durable flows. Either may be SIGKILLed at any moment.

    python fleet_child.py worker    JOURNAL LEDGER TAG LEASE_MS EVERY_S
    python fleet_child.py submitter JOURNAL LEDGER TAG LEASE_MS N N N ...

JOURNAL is an SQLite path or a PostgreSQL URL. Both roles print one line
{"ready": pid} once their handle is open.

Every effect and every flow entry appends one JSON line to LEDGER (O_APPEND, one
write per line, so a SIGKILL loses nothing already written):

    {"ev": "start" | "end", "n", "i", "run", "key", "in", ...}   an effect, around its work
    {"ev": "crash", ...}                                          a planned crash, just before it
    {"ev": "begin", "n", ...}                                     the flow's body starts (not on replay)
    {"ev": "seen", "flow_id", "status", "updated_at", ...}        a worker's recovery round lists a flow
    {"ev": "outcome", "flow_id", "outcome", "error", ...}         what a worker's round did with a flow
    {"ev": "refused" | "dead" | "returned", "n", ...}             what a submitter's call did

each with "proc" (TAG), "pid" and "t" (time.time()). A worker touches LEDGER.alive.TAG
every 50 ms while its Python code still runs. A file LEDGER.crash lists
"n i" pairs whose first run ends its own process inside the effect (exit status 137).
"""

from __future__ import annotations

import json
import os
import random
import sys
import threading
import time
import uuid

import trov_core
from trov_effects import durable, recovery_worker

STEPS = 5
ENTRYPOINT = "fleet.flow"


def open_core(journal: str) -> trov_core.TrovCore:
    if journal.startswith(("postgres://", "postgresql://")):
        core = trov_core.TrovCore()
        core.configure({"journal": journal})
        return core
    return trov_core.TrovCore(journal_path=journal)


def step_value(n: int, i: int, value_in: int) -> int:
    """What step i of flow n makes of what step i - 1 made: a chain, so a step that
    replayed the wrong value spoils every value after it."""
    return (value_in * 31 + n * 7 + i + 1) % 1_000_003


def expected_result(n: int) -> int:
    value = n
    for i in range(STEPS):
        value = step_value(n, i, value)
    return value


class Ledger:
    def __init__(self, path: str, tag: str):
        self.path, self.tag = path, tag
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            with open(path + ".crash") as f:
                self.crash = {tuple(int(x) for x in line.split()) for line in f if line.strip()}
        except FileNotFoundError:
            self.crash = set()

    def note(self, ev: str, **fields) -> None:
        line = json.dumps({"ev": ev, "proc": self.tag, "pid": os.getpid(), "t": time.time(), **fields})
        os.write(self.fd, (line + "\n").encode())

    def first_run(self, n: int, i: int) -> bool:
        """True once per (n, i) across all processes: a planned crash happens once."""
        try:
            os.close(os.open(f"{self.path}.crashed.{n}.{i}", os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            return True
        except FileExistsError:
            return False


class StepFailed(Exception):
    pass


def fleet_flow(core: trov_core.TrovCore, ledger: Ledger, lease_ms: int):
    """The fleet's durable function: 5 steps, each an effect that leaves its mark in
    the ledger and is called with the step's recorded idempotency key when it has one."""

    def effect(n: int, i: int, value_in: int, key: str):
        def run(attempt: int) -> dict:
            run_id = uuid.uuid4().hex[:12]
            ledger.note("start", n=n, i=i, run=run_id, key=key, attempt=attempt, **{"in": value_in})
            time.sleep(random.uniform(0.002, 0.02))  # the work; a kill may land here
            if (n, i) in ledger.crash and ledger.first_run(n, i):
                ledger.note("crash", n=n, i=i, run=run_id)
                # As abrupt as a SIGKILL (nothing runs after it), which pid 1 of a
                # namespace cannot send itself.
                os._exit(137)
            value = step_value(n, i, value_in)
            ledger.note("end", n=n, i=i, run=run_id, key=key, out=value)
            return {"status": "ok", "payload": {"value": value, "key": key}}
        return run

    @durable(core, name=ENTRYPOINT, key=lambda n: f"n{n}", code_hash="fleet-1", lease_ms=lease_ms)
    def flow(n: int) -> dict:
        ledger.note("begin", n=n)
        value, keys = n, []
        for i in range(STEPS):
            target = f"fleet.s{i}"
            key = core.recorded_idempotency_key(f"{target}#-") or f"idem-{uuid.uuid4().hex[:16]}"
            out = core.execute({"v": 1, "target": target, "op": "POST /step"}, effect(n, i, value, key),
                               idempotency_key=key)
            if out["result"] != "ok":
                raise StepFailed(f"flow {n} step {i}: {out.get('error')}")
            value = out["payload"]["value"]
            keys.append(out["payload"]["key"])
        return {"n": n, "value": value, "keys": keys}

    return flow


class SeenCore:
    """The worker's handle as recovery sees it: every flow a round lists is noted
    with its row's updated_at (when its holder last took or renewed the lease), so
    the test can tell how long after the lease lapsed the flow resumed."""

    def __init__(self, core: trov_core.TrovCore, ledger: Ledger):
        self._core, self._ledger = core, ledger

    def __getattr__(self, name):
        return getattr(self._core, name)

    def incomplete_flows(self, expired: bool = True) -> list:
        flows = self._core.incomplete_flows(expired)
        for f in flows:
            self._ledger.note("seen", flow_id=f["flow_id"], status=f["status"], updated_at=f["updated_at"])
        return flows


def worker(journal: str, ledger: Ledger, lease_ms: int, every: float) -> None:
    core = open_core(journal)
    flow = fleet_flow(core, ledger, lease_ms)
    print(json.dumps({"ready": os.getpid()}), flush=True)
    w = recovery_worker(SeenCore(core, ledger), [flow], every=every)
    done = 0
    alive = f"{ledger.path}.alive.{ledger.tag}"
    while True:  # until killed
        time.sleep(0.05)
        # Python still runs here: a process whose threads are all stuck stops touching it.
        with open(alive, "w"):
            pass
        for r in w.recovered[done:]:
            err = r.get("error")
            ledger.note("outcome", flow_id=r["flow_id"], outcome=r["outcome"],
                        error=None if err is None else f"{type(err).__name__}: {err}")
            done += 1


def submitter(journal: str, ledger: Ledger, lease_ms: int, ns: list[int]) -> None:
    core = open_core(journal)
    flow = fleet_flow(core, ledger, lease_ms)
    print(json.dumps({"ready": os.getpid()}), flush=True)
    for n in ns:
        try:
            out = flow(n)
        except trov_core.TrovCoreError as e:
            if e.code not in ("TROV-E030", "TROV-E032"):
                raise
            # Another process has this flow (E030), or it is dead (E032): move on.
            ledger.note("refused" if e.code == "TROV-E030" else "dead", n=n, error=e.message)
            continue
        ledger.note("returned", n=n, value=out["value"])


def main() -> None:
    role, journal, path, tag, lease_ms = sys.argv[1:6]
    ledger = Ledger(path, tag)
    if role == "worker":
        worker(journal, ledger, int(lease_ms), float(sys.argv[6]))
    else:
        submitter(journal, ledger, int(lease_ms), [int(x) for x in sys.argv[6:]])


if __name__ == "__main__":
    threading.current_thread().name = "main"
    main()
