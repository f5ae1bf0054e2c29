"""The live event feed as its readers see it: files under .trov/events, one JSON
object per line, readable while the process that writes them still runs."""

import asyncio
import json
import logging
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import trov_core
from conftest import fixed_message, req


def feed_files(cwd: Path) -> list[Path]:
    d = cwd / ".trov" / "events"
    return sorted(d.glob("*.ndjson")) if d.is_dir() else []


def read_feed(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("TROV_EVENTS", raising=False)
    return tmp_path


@pytest.mark.parametrize(
    "value, project, files",
    [
        (None, False, 0),
        (None, True, 1),
        ("OFF", True, 0),
        ("False", True, 0),
        ("0", True, 0),
        ("   ", True, 0),
        ("1", False, 1),
        ("yes", False, 1),
        ("true", True, 1),
    ],
)
def test_the_variable_switches_the_feed_and_the_project_directory_is_the_default(
    in_tmp, monkeypatch, value, project, files
):
    if project:
        (in_tmp / ".trov").mkdir()
    if value is not None:
        monkeypatch.setenv("TROV_EVENTS", value)
    core = trov_core.TrovCore()
    core.execute(req(), lambda n: {"status": "ok", "payload": 1})
    core.flush_events()
    del core
    assert len(feed_files(in_tmp)) == files
    if not files:
        assert not (in_tmp / ".trov" / "events").exists()


def test_lines_name_their_call_and_errors_point_at_the_call_start_line(in_tmp, monkeypatch):
    monkeypatch.setenv("TROV_EVENTS", "1")
    core = trov_core.TrovCore()
    core.configure({"target": {"svc": {"retry": {"attempts": 1}}}})
    ok = core.execute(req("svc"), lambda n: {"status": "ok", "payload": None})
    failed = core.execute(req("svc"), lambda n: {"status": "error", "class": "conn", "message": "refused"})
    core.flush_events()

    (path,) = feed_files(in_tmp)
    lines = read_feed(path)
    run = path.name.removesuffix(".ndjson")
    # The label is the program that imported the module: here, the test runner.
    assert lines[0] == {"v": 1, "seq": 0, "ms": 0, "event": "run_start", "run": run,
                        "wall_ms": lines[0]["wall_ms"], "pid": os.getpid(), "label": "pytest"}
    assert [line["seq"] for line in lines] == list(range(len(lines)))

    suffix = failed["error"]["message"].rsplit(" trace: trov trace ", 1)[1]
    assert suffix.startswith(run + "#")
    start = lines[int(suffix.split("#")[1])]
    assert (start["event"], start["call"]) == ("call_start", failed["trace_id"])
    assert "trace:" not in str(ok)

    by_event = {(line["event"], line.get("call")): line for line in lines}
    assert list(by_event["call_end", ok["trace_id"]]) == [
        "v", "seq", "ms", "event", "call", "target", "result", "attempts"]
    assert list(by_event["attempt_error", failed["trace_id"]]) == [
        "v", "seq", "ms", "event", "call", "target", "attempt", "class", "message"]
    assert by_event["attempt_error", failed["trace_id"]]["message"] == "refused"
    assert by_event["call_end", failed["trace_id"]]["code"] == "TROV-E010"


def test_an_unusable_directory_warns_and_calls_go_on_without_a_feed(in_tmp, monkeypatch, caplog):
    monkeypatch.setenv("TROV_EVENTS", "1")
    (in_tmp / ".trov").write_text("not a directory")
    with caplog.at_level(logging.WARNING, logger="trovrun_core.events"):
        core = trov_core.TrovCore()
    (record,) = [r for r in caplog.records if r.name == "trovrun_core.events"]
    assert fixed_message(record) == "event sink unavailable; live events disabled"
    assert record.dir.endswith(os.path.join(".trov", "events"))
    assert record.error
    out = core.execute(req(), lambda n: {"status": "error", "class": "other"})
    assert "trace:" not in out["error"]["message"]
    core.flush_events()  # no feed: returns at once


WRITER = textwrap.dedent(
    """
    import sys, trov_core
    core = trov_core.TrovCore()
    core.configure({"target": {"svc": {"retry": {"attempts": 3, "schedule": "fixed(0ms)"}}}})
    def effect(n):
        if n < 2:
            return {"status": "error", "class": "http", "http_status": 503}
        return {"status": "ok", "payload": {"n": n}}
    def batch():
        for _ in range(200):
            core.execute({"v": 1, "target": "svc", "op": "GET /x", "idempotent": True}, effect)
    batch()
    print("batch", flush=True)
    sys.stdin.readline()     # the test reads the feed meanwhile, without any flush
    batch()
    core.execute({"v": 1, "target": "svc", "op": "GET /x"}, effect)
    core.flush_events()
    print("done", flush=True)
    sys.stdin.readline()
    """
)


class Tail:
    """Reads complete lines of a file that another process is appending to."""

    def __init__(self, path: Path):
        self.f = open(path, "rb")
        self.partial = b""
        self.lines: list[dict] = []

    def poll(self) -> None:
        self.partial += self.f.read()
        *complete, self.partial = self.partial.split(b"\n")
        for raw in complete:
            self.lines.append(json.loads(raw))

    def until(self, done, proc) -> None:
        deadline = time.monotonic() + 30
        while True:
            self.poll()
            if done(self.lines):
                return
            assert proc.poll() is None, "the writer exited early"
            assert time.monotonic() < deadline, f"feed stuck at {len(self.lines)} lines"
            time.sleep(0.01)


def test_a_running_script_s_feed_reads_line_by_line_as_it_grows(tmp_path):
    env = dict(os.environ, TROV_EVENTS="1")
    proc = subprocess.Popen([sys.executable, "-c", WRITER], cwd=tmp_path, env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == "batch\n"
        (path,) = feed_files(tmp_path)
        tail = Tail(path)
        # Nobody flushed: the writer wrote the batch out once it caught up with it.
        tail.until(lambda lines: any(line.get("call") == "t-000200" and line["event"] == "call_end"
                                     for line in lines), proc)
        assert proc.poll() is None
        first = len(tail.lines)
        assert first == 1 + 200 * 6  # run_start, then 6 events per call
        proc.stdin.write("go\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "done\n"
        # flush_events returned: every line is in the file while the process lives.
        tail.poll()
        assert proc.poll() is None
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
    lines = tail.lines
    assert tail.partial == b""
    assert [line["seq"] for line in lines] == list(range(len(lines)))
    assert lines[0]["event"] == "run_start" and lines[0]["pid"] == proc.pid
    assert lines[0]["run"] == path.name.removesuffix(".ndjson")
    last = [line for line in lines if line.get("call") == "t-000401"]
    assert [line["event"] for line in last] == ["call_start", "attempt_start", "attempt_error", "call_end"]
    assert last[-1]["code"] == "TROV-E014"  # not idempotent: never retried
    assert len(lines) == first + 200 * 6 + 4


def test_asynchronous_calls_write_the_same_lines(in_tmp, monkeypatch, run):
    monkeypatch.setenv("TROV_EVENTS", "1")
    core = trov_core.TrovCore()
    core.configure({"target": {"svc": {"retry": {"attempts": 2, "schedule": "fixed(0ms)"}}}})

    async def effect(n):
        return {"status": "error", "class": "http", "http_status": 502} if n == 1 else \
            {"status": "ok", "payload": n}

    async def main():
        return await asyncio.gather(*(core.execute_async(req("svc", idempotent=True), effect) for _ in range(3)))

    outs = run(main())
    core.flush_events()
    (path,) = feed_files(in_tmp)
    lines = read_feed(path)
    assert [line["seq"] for line in lines] == list(range(len(lines)))
    for out in outs:
        events = [line["event"] for line in lines if line.get("call") == out["trace_id"]]
        assert events == ["call_start", "attempt_start", "attempt_error", "backoff", "attempt_start", "call_end"]
