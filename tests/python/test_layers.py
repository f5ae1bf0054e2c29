"""The resilience layers as callers see them: retries, timeouts, polling, rate
limiting, the circuit breaker and the report. Waits run on a paused handle, so
seconds of back-off cost no real time."""

import asyncio
import base64
import json
import logging
import threading

import pytest

import trov_core
from conftest import fixed_message, req

U64_MAX = 2**64 - 1


def err(cls="http", status=503, message="", **extra):
    r = {"status": "error", "class": cls, "message": message}
    if status is not None and cls == "http":
        r["http_status"] = status
    r.update(extra)
    return r


def script(*results):
    """An effect that returns `results` in turn (the last one repeats) and records
    the attempt numbers it was called with."""
    seen = []

    def effect(n):
        seen.append(n)
        return results[min(len(seen), len(results)) - 1]

    effect.seen = seen
    return effect


OK = {"status": "ok", "payload": "fine"}


def with_target(core, target="svc", **layers):
    core.configure({"target": {target: layers}})


def stats(core, target="svc"):
    return core.report()["targets"][target]


# --- attempt loop -------------------------------------------------------------


def test_retries_until_success_with_jittered_waits_and_counters(paused):
    effect = script(err(), err(), OK)
    out = paused.execute(req("svc", idempotent=True), effect)
    assert (out["result"], out["payload"], out["attempts"]) == ("ok", "fine", 3)
    assert effect.seen == [1, 2, 3]
    # Default schedule exp(200ms, x2, max 30s, jitter): 200 then 400, each jittered
    # into [w/2, w].
    w1, w2 = out["waits_ms"]
    assert 100 <= w1 <= 200 and 200 <= w2 <= 400
    r = paused.report()
    assert r["clock_ms"] == w1 + w2
    s = r["targets"]["svc"]
    assert (s["calls"], s["attempts"], s["retries"], s["successes"], s["failures"]) == (1, 3, 2, 1, 0)


@pytest.mark.parametrize("policy, request_extra, results, code, attempts, message", [
    # Retryable but only one attempt allowed.
    ({"retry": {"attempts": 1}}, {"idempotent": True}, [err(message="busy")], "TROV-E010", 1,
     "GET /x failed 1/1 attempts (last: http 503). busy"),
    # Exhausted after three.
    ({}, {"idempotent": True}, [err(message="still busy.")], "TROV-E010", 3,
     "GET /x failed 3/3 attempts (last: http 503). still busy."),
    # Retryable class, but the call is not idempotent.
    ({}, {}, [err("conn", message="refused")], "TROV-E014", 1,
     "GET /x failed (conn). Not retried: call is not idempotent \u2014 observed, not retried. refused"),
    # Not retryable by the default conditions, idempotent or not.
    ({}, {}, [err("other")], "TROV-E015", 1, "GET /x failed (other); error class is not retryable per policy."),
    ({}, {"idempotent": True}, [err(status=404)], "TROV-E015", 1,
     "GET /x failed (http 404); error class is not retryable per policy."),
    # An empty condition list retries nothing; non-retryable wins over exhaustion.
    ({"retry": {"on": []}}, {"idempotent": True}, [err("conn")], "TROV-E015", 1,
     "GET /x failed (conn); error class is not retryable per policy."),
    ({"retry": {"attempts": 1, "on": ["404"]}}, {"idempotent": True}, [err(status=500)], "TROV-E015", 1,
     "GET /x failed (http 500); error class is not retryable per policy."),
])
def test_terminal_decisions(paused, policy, request_extra, results, code, attempts, message):
    with_target(paused, **policy)
    out = paused.execute(req("svc", **request_extra), script(*results))
    e = out["error"]
    assert (e["code"], out["attempts"], e["message"]) == (code, attempts, message)
    assert e["class"] == results[-1]["class"]
    assert len(out["waits_ms"]) == attempts - 1


def test_last_attempt_error_is_reported_with_its_original(paused):
    out = paused.execute(req("svc", idempotent=True),
                         script(err("conn", original={"n": 1}), err(status=502, original={"n": 2})))
    e = out["error"]
    assert (e["code"], e["class"], e["http_status"], e["original"]) == ("TROV-E010", "http", 502, {"n": 2})


def test_retry_after_is_a_floor_for_the_wait(paused):
    with_target(paused, retry={"schedule": "fixed(200ms)"})
    out = paused.execute(req("svc", idempotent=True), script(err(status=429, retry_after_ms=5000), OK))
    assert out["waits_ms"] == [5000]
    out = paused.execute(req("svc", idempotent=True), script(err(status=429, retry_after_ms=50), OK))
    assert out["waits_ms"] == [200]


def test_huge_values_saturate(paused):
    with_target(paused, retry={"attempts": 4294967295, "schedule": "exp(1s, x1e308)"})
    effect = script(err(), err(), err(), OK)
    out = paused.execute(req("svc", idempotent=True), effect)
    assert out["result"] == "ok" and out["attempts"] == 4
    # 1s, then 1e308 s capped at the largest wait, twice.
    assert out["waits_ms"] == [1000, U64_MAX, U64_MAX]
    assert paused.report()["clock_ms"] == U64_MAX
    # The clock is pinned at its end; later calls and waits still work.
    out = paused.execute(req("svc", idempotent=True), script(err(retry_after_ms=U64_MAX), OK))
    assert out["waits_ms"] == [U64_MAX] and out["result"] == "ok"


def test_attempt_spans_carry_the_decision(paused, caplog):
    with caplog.at_level(logging.DEBUG, logger="trovrun_core.engine"):
        paused.execute(req("svc", idempotent=True), script(err(retry_after_ms=700), OK))
    spans = [r for r in caplog.records if fixed_message(r) == "trov.attempt"]
    assert [s.attempt for s in spans] == [1, 2]
    first, second = spans
    assert (first.result, first.__dict__["class"], first.http_status, first.wait_ms) == ("error", "http", 503, 700)
    assert second.result == "ok" and not hasattr(second, "wait_ms")


def test_sync_effect_is_never_cut_off_by_the_timeout(core):
    import time

    def slow(n):
        time.sleep(0.08)
        return OK

    with_target(core, timeout="10ms")
    out = core.execute(req("svc", idempotent=True), slow)
    assert out["result"] == "ok" and out["attempts"] == 1


# --- per-attempt timeout (asynchronous effects) -------------------------------


def run_async(core, request, effect):
    async def main():
        return await core.execute_async(request, effect)
    return asyncio.run(main())


async def never(n):
    await asyncio.Event().wait()


def test_async_timeout_exhausts_into_e011(paused):
    # On a paused handle the deadline and the back-off between attempts are both
    # virtual: nothing waits for real.
    with_target(paused, timeout="50ms")
    out = run_async(paused, req("svc", op="GET /slow", idempotent=True), never)
    e = out["error"]
    assert (e["code"], e["class"], out["attempts"]) == ("TROV-E011", "timeout", 3)
    assert e["message"] == "GET /slow exceeded its policy timeout on attempt 3/3. no response within 50ms"
    assert "http_status" not in e and len(out["waits_ms"]) == 2


def test_async_timeout_not_retryable_is_e011_after_one_attempt(paused):
    with_target(paused, timeout="50ms", retry={"on": ["5xx"]})
    out = run_async(paused, req("svc", idempotent=True), never)
    assert (out["error"]["code"], out["attempts"]) == ("TROV-E011", 1)


def test_async_timeout_then_success(paused):
    async def effect(n):
        if n == 1:
            await asyncio.Event().wait()
        return OK

    with_target(paused, timeout="50ms")
    out = run_async(paused, req("svc", idempotent=True), effect)
    assert (out["result"], out["attempts"]) == ("ok", 2)


def test_non_idempotent_async_call_has_no_deadline(paused):
    async def slow(n):
        await asyncio.sleep(0.15)
        return OK

    with_target(paused, timeout="20ms")
    out = run_async(paused, req("svc"), slow)
    assert (out["result"], out["attempts"]) == ("ok", 1)


# --- polling ------------------------------------------------------------------


def job(state):
    return {"status": "ok", "payload": {"state": state}}


def http_job(state):
    body = base64.b64encode(json.dumps({"state": state}).encode()).decode()
    return {"status": "ok", "payload": {"status": 200, "headers": {}, "body_b64": body}}


POLL = {"interval": "3s", "deadline": "10s", "until": {"field": "state", "terminal": ["done", "failed"]}}


def clock_recording(core, *results):
    """An effect that records the handle's clock at every attempt."""
    at = []
    inner = script(*results)

    def effect(n):
        at.append(core.report()["clock_ms"])
        return inner(n)

    effect.at = at
    effect.seen = inner.seen
    return effect


def test_poll_until_deadline_then_e016(paused):
    with_target(paused, poll=POLL)
    effect = clock_recording(paused, job("running"))
    out = paused.execute(req("svc", op="GET /job", idempotent=True), effect)
    assert effect.at == [0, 3000, 6000, 9000]  # 9 + 3 would pass the 10 s deadline
    e = out["error"]
    assert (e["code"], e["class"], out["attempts"]) == ("TROV-E016", "other", 4)
    assert e["message"] == "GET /job poll deadline exceeded: 'state' not terminal after 10000ms"
    assert out["waits_ms"] == []  # poll intervals are not back-off waits
    assert stats(paused)["retries"] == 0 and stats(paused)["attempts"] == 4


@pytest.mark.parametrize("results, result, attempts", [
    ([job("queued"), job("running"), job("done")], "ok", 3),
    ([http_job("queued"), http_job("failed")], "ok", 2),
    # A number never matches: keeps polling until the deadline.
    ([{"status": "ok", "payload": {"state": 1}}], "error", 4),
])
def test_poll_judges_payloads_and_envelope_bodies(paused, results, result, attempts):
    with_target(paused, poll=POLL)
    out = paused.execute(req("svc", op="HEAD /job", idempotent=True), script(*results))
    assert (out["result"], out["attempts"]) == (result, attempts)
    if result == "ok":
        assert out["payload"] == results[-1]["payload"]


def test_poll_deadline_zero_fails_on_the_first_non_terminal_response(paused):
    with_target(paused, poll={**POLL, "deadline": "0ms"})
    out = paused.execute(req("svc", op="GET /job", idempotent=True), script(job("running")))
    assert (out["error"]["code"], out["attempts"]) == ("TROV-E016", 1)
    assert out["error"]["message"].endswith("not terminal after 0ms")


@pytest.mark.parametrize("payload", [
    {"status": 200, "headers": {}},              # envelope without a body
    {"status": 200, "headers": {}, "body_b64": "eyJzdGF0ZSI6ImRvbmUifQ"},  # unpadded
    {"result": "x"},                             # no such field
    [1, 2],
])
def test_poll_fails_open_on_unjudgeable_responses(paused, caplog, payload):
    with_target(paused, poll=POLL)
    with caplog.at_level(logging.DEBUG, logger="trovrun_core.engine"):
        out = paused.execute(req("svc", op="GET /job", idempotent=True), script({"status": "ok", "payload": payload}))
    assert (out["result"], out["payload"], out["attempts"]) == ("ok", payload, 1)
    recs = [r for r in caplog.records if fixed_message(r) == "poll fail-open: response not judgeable; returned as-is"]
    assert [(r.target, r.field) for r in recs] == [("svc", "state")]


def test_poll_retries_inside_each_poll_and_accumulates(paused):
    with_target(paused, poll=POLL, retry={"schedule": "fixed(100ms)"})
    effect = script(err(), job("running"), err(), job("done"))
    out = paused.execute(req("svc", op="GET /job", idempotent=True), effect)
    assert effect.seen == [1, 2, 1, 2]  # attempt numbers restart with each poll
    assert (out["result"], out["attempts"], out["waits_ms"]) == ("ok", 4, [100, 100])
    assert paused.report()["clock_ms"] == 100 + 3000 + 100


def test_poll_ends_with_a_terminal_attempt_error(paused):
    with_target(paused, poll=POLL)
    out = paused.execute(req("svc", op="GET /job", idempotent=True), script(job("running"), err(status=400)))
    assert (out["error"]["code"], out["attempts"]) == ("TROV-E015", 2)


@pytest.mark.parametrize("op, idempotent", [("GET /job", False), ("get /job", True), ("GET", True),
                                             ("POST /job", True)])
def test_only_idempotent_get_and_head_are_polled(paused, op, idempotent):
    with_target(paused, poll=POLL)
    out = paused.execute(req("svc", op=op, idempotent=idempotent), script(job("running")))
    assert (out["result"], out["attempts"]) == ("ok", 1)


# --- rate limit ---------------------------------------------------------------


def test_counters_stay_exact_under_threads_and_thousands_of_async_calls():
    core = trov_core.TrovCore()
    core.configure({"defaults": {"outbound": {"retry": {"attempts": 2, "schedule": "fixed(0ms)"},
                                               "breaker": {"failures": 10**9}, "rate": "1000000/s"}}})

    def sync_effect(n):
        return OK if n == 2 else err()

    async def async_effect(n):
        await asyncio.sleep(0)
        return OK if n == 2 else err()

    def worker():
        for _ in range(200):
            assert core.execute(req("svc", idempotent=True), sync_effect)["result"] == "ok"

    async def many():
        outs = await asyncio.gather(*(core.execute_async(req("svc", idempotent=True), async_effect)
                                      for _ in range(3000)))
        assert all(o["result"] == "ok" for o in outs)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    asyncio.run(many())
    for t in threads:
        t.join()
    calls = 8 * 200 + 3000
    s = stats(core)
    assert (s["calls"], s["attempts"], s["retries"], s["successes"], s["failures"]) == (
        calls, 2 * calls, calls, calls, 0)


def test_cancelled_throttled_calls_give_their_slots_back():
    core = trov_core.TrovCore()
    with_target(core, rate="100/s")

    async def effect(n):
        return OK

    async def main():
        waiting = [asyncio.ensure_future(core.execute_async(req("svc"), effect)) for _ in range(300)]
        await asyncio.sleep(0.05)  # the first 100 ran; the rest wait for reserved slots
        for t in waiting:
            t.cancel()
        await asyncio.gather(*waiting, return_exceptions=True)
        return await core.execute_async(req("svc"), effect)

    out = asyncio.run(main())
    # Without the slots given back this call would wait about 2000 ms.
    assert out["result"] == "ok" and out["throttle_wait_ms"] <= 100


def test_abandoned_calls_are_logged_with_their_trace_id(caplog):
    core = trov_core.TrovCore()
    with_target(core, rate="1/min")

    async def effect(n):
        return OK

    async def main():
        await core.execute_async(req("svc"), effect)  # takes the only slot
        task = asyncio.ensure_future(core.execute_async(req("svc"), effect))
        await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)

    def interrupted(n):
        raise KeyboardInterrupt

    with caplog.at_level(logging.INFO, logger="trovrun_core.engine"):
        asyncio.run(main())
        with pytest.raises(KeyboardInterrupt):
            core.execute(req("other"), interrupted)
    calls = [r for r in caplog.records if fixed_message(r) == "trov.call"]
    assert [(r.trace_id, r.result) for r in calls] == [
        ("t-000001", "ok"), ("t-000002", "abandoned"), ("t-000003", "abandoned")]


def test_rate_limit_delays_the_eleventh_call(paused):
    with_target(paused, rate="10/s")
    outs = [paused.execute(req("svc"), script(OK)) for _ in range(12)]
    assert [o["throttled"] for o in outs[:10]] == [False] * 10
    assert all(o["throttle_wait_ms"] == 0 for o in outs[:10])
    assert (outs[10]["throttled"], outs[10]["throttle_wait_ms"]) == (True, 100)
    # The eleventh slept 100 ms of virtual time; the twelfth, planned after it, finds
    # one more slot's worth used.
    assert (outs[11]["throttled"], outs[11]["throttle_wait_ms"]) == (True, 100)
    r = paused.report()
    assert r["clock_ms"] == 200 and r["targets"]["svc"]["throttled"] == 2
    paused.advance_clock(1000)
    assert paused.execute(req("svc"), script(OK))["throttled"] is False


def test_throttled_then_rejected_keeps_its_wait(paused):
    with_target(paused, rate="1/min", breaker={"failures": 1})
    paused.execute(req("svc"), script(err("conn")))
    out = paused.execute(req("svc"), script(OK))
    assert (out["throttled"], out["throttle_wait_ms"]) == (True, 60000)
    # The cooldown (15 s) ran out during the 60 s throttle wait: a probe.
    assert out["result"] == "ok" and out["breaker"] == "closed"
    with_target(paused, rate="1/min", breaker={"failures": 1, "cooldown": "1h"})
    paused.execute(req("svc"), script(err("conn")))
    out = paused.execute(req("svc"), script(OK))
    assert (out["throttled"], out["throttle_wait_ms"]) == (True, 60000)
    assert (out["error"]["code"], out["attempts"], out["breaker"]) == ("TROV-E012", 0, "open")


# --- circuit breaker ----------------------------------------------------------


def test_breaker_opens_rejects_and_probes(paused):
    with_target(paused, breaker={})
    fail = script(err("conn"))
    outs = [paused.execute(req("svc"), fail) for _ in range(5)]
    assert [o["breaker"] for o in outs] == ["closed"] * 4 + ["open"]

    effect = script(OK)
    out = paused.execute(req("svc"), effect)
    assert effect.seen == []
    assert (out["result"], out["attempts"], out["breaker"]) == ("error", 0, "open")
    assert out["error"] == {"code": "TROV-E012", "class": "other",
                            "message": "breaker OPEN for svc: failed fast, call not attempted"}
    s = stats(paused)
    assert (s["breaker_opens"], s["breaker_state"], s["failures"], s["attempts"]) == (1, "open", 6, 5)

    # After the cooldown a failing probe reopens it for a fresh cooldown.
    paused.advance_clock(15000)
    assert stats(paused)["breaker_state"] == "closed"  # half-open reports closed
    assert paused.execute(req("svc"), fail)["breaker"] == "open"
    assert (stats(paused)["breaker_opens"], stats(paused)["breaker_state"]) == (2, "open")
    paused.advance_clock(14999)
    assert paused.execute(req("svc"), effect)["error"]["code"] == "TROV-E012"

    # A successful probe closes it; counting then starts from zero.
    paused.advance_clock(1)
    assert paused.execute(req("svc"), effect)["breaker"] == "closed"
    outs = [paused.execute(req("svc"), fail) for _ in range(4)]
    assert [o["breaker"] for o in outs] == ["closed"] * 4
    assert stats(paused)["breaker_opens"] == 2


def test_breaker_half_open_is_logged(paused, caplog):
    with_target(paused, breaker={"failures": 1, "cooldown": "1s"})
    with caplog.at_level(logging.DEBUG, logger="trovrun_core.engine"):
        paused.execute(req("svc"), script(err("conn")))
        paused.advance_clock(1000)
        paused.execute(req("svc"), script(OK))
    transitions = [r.transition for r in caplog.records if fixed_message(r) == "breaker transition"]
    assert transitions == ["opened", "half_open", "closed"]


def test_breaker_rate_mode(paused):
    with_target(paused, breaker={"window": "60s", "failure_rate": 0.5})
    for _ in range(9):
        assert paused.execute(req("svc"), script(err("conn")))["breaker"] == "closed"
    assert paused.execute(req("svc"), script(err("conn")))["breaker"] == "open"


def test_breaker_sees_the_call_not_each_attempt(paused):
    with_target(paused, breaker={"failures": 2})
    out = paused.execute(req("svc", idempotent=True), script(err(), err(), OK))
    assert out["result"] == "ok" and out["attempts"] == 3
    assert paused.execute(req("svc", idempotent=True), script(err()))["breaker"] == "closed"
    assert paused.execute(req("svc", idempotent=True), script(err()))["breaker"] == "open"


# --- report -------------------------------------------------------------------


def test_fresh_report(core, paused):
    r = paused.report()
    assert list(r) == ["clock_ms", "targets", "v"]
    assert r == {"clock_ms": 0, "targets": {}, "v": 1}
    assert core.report()["clock_ms"] < 1000


def test_report_after_calls(paused):
    paused.execute(req("b"), script(OK))
    paused.execute(req("a"), script(err("other")))
    paused.execute(req("B", v=2), script(OK))
    r = paused.report()
    assert list(r["targets"]) == ["B", "a", "b"]  # byte-wise order
    assert list(r["targets"]["b"]) == ["attempts", "breaker_opens", "breaker_state", "cache_hits", "calls",
                                       "failures", "retries", "successes", "throttled"]
    assert r["targets"]["b"] == {"attempts": 1, "breaker_opens": 0, "breaker_state": "closed", "cache_hits": 0,
                                 "calls": 1, "failures": 0, "retries": 0, "successes": 1, "throttled": 0}
    assert (r["targets"]["a"]["failures"], r["targets"]["B"]["failures"], r["targets"]["B"]["attempts"]) == (1, 1, 0)


def test_report_is_readable_from_inside_an_effect(paused):
    seen = []

    def effect(n):
        seen.append(paused.report()["targets"]["svc"]["attempts"])
        return OK

    paused.execute(req("svc"), effect)
    assert seen == [1]


# --- concurrency --------------------------------------------------------------


def test_threads_hammering_one_target_keep_counters_exact(paused):
    with_target(paused, retry={"schedule": "fixed(1ms)"}, rate="1000000/s", breaker={"failures": 10**9})
    threads, calls = 8, 200

    def worker():
        for _ in range(calls):
            out = paused.execute(req("svc", idempotent=True), script(err(), OK))
            assert out["result"] == "ok"

    def async_worker():
        async def main():
            outs = await asyncio.gather(*(paused.execute_async(req("svc", idempotent=True), async_script())
                                          for _ in range(calls)))
            assert all(o["result"] == "ok" for o in outs)
        asyncio.run(main())

    def async_script():
        inner = script(err(), OK)

        async def effect(n):
            await asyncio.sleep(0)
            return inner(n)
        return effect

    ts = [threading.Thread(target=worker if i % 2 else async_worker) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    total = threads * calls
    s = stats(paused)
    assert (s["calls"], s["attempts"], s["retries"], s["successes"], s["failures"]) == \
        (total, 2 * total, total, total, 0)


def test_endless_back_off_on_the_real_clock_answers_ctrl_c(core):
    import os
    import signal

    timer = threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            core.execute(req("svc", idempotent=True), script(err(retry_after_ms=U64_MAX), OK))
    finally:
        timer.cancel()
    # The interrupted call gave everything back: the handle keeps working.
    assert core.execute(req("svc"), script(OK))["result"] == "ok"
    assert stats(core, "svc")["retries"] == 1


def test_a_new_policy_applies_to_the_next_call_of_a_target_already_called(paused):
    # The layers a target resolves to are kept between calls; a new policy must
    # replace them, for that target and for targets that only use the defaults.
    for target in ("svc", "other"):
        with_target(paused, target, retry={"attempts": 1})
        assert paused.execute(req(target, idempotent=True), script(err(), OK))["attempts"] == 1
        paused.configure({"defaults": {"outbound": {"retry": {"attempts": 3, "schedule": "fixed(0ms)"}}}})
        assert paused.execute(req(target, idempotent=True), script(err(), OK))["attempts"] == 2
        with_target(paused, target, retry={"attempts": 1})
        assert paused.execute(req(target, idempotent=True), script(err(), OK))["attempts"] == 1
