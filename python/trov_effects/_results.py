"""Attempt results as the core reads them, built from HTTP answers.

An attempt result is a dict tagged by "status": {"status": "ok", "payload": ...} or
{"status": "error", "class": ..., ...}. The core refuses a result whose
`retry_after_ms` or `http_status` is not a non-negative integer (a float makes the
whole result invalid, and the attempt then counts as a non-retried "other" error),
so every number placed here is an int.
"""

from __future__ import annotations

import email.utils
import json
import math
import time
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from trov_core import AttemptError, AttemptOk, AttemptResult

_U64_MAX = 2**64 - 1
# How much of an error body an attempt's `original` keeps.
_BODY_KEEP = 2000


def ok(payload: Any) -> AttemptOk:
    return {"status": "ok", "payload": payload}


def error(cls: str, message: str = "", *, http_status: int | None = None,
          retry_after_ms: int | None = None, original: Any = None) -> AttemptError:
    result: AttemptError = {"status": "error", "class": cls, "message": message}  # type: ignore[typeddict-item]
    if http_status is not None:
        result["http_status"] = int(http_status)
    if retry_after_ms is not None:
        result["retry_after_ms"] = int(retry_after_ms)
    if original is not None:
        result["original"] = original
    return result


def exception_text(exc: BaseException) -> str:
    """The exception's type name and its own text, as attempt messages carry it."""
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def header(headers: Any, name: str) -> str | None:
    """A header's value from any client's header collection, found case-insensitively
    (a plain dict is searched by hand)."""
    if headers is None:
        return None
    value = headers.get(name)
    if value is None and isinstance(headers, Mapping):
        lower = name.lower()
        for key, v in headers.items():
            if isinstance(key, str) and key.lower() == lower:
                value = v
                break
    return None if value is None else str(value)


def _ms(seconds: float) -> int:
    return min(_U64_MAX, max(0, math.ceil(seconds * 1000)))


def retry_after_ms(headers: Any, *, now: float | None = None) -> int | None:
    """The server's requested delay as a non-negative int of milliseconds, or None.

    `retry-after-ms` (milliseconds, as some LLM providers send) wins over
    `Retry-After`, which is either delta-seconds or an HTTP date; a date in the past
    means no wait (0). A value that is neither is ignored.
    """
    raw = header(headers, "retry-after-ms")
    if raw is not None:
        try:
            value = float(raw.strip())
        except ValueError:
            value = math.nan
        if math.isfinite(value) and value >= 0:
            return min(_U64_MAX, math.ceil(value))
    raw = header(headers, "retry-after")
    if raw is None:
        return None
    raw = raw.strip()
    try:
        seconds = float(raw)
    except ValueError:
        pass
    else:
        return _ms(seconds) if math.isfinite(seconds) and seconds >= 0 else None
    try:
        when = email.utils.parsedate_to_datetime(raw)
    except (TypeError, ValueError, IndexError):
        return None
    if when is None or when.tzinfo is None:
        return None
    return _ms(when.timestamp() - (time.time() if now is None else now))


def _is_json(content_type: str | None) -> bool:
    if not content_type:
        return False
    mime = content_type.split(";", 1)[0].strip().lower()
    return mime == "application/json" or mime.endswith("+json")


def _headers_dict(headers: Any) -> dict[str, str]:
    out: dict[str, str] = {}
    if headers is None:
        return out
    for key, value in headers.items():
        key = str(key).lower()
        out[key] = f"{out[key]}, {value}" if key in out else str(value)
    return out


def body_value(status: int, headers: Any, body: bytes) -> Any:
    """The payload of an answered request: the decoded body when it is JSON, else
    {"status", "headers", "text"} (headers lower-cased, repeated ones joined)."""
    if _is_json(header(headers, "content-type")):
        try:
            return json.loads(body)
        except ValueError:
            pass
    return {"status": int(status), "headers": _headers_dict(headers),
            "text": body.decode("utf-8", errors="replace")}


def _original_body(headers: Any, body: bytes) -> Any:
    if _is_json(header(headers, "content-type")) and len(body) <= _BODY_KEEP:
        try:
            return json.loads(body)
        except ValueError:
            pass
    return body[:_BODY_KEEP].decode("utf-8", errors="replace")


def http_result(status: int, headers: Any, body: bytes, reason: str | None = None) -> AttemptResult:
    """The attempt result of a request that got an answer: a status below 400 is a
    success carrying the body (see body_value); 400 and above is class "http" with
    the status, the server's Retry-After and the body in `original`."""
    status = int(status)
    if status < 400:
        return ok(body_value(status, headers, body))
    text = f"HTTP {status}" + (f" {reason}" if reason else "")
    return error("http", text, http_status=status, retry_after_ms=retry_after_ms(headers),
                 original={"status": status, "body": _original_body(headers, body)})
