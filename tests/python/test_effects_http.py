"""trov_effects' HTTP effects against a misbehaving local server, with each real
client: what they retry, the waits they honour, the time-outs they enforce."""

import asyncio
import inspect
import time

import aiohttp
import httpx
import pytest
import requests

import trov_core
import trov_effects as fx

RETRY_TWICE = {"defaults": {"outbound": {"retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}}


def sync_call(make_client, builder):
    def call(core, method, url, **kw):
        with make_client() as client:
            return core.execute(*builder(core, client, method, url, **kw))
    return call


def async_call(make_client, builder):
    def call(core, method, url, **kw):
        async def main():
            async with make_client() as client:
                return await core.execute_async(*builder(core, client, method, url, **kw))
        return asyncio.run(main())
    return call


CLIENTS = {
    "requests": sync_call(requests.Session, fx.requests_call),
    "httpx": sync_call(httpx.Client, fx.httpx_call),
    "httpx-async": async_call(httpx.AsyncClient, fx.httpx_async_call),
    "aiohttp": async_call(aiohttp.ClientSession, fx.aiohttp_call),
}


@pytest.fixture(params=list(CLIENTS))
def call(request):
    return CLIENTS[request.param]


@pytest.fixture
def core():
    core = trov_core.TrovCore()
    core.configure(RETRY_TWICE)
    return core


@pytest.mark.parametrize("fault", ["503", "reset"])
def test_a_failed_first_attempt_is_retried_to_the_json_body(core, call, fault_server, fault):
    url = fault_server.url(fault)
    out = call(core, "GET", url)
    assert out["result"] == "ok", out
    assert out["attempts"] == 2 and out["payload"] == {"ok": True, "hit": 2}
    assert fault_server.hits_of(url) == 2


def test_a_reset_mid_body_is_a_connection_error(core, call, fault_server):
    out = call(core, "GET", fault_server.url("reset", bad=5))
    assert out["result"] == "error" and out["attempts"] == 2
    assert out["error"]["code"] == "TROV-E010" and out["error"]["class"] == "conn"


# Retry-After: 1 is exactly 1000 ms; the date is 2 s ahead at one-second resolution,
# so it leaves 1 to 2 s less the time the answer took to arrive.
@pytest.mark.parametrize(("fault", "low", "high"), [("429-seconds", 1000, 1000),
                                                    ("429-date", 500, 2000)])
def test_retry_after_is_waited_for(core, call, fault_server, fault, low, high):
    started = time.monotonic()
    out = call(core, "GET", fault_server.url(fault))
    elapsed = time.monotonic() - started
    assert out["result"] == "ok" and out["attempts"] == 2, out
    assert low <= out["waits_ms"][0] <= high, out["waits_ms"]
    assert elapsed >= low / 1000 * 0.95


def test_an_answer_slower_than_the_policy_timeout_is_cut_off(core, call, fault_server):
    core.configure({"defaults": {"outbound": {
        "timeout": "300ms", "retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}})
    started = time.monotonic()
    out = call(core, "GET", fault_server.url("slow", bad=5))
    elapsed = time.monotonic() - started
    assert out["result"] == "error" and out["attempts"] == 2
    assert out["error"]["class"] == "timeout"
    assert elapsed < 4, "the server answers after 5 s: the time-out was not applied"


def test_an_error_status_carries_status_and_body_and_is_not_retried_when_not_idempotent(
        core, call, fault_server):
    out = call(core, "POST", fault_server.url("503", bad=5), json={"q": 1})
    assert out["attempts"] == 1 and out["error"]["code"] == "TROV-E014"
    assert out["error"]["http_status"] == 503
    assert out["error"]["original"] == {"status": 503, "body": {"error": "unavailable"}}


def test_a_body_that_is_not_json_comes_with_status_and_headers(core, call, fault_server):
    out = call(core, "GET", fault_server.base + "/text")
    payload = out["payload"]
    assert payload["status"] == 200 and payload["text"] == "hello"
    assert payload["headers"]["x-test"] == "1"
    assert payload["headers"]["content-type"].startswith("text/plain")


def test_envelope_from_the_url():
    core = trov_core.TrovCore()
    core.configure({"target": {"POST api.example/batch/*": {}, "files.example": {}}})
    cases = [
        ("get", "http://127.0.0.1:8080/a/b?x=1", None, "127.0.0.1", "GET /a/b", True),
        ("POST", "https://api.example/batch/run", None, "POST api.example/batch/*", "POST /batch/run", False),
        ("GET", "https://api.example/batch/run", None, "api.example", "GET /batch/run", True),
        ("DELETE", "https://files.example", None, "files.example", "DELETE /", True),
        ("POST", "https://files.example/x", True, "files.example", "POST /x", True),
        ("GET", "https://api.openai.com/v1/models", False, "llm:openai", "GET /v1/models", False),
    ]
    for method, url, idempotent, target, op, expect_idempotent in cases:
        request = fx.http_request(core, method, url, idempotent=idempotent, args_hash="h")
        assert request == {"v": 1, "target": target, "op": op,
                           "idempotent": expect_idempotent, "args_hash": "h"}, url


BASE_URL_CLIENTS = {
    "httpx": (lambda base: httpx.Client(base_url=base), fx.httpx_call),
    "httpx-async": (lambda base: httpx.AsyncClient(base_url=base), fx.httpx_async_call),
    "aiohttp": (lambda base: aiohttp.ClientSession(base_url=base + "/"), fx.aiohttp_call),
}


@pytest.mark.parametrize("name", list(BASE_URL_CLIENTS))
def test_a_relative_url_gets_the_policy_of_the_url_the_client_requests(fault_server, name):
    make_client, builder = BASE_URL_CLIENTS[name]
    core = trov_core.TrovCore()
    # Two 503s: the default of 2 attempts fails, the pattern's 3 succeed.
    core.configure({**RETRY_TWICE, "target": {"GET 127.0.0.1/503/*": {
        "retry": {"attempts": 3, "schedule": "fixed(10ms)"}}}})
    relative = fault_server.url("503", bad=2)[len(fault_server.base) + 1:]

    async def run():
        client = make_client(fault_server.base)
        try:
            call = builder(core, client, "GET", relative)
            assert (call.request["target"], call.request["op"]) == ("GET 127.0.0.1/503/*", f"GET /{relative}")
            if name == "httpx":
                return core.execute(*call)
            return await core.execute_async(*call)
        finally:
            closed = client.aclose() if hasattr(client, "aclose") else client.close()
            if inspect.isawaitable(closed):
                await closed
    out = asyncio.run(run())
    assert (out["result"], out["attempts"]) == ("ok", 3), out


def test_a_url_without_a_host_is_refused_before_any_request():
    core = trov_core.TrovCore()
    with pytest.raises(ValueError, match="names no host"):
        fx.http_request(core, "GET", "/items")
    with pytest.raises(ValueError, match="names no host"):
        fx.requests_call(core, requests.Session(), "GET", "items")


def test_the_policy_timeout_is_read_at_each_attempt():
    core = trov_core.TrovCore()
    assert fx.policy_timeout(core, "api.example") is None
    core.configure({"defaults": {"outbound": {"timeout": "250ms"}},
                    "target": {"api.example": {"timeout": "2m"}}})
    assert fx.policy_timeout(core, "api.example") == 120
    assert fx.policy_timeout(core, "other.example") == 0.25
