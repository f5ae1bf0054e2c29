"""`@resilient`: a plain function (sync or async) as the effect of a call.

The decorated function performs one attempt; the core decides how often and when to
call it. The caller gets the function's own return value back (an SDK's response
object, bytes, a dataclass), and a failed call raises `CallFailed`, which carries
the outcome and is chained to the last attempt's exception.

A value needs a JSON form only where something keeps it beyond the call: the
response cache (a target whose policy caches, and a call with an `args_hash`), a
durable flow's journal (while a flow is open, every call is a step), and the poll
judge (a polled "GET " or "HEAD " op). Only then is the value encoded, by the codec
of `_value_codec.py`, and a cache hit or a replay rebuilds it from that form. Every
other call hands the value straight back and never looks at its type. A return
type that could not be stored is refused before the function runs when the call
needs storing; a value that fails to encode fails its call at once with a
`TypeError`, not at a replay.
"""

from __future__ import annotations

import functools
import inspect
import typing
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, ParamSpec, TypeVar

from ._value_codec import Codec, build_codec
from ._results import error, exception_text, ok
from .classify import classify_exception

if TYPE_CHECKING:
    from trov_core import AttemptOk, AttemptResult, Outcome, Request, TrovCore

__all__ = ["CallFailed", "resilient"]

P = ParamSpec("P")
R = TypeVar("R")

_UNSET: Any = object()
# The attempt result of a success whose value nothing keeps: the core sees a null
# payload, and the caller gets the live value from the call. Read, never changed.
_OK_UNKEPT: AttemptOk = {"status": "ok", "payload": None}

_FLOW = "the open flow's journal"
_CACHE = "the response cache"
_POLL = "the poll judge"


class CallFailed(Exception):
    """A call that ended in an error outcome. `outcome` is the core's outcome dict;
    `code`, `error_class`, `http_status` and `message` are read from its error. The
    last attempt's exception, if it raised one, is the `__cause__`."""

    def __init__(self, outcome: Outcome) -> None:
        err: Any = outcome.get("error") or {}
        self.outcome = outcome
        self.code: str = err.get("code", "")
        self.error_class: str = err.get("class", "other")
        self.http_status: int | None = err.get("http_status")
        self.message: str = err.get("message", "")
        super().__init__(f"{self.code}: {self.message}")


class _Spec:
    """What a decoration fixed: the function, its envelope and its codec."""

    __slots__ = ("fn", "core", "name", "target", "args_hash", "classify", "request", "pollable",
                 "plain", "_encode", "_decode", "_codec")

    def __init__(self, fn: Callable[..., Any], core: TrovCore, *, target: str, op: str | None,
                 idempotent: bool, args_hash: Callable[..., str] | None,
                 encode: Callable[[Any], Any] | None, decode: Callable[[Any], Any] | None,
                 classify: Callable[[Exception], AttemptResult] | None) -> None:
        self.fn, self.core, self.name = fn, core, fn.__qualname__
        self.target, self.args_hash = target, args_hash
        self.classify = classify or classify_exception
        op = op or fn.__qualname__
        # The envelope of a call without an args_hash; the core only reads it.
        self.request: Request = {"v": 1, "target": target, "op": op, "idempotent": idempotent}
        self.pollable = idempotent and op.startswith(("GET ", "HEAD "))
        # Neither cached (no args_hash) nor polled: only an open flow keeps its value.
        self.plain = args_hash is None and not self.pollable
        self._encode, self._decode = encode, decode
        self._codec: Codec | None = None

    def codec(self) -> Codec:
        """Built on first use, so that the return annotation's forward references
        have been defined by then."""
        if self._codec is None:
            try:
                returns = typing.get_type_hints(self.fn).get("return")
            except Exception:  # noqa: BLE001 - an unresolvable annotation counts as none
                returns = None
            self._codec = build_codec(self.name, returns, self._encode, self._decode)
        return self._codec

    def envelope(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Request:
        if self.args_hash is None:
            return self.request
        return {**self.request, "args_hash": self.args_hash(*args, **kwargs)}

    def keeper(self, request: Request) -> str | None:
        """What will keep this call's value in JSON form, if anything: the core's
        own answers (a flow is open; the policy it resolves for the target caches, or
        polls), so nothing is guessed from the raw document."""
        core = self.core
        if core.flow_open:
            return _FLOW
        cacheable = "args_hash" in request
        if cacheable or self.pollable:
            layers = core.resolved_layers(self.target)
            if cacheable and "cache" in layers:
                return _CACHE
            if self.pollable and "poll" in layers:
                return _POLL
        return None

    def call(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[Request, _Call]:
        """A call's envelope and its state; a type that cannot be stored is refused
        here, before the function runs."""
        request = self.envelope(args, kwargs)
        keeper = self.keeper(request)
        if keeper is not None:
            self.codec().check(keeper)
        return request, _Call(self, args, kwargs, keeper)

    def keep(self, value: Any, keeper: str) -> tuple[AttemptResult, TypeError | None]:
        """The attempt result that carries `value` in its JSON form; or, when it
        cannot be encoded, a failed result and the TypeError the call raises."""
        try:
            return ok(self.codec().encode(value, keeper)), None
        except TypeError as exc:
            refused = exc
        except Exception as exc:  # noqa: BLE001
            refused = TypeError(f"{self.name}() result could not be encoded for {keeper}: "
                                f"{exception_text(exc)}")
            refused.__cause__ = exc
        # Class "other": the default retry policy does not call the function again.
        return error("other", str(refused)), refused

    def finish(self, outcome: Outcome, exc: BaseException | None, refused: TypeError | None) -> Any:
        """The value of a call whose attempts gave none back: rebuilt from the
        outcome's payload (a cache hit, a replay), or the call's failure raised."""
        if outcome["result"] == "ok":
            return self.codec().decode(outcome.get("payload"))
        if refused is not None:
            raise refused
        raise CallFailed(outcome) from exc


class _Call:
    """One call of a decorated function: runs its attempts and keeps what the
    outcome dict cannot carry (the live value, the exceptions)."""

    __slots__ = ("spec", "args", "kwargs", "keeper", "value", "exc", "refused")

    def __init__(self, spec: _Spec, args: tuple[Any, ...], kwargs: dict[str, Any],
                 keeper: str | None) -> None:
        self.spec, self.args, self.kwargs, self.keeper = spec, args, kwargs, keeper
        self.value: Any = _UNSET
        self.exc: BaseException | None = None
        self.refused: TypeError | None = None

    def attempt(self, attempt: int) -> AttemptResult:
        try:
            value = self.spec.fn(*self.args, **self.kwargs)
        except Exception as exc:  # noqa: BLE001 - the core decides what a failure means
            self.exc = exc
            return self.spec.classify(exc)
        return self.succeeded(value)

    async def attempt_async(self, attempt: int) -> AttemptResult:
        try:
            value = await self.spec.fn(*self.args, **self.kwargs)
        except Exception as exc:  # noqa: BLE001
            self.exc = exc
            return self.spec.classify(exc)
        return self.succeeded(value)

    def succeeded(self, value: Any) -> AttemptResult:
        # A flow opened by another thread since the call started makes it a step.
        keeper = self.keeper or (_FLOW if self.spec.core.flow_open else None)
        if keeper is None:
            self.value = value
            return _OK_UNKEPT
        result, self.refused = self.spec.keep(value, keeper)
        if self.refused is None:
            self.value = value
        return result

    def result(self, outcome: Outcome) -> Any:
        if self.value is not _UNSET and outcome["result"] == "ok":
            return self.value
        return self.spec.finish(outcome, self.exc, self.refused)


class _Failed:
    """What an attempt that gave no value left its call: the exception it raised,
    or the TypeError of a value that could not be encoded."""

    __slots__ = ("exc", "refused")

    def __init__(self, exc: BaseException | None, refused: TypeError | None) -> None:
        self.exc, self.refused = exc, refused


_NOTHING_FAILED = _Failed(None, None)


def resilient(core: TrovCore, *, target: str, op: str | None = None, idempotent: bool = False,
              args_hash: Callable[..., str] | None = None,
              encode: Callable[[Any], Any] | None = None,
              decode: Callable[[Any], Any] | None = None,
              classify: Callable[[Exception], AttemptResult] | None = None,
              ) -> Callable[[Callable[P, R]], Callable[P, R]]:
    """Run each call of the decorated function through `core` as one call to
    `target` (a policy target key such as "llm:openai" or a host), labelled `op`
    (default: the function's qualified name).

    - `idempotent`: whether a failed call may be run again (default False); only
      then is it retried, and only then does the policy's `timeout` cut off an
      asynchronous attempt.
    - `args_hash(*args, **kwargs)`: a string naming the call's arguments; the
      response cache and a flow's step keys use it.
    - `encode(value)` / `decode(data)`: the value to its JSON form and back, for
      values that the defaults do not cover. The form is needed only by the
      response cache, an open flow and polling; the defaults rebuild from the
      return annotation JSON values, pydantic models, dataclasses and enums, and
      with pydantic installed whatever its `TypeAdapter` takes (TypedDicts, dates,
      UUIDs, Decimals, bytes, ...).
    - `classify(exc)`: an exception to an attempt result; the default reads the
      exceptions of requests, httpx, aiohttp and the OpenAI and Anthropic SDKs.
    """

    def decorate(fn: Callable[P, R]) -> Callable[P, R]:
        spec = _Spec(fn, core, target=target, op=op, idempotent=idempotent, args_hash=args_hash,
                     encode=encode, decode=decode, classify=classify)
        if inspect.iscoroutinefunction(fn):
            execute_async = core.execute_async

            @functools.wraps(fn)
            async def run_async(*args: Any, **kwargs: Any) -> Any:
                request, call = spec.call(args, kwargs)
                return call.result(await execute_async(request, call.attempt_async))

            return typing.cast(Callable[P, R], run_async)

        # Looked up once here rather than at every call.
        execute, plain, request, on_error = core.execute, spec.plain, spec.request, spec.classify
        body: Callable[..., Any] = fn

        @functools.wraps(fn)
        def run(*args: Any, **kwargs: Any) -> Any:
            if not plain or core.flow_open:
                kept_request, call = spec.call(args, kwargs)
                return call.result(execute(kept_request, call.attempt))
            # Nothing keeps the value (unless a flow opens meanwhile): the common case.
            # Its state is one variable of this frame, not a _Call: the value of the
            # attempt that succeeded, or a _Failed from the one that did not.
            got: Any = _UNSET

            def attempt(n: int) -> AttemptResult:
                nonlocal got
                try:
                    # (An empty **kwargs would still cost a dict per call.)
                    value = body(*args, **kwargs) if kwargs else body(*args)
                except Exception as exc:  # noqa: BLE001 - the core decides what a failure means
                    got = _Failed(exc, None)
                    return on_error(exc)
                if core.flow_open:  # opened by another thread since the call started
                    result, refused = spec.keep(value, _FLOW)
                    got = value if refused is None else _Failed(None, refused)
                    return result
                got = value
                return _OK_UNKEPT

            outcome = execute(request, attempt)
            # An ok outcome is the success of the last attempt (got is its value), or a
            # replay that ran none (got is unset: the value is rebuilt from the journal).
            if got is not _UNSET and outcome["result"] == "ok":
                return got
            failed = got if type(got) is _Failed else _NOTHING_FAILED
            return spec.finish(outcome, failed.exc, failed.refused)

        return typing.cast(Callable[P, R], run)

    return decorate
