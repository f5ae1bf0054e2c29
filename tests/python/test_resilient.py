"""@resilient: the function's own value back, failures as exceptions, and the JSON
form that a cache hit or a replay rebuilds the value from, made only when something
keeps the value."""

from __future__ import annotations

import asyncio
import dataclasses
import datetime
import decimal
import enum
import json
import re
import sys
import threading
import uuid
from typing import Optional

import openai.types.chat
import pydantic
import pytest
import requests
import typing_extensions

import trov_core
import trov_effects as fx
from trov_effects import CallFailed, resilient

RETRY = {"defaults": {"outbound": {"retry": {"attempts": 3, "schedule": "fixed(1ms)"}}}}


class Colour(enum.Enum):
    RED = "red"


@dataclasses.dataclass
class Point:
    x: int
    y: float


@dataclasses.dataclass
class Shape:
    name: str
    points: list[Point]
    colour: Colour
    origin: Optional[Point] = None  # noqa: UP045 - the old spelling is decoded too
    tags: tuple[str, ...] = ()
    scale: dict[str, float] = dataclasses.field(default_factory=dict)


class Item(pydantic.BaseModel):
    id: int
    shape: Shape
    note: str | None = None


@pytest.fixture
def core():
    core = trov_core.TrovCore()
    core.configure(RETRY)
    return core


SHAPE = Shape("tri", [Point(0, 0.5), Point(1, 2.0)], Colour.RED, origin=Point(3, 4.0),
              tags=("a", "b"), scale={"x": 1.5})
COMPLETION = openai.types.chat.ChatCompletion.model_validate({
    "id": "c1", "object": "chat.completion", "created": 1, "model": "m",
    "choices": [{"index": 0, "finish_reason": "stop",
                 "message": {"role": "assistant", "content": "hi"}}]})


@pytest.mark.parametrize(("tp", "value"), [
    (Shape, SHAPE),
    (Item, Item(id=1, shape=SHAPE)),
    (list[Point], [Point(1, 1.0), Point(2, 2.0)]),
    (dict[str, Point], {"p": Point(1, 1.0)}),
    (Point | None, None),
    (Optional[Item], Item(id=2, shape=SHAPE, note="n")),  # noqa: UP045
    (openai.types.chat.ChatCompletion, COMPLETION),
    (float, 2.0),
])
def test_values_survive_encode_json_decode(tp, value):
    data = json.loads(json.dumps(fx.to_json(value)))
    back = fx.from_json(tp, data)
    assert back == value and type(back) is type(value)


@pytest.mark.parametrize(("value", "where"), [
    (object(), "value"),
    ({"a": [1, {2: "x"}]}, "value['a'][1]"),
    (Point(1, b"raw"), "value.y"),
])
def test_unencodable_values_name_where_they_fail(value, where):
    with pytest.raises(TypeError, match=re.escape(f"cannot encode {where}:")):
        fx.to_json(value)


def test_from_json_refuses_a_value_of_the_wrong_shape():
    with pytest.raises(TypeError):
        fx.from_json(list[Point], {"x": 1})
    with pytest.raises(pydantic.ValidationError):
        fx.from_json(Item, {"id": "not a number", "shape": {}})


def test_returns_the_functions_own_object_after_retries(core):
    calls = []

    @resilient(core, target="svc", op="make shape", idempotent=True)
    def make(n: int) -> Shape:
        calls.append(n)
        if len(calls) < 3:
            raise ConnectionResetError("reset")
        return SHAPE

    assert make(7) is SHAPE
    assert calls == [7, 7, 7]
    assert make.__name__ == "make"
    assert core.report()["targets"]["svc"]["attempts"] == 3


def test_an_async_function_returns_its_own_object(core):
    calls = []

    @resilient(core, target="svc", idempotent=True)
    async def fetch(name: str) -> Item:
        calls.append(name)
        await asyncio.sleep(0)
        if len(calls) == 1:
            raise TimeoutError("slow")
        return Item(id=len(calls), shape=SHAPE)

    item = asyncio.run(fetch("x"))
    assert isinstance(item, Item) and item.id == 2 and calls == ["x", "x"]


@pytest.mark.parametrize("is_async", [False, True])
def test_a_failed_call_raises_with_the_outcome_chained_to_the_last_exception(core, is_async):
    errors = [ConnectionResetError("first"), TimeoutError("second"), ConnectionError("third")]

    def body():
        raise errors[core.report()["targets"]["down"]["attempts"] - 1]

    if is_async:
        @resilient(core, target="down", op="GET /down", idempotent=True)
        async def fn() -> int:
            body()
            return 1  # pragma: no cover

        run = lambda: asyncio.run(fn())  # noqa: E731
    else:
        @resilient(core, target="down", op="GET /down", idempotent=True)
        def fn() -> int:
            body()
            return 1  # pragma: no cover

        run = fn
    with pytest.raises(CallFailed) as info:
        run()
    exc = info.value
    assert exc.__cause__ is errors[2]
    assert exc.code == "TROV-E010" and exc.error_class == "conn"
    assert exc.outcome["attempts"] == 3 and exc.outcome["result"] == "error"
    assert str(exc).startswith("TROV-E010: GET /down failed 3/3 attempts (last: conn).")
    assert "ConnectionError: third" in exc.message


def test_a_call_that_is_not_idempotent_runs_once(core):
    calls = []

    @resilient(core, target="svc", op="POST /charge")
    def charge() -> None:
        calls.append(1)
        raise ConnectionResetError("reset")

    with pytest.raises(CallFailed) as info:
        charge()
    assert info.value.code == "TROV-E014" and calls == [1]


def test_an_http_status_error_carries_its_status(core):
    import httpx

    request = httpx.Request("GET", "http://h/x")
    response = httpx.Response(503, request=request)

    @resilient(core, target="svc", idempotent=True)
    def get() -> int:
        response.raise_for_status()
        return 1  # pragma: no cover

    with pytest.raises(CallFailed) as info:
        get()
    assert info.value.http_status == 503 and info.value.outcome["attempts"] == 3
    assert isinstance(info.value.__cause__, httpx.HTTPStatusError)


@dataclasses.dataclass
class Dated:
    day: datetime.date
    raw: bytes


class Stamp(typing_extensions.TypedDict):
    id: uuid.UUID
    amount: decimal.Decimal
    at: datetime.datetime
    colour: Colour


class Opaque:
    """A type that neither pydantic nor the fallback codec can store."""


DATED = Dated(datetime.date(2026, 12, 13), b"\xff\x00raw")
STAMP = Stamp(id=uuid.UUID(int=7), amount=decimal.Decimal("1.10"),
              at=datetime.datetime(2026, 12, 13, 8, 30, tzinfo=datetime.UTC), colour=Colour.RED)
CACHED = {"target": {"kept": {"cache": {"ttl": "1m"}}}}


def response():
    r = requests.Response()
    r.status_code, r._content = 200, b"\x89PNG"
    return r


def decorated(core, returns, value, calls, *, is_async=False, **options):
    """A function returning value, annotated `returns` (None: not annotated),
    counting its calls."""
    if is_async:
        async def fn():
            calls.append(1)
            return value
    else:
        def fn():
            calls.append(1)
            return value
    if returns is not None:
        fn.__annotations__["return"] = returns
    return resilient(core, idempotent=True, **options)(fn)


@pytest.mark.parametrize("is_async", [False, True])
@pytest.mark.parametrize(("returns", "value"), [
    (bytes, b"\xff\xfe"),
    (datetime.datetime, datetime.datetime(2026, 1, 2, 3, 4)),
    (Dated, DATED),
    (requests.Response, response()),
    (None, Opaque()),
    (None, ("a", 1)),
])
def test_a_value_nothing_keeps_comes_back_as_it_is(core, is_async, returns, value):
    # No flow, and no cache for this target: whatever the type, never encoded.
    calls = []
    fn = decorated(core, returns, value, calls, is_async=is_async, target="svc", args_hash=lambda: "k")
    got = asyncio.run(fn()) if is_async else fn()
    assert got is value and calls == [1]


@pytest.mark.parametrize(("returns", "value"), [
    (Dated, DATED),
    (Stamp, STAMP),
    (list[uuid.UUID], [uuid.UUID(int=1)]),
    (bytes, b"\xff\xfe"),
    (decimal.Decimal, decimal.Decimal("3.14")),
    (Colour, Colour.RED),
])
def test_a_cache_hit_rebuilds_the_value_from_its_annotation(core, returns, value):
    core.configure(CACHED)
    calls = []
    fn = decorated(core, returns, value, calls, target="kept", args_hash=lambda: "k")
    assert fn() is value
    again = fn()
    assert again == value and type(again) is type(value) and calls == [1]


def test_a_replay_rebuilds_the_value_and_a_flow_needs_its_json_form(jcore):
    calls = []
    fn = decorated(jcore, Dated, DATED, calls, target="svc")
    jcore.enter_flow("dated", args_hash="a")
    assert jcore.flow_open and fn() is DATED
    jcore.exit_flow("completed")
    assert not jcore.flow_open
    assert jcore.enter_flow("dated", args_hash="a")["replay"]
    assert fn() == DATED and calls == [1]
    jcore.exit_flow("completed")


@pytest.mark.parametrize(("value", "refused"), [({"a": [1]}, False), (Opaque(), True)])
def test_a_flow_opened_while_the_function_runs_needs_its_json_form(jcore, value, refused):
    # Opened by another thread after the call started, when nothing kept its value
    # yet: the value is kept for the journal all the same (or refused, as in a flow).
    def opens_a_flow():
        thread = threading.Thread(target=jcore.enter_flow, args=("late", "a"))
        thread.start()
        thread.join()
        return value

    fn = resilient(jcore, target="svc")(opens_a_flow)
    if refused:
        with pytest.raises(TypeError, match="the open flow's journal"):
            fn()
    else:
        assert fn() is value
    jcore.exit_flow("failed")


@pytest.mark.parametrize(("returns", "named"), [
    (requests.Response, "requests.models.Response"),
    (Opaque, "test_resilient.Opaque"),
    (list[Opaque], "list[test_resilient.Opaque]"),
])
def test_a_type_that_cannot_be_kept_is_refused_before_the_call(core, jcore, returns, named):
    core.configure(CACHED)
    calls = []
    fn = decorated(core, returns, Opaque(), calls, target="kept", args_hash=lambda: "k")
    with pytest.raises(TypeError) as info:
        fn()
    assert calls == []
    message = str(info.value)
    assert named in message and "the response cache" in message
    assert "pass encode= and decode=" in message
    # The same function without an args_hash is not cached, and runs.
    decorated(core, returns, "live", calls, target="kept")()
    # In a flow, the journal needs the JSON form.
    flow_fn = decorated(jcore, returns, Opaque(), calls, target="svc")
    jcore.enter_flow("opaque", args_hash="a")
    with pytest.raises(TypeError, match="the open flow's journal"):
        flow_fn()
    jcore.exit_flow("failed")
    assert calls == [1]


@pytest.mark.parametrize(("returned", "returns", "named"), [
    (object(), object, "object"),
    (SHAPE, None, "test_resilient.Shape"),
    (("a", 1), None, "tuple"),
])
def test_a_kept_value_that_could_not_be_rebuilt_fails_at_the_call(core, returned, returns, named):
    core.configure(CACHED)
    calls = []
    fn = decorated(core, returns, returned, calls, target="kept", args_hash=lambda: "k")
    with pytest.raises(TypeError, match=re.escape(
            f"fn() returned {named}, which the response cache keeps as JSON, but its return "
            "annotation does not say how to rebuild it")):
        fn()
    assert calls == [1], "an encoding failure must not call the function again"


def test_without_pydantic_dataclasses_still_rebuild_and_dates_are_refused(core, monkeypatch):
    monkeypatch.setitem(sys.modules, "pydantic", None)  # `import pydantic` fails
    core.configure(CACHED)
    calls = []
    shape = decorated(core, Shape, SHAPE, calls, target="kept", args_hash=lambda: "s")
    assert shape() is SHAPE and shape() == SHAPE and calls == [1]
    dated = decorated(core, Dated, DATED, calls, target="kept", args_hash=lambda: "d")
    with pytest.raises(TypeError, match="datetime.date is not JSON.*install pydantic"):
        dated()
    assert calls == [1]


def test_a_polled_call_hands_its_value_to_the_poll_judge(paused):
    paused.configure({"target": {"jobs": {"poll": {
        "interval": "1s", "deadline": "1m", "until": {"field": "state", "terminal": ["done"]}}}}})
    states = iter(["running", "running", "done"])

    @resilient(paused, target="jobs", op="GET /job", idempotent=True)
    def job() -> dict:
        return {"state": next(states)}

    assert job() == {"state": "done"}
    assert paused.report()["targets"]["jobs"]["attempts"] == 3


def test_custom_encode_and_decode(core):
    class Token:
        def __init__(self, text):
            self.text = text

    core.configure(CACHED)

    @resilient(core, target="kept", args_hash=lambda: "t", encode=lambda t: t.text, decode=Token)
    def token() -> Token:
        return Token("abc")

    first = token()
    again = token()  # from the cache, through decode
    assert again.text == "abc" and again is not first


def test_a_cache_hit_returns_the_value_rebuilt_from_its_json_form(core):
    core.configure({"target": {"shapes": {"cache": {"ttl": "1m"}}}})
    calls = []

    @resilient(core, target="shapes", idempotent=True, args_hash=lambda name: f"shape:{name}")
    def shape(name: str) -> Item:
        calls.append(name)
        return Item(id=len(calls), shape=SHAPE)

    first = shape("tri")
    second = shape("tri")
    assert calls == ["tri"]
    assert second == first and second is not first and isinstance(second, Item)
    assert core.report()["targets"]["shapes"]["cache_hits"] == 1


def test_a_plain_json_value_needs_no_annotation(core):
    core.configure({"target": {"plain": {"cache": {"ttl": "1m"}}}})

    @resilient(core, target="plain", args_hash=lambda: "k")
    def value():
        return {"b": [1, 2.5, None], "a": "x"}

    assert value() == value() == {"a": "x", "b": [1, 2.5, None]}
