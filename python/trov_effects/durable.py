"""Durable functions, and the recovery of the ones a dead process left unfinished.

`@durable(core)` makes each call of a function a durable flow of its own: the flow's
identity is the function's name and a hash of its arguments, the arguments are
recorded when the flow is entered and the return value when it completes. Inside,
every call through the core (`@resilient` functions, the HTTP effects, raw
`execute`) is a journaled step, so a call that crashed half-way resumes where it
stopped, and a call that completed returns its recorded value without running.

`recover(core, *functions)` finds the unfinished flows of those functions whose
lease has lapsed (their process died) and runs each again with its recorded
arguments; many processes may recover at once, and the lease decides who resumes
which flow. `recovery_worker(core, functions)` keeps doing that in the background.
"""

from __future__ import annotations

import asyncio
import functools
import hashlib
import inspect
import json
import logging
import threading
import typing
from collections.abc import Awaitable, Callable, Iterable, Mapping
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import trov_core

from ._timeout import parse_duration
from ._value_codec import build_codec

__all__ = ["RecoveryWorker", "durable", "recover", "recover_async", "recovery_worker"]

log = logging.getLogger("trov_effects.durable")

_KEEPER = "a durable flow"

Args = tuple[Any, ...] | list[Any]
Kwargs = dict[str, Any]
Outcome = dict[str, Any]
Flow = Mapping[str, Any]
_DEFAULT = object()


def _code_hash(fn: Callable[..., Any]) -> str:
    """What changes when the function's code does: its source, or else its bytecode."""
    try:
        text = inspect.getsource(fn).encode()
    except (OSError, TypeError):
        code = fn.__code__
        text = code.co_code + repr(code.co_consts).encode()
    return hashlib.sha256(text).hexdigest()[:16]


class _Durable:
    """One durable function: how its calls become flows."""

    def __init__(self, core: trov_core.TrovCore, fn: Callable[..., Any], name: str | None,
                 key: Callable[..., str] | None, code_hash: Any, lease_ms: int | None,
                 encode: Callable[[Any], Any] | None, decode: Callable[[Any], Any] | None) -> None:
        self.core, self.fn, self.key, self.lease_ms = core, fn, key, lease_ms
        self.entrypoint = name or f"py:{fn.__module__}:{fn.__qualname__}"
        self.code_hash = _code_hash(fn) if code_hash is _DEFAULT else code_hash
        self.is_async = inspect.iscoroutinefunction(fn)
        self.signature = inspect.signature(fn)
        try:
            hints = typing.get_type_hints(fn)
        except Exception:  # noqa: BLE001 - an unresolvable annotation stores plain JSON only
            hints = {}
        label = fn.__qualname__
        self.params = {p: build_codec(f"{label}({p})", hints.get(p), None, None) for p in self.signature.parameters}
        self.returns = build_codec(label, hints.get("return"), encode, decode)

    # ---- arguments and results -----------------------------------------------------

    def encode_args(self, args: Args, kwargs: Kwargs) -> tuple[bytes, str]:
        """The arguments as recorded (canonical JSON) and the flow's args hash. A value
        that cannot be recorded is a TypeError here, before anything is journaled."""
        bound = self.signature.bind(*args, **kwargs)
        bound.apply_defaults()
        data = {}
        for name, value in bound.arguments.items():
            try:
                data[name] = self.params[name].encode(value, _KEEPER)
            except TypeError as e:
                raise TypeError(f"{self.fn.__qualname__}(): argument {name!r} cannot be recorded: {e}") from None
        record = json.dumps(data, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
        args_hash = self.key(*args, **kwargs) if self.key else hashlib.sha256(record).hexdigest()[:32]
        if not isinstance(args_hash, str):
            raise TypeError(f"key= of {self.fn.__qualname__} must return a str, not {type(args_hash).__name__}")
        return record, args_hash

    def decode_args(self, record: bytes) -> tuple[list[Any], Kwargs]:
        data = json.loads(record)
        args: list[Any] = []
        kwargs: Kwargs = {}
        for name, param in self.signature.parameters.items():
            if name not in data:
                continue
            value = self.params[name].decode(data[name])
            if param.kind is param.POSITIONAL_ONLY:
                args.append(value)
            elif param.kind is param.VAR_POSITIONAL:
                args.extend(value)
            elif param.kind is param.VAR_KEYWORD:
                kwargs.update(value)
            else:
                kwargs[name] = value
        return args, kwargs

    def scope(self, record: bytes, args_hash: str) -> trov_core.FlowScope:
        scope = self.core.flow(self.entrypoint, args_hash, code_hash=self.code_hash, lease_ms=self.lease_ms)
        scope._record = record
        return scope

    def recorded_value(self, scope: trov_core.FlowScope) -> Any:
        if scope.result is None:
            raise LookupError(f"flow {scope.flow_id} completed without a recorded result (it was not completed "
                              f"by {self.fn.__qualname__}); there is no value to return")
        return self.returns.decode(json.loads(scope.result))

    def keep(self, scope: trov_core.FlowScope, value: Any) -> None:
        scope._result = json.dumps(self.returns.encode(value, _KEEPER), separators=(",", ":"),
                                   ensure_ascii=False).encode()

    # ---- running ---------------------------------------------------------------------

    def run(self, args: Args, kwargs: Kwargs, *, record: bytes | None = None,
            args_hash: str | None = None, replayed: list[str | None] | None = None) -> Any:
        """Runs one call as its flow; `replayed` (recovery's) is told when the flow
        was already completed at entry, so the value is the recorded one."""
        if record is None or args_hash is None:
            record, args_hash = self.encode_args(args, kwargs)
        self.returns.check(_KEEPER)
        with self.scope(record, args_hash) as scope:
            if scope.replay:
                if replayed is not None:
                    replayed.append(scope.flow_id)
                return self.recorded_value(scope)
            value = self.fn(*args, **kwargs)
            self.keep(scope, value)
            return value

    async def run_async(self, args: Args, kwargs: Kwargs, *, record: bytes | None = None,
                        args_hash: str | None = None, replayed: list[str | None] | None = None) -> Any:
        if record is None or args_hash is None:
            record, args_hash = self.encode_args(args, kwargs)
        self.returns.check(_KEEPER)
        async with self.scope(record, args_hash) as scope:
            if scope.replay:
                if replayed is not None:
                    replayed.append(scope.flow_id)
                return self.recorded_value(scope)
            value = await self.fn(*args, **kwargs)
            self.keep(scope, value)
            return value


def durable(core: trov_core.TrovCore, *, name: str | None = None, key: Callable[..., str] | None = None,
            code_hash: Any = _DEFAULT, lease_ms: int | None = None, encode: Callable[[Any], Any] | None = None,
            decode: Callable[[Any], Any] | None = None) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Makes each call of the decorated function (plain or async) a durable flow.

    The flow's entry point is `name` or "py:{module}:{qualname}"; its args hash is a
    hash of the call's arguments in canonical JSON (encoded as `@resilient` encodes
    values, from their annotations), or what `key(*args, **kwargs)` returns; its code
    hash follows the function's source unless `code_hash` is given (None: not
    checked). The return value is recorded through `encode`/`decode` or the return
    annotation. An Exception fails the flow and goes on; a completed flow's call
    returns the recorded value without running the body."""

    def decorate(fn: Callable[..., Any]) -> Callable[..., Any]:
        spec = _Durable(core, fn, name, key, code_hash, lease_ms, encode, decode)
        if spec.is_async:
            @functools.wraps(fn)
            async def async_wrapper(*args: Any, **kwargs: Any) -> Any:
                return await spec.run_async(args, kwargs)
            wrapper: Any = async_wrapper
        else:
            @functools.wraps(fn)
            def wrapper(*args: Any, **kwargs: Any) -> Any:
                return spec.run(args, kwargs)
        wrapper.__trov_durable__ = spec
        return typing.cast(Callable[..., Any], wrapper)

    return decorate


# ---- recovery --------------------------------------------------------------------------

def _specs(functions: Iterable[Callable[..., Any]]) -> dict[str, _Durable]:
    table = {}
    for f in functions:
        spec = getattr(f, "__trov_durable__", None)
        if spec is None:
            raise TypeError(f"{getattr(f, '__qualname__', f)!r} is not a @durable function")
        table[spec.entrypoint] = spec
    return table


def _pending(core: trov_core.TrovCore, table: dict[str, _Durable]) -> list[tuple[_Durable, Flow, bytes | None]]:
    out: list[tuple[_Durable, Flow, bytes | None]] = []
    for flow in core.incomplete_flows(expired=True):
        spec = table.get(flow["entrypoint"])
        if spec is not None:
            out.append((spec, flow, core._flow_record(flow["flow_id"])))
    return out


def _skipped(flow: Flow) -> Outcome:
    log.warning("flow %s has no recorded arguments; not recovered (it was not entered by a durable function)",
                flow["flow_id"], extra={"flow": flow["flow_id"]})
    return {"flow_id": flow["flow_id"], "outcome": "skipped"}


def _outcome(flow: Flow, run: Callable[..., Any]) -> Outcome:
    """Runs one recovery and says what happened. A flow that another worker
    completed between the listing and this entry was not recovered here: refused,
    with the result it recorded."""
    out: Outcome = {"flow_id": flow["flow_id"]}
    replayed: list[str | None] = []
    try:
        out["result"] = run(replayed=replayed)
        out["outcome"] = "refused" if replayed else "completed"
    except trov_core.TrovCoreError as e:
        out["outcome"] = {"TROV-E030": "refused", "TROV-E032": "dead"}.get(e.code, "failed")
        out["error"] = e
    except Exception as e:  # noqa: BLE001 - the flow failed; that is the report
        out["outcome"] = "failed"
        out["error"] = e
    return out


async def _outcome_async(flow: Flow, run: Callable[..., Awaitable[Any]]) -> Outcome:
    out: Outcome = {"flow_id": flow["flow_id"]}
    replayed: list[str | None] = []
    try:
        out["result"] = await run(replayed=replayed)
        out["outcome"] = "refused" if replayed else "completed"
    except trov_core.TrovCoreError as e:
        out["outcome"] = {"TROV-E030": "refused", "TROV-E032": "dead"}.get(e.code, "failed")
        out["error"] = e
    except Exception as e:  # noqa: BLE001
        out["outcome"] = "failed"
        out["error"] = e
    return out


def recover(core: trov_core.TrovCore, *functions: Callable[..., Any], max_workers: int = 8) -> list[Outcome]:
    """Runs again, with their recorded arguments, the unfinished flows of these durable
    functions whose lease has lapsed; a bounded pool of threads runs them side by
    side. Returns one dict per flow: {"flow_id", "outcome": "completed" (resumed and
    completed here, with "result"), "failed" / "refused" (another worker has it) /
    "dead" (with "error"), "refused" with "result" (another worker completed it
    after the listing), or "skipped" (no recorded arguments)}. Async durable
    functions need recover_async."""
    table = _specs(functions)
    results: list[Outcome] = []
    jobs: list[tuple[Flow, Callable[..., Any]]] = []
    for spec, flow, record in _pending(core, table):
        if record is None:
            results.append(_skipped(flow))
            continue
        if spec.is_async:
            raise TypeError(f"{spec.fn.__qualname__} is async: recover it with await recover_async(...)")
        args, kwargs = spec.decode_args(record)
        jobs.append((flow, functools.partial(spec.run, args, kwargs, record=record, args_hash=flow["args_hash"])))
    if jobs:
        with ThreadPoolExecutor(max_workers=min(max_workers, len(jobs)), thread_name_prefix="trov-recover") as pool:
            results.extend(pool.map(lambda job: _outcome(*job), jobs))
    return results


async def recover_async(core: trov_core.TrovCore, *functions: Callable[..., Any]) -> list[Outcome]:
    """recover() on the running loop: async durable functions as tasks side by side,
    plain ones in threads."""
    table = _specs(functions)
    pending = await asyncio.to_thread(_pending, core, table)
    results: list[Outcome] = []
    runs = []
    for spec, flow, record in pending:
        if record is None:
            results.append(_skipped(flow))
            continue
        args, kwargs = spec.decode_args(record)
        run: Callable[..., Awaitable[Any]]
        if spec.is_async:
            run = functools.partial(spec.run_async, args, kwargs, record=record, args_hash=flow["args_hash"])
        else:
            run = functools.partial(asyncio.to_thread, functools.partial(spec.run, args, kwargs, record=record,
                                                                         args_hash=flow["args_hash"]))
        runs.append(_outcome_async(flow, run))
    results.extend(await asyncio.gather(*runs))
    return results


def _seconds(every: str | float) -> float:
    if isinstance(every, int | float):
        return float(every)
    return parse_duration(every)


class RecoveryWorker:
    """A background recovery loop (a daemon thread, or a task on a running loop);
    `stop()` ends it after the round in progress."""

    def __init__(self, core: trov_core.TrovCore, functions: list[Callable[..., Any]], every: float) -> None:
        self.core, self.functions, self.every = core, functions, every
        self.rounds = 0
        self.recovered: list[Outcome] = []
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._task: asyncio.Task[None] | None = None

    def _note(self, results: list[Outcome]) -> None:
        self.rounds += 1
        self.recovered.extend(r for r in results if r["outcome"] != "refused")

    def _run_thread(self) -> None:
        while not self._stop.is_set():
            try:
                self._note(recover(self.core, *self.functions))
            except Exception:  # noqa: BLE001 - a failed round is logged; the next one tries again
                log.exception("recovery round failed")
            self._stop.wait(self.every)

    async def _run_task(self) -> None:
        while not self._stop.is_set():
            try:
                self._note(await recover_async(self.core, *self.functions))
            except Exception:  # noqa: BLE001
                log.exception("recovery round failed")
            try:
                await asyncio.wait_for(asyncio.shield(asyncio.to_thread(self._stop.wait, self.every)), self.every + 1)
            except TimeoutError:
                pass

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join()

    async def stop_async(self) -> None:
        self._stop.set()
        if self._task is not None:
            await self._task


def recovery_worker(core: trov_core.TrovCore, functions: Iterable[Callable[..., Any]], every: str | float = "5s",
                    ) -> RecoveryWorker:
    """Starts recovering the given durable functions' abandoned flows every `every`:
    as a task when called on a running event loop, else as a daemon thread."""
    functions = list(functions)
    _specs(functions)  # refuses what is not durable, now
    worker = RecoveryWorker(core, functions, _seconds(every))
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        worker._thread = threading.Thread(target=worker._run_thread, name="trov-recovery", daemon=True)
        worker._thread.start()
    else:
        worker._task = asyncio.ensure_future(worker._run_task())
    return worker
