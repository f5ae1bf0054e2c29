"""Happy-path overhead per call of trov_core against a bare call and its peers.

Synchronous: one successful attempt through `TrovCore.execute` (no policy), through
tenacity's `Retrying` and through a stamina-decorated function, each minus the cost
of calling the same effect bare. Decorators: a `@resilient` function under a
retry + breaker + rate policy (bench/_scenario.py) against the same function under
tenacity's `@retry` (3 attempts, exponential back-off), each minus the bare
function; no cache, no flow, a small value. Asynchronous: 10,000 gathered `execute_async` calls
whose effect awaits asyncio.sleep(0), against 10,000 gathered bare tasks running the
same effect. Threads: calls per second through one handle from one thread and
from two at once. All figures come from one run on one machine: read them as ratios.

    .venv/bin/python bench/overhead.py [sync] [decorators] [threads] [async]
      # the sections named, or all of them
"""

import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _peers import best_of, ensure  # noqa: E402

ensure("tenacity", "stamina")

import stamina  # noqa: E402
import tenacity  # noqa: E402

import trov_core  # noqa: E402
from _scenario import POLICY  # noqa: E402
from trov_effects import resilient  # noqa: E402

N = 50_000
ASYNC_N = 10_000


def effect(attempt):
    return {"status": "ok", "payload": {"n": attempt}}


def per_call(fn) -> float:
    def loop():
        for _ in range(N):
            fn()
    return best_of(loop) / N * 1e6


def sync_bench() -> None:
    core = trov_core.TrovCore()
    request = {"v": 1, "target": "api.example", "op": "GET /x", "idempotent": True}
    retrying = tenacity.Retrying(stop=tenacity.stop_after_attempt(3),
                                 wait=tenacity.wait_random_exponential(multiplier=0.2, max=30),
                                 reraise=True)
    stamina.set_active(True)

    @stamina.retry(on=Exception, attempts=3)
    def stamina_call():
        return effect(1)

    bare = per_call(lambda: effect(1))
    results = {
        "trov_core.execute": per_call(lambda: core.execute(request, effect)),
        "tenacity.Retrying": per_call(lambda: retrying(effect, 1)),
        "stamina.retry": per_call(stamina_call),
    }
    print(f"sync, {N} calls each; bare effect call {bare:.3f} us")
    trov = results["trov_core.execute"] - bare
    for name, t in results.items():
        over = t - bare
        print(f"  {name:20s} {t:8.3f} us/call  overhead {over:8.3f} us  "
              f"overhead ratio vs trov_core {over / trov:6.2f}x")


def decorator_bench() -> None:
    core = trov_core.TrovCore()
    core.configure(POLICY)
    value = {"n": 1}

    def plain():
        return value

    @resilient(core, target="svc", op="bench", idempotent=True)
    def resilient_fn():
        return value

    @tenacity.retry(stop=tenacity.stop_after_attempt(3),
                    wait=tenacity.wait_random_exponential(multiplier=0.2, max=30), reraise=True)
    def tenacity_fn():
        return value

    assert resilient_fn() is value and tenacity_fn() is value
    # Alternated, best of 7 each, so that a burst of load on a shared machine hits
    # all three alike.
    import time

    fns = {"bare": plain, "resilient": resilient_fn, "tenacity": tenacity_fn}
    best = dict.fromkeys(fns, float("inf"))
    for _ in range(7):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            for _ in range(N):
                fn()
            best[name] = min(best[name], (time.perf_counter() - t0) / N * 1e6)
    ours, theirs = best["resilient"] - best["bare"], best["tenacity"] - best["bare"]
    print(f"decorators, {N} calls each, alternated, best of 7; bare function call {best['bare']:.3f} us")
    print(f"  @resilient           overhead {ours:8.3f} us")
    print(f"  tenacity @retry      overhead {theirs:8.3f} us  ratio {theirs / ours:6.2f}x (goal >= 8x)")


def threads_bench() -> None:
    """Throughput of one handle called from one thread, then from two at once.

    With the GIL only one thread runs Python at a time, so two threads cannot beat
    one; what matters is that they lose nothing to hand-offs between them.
    """
    import threading
    import time

    core = trov_core.TrovCore()
    request = {"v": 1, "target": "api.example", "op": "GET /x", "idempotent": True}
    n = N // 2

    def work():
        for _ in range(n):
            core.execute(request, effect)

    def run(threads: int) -> float:
        ts = [threading.Thread(target=work) for _ in range(threads)]
        t0 = time.perf_counter()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return threads * n / (time.perf_counter() - t0)

    one = max(run(1) for _ in range(3))
    two = max(run(2) for _ in range(3))
    print(f"threads, {n} calls per thread, best of 3")
    print(f"  one thread   {one:10.0f} calls/s")
    print(f"  two threads  {two:10.0f} calls/s together ({two / one:4.2f}x of one thread)")


async def async_bench() -> None:
    core = trov_core.TrovCore()
    request = {"v": 1, "target": "api.example", "op": "GET /x", "idempotent": True}

    async def aeffect(attempt):
        await asyncio.sleep(0)
        return {"status": "ok", "payload": attempt}

    async def bare_task():
        return await aeffect(1)

    loop = asyncio.get_running_loop()

    async def run_trov():
        await asyncio.gather(*[core.execute_async(request, aeffect) for _ in range(ASYNC_N)])

    async def run_bare():
        await asyncio.gather(*[loop.create_task(bare_task()) for _ in range(ASYNC_N)])

    import statistics
    import time

    # Alternate the two so that drift in the machine's speed hits both alike.
    times = {run_trov: [], run_bare: []}
    for _ in range(7):
        for fn in (run_trov, run_bare):
            t0 = time.perf_counter()
            await fn()
            times[fn].append(time.perf_counter() - t0)
    t_trov, t_bare = min(times[run_trov]), min(times[run_bare])
    med = statistics.median(times[run_trov]) / statistics.median(times[run_bare])
    print(f"async, {ASYNC_N} gathered calls (effect awaits asyncio.sleep(0)), 7 alternating runs")
    print(f"  bare tasks              {t_bare * 1e3:8.2f} ms (best)")
    print(f"  trov_core.execute_async {t_trov * 1e3:8.2f} ms (best)   ratio best {t_trov / t_bare:4.2f}x, "
          f"median {med:4.2f}x (goal <= 2x)")


SECTIONS = {
    "sync": sync_bench,
    "decorators": decorator_bench,
    "threads": threads_bench,
    "async": lambda: asyncio.run(async_bench()),
}

if __name__ == "__main__":
    unknown = set(sys.argv[1:]) - set(SECTIONS)
    if unknown:
        sys.exit(f"unknown sections {sorted(unknown)}; choose from {list(SECTIONS)}")
    for name, run in SECTIONS.items():
        if name in sys.argv[1:] or len(sys.argv) == 1:
            run()
