"""Each client's exceptions and answers as attempt results."""

import email.utils
import socket
import ssl
import time

import aiohttp
import anthropic
import httpx
import httpx2
import openai
import pytest
import requests
import urllib3
from multidict import CIMultiDict, CIMultiDictProxy
from yarl import URL

import trov_effects as fx
from trov_effects._results import http_result


def _aiohttp_info():
    return aiohttp.RequestInfo(URL("http://h/x"), "GET", CIMultiDictProxy(CIMultiDict()),
                               URL("http://h/x"))


def _sdk_response(status, headers=None):
    request = httpx2.Request("POST", "http://h/v1/x")
    return httpx2.Response(status, headers=headers or {}, request=request)


HTTPX_REQUEST = httpx.Request("GET", "http://h/x")

# (exception, class, http_status, retry_after_ms)
CASES = [
    # requests
    (requests.exceptions.ChunkedEncodingError("Connection broken: IncompleteRead"), "conn", None, None),
    (requests.exceptions.ConnectionError("refused"), "conn", None, None),
    (requests.exceptions.SSLError("certificate verify failed"), "conn", None, None),
    (requests.exceptions.ConnectTimeout("connect timed out"), "timeout", None, None),
    (requests.exceptions.ReadTimeout("read timed out"), "timeout", None, None),
    (requests.exceptions.InvalidURL("bad url"), "other", None, None),
    (urllib3.exceptions.ReadTimeoutError(None, "/x", "read timed out"), "timeout", None, None),
    (urllib3.exceptions.ProtocolError("Connection aborted."), "conn", None, None),
    # httpx
    (httpx.ReadTimeout("timed out", request=HTTPX_REQUEST), "timeout", None, None),
    (httpx.ConnectError("refused", request=HTTPX_REQUEST), "conn", None, None),
    (httpx.ReadError("reset", request=HTTPX_REQUEST), "conn", None, None),
    (httpx.RemoteProtocolError("peer closed connection without sending complete message body"),
     "conn", None, None),
    (httpx.HTTPStatusError("503", request=HTTPX_REQUEST, response=httpx.Response(
        503, headers={"Retry-After": "7"}, request=HTTPX_REQUEST)), "http", 503, 7000),
    (httpx.UnsupportedProtocol("ftp"), "other", None, None),
    (httpx2.ReadTimeout("timed out"), "timeout", None, None),
    # aiohttp
    (aiohttp.ClientPayloadError("Response payload is not completed"), "conn", None, None),
    (aiohttp.ServerDisconnectedError(), "conn", None, None),
    (aiohttp.ServerTimeoutError("timeout"), "timeout", None, None),
    (aiohttp.ClientOSError(104, "Connection reset by peer"), "conn", None, None),
    (aiohttp.ClientResponseError(_aiohttp_info(), (), status=429, message="Too Many Requests",
                                 headers=CIMultiDictProxy(CIMultiDict({"Retry-After": "3"}))),
     "http", 429, 3000),
    (aiohttp.InvalidURL("nope"), "other", None, None),
    # OpenAI SDK
    (openai.RateLimitError("Rate limit reached", response=_sdk_response(
        429, {"retry-after": "2"}), body=None), "http", 429, 2000),
    (openai.InternalServerError("boom", response=_sdk_response(500), body=None), "http", 500, None),
    (openai.RateLimitError("slow", response=_sdk_response(
        429, {"retry-after-ms": "1500", "retry-after": "9"}), body=None), "http", 429, 1500),
    (openai.APITimeoutError(request=httpx2.Request("POST", "http://h")), "timeout", None, None),
    (openai.APIConnectionError(request=httpx2.Request("POST", "http://h")), "conn", None, None),
    (openai.OpenAIError("no api key"), "other", None, None),
    # Anthropic SDK
    (anthropic.RateLimitError("rate limited", response=_sdk_response(
        429, {"retry-after": "4"}), body=None), "http", 429, 4000),
    (anthropic.InternalServerError("overloaded", response=_sdk_response(529), body=None),
     "http", 529, None),
    (anthropic.APITimeoutError(request=httpx2.Request("POST", "http://h")), "timeout", None, None),
    (anthropic.APIConnectionError(request=httpx2.Request("POST", "http://h")), "conn", None, None),
    # the standard library
    (TimeoutError("timed out"), "timeout", None, None),
    (ConnectionResetError(104, "Connection reset by peer"), "conn", None, None),
    (socket.gaierror(-2, "Name or service not known"), "conn", None, None),
    (ssl.SSLError(1, "wrong version number"), "conn", None, None),
    (ValueError("bad"), "other", None, None),
]


@pytest.mark.parametrize(("exc", "cls", "status", "wait"), CASES,
                         ids=[f"{type(c[0]).__module__}.{type(c[0]).__name__}" for c in CASES])
def test_exception_classes(exc, cls, status, wait):
    result = fx.classify_exception(exc)
    assert result["status"] == "error" and result["class"] == cls
    assert result.get("http_status") == status
    assert result.get("retry_after_ms") == wait
    assert all(type(result[k]) is int for k in ("http_status", "retry_after_ms") if k in result)
    assert type(exc).__name__ in result["message"]
    assert str(exc) in result["message"]
    assert result["original"]["type"].endswith(type(exc).__name__)


def test_each_family_leaves_other_libraries_exceptions_to_the_standard_classes():
    exc = requests.exceptions.ReadTimeout("t")
    assert fx.classify_openai(exc)["class"] == "other"  # an OSError, not a TimeoutError
    assert fx.classify_aiohttp(ConnectionRefusedError())["class"] == "conn"
    assert fx.classify_httpx(TimeoutError())["class"] == "timeout"


def test_responses():
    r = requests.Response()
    r.status_code, r._content, r.reason = 429, b'{"error": "slow"}', "Too Many Requests"
    r.headers["Retry-After"] = "5"
    r.headers["Content-Type"] = "application/json"
    assert fx.classify_requests(r) == {
        "status": "error", "class": "http", "http_status": 429, "retry_after_ms": 5000,
        "message": "HTTP 429 Too Many Requests",
        "original": {"status": 429, "body": {"error": "slow"}}}
    ok = httpx.Response(200, json={"a": [1, 2]}, request=HTTPX_REQUEST)
    assert fx.classify_httpx(ok) == {"status": "ok", "payload": {"a": [1, 2]}}
    bad_json = http_result(200, {"content-type": "application/json"}, b"{oops")
    assert bad_json["payload"]["text"] == "{oops"


NOW = 1_700_000_000.0


@pytest.mark.parametrize(("headers", "expected"), [
    ({"Retry-After": "3"}, 3000),
    ({"retry-after": " 2 "}, 2000),
    ({"Retry-After": "0"}, 0),
    ({"Retry-After": "1.5"}, 1500),
    ({"Retry-After": "-1"}, None),
    ({"Retry-After": "soon"}, None),
    ({"Retry-After": "nan"}, None),
    ({"Retry-After": email.utils.formatdate(NOW + 10, usegmt=True)}, 10000),
    ({"Retry-After": email.utils.formatdate(NOW - 60, usegmt=True)}, 0),
    ({"Retry-After": "Wed, 21 Oct 2015 07:28:00"}, None),  # no zone: not an HTTP date
    ({"Retry-After-Ms": "250.2", "Retry-After": "9"}, 251),
    ({"retry-after-ms": "junk", "Retry-After": "9"}, 9000),
    ({}, None),
])
def test_retry_after_becomes_whole_milliseconds(headers, expected):
    value = fx.retry_after_ms(headers, now=NOW)
    assert value == expected and (value is None or type(value) is int)


def test_retry_after_date_against_the_real_clock():
    when = email.utils.formatdate(time.time() + 30, usegmt=True)
    assert 28000 <= fx.retry_after_ms({"Retry-After": when}) <= 30000
