"""The active-flow slot as calls meet it while a flow is open: steps queue for it
first come first served, and a waiter that gives up leaves the queue."""

import _thread
import asyncio
import threading
import time

import pytest

from conftest import req



def traced(log, name, pause=0.02):
    async def effect(n):
        log.append(f"{name}+")
        await asyncio.sleep(pause)
        log.append(f"{name}-")
        return {"status": "ok", "payload": name}
    return effect


async def until(check):
    give_up = time.monotonic() + 10
    while not check():
        assert time.monotonic() < give_up, "timed out"
        await asyncio.sleep(0.001)


@pytest.mark.parametrize("in_flow", [False, True])
def test_gathered_steps_run_one_after_another_in_call_order(jcore, run, in_flow):
    core = jcore
    if in_flow:
        core.enter_flow("slot", "h")
    log = []

    async def main():
        return await asyncio.gather(*(core.execute_async(req(op=name), traced(log, name))
                                      for name in "abc"))

    outcomes = run(main())
    assert [o["payload"] for o in outcomes] == ["a", "b", "c"]
    if in_flow:
        assert log == ["a+", "a-", "b+", "b-", "c+", "c-"]
        assert [o["trace_id"] for o in outcomes] == ["t-000001", "t-000002", "t-000003"]
    else:
        # Outside a flow the calls never queue: their effects overlap.
        assert log[:3] == ["a+", "b+", "c+"]
    assert core._testing_flow_waiters() == 0


@pytest.mark.parametrize("when", ["queued", "handed_over"])
def test_a_cancelled_waiter_gives_its_place_up(jcore, run, when):
    core = jcore
    core.enter_flow("slot", "h")
    log = []

    async def main():
        release_first = asyncio.Event()
        tasks = {}

        async def first(n):
            log.append("first")
            await release_first.wait()
            if when == "handed_over":
                # Cancelled now, the second is still queued when this call ends and
                # hands it the slot; its task learns of the cancel only afterwards.
                tasks["second"].cancel()
            return {"status": "ok", "payload": None}

        tasks["first"] = asyncio.ensure_future(core.execute_async(req(), first))
        tasks["second"] = asyncio.ensure_future(core.execute_async(req(), traced(log, "second")))
        tasks["third"] = asyncio.ensure_future(core.execute_async(req(), traced(log, "third")))
        await until(lambda: core._testing_flow_waiters() == 2)
        if when == "queued":
            tasks["second"].cancel()
            await until(lambda: core._testing_flow_waiters() == 1)
        release_first.set()
        with pytest.raises(asyncio.CancelledError):
            await tasks["second"]
        await asyncio.wait_for(tasks["third"], 10)
        await tasks["first"]

    run(main())
    assert log == ["first", "third+", "third-"]
    assert core._testing_flow_waiters() == 0
    core.exit_flow("completed")  # the slot is free again: this does not wait


def test_synchronous_callers_queue_first_come_first_served(jcore):
    core = jcore
    core.enter_flow("slot", "h")
    order = []
    holding = threading.Event()
    release = threading.Event()

    def effect(name, hold=False):
        def fn(n):
            order.append(name)
            if hold:
                holding.set()
                release.wait(10)
            return {"status": "ok", "payload": name}
        return fn

    outcomes = {}

    def call(name, hold=False):
        outcomes[name] = core.execute(req(op=name), effect(name, hold))

    threads = [threading.Thread(target=call, args=("a", True), daemon=True)]
    threads[0].start()
    assert holding.wait(10)
    for i, name in enumerate("bcd"):
        t = threading.Thread(target=call, args=(name,), daemon=True)
        t.start()
        threads.append(t)
        deadline = time.monotonic() + 10
        while core._testing_flow_waiters() != i + 1:
            assert time.monotonic() < deadline, "timed out"
            time.sleep(0.001)
    release.set()
    for t in threads:
        t.join(10)
    assert order == ["a", "b", "c", "d"]
    assert [outcomes[n]["trace_id"] for n in "abcd"] == ["t-000001", "t-000002", "t-000003", "t-000004"]


def hold_the_slot(core):
    """Opens a flow and starts a thread whose call holds the slot until the returned
    event is set; returns (release, holder thread)."""
    core.enter_flow("slot", "h")
    holding = threading.Event()
    release = threading.Event()

    def hold(n):
        holding.set()
        release.wait(10)
        return {"status": "ok", "payload": None}

    holder = threading.Thread(target=core.execute, args=(req(), hold), daemon=True)
    holder.start()
    assert holding.wait(10)
    return release, holder


def test_ctrl_c_while_queued_leaves_the_queue(jcore):
    core = jcore
    release, holder = hold_the_slot(core)
    ran = []

    def interrupt_when_queued():
        deadline = time.monotonic() + 10
        while core._testing_flow_waiters() != 1 and time.monotonic() < deadline:
            time.sleep(0.001)
        _thread.interrupt_main()

    threading.Thread(target=interrupt_when_queued, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        core.execute(req(), lambda n: ran.append(n))
    assert core._testing_flow_waiters() == 0
    release.set()
    holder.join(10)
    assert ran == []
    # The slot went back to being free: the next call is admitted at once.
    assert core.execute(req(), lambda n: {"status": "ok", "payload": 1})["result"] == "ok"


def test_a_waiter_whose_loop_closed_does_not_keep_the_slot(jcore):
    core = jcore
    release, holder = hold_the_slot(core)

    # A call queued from a loop that is then closed with the call still pending.
    loop = asyncio.new_event_loop()

    async def queue_one():
        task = asyncio.ensure_future(core.execute_async(req(), lambda n: None))
        await until(lambda: core._testing_flow_waiters() == 1)
        return task

    pending = loop.run_until_complete(queue_one())
    loop.close()
    # Closing the loop abandons the call: it leaves the queue at once.
    assert core._testing_flow_waiters() == 0

    after = {}
    queued = threading.Thread(
        target=lambda: after.update(core.execute(req(op="after"), lambda n: {"status": "ok", "payload": 2})),
        daemon=True)
    queued.start()
    deadline = time.monotonic() + 10
    while core._testing_flow_waiters() != 1:
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)
    release.set()
    holder.join(10)
    # The slot goes on to the next call.
    queued.join(10)
    assert not queued.is_alive()
    assert after["payload"] == 2
    del pending
