"""Cost of the memory response cache, per synchronous `execute`, by CPU time of the
calling thread (best of several rounds; read the figures as ratios from one run).

1. Stores as the cache grows: 100,000 distinct cached calls (each a miss that
   stores its result), timed in batches of 1,000 ending when the cache holds about
   1k, 10k and 100k live entries. A store that scanned the map would grow with it.
   Then the same with a short ttl on a paused handle whose clock moves 1 ms per
   call, so every store also purges the entries that have just expired.
2. A hit against the bare happy path of the same call uncached (no cache section),
   and against a cached miss (lookup + store).

    .venv/bin/python bench/cache_cost.py
"""

import time

import trov_core

REQUEST = {"v": 1, "target": "svc", "op": "GET /x", "idempotent": True}
PAYLOAD = {"id": 7, "text": "fine", "tags": ["a", "b"]}


def effect(attempt):
    return {"status": "ok", "payload": PAYLOAD}


def cpu():
    return time.thread_time_ns()


def growth(ttl, paused, marks=(1_000, 10_000, 100_000), batch=1_000):
    core = trov_core.TrovCore(paused=paused)
    core.configure({"target": {"svc": {"cache": {"ttl": ttl}}}})
    per_store = {}
    n = 0
    for mark in marks:
        while n < mark - batch:
            core.execute(dict(REQUEST, args_hash=f"h{n}"), effect)
            if paused:
                core.advance_clock(1)
            n += 1
        t0 = cpu()
        for _ in range(batch):
            core.execute(dict(REQUEST, args_hash=f"h{n}"), effect)
            if paused:
                core.advance_clock(1)
            n += 1
        per_store[mark] = (cpu() - t0) / batch
    return per_store


def per_call(core, make_request, n=20_000, rounds=5):
    best = None
    for _ in range(rounds):
        reqs = [make_request(i) for i in range(n)]
        t0 = cpu()
        for r in reqs:
            core.execute(r, effect)
        t = (cpu() - t0) / n
        best = t if best is None else min(best, t)
    return best


def main():
    print("per cached miss (lookup + store), ns, by live entries:")
    for label, ttl, paused in (("ttl 1h, nothing expires", "1h", False),
                               ("ttl 100ms, paused, each store purges", "100ms", True)):
        rounds = [growth(ttl, paused) for _ in range(3)]
        best = {m: min(r[m] for r in rounds) for m in rounds[0]}
        print(f"  {label}: " + ", ".join(f"{m:,}: {v:,.0f}" for m, v in best.items()))

    plain = trov_core.TrovCore()
    plain.configure({"target": {"svc": {}}})
    cached = trov_core.TrovCore()
    cached.configure({"target": {"svc": {"cache": {"ttl": "1h"}}}})
    cached.execute(dict(REQUEST, args_hash="hot"), effect)
    miss_core = trov_core.TrovCore()
    miss_core.configure({"target": {"svc": {"cache": {"ttl": "1h"}}}})
    counter = iter(range(10**9))

    bare = per_call(plain, lambda i: dict(REQUEST, args_hash="hot"))
    hit = per_call(cached, lambda i: dict(REQUEST, args_hash="hot"))
    miss = per_call(miss_core, lambda i: dict(REQUEST, args_hash=f"m{next(counter)}"))
    print(f"uncached happy path: {bare:,.0f} ns; hit: {hit:,.0f} ns ({hit / bare:.2f}x); "
          f"miss + store: {miss:,.0f} ns ({miss / bare:.2f}x)")


if __name__ == "__main__":
    main()
