"""Effects for the HTTP clients and LLM SDKs that Python programs already use, and
the `@resilient` decorator that runs a plain function under the core's policy.

Nothing here imports a client: each adapter reads its client's classes only once
the program has loaded it, so the package imports with none of them installed.
"""

from ._results import retry_after_ms
from ._timeout import parse_duration, policy_timeout
from .classify import (
    classify_aiohttp,
    classify_anthropic,
    classify_exception,
    classify_httpx,
    classify_openai,
    classify_requests,
)
from .codec import from_json, to_json
from .durable import RecoveryWorker, durable, recover, recover_async, recovery_worker
from .http import (
    AsyncHttpCall,
    HttpCall,
    aiohttp_call,
    http_request,
    httpx_async_call,
    httpx_call,
    requests_call,
)
from .resilient import CallFailed, resilient

__all__ = [
    "AsyncHttpCall",
    "CallFailed",
    "HttpCall",
    "RecoveryWorker",
    "durable",
    "recover",
    "recover_async",
    "recovery_worker",
    "aiohttp_call",
    "classify_aiohttp",
    "classify_anthropic",
    "classify_exception",
    "classify_httpx",
    "classify_openai",
    "classify_requests",
    "from_json",
    "http_request",
    "httpx_async_call",
    "httpx_call",
    "parse_duration",
    "policy_timeout",
    "requests_call",
    "resilient",
    "retry_after_ms",
    "to_json",
]
