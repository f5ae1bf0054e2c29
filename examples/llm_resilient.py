"""An OpenAI SDK call with retries, Retry-After, a per-attempt time-out, a rate limit
and a circuit breaker, through trov_core and @resilient. Runs offline:
    .venv/bin/python examples/llm_resilient.py
"""

import asyncio
import time

import openai
from openai.types.chat import ChatCompletion

import trov_core
from fake_llm import fake_openai_server
from trov_effects import resilient

core = trov_core.TrovCore()
core.configure({"target": {"llm:openai": {
    "timeout": "1s",
    "retry": {"attempts": 5, "schedule": "exp(100ms, x2, max 5s, jitter)"},
    "rate": "5/s",
    "breaker": {"failures": 5, "cooldown": "30s"},
}}})


async def main(base_url: str) -> None:
    client = openai.AsyncOpenAI(base_url=base_url, api_key="offline", max_retries=0)

    @resilient(core, target="llm:openai", op="chat.completions", idempotent=True)
    async def ask(prompt: str) -> ChatCompletion:
        return await client.chat.completions.create(
            model="gpt-4o-mini", messages=[{"role": "user", "content": prompt}])

    started = time.monotonic()
    answer = await ask("Say hello")
    print(f"{type(answer).__name__}: {answer.choices[0].message.content!r} "
          f"after {time.monotonic() - started:.1f}s")


if __name__ == "__main__":
    with fake_openai_server() as url:
        asyncio.run(main(url))
