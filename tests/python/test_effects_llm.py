"""The OpenAI and Anthropic SDKs behind @resilient, against a local endpoint that
rate-limits: the SDK's own retries are off, the core's honour Retry-After, and the
caller gets the SDK's own objects."""

import asyncio
import time

import anthropic
import openai
import pytest
from anthropic.types import Message
from openai.types.chat import ChatCompletion

import trov_core
from trov_effects import CallFailed, resilient

POLICY = {"defaults": {"llm": {"timeout": "3s",
                               "retry": {"attempts": 3, "schedule": "fixed(10ms)"}}}}


@pytest.fixture
def core():
    core = trov_core.TrovCore()
    core.configure(POLICY)
    return core


def test_openai_sync_call_waits_out_a_rate_limit(core, fault_server):
    client = openai.OpenAI(base_url=fault_server.url("llm", bad=1, rest="/v1"),
                           api_key="test", max_retries=0)

    @resilient(core, target="llm:openai", op="chat.completions", idempotent=True)
    def ask(prompt: str) -> ChatCompletion:
        return client.chat.completions.create(
            model="gpt-test", messages=[{"role": "user", "content": prompt}])

    started = time.monotonic()
    answer = ask("hello")
    assert isinstance(answer, ChatCompletion)
    assert answer.choices[0].message.content == "answer 2"
    assert time.monotonic() - started >= 0.9  # Retry-After: 1
    counters = core.report()["targets"]["llm:openai"]
    assert counters["attempts"] == 2 and counters["retries"] == 1


def test_anthropic_async_call_waits_out_a_rate_limit(core, fault_server):
    client = anthropic.AsyncAnthropic(base_url=fault_server.url("llm", bad=1),
                                      api_key="test", max_retries=0)

    @resilient(core, target="llm:anthropic", op="messages.create", idempotent=True)
    async def ask(prompt: str) -> Message:
        return await client.messages.create(
            model="claude-test", max_tokens=10, messages=[{"role": "user", "content": prompt}])

    started = time.monotonic()
    answer = asyncio.run(ask("hello"))
    assert isinstance(answer, Message) and answer.content[0].text == "answer 2"
    assert time.monotonic() - started >= 0.9


def test_a_rate_limit_that_outlasts_the_retries_raises_the_sdks_error_as_cause(core, fault_server):
    core.configure({"defaults": {"llm": {"retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}})
    client = openai.OpenAI(base_url=fault_server.url("llm", bad=9, rest="/v1"),
                           api_key="test", max_retries=0)

    @resilient(core, target="llm:openai", op="chat.completions", idempotent=True)
    def ask() -> ChatCompletion:
        return client.chat.completions.create(model="m", messages=[])

    with pytest.raises(CallFailed) as info:
        ask()
    assert info.value.http_status == 429 and info.value.code == "TROV-E010"
    assert info.value.outcome["waits_ms"][0] >= 1000
    assert isinstance(info.value.__cause__, openai.RateLimitError)


def test_a_slow_async_answer_is_cut_off_at_the_policy_timeout(core, fault_server):
    core.configure({"defaults": {"llm": {"timeout": "300ms",
                                         "retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}})
    client = openai.AsyncOpenAI(base_url=fault_server.url("slow", bad=9, rest="/v1"),
                                api_key="test", max_retries=0)

    @resilient(core, target="llm:openai", op="chat.completions", idempotent=True)
    async def ask() -> ChatCompletion:
        return await client.chat.completions.create(model="m", messages=[])

    started = time.monotonic()
    with pytest.raises(CallFailed) as info:
        asyncio.run(ask())
    assert info.value.code == "TROV-E011" and info.value.error_class == "timeout"
    assert time.monotonic() - started < 4
