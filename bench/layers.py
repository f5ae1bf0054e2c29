"""Happy-path overhead per call of the resilience layers, against their peers.

trov_core runs retry + circuit breaker + rate limit in one `execute` (the rate is
generous, so nothing is ever delayed). Each peer covers one of those layers:
tenacity's `Retrying` and stamina with the same retry settings (3 attempts,
exponential back-off from 200 ms, cap 30 s, jitter), pybreaker (5 failures, 15 s),
pyrate-limiter (token bucket) and, asynchronously, aiolimiter; "stacked" is the three
sync peers wrapped around one another, the nearest equivalent of the one trov call.

Every figure is the time per successful call minus the time of calling the same
effect bare, from one run on one machine: read them as ratios.

    .venv/bin/python bench/layers.py
"""

import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _peers import best_of, ensure  # noqa: E402
from _scenario import HUGE_RATE, POLICY, REQUEST, effect  # noqa: E402,F401

ensure("tenacity", "stamina", "pybreaker", "pyrate-limiter", "aiolimiter")

import aiolimiter  # noqa: E402
import pybreaker  # noqa: E402
import pyrate_limiter  # noqa: E402
import stamina  # noqa: E402
import tenacity  # noqa: E402

import trov_core  # noqa: E402

N = 20_000
ASYNC_N = 10_000


async def aeffect(attempt):
    return {"status": "ok", "payload": {"n": attempt}}


def per_call_us(fn, n=N) -> float:
    def loop():
        for _ in range(n):
            fn()
    return best_of(loop) / n * 1e6


def tenacity_retrying(cls=tenacity.Retrying):
    return cls(stop=tenacity.stop_after_attempt(3),
               wait=tenacity.wait_random_exponential(multiplier=0.2, max=30),
               reraise=True)


def token_bucket_limiter():
    rate = pyrate_limiter.Rate(HUGE_RATE, pyrate_limiter.Duration.SECOND)
    return pyrate_limiter.Limiter(pyrate_limiter.StateBucket([rate], algorithm=pyrate_limiter.TokenBucket()))


def print_table(title: str, bare: float, rows: dict[str, float], ours: str) -> None:
    print(f"\n{title}; bare effect {bare:.3f} us per call")
    base = rows[ours] - bare
    print(f"  {'':44s} {'overhead us':>12s} {'x trov':>8s}")
    for name, t in rows.items():
        over = t - bare
        ratio = over / base if base > 0 else float("nan")
        print(f"  {name:44s} {over:12.3f} {ratio:8.2f}")


def sync_bench() -> None:
    core = trov_core.TrovCore()
    core.configure(POLICY)
    plain = trov_core.TrovCore()
    retrying = tenacity_retrying()
    stamina.set_active(True)

    @stamina.retry(on=Exception, attempts=3, wait_initial=0.2, wait_max=30)
    def stamina_call():
        return effect(1)

    breaker = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=15)
    limiter = token_bucket_limiter()

    def limited():
        limiter.try_acquire("svc")
        return effect(1)

    stacked_breaker = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=15)
    stacked_limiter = token_bucket_limiter()
    stacked_retrying = tenacity_retrying()

    def stacked():
        def once():
            stacked_limiter.try_acquire("svc")
            return stacked_breaker.call(effect, 1)
        return stacked_retrying(once)

    assert core.execute(REQUEST, effect)["result"] == "ok"
    rows = {
        "trov_core.execute (retry+breaker+rate)": per_call_us(lambda: core.execute(REQUEST, effect)),
        "trov_core.execute (no policy)": per_call_us(lambda: plain.execute(REQUEST, effect)),
        "tenacity.Retrying": per_call_us(lambda: retrying(effect, 1)),
        "stamina.retry": per_call_us(stamina_call),
        "pybreaker.CircuitBreaker.call": per_call_us(lambda: breaker.call(effect, 1)),
        "pyrate_limiter token bucket": per_call_us(limited),
        "stacked tenacity+pybreaker+pyrate_limiter": per_call_us(stacked),
    }
    print_table(f"sync, {N} calls each", per_call_us(lambda: effect(1)), rows,
                "trov_core.execute (retry+breaker+rate)")
    r = core.report()["targets"]["svc"]
    assert r["throttled"] == 0 and r["retries"] == 0, r


def async_bench() -> None:
    core = trov_core.TrovCore()
    core.configure(POLICY)
    limiter = aiolimiter.AsyncLimiter(HUGE_RATE, 1)
    retrying = tenacity_retrying(tenacity.AsyncRetrying)

    @stamina.retry(on=Exception, attempts=3, wait_initial=0.2, wait_max=30)
    async def stamina_call():
        return await aeffect(1)

    async def with_limiter():
        async with limiter:
            return await aeffect(1)

    async def timed(make) -> float:
        async def loop():
            for _ in range(ASYNC_N):
                await make()
        best = float("inf")
        loop_time = asyncio.get_running_loop().time
        for _ in range(5):
            t0 = loop_time()
            await loop()
            best = min(best, loop_time() - t0)
        return best / ASYNC_N * 1e6

    async def main():
        bare = await timed(lambda: aeffect(1))
        rows = {
            "trov_core.execute_async (retry+breaker+rate)": await timed(lambda: core.execute_async(REQUEST, aeffect)),
            "tenacity.AsyncRetrying": await timed(lambda: retrying(aeffect, 1)),
            "stamina.retry (async)": await timed(stamina_call),
            "aiolimiter.AsyncLimiter": await timed(with_limiter),
        }
        return bare, rows

    bare, rows = asyncio.run(main())
    print_table(f"async, {ASYNC_N} sequential awaits each", bare, rows,
                "trov_core.execute_async (retry+breaker+rate)")


if __name__ == "__main__":
    sync_bench()
    async_bench()
