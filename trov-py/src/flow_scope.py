# What TrovCore.flow(...) returns: a durable flow bound to the context that enters
# it. Compiled into the trov_core module at build time (its lines show in
# tracebacks as trov_core/flow_scope.py); the native side does the work, this file
# only speaks the context-manager protocols.
#
# Entering binds the flow to the current context (a contextvars variable of the
# handle): the calling thread's context under `with`, the task's under
# `async with`, so tasks created inside inherit it. Leaving it:
#   normally                     -> the flow is completed
#   with an Exception            -> the flow is failed, and the exception goes on
#   with any other BaseException -> the flow is left running for a later resume,
#                                   its lease given back at once
# The asynchronous forms enter and leave on a worker thread: both wait for the
# journal, and leaving waits for the flow's steps still in flight on this loop.

import asyncio


def _leaving_status(exc_type):
    if exc_type is None:
        return "completed"
    if issubclass(exc_type, Exception):
        return "failed"
    return None


class FlowScope:
    """A durable flow for a `with` or `async with` block: every call of the handle
    made inside it (and in tasks created inside it) is a step of this flow.

    After entering, `flow_id`, `replay` and `status` say what `enter_flow` would
    have returned."""

    __slots__ = ("_core", "_args", "_state", "_token", "_record", "_result", "flow_id", "replay", "status",
                 "result")

    def __init__(self, core, args):
        self._core = core
        self._args = args
        self._state = None
        self._token = None
        # Bytes kept with the entry (a durable function's arguments), and bytes to
        # record as the result when the flow completes: set by trov_effects.durable.
        self._record = None
        self._result = None
        self.flow_id = None
        self.replay = None
        self.status = None
        self.result = None  # for a completed flow: the result its completing run recorded

    def __repr__(self):
        return f"<FlowScope {self.flow_id or self._args[0]!r} status={self.status!r}>"

    def _bind(self, state):
        info = state.info
        self.flow_id, self.replay, self.status = info["flow_id"], info["replay"], info["status"]
        self.result = info["result"]
        self._state = state
        self._token = self._core._scope_var.set(state)
        return self

    def _unbind(self):
        state, self._state = self._state, None
        token, self._token = self._token, None
        if token is not None:
            self._core._scope_var.reset(token)
        return state

    def __enter__(self):
        if self._state is not None:
            raise RuntimeError("this flow scope is already entered")
        return self._bind(self._core._scope_open(*self._args, self._record))

    def __exit__(self, exc_type, exc, tb):
        status = _leaving_status(exc_type)
        self._core._scope_close(self._unbind(), status, self._result if status == "completed" else None)
        return False

    async def __aenter__(self):
        if self._state is not None:
            raise RuntimeError("this flow scope is already entered")
        self._core._scope_refuse_nesting()
        return self._bind(await asyncio.to_thread(self._core._scope_open, *self._args, self._record))

    async def __aexit__(self, exc_type, exc, tb):
        state = self._unbind()
        status = _leaving_status(exc_type)
        result = self._result if status == "completed" else None
        close = asyncio.ensure_future(asyncio.to_thread(self._core._scope_close, state, status, result))
        try:
            await asyncio.shield(close)
        except asyncio.CancelledError:
            # Cancelled again while leaving: the leaving still ends on its thread.
            await asyncio.wait({close})
            close.result()
            raise
        return False
