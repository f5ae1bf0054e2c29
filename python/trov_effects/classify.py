"""Turning a client's response or exception into an attempt result.

One function per client family. None of them imports its client: an exception of a
library can only exist once that library is loaded, so each looks its classes up in
`sys.modules` and answers "other" for what it does not know.

The classes decide what the core retries, so the easy mistakes are spelled out:
a connection reset in the middle of a body (requests' ChunkedEncodingError,
aiohttp's ClientPayloadError, httpx's RemoteProtocolError) is "conn", as are refused
connections and TLS and DNS failures; a client time-out is "timeout"; an HTTP error
status is "http" with the status and the server's Retry-After.
"""

from __future__ import annotations

import socket
import ssl
import sys
from typing import TYPE_CHECKING, Any

from ._results import error, exception_text, http_result, retry_after_ms

if TYPE_CHECKING:
    from trov_core import AttemptResult

__all__ = [
    "classify_aiohttp",
    "classify_anthropic",
    "classify_exception",
    "classify_httpx",
    "classify_openai",
    "classify_requests",
]


def _loaded(module: str, *names: str) -> Any:
    """The named classes of a module that is already imported (none otherwise)."""
    mod = sys.modules.get(module)
    if mod is None:
        return ()
    found: list[type] = []
    for name in names:
        obj: Any = mod
        for part in name.split("."):
            obj = getattr(obj, part, None)
        if isinstance(obj, type):
            found.append(obj)
    return tuple(found)


def _original(exc: BaseException, **extra: Any) -> dict[str, Any]:
    return {"type": f"{type(exc).__module__}.{type(exc).__qualname__}", **extra}


def _fail(cls: str, exc: BaseException) -> AttemptResult:
    return error(cls, exception_text(exc), original=_original(exc))


def _builtin(exc: BaseException) -> AttemptResult:
    """Exceptions of the standard library, and the fallback of every family."""
    # TimeoutError before OSError: it is one, and some clients' time-outs subclass both.
    if isinstance(exc, TimeoutError | socket.timeout):
        return _fail("timeout", exc)
    if isinstance(exc, ConnectionError | ssl.SSLError | socket.gaierror | EOFError):
        return _fail("conn", exc)
    return _fail("other", exc)


def _status_error(exc: BaseException, status: int, headers: Any) -> AttemptResult:
    return error("http", exception_text(exc), http_status=status,
                 retry_after_ms=retry_after_ms(headers), original=_original(exc, status=status))


def classify_requests(obj: Any) -> AttemptResult:
    """A `requests.Response`, or an exception raised while making or reading one."""
    response_type = _loaded("requests", "Response")
    if response_type and isinstance(obj, response_type):
        return http_result(obj.status_code, obj.headers, obj.content, obj.reason)
    timeout = _loaded("requests", "exceptions.Timeout") + _loaded("urllib3", "exceptions.TimeoutError")
    conn = _loaded("requests", "exceptions.ConnectionError", "exceptions.ChunkedEncodingError")
    conn += _loaded("urllib3", "exceptions.ProtocolError", "exceptions.NewConnectionError",
                    "exceptions.SSLError")
    http = _loaded("requests", "exceptions.HTTPError")
    # ConnectTimeout is both a Timeout and a ConnectionError: the time-out wins.
    if timeout and isinstance(obj, timeout):
        return _fail("timeout", obj)
    if conn and isinstance(obj, conn):
        return _fail("conn", obj)
    if http and isinstance(obj, http) and getattr(obj, "response", None) is not None:
        return _status_error(obj, obj.response.status_code, obj.response.headers)
    return _builtin(obj)


def _httpx_family(obj: Any, modules: tuple[str, ...]) -> AttemptResult:
    for module in modules:
        response_type = _loaded(module, "Response")
        if response_type and isinstance(obj, response_type):
            # The body must have been read (a streamed response: `read()` it first).
            return http_result(obj.status_code, obj.headers, obj.content, obj.reason_phrase)
        timeout = _loaded(module, "TimeoutException")
        conn = _loaded(module, "NetworkError", "RemoteProtocolError", "ProxyError")
        status = _loaded(module, "HTTPStatusError")
        if timeout and isinstance(obj, timeout):
            return _fail("timeout", obj)
        if conn and isinstance(obj, conn):
            return _fail("conn", obj)
        if status and isinstance(obj, status):
            return _status_error(obj, obj.response.status_code, obj.response.headers)
    return _builtin(obj)


def classify_httpx(obj: Any) -> AttemptResult:
    """An `httpx.Response` (body read), or an exception of an httpx client, sync or
    async (the `httpx2` line that some SDKs carry is read the same way)."""
    return _httpx_family(obj, ("httpx", "httpx2"))


def classify_aiohttp(obj: Any, body: bytes | None = None) -> AttemptResult:
    """An `aiohttp.ClientResponse` with its body (`await response.read()`), or an
    exception raised while making or reading one."""
    response_type = _loaded("aiohttp", "ClientResponse")
    if response_type and isinstance(obj, response_type):
        if body is None:
            body = getattr(obj, "_body", None) or b""
        return http_result(obj.status, obj.headers, body, obj.reason)
    # ServerTimeoutError is also a connection error; the time-out wins.
    timeout = _loaded("aiohttp", "ServerTimeoutError")
    conn = _loaded("aiohttp", "ClientConnectionError", "ClientPayloadError")
    status = _loaded("aiohttp", "ClientResponseError")
    if timeout and isinstance(obj, timeout):
        return _fail("timeout", obj)
    if conn and isinstance(obj, conn):
        return _fail("conn", obj)
    if status and isinstance(obj, status):
        return _status_error(obj, obj.status, obj.headers)
    return _builtin(obj)


def _sdk(obj: Any, module: str) -> AttemptResult:
    timeout = _loaded(module, "APITimeoutError")
    conn = _loaded(module, "APIConnectionError")
    status = _loaded(module, "APIStatusError")
    if timeout and isinstance(obj, timeout):
        return _fail("timeout", obj)
    if conn and isinstance(obj, conn):
        return _fail("conn", obj)
    if status and isinstance(obj, status):
        response = getattr(obj, "response", None)
        return _status_error(obj, obj.status_code, getattr(response, "headers", None))
    return _builtin(obj)


def classify_openai(obj: Any) -> AttemptResult:
    """An exception of the OpenAI SDK: its status errors (RateLimitError,
    InternalServerError, ...) become "http" with their status and Retry-After."""
    return _sdk(obj, "openai")


def classify_anthropic(obj: Any) -> AttemptResult:
    """An exception of the Anthropic SDK, read like the OpenAI SDK's."""
    return _sdk(obj, "anthropic")


_FAMILIES = {
    "requests": classify_requests,
    "urllib3": classify_requests,
    "httpx": classify_httpx,
    "httpx2": classify_httpx,
    "aiohttp": classify_aiohttp,
    "openai": classify_openai,
    "anthropic": classify_anthropic,
}


def classify_exception(exc: BaseException) -> AttemptResult:
    """Any exception: the family of the library that raised it reads it, the
    standard library's classes are known, anything else is "other"."""
    family = _FAMILIES.get(type(exc).__module__.partition(".")[0])
    return family(exc) if family else _builtin(exc)
