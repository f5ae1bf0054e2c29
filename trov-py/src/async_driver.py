"""The loop each asynchronous call's task runs (trov_core's asyncio driver).

`drive` steps the engine's chain through the call's step object: `step.resume(kind,
value)` runs the chain in C++ until it needs something only the loop can give, and
returns what to await next (async_call.h lists the shapes):

    int n / (n, limit)   run attempt n (limit: the deadline, seconds or a future)
    float                sleep that many seconds
    Future               await it (a wake-up from another thread, a virtual wait)
    dict                 the outcome: the task's result

`kind` says what the awaited thing gave: one of the step kinds below.

This file is compiled into the module at build time and run once per interpreter;
the names bound to None below are filled in by trov_core before anything runs.
"""

from asyncio import FIRST_COMPLETED, CancelledError, current_task, sleep, wait
from contextvars import copy_context

# The step kinds (async_step.h, StepKind): what the awaited thing gave.
RESUMED = None  # a sleep or a wake-up is over, the first step; or the effect's result
EFFECT_RAISED = None  # calling the effect raised (value: the exception)
AWAIT_FAILED = None  # awaiting the effect raised or was cancelled (value: the exception)
DEADLINE = None  # the attempt's deadline passed

# Native helpers (call_task.h, loop_watch.h).
own_cancels = None
hold_effect_task = None
forget_effect_task = None


async def drive(step, effect, guarded, loop, context):
    # context: the one this task runs in, for the loop's watch (loop_watch.h).
    me = current_task(loop)
    try:
        op = step.resume(RESUMED, None)
        while True:
            kind = type(op)
            if kind is dict:
                return op
            if kind is int or kind is tuple:
                if kind is int:
                    n, limit = op, None
                else:
                    n, limit = op
                try:
                    awaitable = guarded(effect(n))
                except Exception as exc:
                    op = step.resume(EFFECT_RAISED, exc)
                    continue
                try:
                    if limit is None:
                        result = await awaitable
                    else:
                        # With a deadline the effect gets a task of its own, so that
                        # the call stops waiting for it at the deadline whatever it
                        # does with the cancellation it is then sent.
                        effect_context = copy_context()
                        inner = loop.create_task(awaitable, context=effect_context)
                        try:
                            if type(limit) is float:
                                await wait((inner,), timeout=limit)
                            else:  # a virtual deadline: a future
                                await wait((inner, limit), return_when=FIRST_COMPLETED)
                        except BaseException:
                            if current_task(loop) is me:
                                let_go(loop, inner, effect_context)
                            else:
                                # Closed without its task: the loop closed with the
                                # call pending (loop_watch.h). Close the effect in
                                # the context it ran in, where its guard set its mark;
                                # its task, never to run again, goes without a report.
                                inner._log_destroy_pending = False
                                try:
                                    effect_context.run(awaitable.close)
                                except Exception:
                                    pass
                            raise
                        if not inner.done():
                            let_go(loop, inner, effect_context)
                            op = step.resume(DEADLINE, None)
                            continue
                        result = inner.result()
                except CancelledError as exc:
                    if current_task(loop) is not me or owner_cancelled(me):
                        raise
                    op = step.resume(AWAIT_FAILED, exc)
                except Exception as exc:
                    # Not stepped by its own task: the coroutine is being closed
                    # (the task was collected, or its loop closed), and what failed
                    # is the effect's unwinding. The call is abandoned, not retried.
                    if current_task(loop) is not me:
                        return None
                    op = step.resume(AWAIT_FAILED, exc)
                else:
                    own = own_cancels(me)
                    if own:
                        # The effect asked to cancel its own task and returned: a
                        # request it did not wait for would land on the next wait
                        # of the call. Take it here, where it is the effect's.
                        try:
                            await sleep(0)
                        except CancelledError as exc:
                            if owner_cancelled(me, own):
                                raise
                            op = step.resume(AWAIT_FAILED, exc)
                            continue
                        owner_cancelled(me, own)
                    op = step.resume(RESUMED, result)
            elif kind is float:
                await sleep(op)
                op = step.resume(RESUMED, None)
            else:
                await op
                op = step.resume(RESUMED, None)
    finally:
        step.close()


def owner_cancelled(me, own=0):
    # Whether the call's owner asked to cancel its task: takes back the requests
    # the effect made of its own task (own_cancels, call_task.h); any left are the
    # owner's. Without a deadline the effect runs in the call's task, where
    # asyncio.current_task().cancel() is such a request; with one, in a task of
    # its own. Either way its own cancellation is an error of its attempt.
    for _ in range(own + own_cancels(me)):
        me.uncancel()
    return me.cancelling() > 0


def let_go(loop, task, context):
    # The call stops waiting for the effect's own task, which may run on (it may
    # ignore the cancellation sent here): the loop's watch closes it, quietly, if
    # the loop closes first.
    task.cancel()
    hold_effect_task(loop, task, context)
    task.add_done_callback(forget_effect_task)


def resolve(future):
    if not future.done():
        future.set_result(None)
