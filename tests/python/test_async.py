"""Asynchronous calls on the caller's event loop."""

import asyncio
import collections.abc
import contextvars
import gc
import logging
import subprocess
import sys
import threading
import time
import traceback
import warnings
import weakref

import pytest

import trov_core
from conftest import LOOPS, fixed_message, req


# Without a deadline the effect runs in the call's own task; with one, in a task of
# its own. A cancellation is treated alike either way.
DEADLINES = {"no deadline": {}, "deadline": {"timeout": "5s"}}


@pytest.fixture(params=["no factory", "task factory"])
def factory(request):
    """Whether the loop makes its tasks through a task factory of its own."""
    if request.param == "no factory":
        return lambda loop: None

    def install(loop):
        loop.set_task_factory(lambda loop, coro, **kw: asyncio.Task(coro, loop=loop, **kw))
    return install


def call(run, core, request, effect):
    async def main():
        return await core.execute_async(request, effect)
    return run(main())


def ok_after(delay, payload=None):
    async def effect(n):
        await asyncio.sleep(delay)
        return {"status": "ok", "payload": payload if payload is not None else n}
    return effect


def test_two_slow_calls_overlap(core, run):
    async def main():
        t0 = time.monotonic()
        a, b = await asyncio.gather(core.execute_async(req(), ok_after(0.2, "a")),
                                    core.execute_async(req(), ok_after(0.2, "b")))
        return time.monotonic() - t0, a, b

    elapsed, a, b = run(main())
    assert elapsed < 0.35
    assert (a["payload"], b["payload"]) == ("a", "b")
    assert {a["trace_id"], b["trace_id"]} == {"t-000001", "t-000002"}


def test_nested_calls_pass_through_only_inside_the_effect(core, run):
    seen = {}

    async def inner(n):
        return {"status": "ok", "payload": "inner"}

    async def outer(n):
        seen["direct"] = await core.execute_async(req(op="direct"), inner)

        async def child():
            return await core.execute_async(req(op="child"), inner)

        seen["child"] = await asyncio.create_task(child())
        return {"status": "ok", "payload": "outer"}

    async def sibling():
        await asyncio.sleep(0.01)
        seen["sibling"] = await core.execute_async(req(op="sibling"), ok_after(0.05))

    async def main():
        async def slow_outer(n):
            await asyncio.sleep(0.03)
            return await outer(n)
        out, _ = await asyncio.gather(core.execute_async(req(), slow_outer), sibling())
        return out

    out = run(main())
    assert out["payload"] == "outer" and out["trace_id"] == "t-000001"
    for key in ("direct", "child"):
        assert seen[key]["trace_id"] == "t-nested" and seen[key]["attempts"] == 1
        assert seen[key]["payload"] == "inner"
    assert seen["sibling"]["trace_id"] == "t-000002"


def test_nested_failure_is_e015_with_the_attempts_own_message(core, run):
    async def failing(n):
        return {"status": "error", "class": "http", "http_status": 502, "message": "bad gateway"}

    async def outer(n):
        inner = await core.execute_async(req(), failing)
        return {"status": "ok", "payload": inner}

    out = call(run, core, req(), outer)
    assert out["payload"]["error"] == {"code": "TROV-E015", "class": "http", "http_status": 502,
                                       "message": "bad gateway"}


def test_effect_sees_the_callers_context(core, run):
    var = contextvars.ContextVar("who", default="nobody")

    async def effect(n):
        return {"status": "ok", "payload": var.get()}

    async def main():
        var.set("caller")
        return await core.execute_async(req(), effect)

    assert run(main())["payload"] == "caller"


@pytest.mark.parametrize("effect, message", [
    (lambda n: 1 / 0, "async effect callback raised: ZeroDivisionError: division by zero"),
    (lambda n: {"status": "ok", "payload": 1}, "awaiting async effect result failed: TypeError: "),
    (lambda n: asyncio.sleep(0, result=b"x"), "effect result is not a valid attempt result: "),
    (lambda n: asyncio.sleep(0, result={"status": "ok"}), "missing field `payload`"),
])
def test_bad_effects_are_attempt_errors(core, run, effect, message):
    out = call(run, core, req(), effect)
    assert out["result"] == "error" and out["error"]["class"] == "other"
    assert message in out["error"]["message"]


def test_raising_awaitable_is_an_attempt_error(core, run):
    async def effect(n):
        raise KeyError("gone")

    out = call(run, core, req(), effect)
    assert "awaiting async effect result failed: KeyError: 'gone'" in out["error"]["message"]


def test_errors_raised_by_the_call_itself(core):
    with pytest.raises(RuntimeError):
        core.execute_async(req(), ok_after(0))  # no running loop

    async def main():
        with pytest.raises(trov_core.TrovCoreError) as info:
            core.execute_async({"v": 1}, ok_after(0))
        assert info.value.code == "TROV-E003"
        with pytest.raises(TypeError, match="idempotency_key"):
            core.execute_async(req(), ok_after(0), idempotency_key=1)

        # A task factory that refuses the call's task: its own error, nothing else.
        asyncio.get_running_loop().set_task_factory(lambda loop, coro, **kw: 1 / 0)
        try:
            with pytest.raises(ZeroDivisionError):
                core.execute_async(req(), ok_after(0))
        finally:
            asyncio.get_running_loop().set_task_factory(None)

    asyncio.run(main())


@pytest.mark.parametrize("deadline", DEADLINES)
def test_cancelling_mid_effect_abandons_the_call(core, run, deadline):
    core.configure({"defaults": {"outbound": {
        **DEADLINES[deadline], "retry": {"attempts": 2, "schedule": "fixed(0ms)", "on": ["other"]}}}})
    state = {}

    async def effect(n):
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            state["effect_cancelled"] = True
            raise
        return {"status": "ok", "payload": 1}

    async def main():
        fut = core.execute_async(req(idempotent=True), effect)
        await asyncio.sleep(0.02)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(0.01)
        return await core.execute_async(req(), ok_after(0, "after"))

    out = run(main())
    assert out["payload"] == "after" and state.get("effect_cancelled")
    # A synchronous call still works after the abandoned one.
    assert core.execute(req(), lambda n: {"status": "ok", "payload": 2})["payload"] == 2


def test_abandoned_calls_do_not_leak(core):
    import weakref

    class Marker:
        pass

    refs = []

    async def main():
        for _ in range(50):
            m = Marker()
            refs.append(weakref.ref(m))

            async def effect(n, m=m):
                await asyncio.sleep(10)
            fut = core.execute_async(req(), effect)
            await asyncio.sleep(0)
            fut.cancel()
        for _ in range(50):
            m = Marker()
            refs.append(weakref.ref(m))

            async def effect(n, m=m):
                return {"status": "ok", "payload": 1}
            await core.execute_async(req(), effect)
        await asyncio.sleep(0.01)

    asyncio.run(main())
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_calls_left_on_a_closed_loop_make_no_further_attempts(core):
    core.configure({"defaults": {"outbound": {"retry": {
        "attempts": 3, "schedule": "fixed(0ms)", "on": ["conn", "timeout", "other"]}}}})
    calls = []

    async def effect(n):
        calls.append(n)
        await asyncio.sleep(10)
        return {"status": "ok", "payload": n}

    async def start():
        return core.execute_async(req(idempotent=True), effect)

    loop = asyncio.new_event_loop()
    task = loop.run_until_complete(start())
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    # Collecting the pending task closes its coroutine; the effect's unwinding must
    # not count as a failed attempt that the call then retries.
    del task
    gc.collect()
    assert calls == [1]


def test_many_gathered_calls_use_no_extra_threads(core, run):
    async def effect(n):
        await asyncio.sleep(0)
        return {"status": "ok", "payload": n}

    async def main():
        before = threading.active_count()
        outs = await asyncio.gather(*[core.execute_async(req(), effect) for _ in range(5000)])
        return before, threading.active_count(), outs

    before, after, outs = run(main())
    assert before == after
    assert len({o["trace_id"] for o in outs}) == 5000
    assert all(o["result"] == "ok" for o in outs)


def test_sync_calls_from_a_thread_interleave_with_async_calls(core):
    sync_results = []

    def worker():
        for _ in range(50):
            sync_results.append(core.execute(req(target="sync"), lambda n: {"status": "ok", "payload": "s"}))

    async def main():
        t = threading.Thread(target=worker)
        t.start()
        outs = await asyncio.gather(*[core.execute_async(req(target="async"), ok_after(0.001, "a"))
                                      for _ in range(200)])
        await asyncio.to_thread(t.join)
        return outs

    outs = asyncio.run(main())
    assert all(o["payload"] == "a" for o in outs) and len(sync_results) == 50
    ids = [o["trace_id"] for o in outs] + [o["trace_id"] for o in sync_results]
    assert len(set(ids)) == 250


def test_loop_stays_responsive_while_calls_wait(core, run):
    ticks = []

    async def ticker():
        for _ in range(10):
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    async def main():
        await asyncio.gather(ticker(), *[core.execute_async(req(), ok_after(0.1)) for _ in range(20)])

    run(main())
    assert len(ticks) == 10 and ticks[-1] - ticks[0] < 0.5


def test_back_off_waits_on_the_loop_and_can_be_cancelled(core, run):
    core.configure({"defaults": {"outbound": {"retry": {"attempts": 3, "schedule": "fixed(60ms)"}}}})
    calls = []

    async def flaky(n):
        calls.append(n)
        if n < 3:
            return {"status": "error", "class": "conn", "message": "refused"}
        return {"status": "ok", "payload": n}

    async def ticker(ticks):
        for _ in range(5):
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    async def main():
        ticks = []
        t0 = time.monotonic()
        out, _ = await asyncio.gather(core.execute_async(req(idempotent=True), flaky), ticker(ticks))
        elapsed = time.monotonic() - t0
        # A call cancelled in the middle of its back-off stops at once.
        calls.clear()
        fut = core.execute_async(req(idempotent=True), flaky)
        await asyncio.sleep(0.03)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(0.1)
        return out, elapsed, ticks

    out, elapsed, ticks = run(main())
    assert out["payload"] == 3 and out["waits_ms"] == [60, 60]
    assert elapsed >= 0.11  # two 60 ms waits (loop timers may fire a little early)
    assert len(ticks) == 5  # the loop kept running during the waits
    assert calls == [1]     # the cancelled call made no further attempt


def test_deadline_stops_waiting_for_an_effect_that_ignores_cancellation(core, run):
    core.configure({"defaults": {"outbound": {"timeout": "50ms", "retry": {"attempts": 2, "schedule": "fixed(0ms)"}}}})
    calls = []

    async def stubborn(n):
        calls.append(n)
        for _ in range(2):
            try:
                await asyncio.sleep(0.4)
            except asyncio.CancelledError:
                pass  # swallows the deadline's cancellation
        return {"status": "ok", "payload": "late"}

    async def main():
        t0 = time.monotonic()
        out = await core.execute_async(req(idempotent=True), stubborn)
        return out, time.monotonic() - t0

    out, elapsed = run(main())
    assert out["error"]["code"] == "TROV-E011" and out["attempts"] == 2 and calls == [1, 2]
    assert out["error"]["message"].endswith("no response within 50ms")
    assert elapsed < 0.35


async def _cancel_inner_future():
    inner = asyncio.ensure_future(asyncio.sleep(1))
    inner.cancel()
    await inner  # raises CancelledError inside the effect


async def _cancel_own_task_then_wait():
    asyncio.current_task().cancel()
    await asyncio.sleep(1)


async def _cancel_own_task_then_return():
    asyncio.current_task().cancel()


async def _own_timeout_expires():
    async with asyncio.timeout(0.01):
        await asyncio.sleep(1)


async def _cancel_own_task_and_swallow_it():
    asyncio.current_task().cancel()
    try:
        await asyncio.sleep(1)
    except asyncio.CancelledError:
        pass


# How the effect brings a cancellation on itself, and how its attempt ends.
SELF_CANCELLING = {
    "inner future": (_cancel_inner_future, "CancelledError"),
    "own task, then waits": (_cancel_own_task_then_wait, "CancelledError"),
    "own task, then returns": (_cancel_own_task_then_return, "CancelledError"),
    "own timeout": (_own_timeout_expires, "TimeoutError"),
    "own task, swallowed": (_cancel_own_task_and_swallow_it, None),
}


@pytest.mark.parametrize("deadline", DEADLINES)
@pytest.mark.parametrize("how", SELF_CANCELLING)
def test_an_effect_cancelled_from_inside_is_an_attempt_error(core, run, deadline, how):
    cancel_itself, error = SELF_CANCELLING[how]
    core.configure({"defaults": {"outbound": {
        **DEADLINES[deadline], "retry": {"attempts": 2, "schedule": "fixed(0ms)", "on": ["other"]}}}})
    calls = []

    async def effect(n):
        calls.append(n)
        await cancel_itself()
        return {"status": "ok", "payload": n}

    async def main():
        out = await core.execute_async(req(idempotent=True), effect)
        # Nothing of the effect's cancellation is left on the task that awaited it.
        await asyncio.sleep(0)
        return out, asyncio.current_task().cancelling()

    out, cancelling = run(main())
    assert cancelling == 0
    if error is None:
        assert out["result"] == "ok" and calls == [1]
    else:
        # An attempt error, retried as the policy says; the call is not abandoned.
        assert out["result"] == "error" and out["error"]["class"] == "other" and calls == [1, 2]
        assert f"awaiting async effect result failed: {error}" in out["error"]["message"]


async def _in_task_group(aw):
    async with asyncio.TaskGroup() as group:
        task = group.create_task(aw)
    return task.result()


async def _under_timeout(aw, seconds=5):
    async with asyncio.timeout(seconds):
        return await aw


async def _gathered(aw):
    (out,) = await asyncio.gather(aw)
    return out


# Each takes the awaitable of a call and gives back an awaitable of its outcome.
CONSUMERS = {
    "await": lambda aw: aw,
    "create_task": lambda aw: asyncio.create_task(aw),
    "ensure_future": asyncio.ensure_future,
    "TaskGroup": _in_task_group,
    "gather": _gathered,
    "wait_for": lambda aw: asyncio.wait_for(aw, 5),
    "timeout": _under_timeout,
}


@pytest.mark.parametrize("consumer", CONSUMERS)
def test_the_call_is_a_coroutine_that_asyncio_takes_everywhere(core, run, factory, consumer):
    started = []

    async def effect(n):
        started.append(n)
        await asyncio.sleep(0)
        return {"status": "ok", "payload": "done"}

    async def main():
        factory(asyncio.get_running_loop())
        aw = core.execute_async(req(), effect)
        assert asyncio.iscoroutine(aw) and isinstance(aw, collections.abc.Coroutine)
        await asyncio.sleep(0.01)
        assert started == [1]  # the call started before anybody awaited it
        return await CONSUMERS[consumer](aw)

    out = run(main())
    assert out["result"] == "ok" and out["payload"] == "done" and started == [1]


async def _cancel_directly(aw):
    await asyncio.sleep(0.01)
    aw.cancel()
    await aw


async def _cancel_task_of(aw):
    task = asyncio.create_task(aw)
    await asyncio.sleep(0.01)
    task.cancel()
    await task


async def _cancel_task_before_it_ran(aw):
    # The task's first step throws the cancellation into the awaitable.
    task = asyncio.create_task(aw)
    task.cancel()
    await task


async def _abort_task_group(aw):
    async def failing():
        await asyncio.sleep(0.01)
        raise KeyError("sibling")
    async with asyncio.TaskGroup() as group:
        group.create_task(aw)
        group.create_task(failing())


async def _cancel_gather(aw):
    gathered = asyncio.gather(aw)
    await asyncio.sleep(0.01)
    gathered.cancel()
    await gathered


CANCELLERS = {
    "cancel": (_cancel_directly, asyncio.CancelledError),
    "task": (_cancel_task_of, asyncio.CancelledError),
    "task before it ran": (_cancel_task_before_it_ran, asyncio.CancelledError),
    "TaskGroup": (_abort_task_group, ExceptionGroup),
    "gather": (_cancel_gather, asyncio.CancelledError),
    "wait_for": (lambda aw: asyncio.wait_for(aw, 0.01), TimeoutError),
    "timeout": (lambda aw: _under_timeout(aw, 0.01), TimeoutError),
}


@pytest.mark.parametrize("canceller", CANCELLERS)
def test_cancelling_what_wraps_the_call_abandons_it(core, run, factory, canceller, caplog):
    cancel, raised = CANCELLERS[canceller]
    state, refs = {}, []

    class Marker:
        pass

    async def main():
        factory(asyncio.get_running_loop())
        marker = Marker()
        refs.append(weakref.ref(marker))

        async def effect(n):
            try:
                await asyncio.sleep(10, marker)
            except asyncio.CancelledError:
                state["effect_cancelled"] = True
                raise

        with pytest.raises(raised):
            await cancel(core.execute_async(req(), effect))
        await asyncio.sleep(0.01)
        return await core.execute_async(req(), ok_after(0, "after"))

    with warnings.catch_warnings(record=True) as caught, \
            caplog.at_level(logging.INFO, logger="trovrun_core.engine"):
        warnings.simplefilter("always")
        out = run(main())
        gc.collect()
    assert out["payload"] == "after"
    # The first attempt's effect is cancelled only once its task has run it.
    assert state.get("effect_cancelled") or canceller == "task before it ran"
    calls = [(r.trace_id, r.result) for r in caplog.records if fixed_message(r) == "trov.call"]
    assert calls == [("t-000001", "abandoned"), ("t-000002", "ok")]
    assert [str(w.message) for w in caught] == []
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    assert refs[0]() is None  # nothing of the abandoned call is left


def _step_of_the_running_call():
    """The private step object of the call whose driver loop is on the stack."""
    frame = sys._getframe()
    while frame.f_code.co_name != "drive":
        frame = frame.f_back
    return frame.f_locals["step"]


def _reenter(seen):
    step = _step_of_the_running_call()
    for name, args in (("resume", (0, None)), ("close", ())):
        try:
            getattr(step, name)(*args)
            seen.append(f"{name} returned")
        except RuntimeError as e:
            seen.append(str(e))


class _ReenteringResult(collections.abc.Mapping):
    def __init__(self, seen):
        self.seen, self.data = seen, {"status": "ok", "payload": "done"}

    def __getitem__(self, key):
        if not self.seen:
            _reenter(self.seen)
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class _ReenteringHandler(logging.Handler):
    def __init__(self, seen):
        super().__init__()
        self.seen = seen

    def emit(self, record):
        if fixed_message(record) == "trov.call" and not self.seen:
            _reenter(self.seen)


@pytest.mark.parametrize("way_in", ["log handler", "result mapping"])
def test_code_run_by_a_step_cannot_step_or_close_its_call(core, run, way_in):
    seen = []

    async def effect(n):
        if way_in == "result mapping":
            return _ReenteringResult(seen)
        return {"status": "ok", "payload": "done"}

    logger = logging.getLogger("trovrun_core.engine")
    handler = _ReenteringHandler(seen)
    level = logger.level
    if way_in == "log handler":  # the call's record is written while its chain runs
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
    try:
        out = call(run, core, req(), effect)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    refused = "trov_core: the call is being stepped; code that its step runs cannot step or close it"
    assert seen == [refused, refused]
    assert out["result"] == "ok" and out["payload"] == "done"


LEFT_PENDING = """
import asyncio, gc, logging, sys, trov_core
loop_name, end, timeout, effect = sys.argv[1:]
abandoned = []
class Count(logging.Handler):
    def emit(self, record):
        if record.msg.startswith("trov.call (") and record.result == "abandoned":
            abandoned.append(record.trace_id)
logging.getLogger("trovrun_core.engine").addHandler(Count())
logging.getLogger("trovrun_core.engine").setLevel(logging.INFO)
core = trov_core.TrovCore()
policy = {"retry": {"attempts": 1}}
if timeout != "none":
    policy["timeout"] = timeout
core.configure({"defaults": {"outbound": policy}})
if loop_name == "uvloop":
    import uvloop
    new_loop = uvloop.new_event_loop
else:
    new_loop = asyncio.new_event_loop
async def hangs(n):
    await asyncio.sleep(100)
async def outlives_its_deadline(n):
    while True:
        try:
            await asyncio.sleep(100)
        except asyncio.CancelledError:
            pass
pending = []
async def main():
    request = {"v": 1, "target": "t", "op": "GET /x", "idempotent": True}
    pending.extend(core.execute_async(request, globals()[effect]) for _ in range(3))
    await asyncio.sleep(0.1)
if end == "loop.close()":
    loop = new_loop()
    loop.run_until_complete(main())
    loop.close()
    pending.clear()
    gc.collect()
else:
    with asyncio.Runner(loop_factory=new_loop) as runner:
        runner.run(main())
print(len(abandoned))
"""


@pytest.mark.parametrize("end, timeout, effect, abandoned", [
    (end, timeout, "hangs", 3) for end in ("loop.close()", "asyncio.run") for timeout in ("5s", "none")
] + [
    # The calls are over (each attempt timed out), their effects are still running.
    ("loop.close()", "20ms", "outlives_its_deadline", 0),
])
@pytest.mark.parametrize("loop_name", LOOPS)
def test_calls_left_pending_on_a_loop_that_ends_go_quietly(loop_name, end, timeout, effect, abandoned):
    proc = subprocess.run([sys.executable, "-c", LEFT_PENDING, loop_name, end, timeout, effect],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout == f"{abandoned}\n"  # each pending call was abandoned, and logged as such


def test_tracebacks_through_the_driver_loop_show_its_source(core):
    class Stop(BaseException):
        pass

    async def effect(attempt):
        raise Stop()

    async def main():
        await core.execute_async(req(), effect)

    with pytest.raises(Stop) as info:
        asyncio.run(main())
    text = "".join(traceback.format_exception(info.value))
    assert 'trov_core/async_driver.py", line' in text
    assert "result = await awaitable" in text  # the source line, from linecache
