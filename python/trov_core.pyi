"""The `trov_core` extension module."""

from typing import Any, Awaitable, Callable, Coroutine, Literal, Mapping, Sequence, TypedDict

Request = Mapping[str, Any]
AttemptResult = Mapping[str, Any]
Outcome = dict[str, Any]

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
    def journal_time(self, key: str, now_ms: int) -> int: ...
    def journal_random(self, key: str, data: bytes | Sequence[int]) -> bytes: ...
    def recorded_idempotency_key(self, step_key: str) -> str | None: ...
    def steps_for_flow(self, flow_id: str) -> list[StepRecord]: ...
    def flows_by_entrypoint(self, entrypoint: str) -> list[FlowRecord]: ...
