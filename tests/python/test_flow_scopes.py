"""Flow scopes: many durable flows at once on one handle, each bound to the thread or
task that entered it, all sharing the handle's one engine."""

import asyncio
import threading

import pytest

import trov_core
from conftest import req


def effect_of(value, log=None):
    def effect(attempt):
        if log is not None:
            log.append(value)
        return {"status": "ok", "payload": value}
    return effect


def keys(core, flow_id):
    return [(s["step_key"], s["status"]) for s in core.steps_for_flow(flow_id)]


def status(core, entrypoint):
    return [f["status"] for f in core.flows_by_entrypoint(entrypoint)]


def test_threads_each_in_their_own_scope_journal_their_own_steps(jcore):
    barrier = threading.Barrier(2)
    seen = {}

    def worker(name):
        with jcore.flow(name, "h") as scope:
            seen[name] = scope.flow_id
            for i in range(3):
                barrier.wait()  # the two flows' steps interleave in time
                jcore.execute(req(f"{name}.svc", args_hash=str(i)), effect_of(f"{name}{i}"))

    threads = [threading.Thread(target=worker, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {"a": "a#h#", "b": "b#h#"}
    for name in ("a", "b"):
        assert keys(jcore, f"{name}#h#") == [("flow:attempt", "ok")] + [(f"{name}.svc#{i}", "ok") for i in range(3)]
        assert status(jcore, name) == ["completed"]
    # Outside every scope a call is no step of any flow.
    assert jcore.execute(req("x"), effect_of(1)).get("replayed") is None


def test_a_scope_entered_again_replays_and_reports_what_enter_flow_would(jcore):
    with jcore.flow("main", "h", explicit_key="k") as first:
        assert (first.flow_id, first.replay, first.status) == ("main#h#k", False, "running")
        assert jcore.journal_time("py:time.time#-", 111) == 111
        jcore.execute(req("svc"), effect_of("live"))
    ran = []
    with jcore.flow("main", "h", explicit_key="k") as again:
        assert again.replay is True and again.status == "completed"
        assert jcore.journal_time("py:time.time#-", 222) == 111
        out = jcore.execute(req("svc"), effect_of("second", ran))
        assert (out["replayed"], out["payload"], ran) == (True, "live", [])


def test_leaving_a_scope_completes_fails_or_leaves_the_flow_running(jcore, tmp_path):
    with jcore.flow("ok", "h"):
        jcore.execute(req("svc"), effect_of(1))
    assert status(jcore, "ok") == ["completed"]

    with pytest.raises(ValueError, match="boom"):
        with jcore.flow("bad", "h"):
            raise ValueError("boom")
    assert status(jcore, "bad") == ["failed"]

    # Any other BaseException leaves the flow running and gives its lease back at
    # once: another handle (another holder) enters without waiting for it to lapse.
    with pytest.raises(KeyboardInterrupt):
        with jcore.flow("stopped", "h"):
            jcore.execute(req("svc"), effect_of(1))
            raise KeyboardInterrupt
    assert status(jcore, "stopped") == ["running"]
    other = trov_core.TrovCore(journal_path=str(tmp_path / "journal.db"))
    with other.flow("stopped", "h") as resumed:
        assert resumed.status == "running"
        assert other.execute(req("svc"), effect_of(2))["replayed"] is True


def test_scopes_do_not_nest_but_a_thread_started_inside_has_a_context_of_its_own(jcore):
    with jcore.flow("outer", "h"):
        with pytest.raises(trov_core.TrovCoreError) as info:
            with jcore.flow("inner", "h"):
                pass
        assert info.value.code == "TROV-E040" and "flow outer#h#" in info.value.message
        assert "do not nest" in info.value.message
        done = []
        t = threading.Thread(target=lambda: done.append(jcore.flow("other", "h").__enter__().flow_id))
        t.start()
        t.join()
        assert done == ["other#h#"]
        jcore.execute(req("svc"), effect_of(1))
    assert jcore.flows_by_entrypoint("inner") == []
    assert keys(jcore, "outer#h#")[1:] == [("svc#-", "ok")]


def test_scope_calls_go_to_the_scope_and_handle_wide_calls_to_the_handles_flow(jcore):
    jcore.enter_flow("script", "h")
    with jcore.flow("scoped", "h"):
        jcore.execute(req("in.scope"), effect_of(1))
    jcore.execute(req("in.script"), effect_of(2))
    jcore.exit_flow("completed")
    assert keys(jcore, "scoped#h#")[1:] == [("in.scope#-", "ok")]
    assert keys(jcore, "script#h#")[1:] == [("in.script#-", "ok")]


def test_many_async_flows_share_one_engine_and_their_gathered_steps_keep_call_order(jcore, run):
    jcore.configure({"target": {"svc": {"rate": "1000/s", "retry": {"attempts": 1}}}})

    async def step(i, j):
        await asyncio.sleep(0.001 * ((i + j) % 3))
        return {"status": "ok", "payload": [i, j]}

    async def one_flow(i):
        async with jcore.flow("svc.flow", str(i)) as scope:
            # Created inside the scope: these tasks inherit it.
            outs = await asyncio.gather(*(jcore.execute_async(req("svc", args_hash=str(j)), lambda n, j=j: step(i, j))
                                          for j in range(3)))
            assert [o["payload"] for o in outs] == [[i, 0], [i, 1], [i, 2]]
            return scope.flow_id

    async def main():
        async with asyncio.TaskGroup() as tg:
            tasks = [tg.create_task(one_flow(i)) for i in range(20)]
        return [t.result() for t in tasks]

    flow_ids = run(main())
    assert flow_ids == [f"svc.flow#{i}#" for i in range(20)]
    for i in range(20):
        assert keys(jcore, f"svc.flow#{i}#")[1:] == [(f"svc#{j}", "ok") for j in range(3)]
    assert set(status(jcore, "svc.flow")) == {"completed"}
    # One engine: every flow's calls are counted against the one target.
    assert jcore.report()["targets"]["svc"]["calls"] == 60


def test_a_cancelled_task_leaves_its_flow_running_and_an_exception_fails_it(jcore, run):
    entered = asyncio.Event

    async def main():
        ready = entered()

        async def stuck():
            async with jcore.flow("cancelled", "h"):
                await jcore.execute_async(req("svc"), lambda n: asyncio.sleep(0, {"status": "ok", "payload": 1}))
                ready.set()
                await asyncio.sleep(60)

        async def failing():
            async with jcore.flow("failing", "h"):
                raise RuntimeError("no")

        task = asyncio.create_task(stuck())
        await ready.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(RuntimeError):
            await failing()
        # Nesting is refused on the asynchronous path as well.
        async with jcore.flow("outer", "h"):
            with pytest.raises(trov_core.TrovCoreError, match="do not nest"):
                async with jcore.flow("inner", "h"):
                    pass

    run(main())
    assert status(jcore, "cancelled") == ["running"]
    assert status(jcore, "failing") == ["failed"]
    # The cancelled flow's lease was given back: it is entered again at once.
    with jcore.flow("cancelled", "h") as again:
        assert again.status == "running"


def test_bad_arguments_are_refused_at_the_call(jcore):
    with pytest.raises(TypeError, match="args_hash"):
        jcore.flow("e", 3)
    with pytest.raises(OverflowError, match="lease_ms"):
        jcore.flow("e", "h", lease_ms=-1)
    with pytest.raises(trov_core.TrovCoreError, match="require a native core with a journal"):
        with trov_core.TrovCore().flow("e", "h"):
            pass
