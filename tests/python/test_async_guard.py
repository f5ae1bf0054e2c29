"""The `_trov_async_guard` module: importable once trov_core is, and what it says
inside and outside an asynchronous effect."""

import asyncio

from conftest import req


def test_code_can_ask_whether_it_runs_inside_an_asynchronous_effect(core, run):
    import _trov_async_guard as guard

    seen = []

    async def effect(attempt):
        seen.append(guard._trov_in_effect())

        async def child():
            return guard._trov_in_effect()

        seen.append(await asyncio.create_task(child()))  # tasks it starts inherit the mark
        return {"status": "ok", "payload": None}

    async def main():
        seen.append(guard._trov_in_effect())
        await core.execute_async(req(), effect)
        seen.append(guard._trov_in_effect())

    run(main())
    assert seen == [False, True, True, False]
