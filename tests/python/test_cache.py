"""The response cache as callers see it: hits served without running the effect,
expiry on the paused clock, what is never cached, and the feed's cache lines."""

import json
import logging
import sqlite3
import subprocess
import sys

import pytest

import trov_core
from conftest import fixed_message, req


def counting(*payloads):
    """An effect that returns `payloads` in turn (the last repeats) and counts its runs."""
    runs = []

    def effect(n):
        runs.append(n)
        return {"status": "ok", "payload": payloads[min(len(runs), len(payloads)) - 1]}

    effect.runs = runs
    return effect


def stats(core, target="svc"):
    return core.report()["targets"][target]


def test_a_hit_within_the_ttl_then_a_live_call_once_it_has_expired(paused):
    paused.configure({"target": {"svc": {"cache": {"ttl": "1s"}}}})
    effect = counting({"n": [1, {"deep": True}]}, {"n": 2})
    first = paused.execute(req("svc", args_hash="h1"), effect)
    paused.advance_clock(999)
    hit = paused.execute(req("svc", args_hash="h1"), effect)
    assert (first["from_cache"], hit["from_cache"]) == (False, True)
    assert hit["payload"] == first["payload"] == {"n": [1, {"deep": True}]}
    assert (hit["result"], hit["attempts"], len(effect.runs)) == ("ok", 0, 1)

    hit["payload"]["n"].append("mutated by the caller")  # the cache keeps its own copy
    assert paused.execute(req("svc", args_hash="h1"), effect)["payload"] == {"n": [1, {"deep": True}]}

    paused.advance_clock(1)  # exactly the ttl: expired
    live = paused.execute(req("svc", args_hash="h1"), effect)
    assert (live["from_cache"], live["payload"], len(effect.runs)) == (False, {"n": 2}, 2)
    s = stats(paused)
    assert (s["calls"], s["successes"], s["cache_hits"], s["attempts"]) == (4, 4, 2, 2)


@pytest.mark.parametrize(
    "cache, args_hash",
    [
        ({"scope": "memory"}, "h"),  # no ttl
        ({"ttl": "1m", "mode": "off"}, "h"),
        ({"ttl": "1m"}, None),  # no argument hash
    ],
)
def test_calls_that_are_never_cached(paused, cache, args_hash):
    paused.configure({"target": {"svc": {"cache": cache}}})
    effect = counting(1)
    for _ in range(2):
        out = paused.execute(req("svc", args_hash=args_hash), effect)
        assert not out["from_cache"]
    assert len(effect.runs) == 2


def test_failures_are_not_cached_and_other_arguments_miss(paused):
    paused.configure({"target": {"svc": {"cache": {"ttl": "1m", "mode": "dev", "scope": "persistent"},
                                 "retry": {"attempts": 1}}}})
    calls = []

    def effect(n):
        calls.append(n)
        if len(calls) == 1:
            return {"status": "error", "class": "conn", "message": "refused"}
        return {"status": "ok", "payload": len(calls)}

    assert paused.execute(req("svc", args_hash="a"), effect)["result"] == "error"
    assert paused.execute(req("svc", args_hash="a"), effect)["payload"] == 2
    assert paused.execute(req("svc", args_hash="b"), effect)["payload"] == 3
    assert paused.execute(req("svc", args_hash="a"), effect)["from_cache"]
    assert len(calls) == 3


def test_asynchronous_calls_share_the_cache_and_the_feed_names_each_lookup(tmp_path, monkeypatch, run):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TROV_EVENTS", "1")
    core = trov_core.TrovCore()
    core.configure({"target": {"svc": {"cache": {"ttl": "1h"}}}})
    effect = counting("v")

    async def async_effect(n):
        return effect(n)

    async def main():
        first = await core.execute_async(req("svc", args_hash="k"), async_effect)
        second = core.execute(req("svc", args_hash="k"), effect)
        third = await core.execute_async(req("svc", args_hash="k"), async_effect)
        return first, second, third

    outs = run(main())
    assert [o["from_cache"] for o in outs] == [False, True, True]
    assert [o["payload"] for o in outs] == ["v"] * 3
    assert len(effect.runs) == 1
    core.flush_events()
    (path,) = (tmp_path / ".trov" / "events").glob("*.ndjson")
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    cache_lines = [(e["event"], e["call"], e["scope"]) for e in lines if e["event"].startswith("cache_")]
    assert cache_lines == [("cache_miss", outs[0]["trace_id"], "memory"),
                           ("cache_hit", outs[1]["trace_id"], "memory"),
                           ("cache_hit", outs[2]["trace_id"], "memory")]


PERSISTENT = {"target": {"svc": {"cache": {"ttl": "1h", "scope": "persistent"}}}}

OTHER_PROCESS = """
import json, sys, trov_core
core = trov_core.TrovCore(journal_path=sys.argv[1])
core.configure(json.loads(sys.argv[2]))
out = core.execute({"v": 1, "target": "svc", "op": "GET /x", "args_hash": "k"},
                   lambda n: {"status": "ok", "payload": "from the other process"})
print(json.dumps([out["from_cache"], out["payload"]]))
"""


def test_the_persistent_cache_is_shared_through_the_journal_and_bad_entries_run_live(tmp_path, caplog):
    path = str(tmp_path / "journal.db")
    core = trov_core.TrovCore(journal_path=path)
    core.configure(PERSISTENT)
    effect = counting({"answer": 42}, "second live result")
    assert not core.execute(req("svc", args_hash="k"), effect)["from_cache"]

    other = subprocess.run([sys.executable, "-c", OTHER_PROCESS, path, json.dumps(PERSISTENT)],
                           capture_output=True, text=True, check=True)
    assert json.loads(other.stdout) == [True, {"answer": 42}]

    with sqlite3.connect(path) as db:
        db.execute("UPDATE cache SET value = X'C1' WHERE key = 'svc#k'")
    with caplog.at_level(logging.WARNING, logger="trovrun_core.engine"):
        out = core.execute(req("svc", args_hash="k"), effect)
    assert (out["from_cache"], out["payload"], len(effect.runs)) == (False, "second live result", 2)
    (record,) = [r for r in caplog.records if r.name == "trovrun_core.engine"]
    assert fixed_message(record) == "persistent cache entry undecodable; serving live"
    assert (record.target, record.reason.startswith("messagepack decode failed: ")) == ("svc", True)

    hit = core.execute(req("svc", args_hash="k"), effect)  # the live result was written back
    assert (hit["from_cache"], hit["payload"]) == (True, "second live result")
    assert core.report()["targets"]["svc"]["cache_hits"] == 1


def test_a_failing_journal_read_or_write_only_warns(tmp_path, caplog):
    path = str(tmp_path / "journal.db")
    core = trov_core.TrovCore(journal_path=path)
    core.configure(PERSISTENT)
    effect = counting("live")

    def engine_warnings():
        return [(fixed_message(r), r.target, r.error.startswith("journal storage error: "))
                for r in caplog.records if r.name == "trovrun_core.engine"]

    with sqlite3.connect(path) as db:
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON cache BEGIN SELECT RAISE(FAIL, 'refused'); END")
    with caplog.at_level(logging.WARNING, logger="trovrun_core.engine"):
        out = core.execute(req("svc", args_hash="k"), effect)
    assert (out["result"], out["payload"]) == ("ok", "live")
    assert engine_warnings() == [("persistent cache write failed; entry not stored", "svc", True)]

    caplog.clear()
    with sqlite3.connect(path) as db:
        db.execute("DROP TABLE cache")
    with caplog.at_level(logging.WARNING, logger="trovrun_core.engine"):
        out = core.execute(req("svc", args_hash="k"), effect)
    assert (out["result"], out["from_cache"], len(effect.runs)) == ("ok", False, 2)
    assert engine_warnings()[0] == ("persistent cache read failed; serving live", "svc", True)
