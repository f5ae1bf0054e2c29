"""The same OpenAI SDK call as llm_resilient.py, with stamina (retries), aiolimiter
(rate limit) and pybreaker (circuit breaker). Runs offline:
    .venv/bin/python examples/llm_peers.py
"""

import asyncio
import email.utils
import time

import openai
import pybreaker
import stamina
from aiolimiter import AsyncLimiter
from openai.types.chat import ChatCompletion

from fake_llm import fake_openai_server

limiter = AsyncLimiter(5, 1)
breaker = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=30)


def retry_wait(exc: BaseException) -> bool | float:
    """Whether to retry, or how long the server asked us to wait."""
    if isinstance(exc, openai.APIStatusError):
        if exc.status_code != 429 and exc.status_code < 500:
            return False
        header = exc.response.headers.get("retry-after")
        if header is None:
            return True
        if header.strip().isdigit():
            return float(header)
        try:
            return max(0.0, email.utils.parsedate_to_datetime(header).timestamp() - time.time())
        except (TypeError, ValueError):
            return True
    return isinstance(exc, openai.APIConnectionError)  # includes APITimeoutError


async def main(base_url: str) -> None:
    client = openai.AsyncOpenAI(base_url=base_url, api_key="offline", max_retries=0, timeout=1.0)

    @stamina.retry(on=retry_wait, attempts=5, wait_initial=0.1, wait_max=5.0)
    async def ask(prompt: str) -> ChatCompletion:
        async with limiter:
            with breaker.calling():
                return await client.chat.completions.create(
                    model="gpt-4o-mini", messages=[{"role": "user", "content": prompt}])

    started = time.monotonic()
    answer = await ask("Say hello")
    print(f"{type(answer).__name__}: {answer.choices[0].message.content!r} "
          f"after {time.monotonic() - started:.1f}s")


if __name__ == "__main__":
    with fake_openai_server() as url:
        asyncio.run(main(url))
