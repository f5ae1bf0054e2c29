"""Virtual time of asynchronous calls on a paused handle.

Each scenario runs twice: on a real-clock handle with short waits, which is the
reference, and on a paused handle with the same waits scaled up. Results are
compared in units of the scenario's wait, so a paused handle must give the shape
the real clock gives: concurrent waits overlap instead of adding up."""

import asyncio
import gc
import threading
import weakref

import pytest

import trov_core
from conftest import req

# (name, paused, one unit of time in ms)
CLOCKS = [("real", False, 20), ("virtual", True, 1000)]


@pytest.fixture(params=CLOCKS, ids=[c[0] for c in CLOCKS])
def clock(request):
    name, paused, unit = request.param
    return name, trov_core.TrovCore(paused=paused), unit


async def gathered(core, unit, n, make_request, make_effect):
    """Gathers n calls; returns their outcomes and how many units of the core's
    clock they took together."""
    t0 = now(core)
    outs = await asyncio.gather(*(core.execute_async(make_request(), make_effect()) for _ in range(n)))
    return outs, (now(core) - t0) / unit


def fails_until(good):
    async def effect(n):
        await asyncio.sleep(0)
        if n < good:
            return {"status": "error", "class": "conn", "message": "refused"}
        return {"status": "ok", "payload": n}
    return effect


async def never(n):
    await asyncio.Event().wait()


def now(core):
    return core.report()["clock_ms"]


def test_concurrent_back_offs_overlap(clock, run):
    name, core, unit = clock
    core.configure({"target": {"svc": {"retry": {"attempts": 3, "schedule": f"fixed({unit}ms)"}}}})

    outs, span = run(gathered(core, unit, 100, lambda: req("svc", idempotent=True), lambda: fails_until(3)))
    assert all(o["result"] == "ok" and o["waits_ms"] == [unit, unit] for o in outs)
    # Two waits one after the other, whatever the number of calls (serialised
    # waits would take 200 units). Loop timers may end a real wait a little early.
    if name == "virtual":
        assert span == 2
    else:
        assert 1.5 <= span < 50


def test_concurrent_polls_overlap(clock, run):
    name, core, unit = clock
    core.configure({"target": {"jobs": {"poll": {
        "interval": f"{unit}ms", "deadline": f"{10 * unit}ms",
        "until": {"field": "state", "terminal": ["done"]}}}}})

    def job():
        async def effect(n):
            polls.append(1)
            state = "done" if len(polls) % 3 == 0 else "running"
            return {"status": "ok", "payload": {"state": state}}
        polls = []
        return effect

    outs, span = run(gathered(core, unit, 30, lambda: req("jobs", op="GET /job", idempotent=True), job))
    assert all(o["result"] == "ok" and o["payload"] == {"state": "done"} for o in outs)
    if name == "virtual":
        assert span == 2
    else:
        assert 1.5 <= span < 30


def test_concurrent_throttled_calls_are_spaced_from_one_instant(clock, run):
    name, core, unit = clock
    core.configure({"target": {"svc": {"rate": "10/s"}}})

    async def main():
        effect = fails_until(1)
        return await asyncio.gather(*(core.execute_async(req("svc"), effect) for _ in range(20)))

    outs = run(main())
    waits = [o["throttle_wait_ms"] if o["throttled"] else 0 for o in outs]
    expected = [0] * 10 + [100 * k for k in range(1, 11)]
    if name == "virtual":
        assert waits == expected
    else:
        # Calls planned a few milliseconds apart wait that much less.
        assert all(e - 50 < w <= e for w, e in zip(waits, expected)), waits


def test_other_targets_back_offs_do_not_end_a_cooldown(clock, run):
    name, core, unit = clock
    core.configure({"target": {
        "down": {"breaker": {"failures": 1, "cooldown": f"{30 * unit}ms"}},
        "flaky": {"retry": {"attempts": 3, "schedule": f"fixed({unit}ms)"}},
    }})

    async def main():
        opened = await core.execute_async(req("down"), fails_until(2))
        flaky = await asyncio.gather(*(core.execute_async(req("flaky", idempotent=True), fails_until(3))
                                       for _ in range(20)))
        probe = await core.execute_async(req("down"), fails_until(1))
        return opened, flaky, probe

    opened, flaky, probe = run(main())
    assert opened["breaker"] == "open"
    assert all(o["result"] == "ok" for o in flaky)
    # 2 units passed, not 40: the cooldown of 30 units still runs.
    assert (probe["error"]["code"], probe["attempts"], probe["breaker"]) == ("TROV-E012", 0, "open")


def test_a_deadline_passes_in_the_handles_time(clock, run):
    name, core, unit = clock
    core.configure({"target": {"svc": {"timeout": f"{5 * unit}ms",
                                       "retry": {"attempts": 2, "schedule": f"fixed({unit}ms)"}}}})

    async def first_hangs(n):
        if n == 1:
            await never(n)
        return {"status": "ok", "payload": n}

    async def main():
        t0 = now(core)
        out = await core.execute_async(req("svc", idempotent=True), first_hangs)
        return out, (now(core) - t0) / unit

    out, span = run(main())
    assert (out["result"], out["payload"], out["attempts"], out["waits_ms"]) == ("ok", 2, 2, [unit])
    # The deadline (5 units), then one back-off.
    if name == "virtual":
        assert span == 6
    else:
        assert 5.5 <= span < 50


# --- advance_clock and the idle rule (asyncio's loop: a task that only yields
# with sleep(0) keeps it busy) ----------------------------------------------------


async def spin(rounds=20):
    for _ in range(rounds):
        await asyncio.sleep(0)


@pytest.fixture
def paused():
    core = trov_core.TrovCore(paused=True)
    core.configure({"target": {"svc": {"timeout": "5s", "retry": {"attempts": 2, "schedule": "fixed(3s)"}}}})
    return core


def test_advance_clock_fires_a_deadline_then_a_back_off(paused):
    calls = []

    async def effect(n):
        calls.append((n, now(paused)))
        if n == 1:
            await never(n)
        return {"status": "ok", "payload": n}

    async def main():
        task = asyncio.ensure_future(paused.execute_async(req("svc", idempotent=True), effect))
        await spin()
        assert calls == [(1, 0)] and not task.done()
        paused.advance_clock(4999)
        await spin()
        assert calls == [(1, 0)] and now(paused) == 4999
        paused.advance_clock(1)  # the deadline
        await spin()
        assert calls == [(1, 0)] and not task.done()  # now in its 3 s back-off
        paused.advance_clock(2999)
        await spin()
        assert len(calls) == 1
        paused.advance_clock(1)
        return await task

    out = asyncio.run(main())
    assert (out["result"], out["attempts"], out["waits_ms"]) == ("ok", 2, [3000])
    assert calls == [(1, 0), (2, 8000)]


def test_advance_clock_past_several_timers_fires_them_in_order(paused):
    waits = {"late": 900, "early": 100, "middle": 500}
    paused.configure({"target": {name: {"retry": {"attempts": 2, "schedule": f"fixed({ms}ms)"}}
                                 for name, ms in waits.items()}})
    order = []

    def effect_for(name):
        async def effect(n):
            if n == 1:
                return {"status": "error", "class": "conn", "message": "x"}
            order.append((name, now(paused)))
            return {"status": "ok", "payload": n}
        return effect

    async def main():
        tasks = [asyncio.ensure_future(paused.execute_async(req(name, idempotent=True), effect_for(name)))
                 for name in waits]
        await spin()
        paused.advance_clock(1000)
        return await asyncio.gather(*tasks)

    outs = asyncio.run(main())
    assert all(o["result"] == "ok" for o in outs)
    # All due at once: each runs on after the clock's move, in the order of its instant.
    assert order == [("early", 1000), ("middle", 1000), ("late", 1000)]


def test_virtual_time_waits_while_the_loop_has_work(paused):
    # A wait of 1 s is due only when nothing else can run: a task that keeps the
    # loop busy for a while sees the clock standing still.
    paused.configure({"target": {"svc": {"retry": {"attempts": 2, "schedule": "fixed(1s)"}}}})
    seen = []

    async def busy():
        for _ in range(200):
            seen.append(now(paused))
            await asyncio.sleep(0)

    async def main():
        out, _ = await asyncio.gather(paused.execute_async(req("svc", idempotent=True), fails_until(2)),
                                      busy())
        return out

    out = asyncio.run(main())
    assert out["result"] == "ok" and now(paused) == 1000
    assert set(seen) == {0}


def test_a_loop_waiting_on_real_io_lets_virtual_time_move(paused, run):
    # A call in back-off (virtual) beside an effect that needs real time: waiting
    # for the effect's real timer is not work, so the virtual wait ends first, and
    # the real wait still completes.
    paused.configure({"target": {"svc": {"retry": {"attempts": 2, "schedule": "fixed(60s)"}}}})
    done = []

    async def slow(n):
        await asyncio.sleep(0.05)
        return {"status": "ok", "payload": "slow"}

    async def tracked(name, request, effect):
        out = await paused.execute_async(request, effect)
        done.append(name)
        return out

    async def main():
        return await asyncio.gather(tracked("backed off", req("svc", idempotent=True), fails_until(2)),
                                    tracked("slow", req("other"), slow))

    backed_off, slow_out = run(main())
    assert backed_off["waits_ms"] == [60000] and slow_out["payload"] == "slow"
    assert done == ["backed off", "slow"] and now(paused) == 60000


def test_an_answer_already_on_the_wire_beats_a_virtual_deadline(paused):
    # An echo over loopback sockets served by the same loop: every hop is ready
    # by the loop's next look at its I/O, so the loop never sits idle and the
    # deadline (virtual, 1 s) does not pass first.
    paused.configure({"target": {"svc": {"timeout": "1s", "retry": {"attempts": 1}}}})

    async def echo(reader, writer):
        writer.write(await reader.readline())
        await writer.drain()
        writer.close()

    async def main():
        server = await asyncio.start_server(echo, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]

        async def effect(n):
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"ping\n")
            line = await reader.readline()
            writer.close()
            return {"status": "ok", "payload": line.decode().strip()}

        async with server:
            return await asyncio.gather(*(paused.execute_async(req("svc", idempotent=True), effect)
                                          for _ in range(5)))

    outs = asyncio.run(main())
    assert [o["payload"] for o in outs] == ["ping"] * 5
    assert now(paused) == 0


def test_cancelling_a_waiting_call_removes_its_timer(paused):
    paused.configure({"target": {"svc": {"retry": {"attempts": 2, "schedule": "fixed(10s)"}}}})
    calls = []

    async def effect(n):
        calls.append(n)
        return {"status": "error", "class": "conn", "message": "x"}

    async def main():
        task = asyncio.ensure_future(paused.execute_async(req("svc", idempotent=True), effect))
        await spin()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Nothing is left to wait for: the clock stays where it is.
        await asyncio.sleep(0.02)
        return now(paused)

    assert asyncio.run(main()) == 0
    paused.advance_clock(20000)
    assert calls == [1]


def test_advance_clock_from_another_thread_wakes_the_loop(paused):
    paused.configure({"target": {"svc": {"retry": {"attempts": 2, "schedule": "fixed(10s)"}}}})

    async def main():
        task = asyncio.ensure_future(paused.execute_async(req("svc", idempotent=True), fails_until(2)))
        await spin()
        mover = threading.Thread(target=paused.advance_clock, args=(10000,))
        mover.start()
        # Busy all along: only the other thread's move can end the wait.
        for _ in range(1_000_000):
            if task.done():
                break
            await asyncio.sleep(0)
        mover.join()
        return task.done() and task.result()

    out = asyncio.run(main())
    assert out and out["result"] == "ok" and out["waits_ms"] == [10000]
    assert now(paused) == 10000


def test_calls_waiting_on_a_closed_loop_leave_no_timer_behind(paused):
    paused.configure({"target": {"svc": {"retry": {"attempts": 3, "schedule": "fixed(10s)"}}}})
    calls = []

    class Marker:
        pass

    marker = Marker()
    alive = weakref.ref(marker)

    async def effect(n, marker=marker):
        calls.append(n)
        return {"status": "error", "class": "conn", "message": "x"}

    async def start():
        task = asyncio.ensure_future(paused.execute_async(req("svc", idempotent=True), effect))  # noqa: F821 - deleted below
        await spin()
        return task

    loop = asyncio.new_event_loop()
    task = loop.run_until_complete(start())
    loop.close()
    del task, effect, marker
    gc.collect()
    assert alive() is None  # the call was collected, timer and all
    paused.advance_clock(60000)
    assert calls == [1]


def test_loops_in_several_threads_share_the_clock(paused):
    # Each loop moves the shared clock when it is idle itself, so how the two
    # timelines interleave is not fixed; every wait still ends, at its instant or
    # later, and never before.
    paused.configure({"target": {"a": {"retry": {"attempts": 3, "schedule": "fixed(1s)"}},
                                 "b": {"retry": {"attempts": 2, "schedule": "fixed(3s)"}}}})
    results = {}

    def effect_for(target, good):
        async def effect(n):
            if n < good:
                return {"status": "error", "class": "conn", "message": "x"}
            return {"status": "ok", "payload": now(paused)}
        return effect

    def worker(target, good):
        async def main():
            return await asyncio.gather(*(paused.execute_async(req(target, idempotent=True),
                                                               effect_for(target, good))
                                          for _ in range(50)))
        results[target] = asyncio.run(main())

    threads = [threading.Thread(target=worker, args=("a", 3)), threading.Thread(target=worker, args=("b", 2))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(o["result"] == "ok" and o["payload"] >= 2000 for o in results["a"])
    assert all(o["result"] == "ok" and o["payload"] >= 3000 for o in results["b"])
    assert 3000 <= now(paused) <= 5000
