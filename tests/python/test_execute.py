"""The synchronous call path as Python code sees it."""

import collections
import collections.abc
import enum
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import trov_core
from conftest import fixed_message, ok, req

OUTCOME_KEYS = ["v", "result", "attempts", "from_cache", "waits_ms", "throttled",
                "throttle_wait_ms", "breaker", "trace_id"]


def test_module_surface():
    assert trov_core.__doc__ == "The `trov_core` extension module."
    assert issubclass(trov_core.TrovCoreError, Exception)
    assert trov_core.TrovCoreError.__module__ == "trov_core"
    assert "`code`" in trov_core.TrovCoreError.__doc__
    assert trov_core.TrovCore.__doc__.startswith("TrovCore(paused=False, journal_path=None)")


def test_success_outcome_shape_and_sorted_payload(core):
    out = core.execute(req(), ok({"b": {"z": 1, "y": 2}, "a": [1, 2.5, None, True]}))
    assert list(out) == OUTCOME_KEYS[:2] + ["payload"] + OUTCOME_KEYS[2:]
    assert out["result"] == "ok" and out["attempts"] == 1 and out["breaker"] == "closed"
    assert list(out["payload"]) == ["a", "b"] and list(out["payload"]["b"]) == ["y", "z"]
    assert out["payload"]["a"] == [1, 2.5, None, True]


def test_outcomes_share_nothing_a_caller_can_change(core):
    first = core.execute(req(), ok({"n": 1}))
    first["waits_ms"].append(5)
    first["attempts"] = 99
    first["payload"]["n"] = 2
    first["extra"] = True
    second = core.execute(req(), ok({"n": 1}))
    assert second["waits_ms"] == [] and second["attempts"] == 1 and "extra" not in second
    assert second["payload"] == {"n": 1} and second["waits_ms"] is not first["waits_ms"]


def _nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


class _Color(enum.IntEnum):
    RED = 1


class _Text(str):
    pass


def _shape(v):
    """A value's exact types, key order and contents, NaN included, as a flat list
    (deep values compare without deep recursion)."""
    out, stack = [], [v]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            out.append(("dict", type(v).__name__, [(k, type(k).__name__) for k in v]))
            stack.extend(reversed(list(v.values())))
        elif isinstance(v, (list, tuple)):
            out.append((type(v).__name__, len(v)))
            stack.extend(reversed(v))
        else:
            out.append((type(v).__name__, repr(v)))
    return out


_PAYLOADS = {
    "nested": {"b": {"z": 1, "é": 2, "Z": 3, "a": (1, [2, {"y": None, "x": True}])}, "a": []},
    "numbers": [2**64 - 1, -2**63, 0.0, -0.0, float("inf"), float("nan"), 1e308],
    "subclasses": {"k": _Color.RED, _Text("t"): _Text("v"), "o": collections.OrderedDict(b=1, a=2)},
    "deep": _nested(1024),
    "too big": [2**64],
    "too deep": _nested(1025),
    "lone surrogate": {"s": "\ud800"},
    "not a str key": {1: 2},
}


@pytest.mark.parametrize("name", list(_PAYLOADS))
def test_payloads_come_back_the_same_whichever_path_reads_them(core, name):
    """The plain result shape is read by a one-pass copy; a result mapping of another
    type, and a polled call, go through the general converter. Both must agree."""
    _compare_paths(core, _PAYLOADS[name])


def _compare_paths(core, payload):
    Result = type("Result", (dict,), {})
    core.configure({"target": {"polled": {"poll": {"interval": "1ms", "deadline": "1s",
                                                   "until": {"field": "none", "terminal": ["x"]}}}}})
    fast = core.execute(req(), lambda n: {"status": "ok", "payload": payload})
    general = core.execute(req(), lambda n: Result(status="ok", payload=payload))
    polled = core.execute(req("polled", op="GET /x", idempotent=True),
                          lambda n: {"status": "ok", "payload": payload})
    assert fast["result"] == general["result"] == polled["result"]
    if fast["result"] == "ok":
        assert _shape(fast["payload"]) == _shape(general["payload"]) == _shape(polled["payload"])
        assert fast["payload"] is not payload
    else:
        assert fast["error"]["message"] == general["error"]["message"] == polled["error"]["message"]


def test_raising_effect_is_an_attempt_error(core):
    def effect(n):
        raise ValueError("bad thing")

    out = core.execute(req(op="GET /v"), effect)
    assert list(out) == OUTCOME_KEYS[:2] + ["error"] + OUTCOME_KEYS[2:]
    assert out["result"] == "error" and out["attempts"] == 1
    err = out["error"]
    assert list(err) == ["code", "class", "message"]
    assert err["code"] == "TROV-E015" and err["class"] == "other"
    assert "effect callback raised: ValueError: bad thing" in err["message"]
    assert err["message"].startswith("GET /v failed (other); error class is not retryable per policy.")


@pytest.mark.parametrize("result, reason", [
    ({"status": "ok"}, "missing field `payload`"),
    (42, "invalid type: integer `42`"),
    ({"status": "error", "class": "bogus"}, "unknown variant `bogus`"),
    ({"status": "ok", "payload": b"raw"}, "unsupported type bytes"),
    ({"status": "ok", "payload": {1: "x"}}, "mapping key must be a str"),
    (None, "invalid type: null"),
])
def test_garbage_results_are_attempt_errors(core, result, reason):
    out = core.execute(req(), lambda n: result)
    msg = out["error"]["message"]
    assert out["error"]["class"] == "other"
    assert "effect result is not a valid attempt result: " in msg and reason in msg


def test_http_error_without_message_has_no_doubled_period(core):
    out = core.execute(req(op="GET /h"), lambda n: {"status": "error", "class": "http", "http_status": 503,
                                                    "original": {"raw": [1]}})
    err = out["error"]
    assert err["message"] == "GET /h failed (http 503); error class is not retryable per policy." \
        or err["code"] != "TROV-E015"
    assert err["http_status"] == 503 and err["original"] == {"raw": [1]}
    assert list(err) == ["code", "class", "http_status", "message", "original"]


class Twin(str):
    # Hashes apart from the plain str with the same text, so a dict holds both.
    __hash__ = object.__hash__


@pytest.mark.parametrize("request_obj, prefix", [
    ({"v": 1, "target": "t"}, "request envelope invalid: missing field `op`"),
    ({"v": 1, "target": "t", "op": "o", "idempotent": "yes"}, "request envelope invalid: invalid type"),
    ({"v": -1, "target": "t", "op": "o"}, "request envelope invalid: invalid value"),
    ([1, 2], "request envelope invalid: invalid type: sequence"),
    ({"v": 1, "target": "t", "op": "o", "x": b"b"}, "request envelope not decodable: unsupported type bytes"),
    ({"v": 1, "target": "t", "op": "o", "x": {1, 2}}, "request envelope not decodable: unsupported type set"),
    ({"v": 1, "target": "t", "op": "o", 3: 1}, "request envelope not decodable: mapping key must be a str"),
    ({"v": 1, "target": "t", "op": "o", "x": 2 ** 64}, "request envelope not decodable: integer does not fit"),
    ({"v": 1, "target": "t", "op": "o", "x": -(2 ** 63) - 1}, "request envelope not decodable: integer does not fit"),
    ({"v": 1, "target": "t", "op": "o", "x": "\ud800"}, "request envelope not decodable: string is not valid"),
    ({"v": 1, "target": "t", "op": "o", Twin("op"): "p"}, "request envelope not decodable: mapping has the key `op` twice"),
])
def test_bad_envelopes_raise_e003(core, request_obj, prefix):
    called = []
    with pytest.raises(trov_core.TrovCoreError) as info:
        core.execute(request_obj, lambda n: called.append(n))
    assert info.value.code == "TROV-E003"
    assert info.value.message.startswith(prefix), info.value.message
    assert str(info.value) == "TROV-E003: " + info.value.message
    assert called == []


def test_converter_refuses_cycles_and_deep_nesting_without_crashing(core):
    cyclic = {"a": []}
    cyclic["a"].append(cyclic)
    deep = []
    cur = deep
    for _ in range(2000):
        cur.append([])
        cur = cur[0]
    ok_depth = []
    cur = ok_depth
    for _ in range(1000):
        cur.append([])
        cur = cur[0]
    for payload, reason in [(cyclic, "reference cycle"), (deep, "nested deeper than 1024")]:
        with pytest.raises(trov_core.TrovCoreError, match=reason):
            core.execute(req(x=payload), ok())
        out = core.execute(req(), ok(payload))
        assert reason in out["error"]["message"]
    assert core.execute(req(x=ok_depth), ok(ok_depth))["result"] == "ok"


def test_envelope_extras_and_edge_values(core):
    out = core.execute(req(args_hash=None, extra={"k": [1]}, big=2 ** 64 - 1), ok([2 ** 64 - 1, -(2 ** 63)]))
    assert out["payload"] == [2 ** 64 - 1, -(2 ** 63)]


@pytest.mark.parametrize("args, name", [
    ((req(), ok(), 5), "idempotency_key"),
])
def test_wrong_argument_types_raise_type_error(core, args, name):
    with pytest.raises(TypeError, match=name):
        core.execute(*args)
    with pytest.raises(TypeError, match="paused"):
        trov_core.TrovCore(paused="yes")
    with pytest.raises(TypeError, match="journal_path"):
        trov_core.TrovCore(journal_path=3)


def test_version_check_answers_with_an_outcome(core):
    called = []
    out = core.execute(req(v=2), lambda n: called.append(n))
    assert out["error"] == {"code": "TROV-E004", "class": "other", "message": "unsupported envelope version 2"}
    assert out["attempts"] == 0 and out["breaker"] == "closed" and called == []


def test_payload_outlives_code_that_removes_it_from_the_result(core):
    import collections.abc

    class Empty(collections.abc.Mapping):
        def __getitem__(self, key):
            raise KeyError(key)

        def __iter__(self):
            return iter(())

        def __len__(self):
            return 0

    class Sneaky:
        # Asked for by the Mapping check during conversion.
        @property
        def __class__(self):
            result.pop("payload", None)
            return Empty

        def items(self):
            return []

    result = {}

    def effect(n):
        result.update(status="ok", payload=[Sneaky(), "tail", [1, 2]])
        return result

    assert core.execute(req(), effect)["payload"] == [{}, "tail", [1, 2]]


def test_trace_ids_are_consecutive_per_engine(core):
    ids = [core.execute(req(target=t), ok())["trace_id"] for t in ("a", "b", "a")]
    assert ids == ["t-000001", "t-000002", "t-000003"]
    assert trov_core.TrovCore().execute(req(), ok())["trace_id"] == "t-000001"


def test_nested_call_passes_through(core):
    inner = []

    def effect(n):
        inner.append(core.execute(req(op="inner"), lambda k: {"status": "error", "class": "conn",
                                                                "message": "nope", "retry_after_ms": 5}))
        return {"status": "ok", "payload": n}

    out = core.execute(req(), effect)
    assert out["result"] == "ok" and out["trace_id"] == "t-000001"
    (nested,) = inner
    assert nested["trace_id"] == "t-nested" and nested["attempts"] == 1
    assert nested["error"] == {"code": "TROV-E015", "class": "conn", "message": "nope"}
    # The nested call was not counted by the engine.
    assert core.execute(req(), ok())["trace_id"] == "t-000002"


def test_a_paused_handle_serves_threads_one_call_at_a_time(paused):
    core = paused
    active = []
    overlap = []
    threads_seen = set()

    def effect(n):
        threads_seen.add(threading.get_ident())
        active.append(1)
        if len(active) > 1:
            overlap.append(True)
        time.sleep(0.02)
        active.pop()
        return {"status": "ok", "payload": threading.get_ident()}

    results = []

    def worker():
        for _ in range(5):
            results.append(core.execute(req(), effect))

    ts = [threading.Thread(target=worker) for _ in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert len(results) == 10 and not overlap
    assert all(r["result"] == "ok" for r in results)
    assert {r["payload"] for r in results} == {t.ident for t in ts} == threads_seen
    assert sorted(r["trace_id"] for r in results) == [f"t-{i:06d}" for i in range(1, 11)]


def test_other_threads_run_while_a_call_waits_on_its_effect(core):
    # The GIL is released while the engine runs: a pure-Python thread progresses
    # while the main thread sits in execute (its effect blocks in time.sleep).
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    core.execute(req(), lambda n: (time.sleep(0.1), {"status": "ok", "payload": 1})[1])
    stop.set()
    t.join()
    assert len(ticks) > 10


def test_advance_clock():
    with pytest.raises(trov_core.TrovCoreError) as info:
        trov_core.TrovCore().advance_clock(0)
    assert info.value.code == "TROV-E040"
    assert info.value.message == ("advance_clock requires a paused=True handle (harness only); "
                                  "this handle runs on the real clock")
    p = trov_core.TrovCore(paused=True)
    p.advance_clock(0)
    p.advance_clock(2 ** 64 - 1)
    with pytest.raises((OverflowError, TypeError)):
        p.advance_clock(-1)
    with pytest.raises(TypeError):
        p.advance_clock("5")


class FrameworkStop(BaseException):
    """A test runner's skip/fail: a BaseException that is not an Exception."""


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, FrameworkStop])
def test_stop_exceptions_from_an_effect_propagate(core, exc):
    def effect(n):
        raise exc()

    with pytest.raises(exc):
        core.execute(req(), effect)
    # The handle is still usable afterwards.
    assert core.execute(req(), ok(1))["result"] == "ok"


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_ctrl_c_interrupts_a_call_waiting_for_the_runtime(paused):
    core = paused
    started = threading.Event()
    release = threading.Event()

    def slow(n):
        started.set()
        release.wait(5)
        return {"status": "ok", "payload": 1}

    holder = threading.Thread(target=lambda: core.execute(req(), slow))
    holder.start()
    started.wait(5)
    timer = threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    t0 = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            core.execute(req(), ok())
        assert time.monotonic() - t0 < 2
    finally:
        release.set()
        holder.join()
    assert core.execute(req(), ok(2))["payload"] == 2


def test_calls_of_several_threads_overlap_on_a_real_clock(core):
    # Each effect waits until all five are inside their effects at once; calls
    # that queued behind each other would break the barrier.
    barrier = threading.Barrier(5, timeout=5)

    def effect(n):
        barrier.wait()
        return {"status": "ok", "payload": n}

    results = []
    ts = [threading.Thread(target=lambda: results.append(core.execute(req(), effect))) for _ in range(5)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(10)
    assert [r["result"] for r in results] == ["ok"] * 5
    assert core.report()["targets"]["api.example"]["calls"] == 5


def test_a_long_retry_after_holds_only_its_own_call(core):
    core.configure({"defaults": {"outbound": {"retry": {"attempts": 2}}}})
    asleep = threading.Event()

    def limited(n):
        asleep.set()
        return {"status": "error", "class": "http", "http_status": 429, "retry_after_ms": 3_600_000}

    sleeper = threading.Thread(target=lambda: core.execute(req("limited", idempotent=True), limited),
                               daemon=True)
    sleeper.start()
    assert asleep.wait(5)
    # While that call sleeps out its hour, other calls and the read methods go on.
    assert core.execute(req("other"), ok(1))["payload"] == 1
    assert core.report()["targets"]["limited"]["calls"] == 1
    core.configure({})
    assert sleeper.is_alive()


def test_a_log_shipper_whose_effects_log_does_not_deadlock(core):
    """Thread A's call logs while thread B's handler, holding the handler's lock,
    ships a record through a call of its own."""
    shipped = []
    in_emit = threading.Event()

    class Shipper(logging.Handler):
        def emit(self, record):
            if record.name != "app":
                return
            in_emit.set()
            time.sleep(0.05)  # let thread A reach its own log call meanwhile
            shipped.append(core.execute(req("logs"), ok(record.getMessage()))["result"])

    app = logging.getLogger("app")
    handler = Shipper()
    app.addHandler(handler)
    engine = logging.getLogger("trovrun_core.engine")
    engine.addHandler(handler)
    level = engine.level
    engine.setLevel(logging.INFO)

    def logging_effect(n):
        in_emit.wait(5)
        app.warning("from the effect")
        return {"status": "ok", "payload": n}

    try:
        a = threading.Thread(target=lambda: core.execute(req(), logging_effect), daemon=True)
        b = threading.Thread(target=lambda: app.warning("from the program"), daemon=True)
        a.start()
        b.start()
        a.join(10)
        b.join(10)
        assert not a.is_alive() and not b.is_alive()
    finally:
        app.removeHandler(handler)
        engine.removeHandler(handler)
        engine.setLevel(level)
    assert shipped == ["ok", "ok"]


@pytest.mark.parametrize("policy, effect_body", [
    # asleep in a back-off
    ('{"retry": {"attempts": 3, "schedule": "fixed(30s)"}}', 'return {"status": "error", "class": "conn"}'),
    # inside its effect
    ('{}', 'time.sleep(0.2); return {"status": "ok", "payload": 1}'),
], ids=["back-off", "effect"])
def test_daemon_thread_in_a_call_does_not_abort_the_exit(policy, effect_body):
    script = f"""
import gc, threading, time, trov_core
core = trov_core.TrovCore()
core.configure({{"defaults": {{"outbound": {policy}}}}})
request = {{"v": 1, "target": "t", "op": "x", "idempotent": True}}
started = threading.Event()
def effect(n):
    started.set()
    {effect_body}
threading.Thread(target=lambda: core.execute(request, effect), daemon=True).start()
started.wait(5)
class SlowTeardown:  # collected while the interpreter closes, and lets other threads run
    def __del__(self, sleep=time.sleep):
        sleep(0.5)
gc.disable()
cycle = SlowTeardown()
cycle.me = cycle
del cycle
"""
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert "Fatal Python error" not in proc.stderr and "terminate called" not in proc.stderr


def test_spans_reach_python_logging(core, caplog):
    with caplog.at_level(logging.DEBUG, logger="trovrun_core.engine"):
        core.execute(req(target="logged", op="GET /log"), ok(1))
    calls = [r for r in caplog.records if fixed_message(r) == "trov.call"]
    attempts = [r for r in caplog.records if fixed_message(r) == "trov.attempt"]
    assert len(calls) == 1 and len(attempts) == 1
    rec = calls[0]
    assert rec.name == "trovrun_core.engine" and rec.levelno == logging.INFO
    assert (rec.target, rec.op, rec.result, rec.attempts, rec.breaker) == ("logged", "GET /log", "ok", 1, "closed")
    assert rec.trace_id == "t-000001" and rec.duration_ms >= 0
    assert attempts[0].attempt == 1 and attempts[0].result == "ok"
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="trovrun_core.engine"):
        core.execute(req(), ok(1))
    assert not [r for r in caplog.records if r.name.startswith("trovrun_core")]


def test_log_handler_that_makes_a_call_does_not_wait_for_its_own_call(core):
    inner = []

    class Shipper(logging.Handler):
        def emit(self, record):
            if fixed_message(record) == "trov.call" and not inner:
                inner.append(core.execute(req(target="logs"), ok("shipped")))

    logger = logging.getLogger("trovrun_core.engine")
    handler, level = Shipper(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        worker = threading.Thread(target=lambda: inner.append(core.execute(req(), ok("outer"))),
                                  daemon=True)
        worker.start()
        worker.join(5)
        assert not worker.is_alive()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    assert [o["payload"] for o in inner] == ["shipped", "outer"]
    assert inner[0]["trace_id"] == "t-nested"


def test_advance_clock_from_inside_an_effect_does_not_wait_for_its_own_call():
    p = trov_core.TrovCore(paused=True)

    def slow(n):
        p.advance_clock(1500)  # the effect "takes" 1.5 s of virtual time
        return {"status": "ok", "payload": p.report()["clock_ms"]}

    out = p.execute(req(), slow)
    assert out["result"] == "ok" and out["payload"] >= 1500
    assert p.report()["clock_ms"] >= 1500


class _InterruptingMapping(collections.abc.Mapping):
    """A mapping whose items() is interrupted (as by Ctrl-C arriving mid-read)."""

    def __init__(self, exc):
        self._exc = exc

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise self._exc()

    def __len__(self):
        return 1


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_reading_values_propagates(core, exc):
    with pytest.raises(exc):
        core.execute(req(), ok(_InterruptingMapping(exc)))
    with pytest.raises(exc):
        core.execute(req(x=_InterruptingMapping(exc)), ok())
    # An ordinary failure while reading is still a refusal, not an exception.
    out = core.execute(req(), ok(_InterruptingMapping(ValueError)))
    assert "reading the mapping's items failed: ValueError" in out["error"]["message"]


@pytest.mark.parametrize("shape", ["plain dict", "dict subclass"])
def test_payload_nesting_limit_is_the_same_whatever_the_result_shape(core, shape):
    wrap = dict if shape == "plain dict" else type("Result", (dict,), {})
    at_limit = core.execute(req(), lambda n: wrap(status="ok", payload=_nested(1024)))
    assert at_limit["result"] == "ok"
    over = core.execute(req(), lambda n: wrap(status="ok", payload=_nested(1025)))
    assert "nested deeper than 1024" in over["error"]["message"]


class _InterruptingKey(str):
    """Equal in hash to "status"; comparing it raises."""

    def __hash__(self):
        return hash("status")

    def __eq__(self, other):
        raise KeyboardInterrupt


def test_an_interrupt_while_looking_up_the_result_keys_propagates(core):
    with pytest.raises(KeyboardInterrupt):
        core.execute(req(), lambda n: {_InterruptingKey("status"): "ok", "payload": 1})


def test_type_stubs_cover_the_handle():
    import ast
    import pathlib

    stub = pathlib.Path(__file__).resolve().parents[2] / "python" / "trov_core.pyi"
    tree = ast.parse(stub.read_text())
    (cls,) = [c for c in tree.body if isinstance(c, ast.ClassDef) and c.name == "TrovCore"]
    # Private members the stub names for trov_effects' own type checking are not part
    # of the surface.
    stubbed = {n.name for n in cls.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}
    public = {n for n in dir(trov_core.TrovCore) if not n.startswith("_")}
    assert stubbed == public


_ENVELOPES = [
    {"v": 1, "target": "t", "op": "GET /"},
    {"v": 1, "target": "é", "op": "o", "idempotent": True, "args_hash": "h"},
    {"v": 1, "target": "é", "op": "o", "args_hash": None, "idempotent": False},
    {"v": 2, "target": "t", "op": "o"},
    {"v": 2 ** 32, "target": "t", "op": "o"},
    {"v": True, "target": "t", "op": "o"},
    {"v": 1, "target": "t", "op": "o", "idempotent": 1},
    {"v": 1, "target": 5, "op": "o"},
    {"v": 1, "target": "t", "op": "o", "args_hash": 3},
    {"v": 1, "target": "t", "op": "o", "extra": [1]},
    {"v": 1, "target": "\ud800", "op": "o"},
    {"v": 1, "target": "t"},
]


@pytest.mark.parametrize("envelope", _ENVELOPES)
def test_an_envelope_reads_the_same_whichever_path_reads_it(envelope):
    """A plain dict of the known keys is read straight from the dict; anything else
    (here a dict subclass) goes through the general converter. Both must give the
    same request: the same outcomes, cache hits and counters, or the same refusal."""
    seen = []
    for shape in (dict, type("Envelope", (dict,), {})):
        core = trov_core.TrovCore(paused=True)
        core.configure({"target": {"é": {"cache": {"ttl": "1m"}}}})
        try:
            outs = [core.execute(shape(envelope), lambda n: {"status": "ok", "payload": n}) for _ in range(2)]
            seen.append([{k: v for k, v in o.items() if k != "trace_id"} for o in outs] + [core.report()])
        except trov_core.TrovCoreError as e:
            seen.append((e.code, e.message))
    assert seen[0] == seen[1]
