"""The `trov_core` extension module."""

from typing import Any, Awaitable, Callable, Coroutine, Mapping

Request = Mapping[str, Any]
AttemptResult = Mapping[str, Any]
Outcome = dict[str, Any]

class TrovCoreError(Exception):
    """Trov core error. Carries the stable `code` ("TROV-E0NN") and `message` as attributes."""

    code: str
    message: str

class TrovCore:
    """Handle on the native core: the engine, its runtime and the active flow."""

    def __init__(self, paused: bool = False, journal_path: str | None = None) -> None: ...
    def execute(
        self,
        request: Request,
        effect: Callable[[int], AttemptResult],
        idempotency_key: str | None = None,
    ) -> Outcome: ...
    def execute_async(
        self,
        request: Request,
        effect: Callable[[int], Awaitable[AttemptResult]],
        idempotency_key: str | None = None,
    ) -> Coroutine[Any, Any, Outcome]: ...
    def configure(self, policy: Mapping[str, Any]) -> None: ...
    def report(self) -> dict[str, Any]: ...
    def layer(self, target: str, key: str) -> Any: ...
    def resolve_target(
        self,
        method: str | None,
        host: str,
        scheme: str | None = None,
        port: int | None = None,
        path: str | None = None,
    ) -> str: ...
    @staticmethod
    def known_llm_hosts() -> list[tuple[str, str]]: ...
    @property
    def persistent(self) -> bool: ...
    def advance_clock(self, ms: int) -> None: ...
    def flush_events(self) -> None: ...
