"""Python values to JSON-shaped values and back, for results that must outlive the
process: a flow's journal and the response cache keep the JSON form, and a replayed
or cached call rebuilds the value from it.

`to_json` knows JSON's own types, lists and tuples, dicts with string keys, enums,
pydantic models (through `model_dump(mode="json")`) and dataclasses; anything else
is a `TypeError` naming where in the value it stands. `from_json` rebuilds a value
of a given type: pydantic models (`model_validate`), dataclasses, TypedDicts, `list[...]`,
`tuple[...]`, `dict[str, ...]`, optionals and unions of those, and JSON's own types.
Neither needs pydantic installed unless a pydantic model is involved.
"""

from __future__ import annotations

import dataclasses
import enum
import types
import typing
from typing import Any

__all__ = ["from_json", "is_plain_json", "to_json"]

_SCALARS = (str, int, float, bool, type(None))


def to_json(value: Any, _where: str = "value") -> Any:
    if isinstance(value, enum.Enum):
        return to_json(value.value, _where)
    if isinstance(value, _SCALARS):
        return value
    if isinstance(value, list | tuple):
        return [to_json(item, f"{_where}[{i}]") for i, item in enumerate(value)]
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError(f"cannot encode {_where}: a dict key {key!r} is not a str")
            out[key] = to_json(item, f"{_where}[{key!r}]")
        return out
    dump = getattr(value, "model_dump", None)
    if callable(dump) and not isinstance(value, type):
        return dump(mode="json")
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: to_json(getattr(value, f.name), f"{_where}.{f.name}")
                for f in dataclasses.fields(value)}
    raise TypeError(f"cannot encode {_where}: {type(value).__qualname__} is not JSON, "
                    "a pydantic model or a dataclass (pass encode= and decode=)")


def is_plain_json(value: Any) -> bool:
    """Whether value is made of JSON's own types only, so that it comes back as it
    went in (tuples and enums do not)."""
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, enum.Enum) or not isinstance(v, _SCALARS + (list, dict)):
            return False
        if isinstance(v, list):
            stack.extend(v)
        elif isinstance(v, dict):
            if not all(isinstance(k, str) for k in v):
                return False
            stack.extend(v.values())
    return True


def from_json(tp: Any, data: Any) -> Any:
    """data rebuilt as a value of type tp (Any or None: data as it is)."""
    if tp is Any or tp is None or tp is object:
        return data
    if tp is type(None):
        return None
    if isinstance(tp, typing.TypeVar):
        return data
    origin = typing.get_origin(tp)
    if origin is typing.Annotated:
        return from_json(typing.get_args(tp)[0], data)
    if origin is typing.Union or origin is types.UnionType:
        options = typing.get_args(tp)
        if data is None and type(None) in options:
            return None
        errors = []
        for option in options:
            if option is type(None):
                continue
            try:
                return from_json(option, data)
            except (TypeError, ValueError) as exc:
                errors.append(str(exc))
        raise ValueError(f"{data!r} fits none of {tp}: " + "; ".join(errors))
    if origin in (list, typing.List):  # noqa: UP006
        (item,) = typing.get_args(tp) or (Any,)
        return [from_json(item, v) for v in _expect(list, data, tp)]
    if origin is tuple:
        args = typing.get_args(tp)
        items = _expect(list, data, tp)
        if len(args) == 2 and args[1] is Ellipsis:
            return tuple(from_json(args[0], v) for v in items)
        return tuple(from_json(a, v) for a, v in zip(args, items, strict=True))
    if origin is dict:
        _, item = typing.get_args(tp) or (str, Any)
        return {k: from_json(item, v) for k, v in _expect(dict, data, tp).items()}
    if isinstance(tp, type):
        validate = getattr(tp, "model_validate", None)
        if callable(validate):
            return validate(data)
        if typing.is_typeddict(tp):
            hints = typing.get_type_hints(tp)
            return {k: from_json(hints.get(k, Any), v) for k, v in _expect(dict, data, tp).items()}
        if dataclasses.is_dataclass(tp):
            hints = typing.get_type_hints(tp)
            fields = _expect(dict, data, tp)
            return tp(**{f.name: from_json(hints.get(f.name, Any), fields[f.name])
                         for f in dataclasses.fields(tp) if f.init and f.name in fields})
        if issubclass(tp, enum.Enum):
            return tp(data)
        if tp is float and isinstance(data, int) and not isinstance(data, bool):
            return float(data)
        if tp in (list, dict, tuple):
            return tp(_expect(tp if tp is not tuple else list, data, tp))
        return _expect(tp, data, tp)
    return data


def _expect(kind: type, data: Any, tp: Any) -> Any:
    if not isinstance(data, kind):
        raise TypeError(f"cannot decode {type(data).__qualname__} {data!r:.80} as {tp}")
    return data
