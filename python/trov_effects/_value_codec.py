"""How a `@resilient` function's value becomes JSON and comes back, for the calls
whose value something keeps (the response cache, a flow's journal, the poll judge).

The codec is chosen once per decorated function, from its return annotation and
the `encode=` / `decode=` it was given:

- an annotation that says nothing (none, `Any`, `object`): only values made of
  JSON's own types come back unchanged, so any other value is refused;
- with pydantic installed, its `TypeAdapter` for the annotation encodes and
  rebuilds (dataclasses, TypedDicts, dates, UUIDs, Decimals, enums, bytes as
  base64, pydantic models, and containers of those);
- without pydantic, `codec.to_json` / `codec.from_json`: JSON values, enums,
  pydantic models and dataclasses of those.

An annotation that neither can handle is a `problem`, known before the function
runs: `check` refuses such a call with a TypeError that names the type and the way
out (`encode=` and `decode=`).
"""

from __future__ import annotations

import dataclasses
import enum
import types
import typing
from collections.abc import Callable
from typing import Any

from .codec import from_json, is_plain_json, to_json

__all__ = ["Codec", "build_codec"]

_UNINFORMATIVE = (None, Any, object)
_JSON_TYPES = (str, int, float, bool, type(None), list, dict, tuple)


def _type_name(tp: Any) -> str:
    if isinstance(tp, type):
        return tp.__qualname__ if tp.__module__ == "builtins" else f"{tp.__module__}.{tp.__qualname__}"
    return repr(tp)


class Codec:
    """A function's value to JSON (`encode`) and back (`decode`)."""

    def __init__(self, name: str, returns: Any, encode: Callable[[Any], Any],
                 decode: Callable[[Any], Any], *, plain_only: bool = False,
                 problem: str | None = None, hint: str = "") -> None:
        self.name, self.returns = name, returns
        self._encode, self.decode = encode, decode
        self.plain_only = plain_only  # no annotation: only plain JSON comes back as it went
        self.problem, self.hint = problem, hint

    def check(self, keeper: str) -> None:
        """Refuses a call whose value `keeper` must keep, when its type cannot be."""
        if self.problem is not None:
            raise TypeError(
                f"{self.name}() returns {_type_name(self.returns)}, which {keeper} keeps as JSON, "
                f"but {self.problem}: pass encode= and decode= to @resilient{self.hint}")

    def encode(self, value: Any, keeper: str) -> Any:
        self.check(keeper)
        if self.plain_only and not is_plain_json(value):
            raise TypeError(
                f"{self.name}() returned {_type_name(type(value))}, which {keeper} keeps as JSON, "
                "but its return annotation does not say how to rebuild it: annotate the return "
                "type, or pass encode= and decode= to @resilient")
        return self._encode(value)


def _pydantic_adapter(tp: Any) -> tuple[Callable[[Any], Any], Callable[[Any], Any]] | str | None:
    """encode and decode through pydantic for tp; the reason when pydantic cannot
    handle tp; None when pydantic is not installed."""
    try:
        import pydantic
    except ImportError:
        return None
    config = pydantic.ConfigDict(ser_json_bytes="base64", val_json_bytes="base64")
    try:
        # Wrapped in a tuple so that the configuration (bytes as base64) reaches the
        # stdlib dataclasses and TypedDicts inside: an adapter refuses a
        # configuration for those types themselves.
        adapter = pydantic.TypeAdapter(tuple[tp], config=config)
    except Exception as exc:  # noqa: BLE001 - any refusal means "cannot be stored"
        # The first sentence: the rest advises on pydantic models, not on this.
        reason = (str(exc).strip().splitlines() or [type(exc).__name__])[0].split(". ")[0]
        return f"pydantic cannot store it ({reason.rstrip('.')})"
    dump, validate = adapter.dump_python, adapter.validate_python
    return (lambda value: dump((value,), mode="json")[0],
            lambda data: validate((data,))[0])


def _fallback_problem(tp: Any, seen: set[int] | None = None) -> str | None:
    """Why codec.to_json / from_json cannot store values of tp (None: they can, or
    it cannot be told before a value is seen)."""
    if tp in _UNINFORMATIVE or isinstance(tp, typing.TypeVar):
        return None
    origin = typing.get_origin(tp)
    if origin is typing.Annotated:
        return _fallback_problem(typing.get_args(tp)[0], seen)
    if origin in (typing.Union, types.UnionType, list, tuple, dict):
        for arg in typing.get_args(tp):
            if arg is not Ellipsis:
                problem = _fallback_problem(arg, seen)
                if problem is not None:
                    return problem
        return None
    if origin is not None or not isinstance(tp, type):
        return None  # Literal and other forms: from_json hands the data back
    if tp in _JSON_TYPES or issubclass(tp, enum.Enum) or callable(getattr(tp, "model_validate", None)):
        return None
    if dataclasses.is_dataclass(tp) or typing.is_typeddict(tp):
        seen = seen if seen is not None else set()
        if id(tp) in seen:
            return None
        seen.add(id(tp))
        try:
            hints = typing.get_type_hints(tp)
        except Exception:  # noqa: BLE001 - unresolvable field types are not judged
            return None
        for field_type in hints.values():
            problem = _fallback_problem(field_type, seen)
            if problem is not None:
                return problem
        return None
    return f"{_type_name(tp)} is not JSON, an enum, a pydantic model or a dataclass"


def build_codec(name: str, returns: Any, encode: Callable[[Any], Any] | None,
                decode: Callable[[Any], Any] | None) -> Codec:
    """The codec of a function named `name` whose return annotation is `returns`."""
    if returns in _UNINFORMATIVE:
        return Codec(name, returns, encode or to_json, decode or (lambda data: data),
                     plain_only=decode is None)
    if encode is not None and decode is not None:
        return Codec(name, returns, encode, decode)
    adapter = _pydantic_adapter(returns)
    if isinstance(adapter, tuple):
        return Codec(name, returns, encode or adapter[0], decode or adapter[1])
    if isinstance(adapter, str):
        return Codec(name, returns, to_json, lambda data: data, problem=adapter)
    problem = _fallback_problem(returns)
    return Codec(name, returns, encode or to_json,
                 decode or (lambda data: from_json(returns, data)),
                 problem=problem, hint=" (or install pydantic, which also stores dates, UUIDs, "
                 "Decimals and bytes)" if problem else "")
