"""A process that runs one durable flow step by step as its driver says (test_fencing.py).

    python fence_child.py JOURNAL LEDGER TAG LEASE_MS

JOURNAL is an SQLite path or a PostgreSQL URL. The child reads one command per line
on stdin and answers each with one JSON line on stdout:

    enter                      -> {"ev": "entered", "pid": ...} or {"ev": "raised", "code": ...}
    step NAME VALUE [gate]     -> {"ev": "done", "result": ..., "code": ..., "payload": ..., "replayed": ...}
                                  or {"ev": "raised", ...}; with "gate" the effect first
                                  prints {"ev": "in-effect"} and waits for a line "release"
    exit STATUS                -> {"ev": "exited"} or {"ev": "raised", ...}
    crash                      -> ends the process at once (os._exit), the flow left open

Every effect run appends {"tag", "pid", "step", "value", "start", "end"} to LEDGER
(O_APPEND, one write per line), so a SIGKILL loses nothing that was written.
"""

import json
import os
import sys
import time

import trov_core

journal, ledger, tag, lease_ms = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def open_core():
    if journal.startswith(("postgres://", "postgresql://")):
        core = trov_core.TrovCore()
        core.configure({"journal": journal})
        return core
    return trov_core.TrovCore(journal_path=journal)


def effect_for(name, value, gate):
    def effect(attempt):
        start = time.time()
        if gate:
            say({"ev": "in-effect"})
            assert sys.stdin.readline().strip() == "release"
        line = json.dumps({"tag": tag, "pid": os.getpid(), "step": name, "value": value,
                           "start": start, "end": time.time()}) + "\n"
        fd = os.open(ledger, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)
        return {"status": "ok", "payload": value}
    return effect


core = open_core()
say({"ev": "ready", "pid": os.getpid()})
for raw in sys.stdin:
    words = raw.split()
    if not words:
        continue
    try:
        if words[0] == "enter":
            info = core.enter_flow("fence.flow", "h", lease_ms=lease_ms)
            say({"ev": "entered", "pid": os.getpid(), **info})
        elif words[0] == "step":
            name, value = words[1], words[2]
            out = core.execute({"v": 1, "target": name, "op": "step"}, effect_for(name, value, "gate" in words[3:]))
            say({"ev": "done", "result": out["result"], "payload": out.get("payload"),
                 "code": (out.get("error") or {}).get("code"), "replayed": out.get("replayed")})
        elif words[0] == "exit":
            core.exit_flow(words[1])
            say({"ev": "exited"})
        elif words[0] == "crash":
            os._exit(3)
    except trov_core.TrovCoreError as e:
        say({"ev": "raised", "code": e.code, "message": e.message})
