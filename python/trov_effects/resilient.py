"""`@resilient`: a plain function (sync or async) as the effect of a call.

The decorated function performs one attempt; the core decides how often and when to
call it. The caller gets the function's own return value back (an SDK's response
object, a dataclass), and a failed call raises `CallFailed`, which carries the
outcome and is chained to the last attempt's exception.

The core keeps a JSON form of every successful value (the response cache, and a
flow's journal, from which a replay is served), so the value is encoded at each
successful attempt: a value that cannot be encoded, or that could not be rebuilt
later, fails the call at once with a `TypeError`, not at a replay. A call answered
in this process returns the very object the function returned; one answered from
the cache or a journal returns the value rebuilt from its JSON form with `decode`
(by default from the function's return annotation).
"""

from __future__ import annotations

import functools
import inspect
import typing
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, ParamSpec, TypeVar

from ._results import error, exception_text, ok
from .classify import classify_exception
from .codec import from_json, is_plain_json, to_json

if TYPE_CHECKING:
    from trov_core import AttemptResult, Outcome, Request, TrovCore

__all__ = ["CallFailed", "resilient"]

P = ParamSpec("P")
R = TypeVar("R")

_UNSET: Any = object()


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


class _Call:
    """One call of a decorated function: runs its attempts and keeps what the
    outcome dict cannot carry (the live value, the exceptions)."""

    def __init__(self, spec: _Spec, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        self.spec, self.args, self.kwargs = spec, args, kwargs
        self.value: Any = _UNSET
        self.exc: BaseException | None = None
        self.encode_error: TypeError | None = None

    def attempt(self, attempt: int) -> AttemptResult:
        try:
            value = self.spec.fn(*self.args, **self.kwargs)
        except Exception as exc:  # noqa: BLE001 - the core decides what a failure means
            return self.failed(exc)
        return self.succeeded(value)

    async def attempt_async(self, attempt: int) -> AttemptResult:
        try:
            value = await self.spec.fn(*self.args, **self.kwargs)
        except Exception as exc:  # noqa: BLE001
            return self.failed(exc)
        return self.succeeded(value)

    def failed(self, exc: Exception) -> AttemptResult:
        self.exc = exc
        return self.spec.classify(exc)

    def succeeded(self, value: Any) -> AttemptResult:
        try:
            payload = self.spec.encode(value)
            if self.spec.needs_plain() and not is_plain_json(value):
                raise TypeError(
                    f"{self.spec.name}() returned {type(value).__qualname__}, which a cache hit "
                    "or a replay could not rebuild: annotate its return type or pass decode=")
        except Exception as exc:  # noqa: BLE001
            self.encode_error = exc if isinstance(exc, TypeError) else TypeError(
                f"{self.spec.name}() result could not be encoded: {exception_text(exc)}")
            if exc is not self.encode_error:
                self.encode_error.__cause__ = exc
            # Class "other": the default retry policy does not call the function again.
            return error("other", str(self.encode_error))
        self.value = value
        return ok(payload)

    def result(self, outcome: Outcome) -> Any:
        if outcome["result"] == "ok":
            if self.value is not _UNSET:
                return self.value
            return self.spec.decode(outcome.get("payload"))
        if self.encode_error is not None:
            raise self.encode_error
        raise CallFailed(outcome) from self.exc


class _Spec:
    """What a decoration fixed: the function, its envelope and its codec."""

    def __init__(self, fn: Callable[..., Any], core: TrovCore, target: str, op: str | None,
                 idempotent: bool, args_hash: Callable[..., str] | None,
                 encode: Callable[[Any], Any] | None, decode: Callable[[Any], Any] | None,
                 classify: Callable[[Exception], AttemptResult] | None) -> None:
        self.fn, self.core, self.name = fn, core, fn.__qualname__
        self.target, self.op, self.idempotent = target, op or fn.__qualname__, idempotent
        self.args_hash = args_hash
        self.encode = encode or to_json
        self.classify = classify or classify_exception
        self._decode = decode
        self._returns: Any = _UNSET

    def returns(self) -> Any:
        """The return annotation (the awaited type for a coroutine function), read
        on first use so that forward references have been defined; None if absent."""
        if self._returns is _UNSET:
            try:
                self._returns = typing.get_type_hints(self.fn).get("return")
            except Exception:  # noqa: BLE001 - an unresolvable annotation counts as none
                self._returns = None
        return self._returns

    def needs_plain(self) -> bool:
        """Without a decoder or an informative annotation only plain JSON values
        come back from their JSON form unchanged."""
        return self._decode is None and self.returns() in (None, Any, object)

    def decode(self, data: Any) -> Any:
        return self._decode(data) if self._decode else from_json(self.returns(), data)

    def request(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Request:
        request: Request = {"v": 1, "target": self.target, "op": self.op,
                            "idempotent": self.idempotent}
        if self.args_hash is not None:
            request["args_hash"] = self.args_hash(*args, **kwargs)
        return request


def resilient(core: TrovCore, *, target: str, op: str | None = None, idempotent: bool = False,
              args_hash: Callable[..., str] | None = None,
              encode: Callable[[Any], Any] | None = None,
              decode: Callable[[Any], Any] | None = None,
              classify: Callable[[Exception], AttemptResult] | None = None,
              ) -> Callable[[Callable[P, R]], Callable[P, R]]:
    """Run each call of the decorated function through `core` as one call to
    `target` (a policy target key such as "llm:openai" or a host), labelled `op`
    (default: the function's qualified name).

    - `idempotent`: whether a failed call may be run again; only then is it retried,
      and only then does the policy's `timeout` cut off an asynchronous attempt.
    - `args_hash(*args, **kwargs)`: a string naming the call's arguments; the
      response cache and a flow's step keys use it.
    - `encode(value)` / `decode(data)`: the value to its JSON form and back, for
      values that the defaults (JSON types, pydantic models, dataclasses, rebuilt
      from the return annotation) do not cover.
    - `classify(exc)`: an exception to an attempt result; the default reads the
      exceptions of requests, httpx, aiohttp and the OpenAI and Anthropic SDKs.
    """

    def decorate(fn: Callable[P, R]) -> Callable[P, R]:
        spec = _Spec(fn, core, target, op, idempotent, args_hash, encode, decode, classify)
        if inspect.iscoroutinefunction(fn):
            @functools.wraps(fn)
            async def run_async(*args: Any, **kwargs: Any) -> Any:
                call = _Call(spec, args, kwargs)
                outcome = await core.execute_async(spec.request(args, kwargs), call.attempt_async)
                return call.result(outcome)

            return typing.cast(Callable[P, R], run_async)

        @functools.wraps(fn)
        def run(*args: Any, **kwargs: Any) -> Any:
            call = _Call(spec, args, kwargs)
            return call.result(core.execute(spec.request(args, kwargs), call.attempt))

        return typing.cast(Callable[P, R], run)

    return decorate
