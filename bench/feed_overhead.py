"""Per-call cost of the live event feed: synchronous `execute` with the feed off and
on, each minus the cost of calling the same effect bare.

Two policies: none (call_start, attempt_start and call_end on the feed per call)
and the retry + breaker + rate policy of instructions.py. Timed twice: by the wall
clock, and by the CPU time of the calling thread alone (what the feed costs the
caller, without the writer thread's own work, which on a loaded two-core machine
competes with the caller for a core). The handles are made in a scratch directory,
so the feed files go there and are removed afterwards. Off and
on alternate, best of several runs each; read the figures as ratios from one run.

    .venv/bin/python bench/feed_overhead.py [--n N]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import trov_core

sys.path.insert(0, os.path.dirname(__file__))
from _scenario import POLICY, REQUEST, effect  # noqa: E402


def handle(feed: bool, policy):
    os.environ["TROV_EVENTS"] = "1" if feed else "0"
    core = trov_core.TrovCore()
    if policy:
        core.configure(policy)
    return core


def per_call_us(fn, n: int, clock=time.perf_counter) -> float:
    """Best of 7 loops of n calls, in microseconds per call, on `clock`."""
    best = float("inf")
    for _ in range(7):
        t0 = clock()
        for _ in range(n):
            fn()
        best = min(best, clock() - t0)
    return best / n * 1e6


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=50_000)
    n = ap.parse_args().n
    scratch = tempfile.mkdtemp(prefix="trov-feed-bench-")
    old_cwd = os.getcwd()
    os.chdir(scratch)
    try:
        for label, clock in (("wall clock", time.perf_counter), ("caller thread CPU", time.thread_time)):
            bare = per_call_us(lambda: effect(1), n, clock)
            print(f"{label}: bare effect {bare:.3f} us/call")
            for name, policy in (("no policy", None), ("retry+breaker+rate", POLICY)):
                off_core, on_core = handle(False, policy), handle(True, policy)
                ex_off, ex_on = off_core.execute, on_core.execute
                off = on = float("inf")
                for _ in range(3):  # alternate, so a burst of load hits both alike
                    off = min(off, per_call_us(lambda: ex_off(REQUEST, effect), n, clock))  # noqa: B023 - run here
                    on = min(on, per_call_us(lambda: ex_on(REQUEST, effect), n, clock))  # noqa: B023 - run here
                    on_core.flush_events()
                del on_core
                print(f"  {name}: off {off:.3f} us/call (overhead {off - bare:.3f}), "
                      f"on {on:.3f} us/call (overhead {on - bare:.3f}); "
                      f"per call on/off {on / off:.2f}x, overhead on/off {(on - bare) / (off - bare):.2f}x")
        size = sum(os.path.getsize(os.path.join(scratch, ".trov", "events", f))
                   for f in os.listdir(os.path.join(scratch, ".trov", "events")))
        print(f"feed files: {size / 1e6:.1f} MB")
    finally:
        os.chdir(old_cwd)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
