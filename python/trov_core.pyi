"""The `trov_core` extension module.

The record types below (Request, AttemptResult, Outcome, ...) exist for type checkers
only: import them under `typing.TYPE_CHECKING` (or with postponed annotations).
"""

from collections.abc import Awaitable, Callable, Coroutine, Mapping, Sequence
from typing import Any, Literal, NotRequired, TypedDict

ErrorClass = Literal["conn", "timeout", "http", "cancelled", "other"]
BreakerState = Literal["closed", "open"]

class Request(TypedDict):
    """The envelope of one call."""

    v: int
    target: str
    op: str
    idempotent: NotRequired[bool]
    args_hash: NotRequired[str | None]

class AttemptOk(TypedDict):
    """A successful attempt: the call's response as a JSON-shaped value."""

    status: Literal["ok"]
    payload: Any

# "class" is a keyword, so the failed attempt is declared in the functional form.
AttemptError = TypedDict(
    "AttemptError",
    {
        "status": Literal["error"],
        "class": ErrorClass,
        "http_status": NotRequired[int],
        "retry_after_ms": NotRequired[int],
        "message": NotRequired[str],
        "original": NotRequired[Any],
    },
)

AttemptResult = AttemptOk | AttemptError
"""What an effect returns for one attempt."""

OutcomeError = TypedDict(
    "OutcomeError",
    {
        "code": str,
        "class": ErrorClass,
        "http_status": NotRequired[int],
        "message": str,
        "original": NotRequired[Any],
    },
)

class Outcome(TypedDict):
    """The result of one call. `payload` is there on success, `error` on failure;
    `replayed` only for a call made inside a flow."""

    v: int
    result: Literal["ok", "error"]
    payload: NotRequired[Any]
    error: NotRequired[OutcomeError]
    attempts: int
    from_cache: bool
    waits_ms: list[int]
    throttled: bool
    throttle_wait_ms: int
    breaker: BreakerState
    trace_id: str
    replayed: NotRequired[bool]

class TargetReport(TypedDict):
    attempts: int
    breaker_opens: int
    breaker_state: BreakerState
    cache_hits: int
    calls: int
    failures: int
    retries: int
    successes: int
    throttled: int

class Report(TypedDict):
    clock_ms: int
    targets: dict[str, TargetReport]
    v: int

class FlowInfo(TypedDict):
    """What `enter_flow` returns."""

    flow_id: str
    replay: bool  # the flow was completed at entry: every step replays
    status: Literal["running", "completed", "failed"]  # the status at entry

class StepRecord(TypedDict):
    """One journaled step, as `steps_for_flow` lists it."""

    attempt: int
    ended_at: int | None
    kind: Literal["effect", "time", "random", "subprocess", "marker"]
    payload: Any
    started_at: int
    status: Literal["ok", "error", "running"]
    step_key: str

class FlowRecord(TypedDict):
    """One flow, as `flows_by_entrypoint` lists it."""

    args_hash: str
    code_hash: str | None
    created_at: int
    entrypoint: str
    flow_id: str
    status: Literal["running", "completed", "failed", "dead"]
    updated_at: int

class FlowScope:
    """A durable flow for a `with` or `async with` block (see TrovCore.flow)."""

    flow_id: str | None
    replay: bool | None
    status: str | None
    result: bytes | None
    # Set by trov_effects.durable before entering / before leaving: the bytes kept
    # with the entry (its arguments) and the bytes recorded as its result.
    _record: bytes | None
    _result: bytes | None
    def __enter__(self) -> FlowScope: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: object) -> bool: ...
    async def __aenter__(self) -> FlowScope: ...
    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: object) -> bool: ...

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
    def report(self) -> Report: ...
    def layer(self, target: str, key: str) -> Any: ...
    def resolve_target(
        self,
        method: str | None,
        host: str,
        scheme: str | None = None,
        port: int | None = None,
        path: str | None = None,
    ) -> str: ...
    def resolved_layers(self, target: str) -> list[str]: ...
    @staticmethod
    def known_llm_hosts() -> list[tuple[str, str]]: ...
    @property
    def persistent(self) -> bool: ...
    @property
    def flow_open(self) -> bool: ...
    def advance_clock(self, ms: int) -> None: ...
    def flush_events(self) -> None: ...
    # Durable flows (a handle made with a journal_path).
    def enter_flow(
        self,
        entrypoint: str,
        args_hash: str,
        code_hash: str | None = None,
        explicit_key: str | None = None,
        lease_ms: int | None = None,
    ) -> FlowInfo: ...
    def exit_flow(self, status: Literal["completed", "failed"]) -> None: ...
    def incomplete_flows(self, expired: bool = True) -> list[FlowRecord]: ...
    def revive_flow(self, flow_id: str) -> None: ...
    def cancel_flow(self, flow_id: str) -> None: ...
    def _flow_record(self, flow_id: str) -> bytes | None: ...
    def flow(
        self,
        entrypoint: str,
        args_hash: str,
        *,
        explicit_key: str | None = None,
        code_hash: str | None = None,
        lease_ms: int | None = None,
    ) -> FlowScope: ...
    def journal_time(self, key: str, now_ms: int) -> int: ...
    def journal_random(self, key: str, data: bytes | Sequence[int]) -> bytes: ...
    def recorded_idempotency_key(self, step_key: str) -> str | None: ...
    def steps_for_flow(self, flow_id: str) -> list[StepRecord]: ...
    def flows_by_entrypoint(self, entrypoint: str) -> list[FlowRecord]: ...
