"""Effects for requests, httpx (sync and async) and aiohttp.

Each builder takes the core, the client (or session) and the request arguments, and
returns an `HttpCall`: the request envelope and an effect that performs one attempt.
`core.execute(*call)` (or `await core.execute_async(*call)`) runs it under policy.

The envelope's `target` is the core's own answer for the URL (method, host, scheme,
port and path) as the client will request it (a relative URL joined to the client's
`base_url`), so the policy keys a user writes (a bare host, "POST host/path/*",
"llm:openai") address these calls; `op` is "METHOD /path". Methods that are
idempotent by HTTP's definition are marked so unless told otherwise; only those are
retried.

Each attempt applies the target's policy `timeout` to the client (the smaller of it
and a `timeout=` passed here): the core never cuts a synchronous effect off, so the
client has to. The payload of a success is the JSON body when the response is JSON,
else {"status", "headers", "text"}; a status of 400 or more is an "http" error
with the status and the server's Retry-After.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, Any, NamedTuple
from urllib.parse import urljoin, urlsplit

from ._timeout import policy_timeout, tighter
from .classify import classify_aiohttp, classify_httpx, classify_requests

if TYPE_CHECKING:
    from trov_core import AttemptResult, Request, TrovCore

__all__ = [
    "AsyncHttpCall",
    "HttpCall",
    "aiohttp_call",
    "http_request",
    "httpx_async_call",
    "httpx_call",
    "requests_call",
]

_IDEMPOTENT_METHODS = frozenset({"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})


class HttpCall(NamedTuple):
    request: Request
    effect: Callable[[int], AttemptResult]


class AsyncHttpCall(NamedTuple):
    request: Request
    effect: Callable[[int], Awaitable[AttemptResult]]


def http_request(core: TrovCore, method: str, url: str, *, idempotent: bool | None = None,
                 args_hash: str | None = None) -> Request:
    """The request envelope of an HTTP call: target resolved by the core from the
    URL, op "METHOD /path", idempotent by method unless given. The URL must be
    absolute (a ValueError otherwise: a call without a host has no policy)."""
    method = method.upper()
    parts = urlsplit(url)
    if not parts.hostname:
        raise ValueError(f"{url!r} names no host, so no policy target: give an absolute URL, "
                         "or a client made with base_url")
    path = parts.path or "/"
    target = core.resolve_target(method, parts.hostname or "", parts.scheme or None,
                                 parts.port, path)
    request: Request = {
        "v": 1,
        "target": target,
        "op": f"{method} {path}",
        "idempotent": method in _IDEMPOTENT_METHODS if idempotent is None else idempotent,
    }
    if args_hash is not None:
        request["args_hash"] = args_hash
    return request


def _httpx_url(client: Any, method: str, url: str) -> str:
    """The URL an httpx client requests for `url`: a relative one joined to the
    client's `base_url` as the client joins it."""
    if urlsplit(url).scheme:
        return url
    return str(client.build_request(method, url).url)


def _aiohttp_url(session: Any, url: str) -> str:
    """The URL an aiohttp session requests for `url`: a relative one joined to the
    session's `base_url` (RFC 3986 joining, as yarl does). The session keeps its base
    URL and its joining private, so both are read defensively."""
    if urlsplit(url).scheme:
        return url
    build = getattr(session, "_build_url", None)
    if callable(build):
        return str(build(url))
    base = getattr(session, "_base_url", None)
    return urljoin(str(base), url) if base is not None else url


def _effect(core: TrovCore, target: str, given: float | None,
            send: Callable[[float | None], tuple[Any, ...]],
            classify: Callable[..., AttemptResult]) -> Callable[[int], AttemptResult]:
    """The effect of one HTTP call: each attempt sends the request with the tighter of
    the target's policy `timeout` (read at every attempt, so a new policy applies at
    once) and the caller's own `timeout=`, and the client's classifier reads what
    came back (`send`'s tuple, as its arguments) or what was raised."""

    def effect(attempt: int) -> AttemptResult:
        try:
            answer = send(tighter(policy_timeout(core, target), given))
        except Exception as exc:  # noqa: BLE001 - every failure is classified
            return classify(exc)
        return classify(*answer)

    return effect


def _effect_async(core: TrovCore, target: str, given: float | None,
                  send: Callable[[float | None], Awaitable[tuple[Any, ...]]],
                  classify: Callable[..., AttemptResult]) -> Callable[[int], Awaitable[AttemptResult]]:
    """`_effect` for a client whose requests are awaited."""

    async def effect(attempt: int) -> AttemptResult:
        try:
            answer = await send(tighter(policy_timeout(core, target), given))
        except Exception as exc:  # noqa: BLE001 - every failure is classified
            return classify(exc)
        return classify(*answer)

    return effect


def _options(kwargs: dict[str, Any], timeout: Any) -> dict[str, Any]:
    """The caller's request options, with `timeout` when there is one (a client's own
    default applies otherwise)."""
    return kwargs if timeout is None else {**kwargs, "timeout": timeout}


def requests_call(core: TrovCore, session: Any, method: str, url: str, *,
                  idempotent: bool | None = None, args_hash: str | None = None,
                  **kwargs: Any) -> HttpCall:
    """One request through `session.request` (a `requests.Session`, or the
    `requests` module itself); kwargs are passed on."""
    request = http_request(core, method, url, idempotent=idempotent, args_hash=args_hash)
    given = kwargs.pop("timeout", None)

    def send(timeout: float | None) -> tuple[Any]:
        # requests waits forever without a timeout, so None is passed as it is.
        response = session.request(method, url, timeout=timeout, **kwargs)
        # Reading the body is part of the attempt: a reset mid-body raises here.
        response.content  # noqa: B018
        return (response,)

    return HttpCall(request, _effect(core, request["target"], given, send, classify_requests))


def httpx_call(core: TrovCore, client: Any, method: str, url: str, *,
               idempotent: bool | None = None, args_hash: str | None = None,
               **kwargs: Any) -> HttpCall:
    """One request through a synchronous `httpx.Client`; kwargs are passed on. A
    relative `url` is resolved against the client's `base_url`."""
    request = http_request(core, method, _httpx_url(client, method, url), idempotent=idempotent,
                           args_hash=args_hash)
    given = kwargs.pop("timeout", None)

    def send(timeout: float | None) -> tuple[Any]:
        return (client.request(method, url, **_options(kwargs, timeout)),)

    return HttpCall(request, _effect(core, request["target"], given, send, classify_httpx))


def httpx_async_call(core: TrovCore, client: Any, method: str, url: str, *,
                     idempotent: bool | None = None, args_hash: str | None = None,
                     **kwargs: Any) -> AsyncHttpCall:
    """One request through an `httpx.AsyncClient`; for `core.execute_async`. A
    relative `url` is resolved against the client's `base_url`."""
    request = http_request(core, method, _httpx_url(client, method, url), idempotent=idempotent,
                           args_hash=args_hash)
    given = kwargs.pop("timeout", None)

    async def send(timeout: float | None) -> tuple[Any]:
        return (await client.request(method, url, **_options(kwargs, timeout)),)

    return AsyncHttpCall(request, _effect_async(core, request["target"], given, send, classify_httpx))


def aiohttp_call(core: TrovCore, session: Any, method: str, url: str, *,
                 idempotent: bool | None = None, args_hash: str | None = None,
                 **kwargs: Any) -> AsyncHttpCall:
    """One request through an `aiohttp.ClientSession`; for `core.execute_async`.
    A `timeout=` given here is seconds (the policy's, if tighter, replaces it). A
    relative `url` is resolved against the session's `base_url`."""
    request = http_request(core, method, _aiohttp_url(session, url), idempotent=idempotent,
                           args_hash=args_hash)
    given = kwargs.pop("timeout", None)

    async def send(timeout: float | None) -> tuple[Any, bytes]:
        import aiohttp

        limit = None if timeout is None else aiohttp.ClientTimeout(total=timeout)
        async with session.request(method, url, **_options(kwargs, limit)) as response:
            return response, await response.read()

    return AsyncHttpCall(request, _effect_async(core, request["target"], given, send, classify_aiohttp))
