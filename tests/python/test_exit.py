"""A process whose threads are inside calls when it exits (or is interrupted)
exits cleanly: never an abort, whatever point of a call each thread is at."""

import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = int(os.environ.get("TROV_EXIT_RUNS", "30"))

PRELUDE = """
import asyncio, logging, sys, threading, time, trov_core
core = trov_core.TrovCore()
request = {"v": 1, "target": "t", "op": "x", "idempotent": True}
ready = threading.Barrier(THREADS + 1, timeout=10)
def ok(n):
    return {"status": "ok", "payload": {"n": n, "items": [1, 2, 3]}}
def failing(n):
    return {"status": "error", "class": "conn", "message": "refused"}
def loop(effect):
    core.execute(request, effect)
    ready.wait()
    while True:
        core.execute(request, effect)
def start(target, *args):
    for _ in range(THREADS):
        threading.Thread(target=target, args=args, daemon=True).start()
"""

SCENARIOS = {
    # plain synchronous calls, in and out of the GIL many times a millisecond
    "sync-loop": """
THREADS = 4
%s
start(loop, ok)
ready.wait()
""",
    # back-off waits of zero: the chain takes the GIL back for signals and effects
    # with nothing in between
    "backoff-0ms": """
THREADS = 4
%s
core.configure({"defaults": {"outbound": {"retry": {"attempts": 20, "schedule": "fixed(0ms)"}}}})
start(loop, failing)
ready.wait()
""",
    # every call writes records through a logging handler
    "logging": """
THREADS = 4
%s
logging.basicConfig(stream=open("/dev/null", "w"), level=logging.DEBUG)
core.configure({"defaults": {"outbound": {"retry": {"attempts": 3, "schedule": "fixed(0ms)"}}}})
start(loop, failing)
ready.wait()
""",
    # an event loop in a daemon thread, gathering asynchronous calls
    "async-loop": """
THREADS = 1
%s
async def effect(n):
    await asyncio.sleep(0)
    return ok(n)
async def calls():
    await core.execute_async(request, effect)
    ready.wait()
    while True:
        await asyncio.gather(*(core.execute_async(request, effect) for _ in range(20)))
start(lambda: asyncio.run(calls()))
ready.wait()
""",
    # Ctrl-C in the main thread while a daemon thread is in calls
    "ctrl-c": """
THREADS = 2
%s
start(loop, ok)
ready.wait()
print("ready", flush=True)
while True:
    time.sleep(1)
""",
}


def run_once(name):
    script = SCENARIOS[name] % PRELUDE
    if name != "ctrl-c":
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        return proc.returncode, proc.stderr
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    return proc.returncode, err


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_threads_in_calls_at_exit_never_abort(name):
    # An uncaught KeyboardInterrupt ends the process by SIGINT (130 in a shell).
    expected = -signal.SIGINT if name == "ctrl-c" else 0
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(run_once, [name] * RUNS))
    bad = [(code, err[-400:]) for code, err in results if code != expected]
    assert not bad, f"{len(bad)} of {RUNS} runs ended otherwise: {bad[:3]}"
    for _, err in results:
        assert "terminate called" not in err and "Fatal Python error" not in err
        assert "nanobind: leaked" not in err
