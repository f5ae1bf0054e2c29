"""The `trov` command line against feeds written by real scripts of the core, as
a user runs it after `pip install .`."""

import json
import os
import pty
import select
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import trov_core
from conftest import need_pg, psql

TROV = shutil.which("trov", path=str(Path(sys.executable).parent))
pytestmark = pytest.mark.skipif(TROV is None, reason="trov is not installed beside python")

# A script whose calls leave every kind of decision on the feed. The handle runs
# on the paused clock, so waits take no real time and the feed's ms are exact:
# retries wait 100ms, the rate of 2/s makes the third and fourth call to "slow"
# wait, and two failures open the breaker of "down", which rejects the third call.
SCRIPT = textwrap.dedent(
    """
    import json, sys, trov_core
    core = trov_core.TrovCore(paused=True)
    core.configure({"target": {
        "svc": {"retry": {"attempts": 3, "schedule": "fixed(100ms)"}},
        "slow": {"rate": "2/s"},
        "down": {"retry": {"attempts": 1}, "breaker": {"failures": 2, "cooldown": "30s"}},
    }})
    def flaky(n):
        if n < 2:
            return {"status": "error", "class": "http", "http_status": 503, "message": "busy"}
        return {"status": "ok", "payload": n}
    def refused(n):
        return {"status": "error", "class": "conn", "message": "refused"}
    out = []
    out.append(core.execute({"v": 1, "target": "svc", "op": "GET /items", "idempotent": True}, flaky))
    out.append(core.execute({"v": 1, "target": "svc", "op": "GET /gone", "idempotent": True}, refused))
    for i in range(4):
        out.append(core.execute({"v": 1, "target": "slow", "op": "GET /page"},
                                lambda n: {"status": "ok", "payload": None}))
    for i in range(3):
        out.append(core.execute({"v": 1, "target": "down", "op": "POST /jobs"}, refused))
    core.flush_events()
    print(json.dumps(out))
    """
)


def trov(*args, cwd, env=None, timeout=30):
    e = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "COLUMNS")}
    e.update(env or {})
    return subprocess.run([TROV, *args], cwd=cwd, env=e, capture_output=True, text=True, timeout=timeout)


def run_script(cwd, source=SCRIPT):
    env = dict(os.environ, TROV_EVENTS="1")
    done = subprocess.run([sys.executable, "-c", source], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60, check=True)
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def feed(tmp_path_factory):
    """One run of SCRIPT: its directory, its outcomes and its feed file."""
    cwd = tmp_path_factory.mktemp("feed")
    outcomes = run_script(cwd)
    (path,) = (cwd / ".trov" / "events").glob("*.ndjson")
    return cwd, outcomes, path


def fits(text, width=80):
    return all(len(line) <= width for line in text.splitlines())


def uncut(text):
    """Nothing was shortened to a width: what a pipe or a file gets."""
    return "\u2026" not in text


def test_tail_shows_every_event_of_the_newest_run_readably_and_its_lines_with_json(feed):
    cwd, outcomes, path = feed
    r = trov("tail", cwd=cwd)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    file_lines = path.read_text().splitlines()
    assert len(lines) == len(file_lines)
    assert uncut(r.stdout)
    assert "\x1b" not in r.stdout
    assert any("attempt_error" in l and "attempt 1 failed: http 503" in l for l in lines)
    assert any("breaker_reject" in l and "down" in l for l in lines)

    j = trov("tail", "--json", cwd=cwd)
    assert j.stdout.splitlines() == file_lines


@pytest.mark.parametrize(
    "args, keep",
    [
        (["--target", "slow"], lambda e: e.get("target") == "slow"),
        (["--event", "call_end,backoff"], lambda e: e["event"] in ("call_end", "backoff")),
        (["--target", "s*", "--event", "call_start"], lambda e: e["event"] == "call_start" and e["target"][0] == "s"),
        (["-n", "2"], None),
    ],
)
def test_tail_filters(feed, args, keep):
    cwd, _, path = feed
    events = [json.loads(l) for l in path.read_text().splitlines()]
    want = events[-2:] if keep is None else [e for e in events if keep(e)]
    r = trov("tail", "--json", *args, cwd=cwd)
    assert r.returncode == 0, r.stderr
    assert [json.loads(l) for l in r.stdout.splitlines()] == want


def test_the_trace_reference_of_an_error_message_shows_what_happened(feed):
    cwd, outcomes, _ = feed
    gone = outcomes[1]
    ref = gone["error"]["message"].rsplit("trov trace ", 1)[1]
    r = trov("trace", ref, cwd=cwd)
    assert r.returncode == 0, r.stderr
    assert uncut(r.stdout)
    assert f"call {gone['trace_id']}  svc  GET /gone" in r.stdout
    assert "attempt 1 failed: conn: refused" in r.stdout
    assert "waits 100ms before attempt 2" in r.stdout
    assert "attempt 3 failed: conn" in r.stdout
    assert f"outcome  error {gone['error']['code']} after 3 attempts in 200ms" in r.stdout

    j = json.loads(trov("trace", ref, "--json", cwd=cwd).stdout)
    assert j["call"] == gone["trace_id"]
    assert j["ref"] == ref
    assert j["backoff_ms"] == [100, 100]
    assert j["outcome"] == {"result": "error", "code": gone["error"]["code"], "attempts": 3, "latency_ms": 200}
    # The same call by its trace id, in the newest run.
    assert json.loads(trov("trace", gone["trace_id"], "--json", cwd=cwd).stdout) == j


def test_trace_shows_throttling_and_breaker_decisions(feed):
    cwd, outcomes, _ = feed
    throttled = trov("trace", outcomes[5]["trace_id"], cwd=cwd)
    assert "throttle" in throttled.stdout and "rate     throttled, waited" in throttled.stdout
    opened = trov("trace", outcomes[7]["trace_id"], cwd=cwd)
    assert "breaker  opened, cooldown 30.0s" in opened.stdout
    rejected = trov("trace", outcomes[8]["trace_id"], "--json", cwd=cwd)
    events = [e["event"] for e in json.loads(rejected.stdout)["events"]]
    assert "breaker_reject" in events and "attempt_start" not in events


@pytest.mark.parametrize(
    "ref, says",
    [
        ("nope#3", "no run nope in .trov/events"),
        ("{run}#100000", "has no line with seq 100000"),
        ("{run}#0", "is run_start, which belongs to no call"),
        ("t-999999", "has no events of call t-999999"),
    ],
)
def test_trace_of_something_that_is_not_there_fails_clearly(feed, ref, says):
    cwd, _, path = feed
    r = trov("trace", ref.format(run=path.stem), cwd=cwd)
    assert r.returncode == 1
    assert says in r.stderr
    assert r.stdout == ""


def test_stats_counts_per_target_from_the_feed(feed):
    cwd, outcomes, path = feed
    r = trov("stats", "--json", cwd=cwd)
    assert r.returncode == 0, r.stderr
    by_target = {s["target"]: s for s in map(json.loads, r.stdout.splitlines())}
    assert sorted(by_target) == ["down", "slow", "svc"]
    svc, slow, down = by_target["svc"], by_target["slow"], by_target["down"]
    assert svc["calls"] == 2 and svc["results"] == {"ok": 1, outcomes[1]["error"]["code"]: 1}
    assert svc["attempts_per_call"] == 2.5 and svc["max_attempts"] == 3
    assert svc["latency_ms"] == {"p50": 100, "p90": 200, "p99": 200}
    assert slow["throttled_calls"] == sum(o["throttled"] for o in outcomes[2:6]) > 0
    assert down["breaker_openings"] == 1
    assert down["results"] == {outcomes[8]["error"]["code"]: 1, outcomes[6]["error"]["code"]: 2}
    assert all(s["run"] == path.stem for s in by_target.values())

    human = trov("stats", cwd=cwd)
    assert uncut(human.stdout)
    assert f"run {path.stem}: 9 calls to 3 targets" in human.stdout
    assert "p50" in human.stdout and "p99" in human.stdout


def test_a_truncated_last_line_is_skipped_with_a_warning(feed, tmp_path):
    _, _, path = feed
    events = tmp_path / "events"
    events.mkdir()
    text = path.read_text()
    cut = events / path.name
    cut.write_text(text[: len(text) - 20])  # the last call_end loses its end
    n = len(text.splitlines())

    r = trov("tail", "--dir", str(events), cwd=tmp_path)
    assert r.returncode == 0
    assert len(r.stdout.splitlines()) == n - 1
    assert f"{cut}:{n}: incomplete last line" in r.stderr

    last_call = json.loads(text.splitlines()[-1])["call"]
    t = trov("trace", last_call, "--dir", str(events), cwd=tmp_path)
    assert t.returncode == 0
    assert "unfinished: no call_end yet" in t.stdout

    s = json.loads(trov("stats", "--json", "--target", "down", "--dir", str(events), cwd=tmp_path).stdout)
    assert s["calls"] == 3 and s["finished"] == 2


def test_a_missing_feed_says_how_to_get_one(tmp_path):
    for cmd in (["tail"], ["stats"], ["trace", "t-000001"]):
        r = trov(*cmd, cwd=tmp_path)
        assert r.returncode == 1
        assert "TROV_EVENTS=1" in r.stderr
        assert len(r.stderr.splitlines()) == 1


def test_misuse_exits_2_with_the_usage_and_help_fits_80_columns(tmp_path):
    for cmd in (["tail", "--bogus"], ["trace"], ["flows", "a", "b"], ["steps"], ["frobnicate"], ["stats", "--color", "pink"],
                ["tail", "-n", "x"], ["stats", "--all", "--run", "r"]):
        r = trov(*cmd, cwd=tmp_path)
        assert r.returncode == 2, cmd
        assert "usage: trov" in r.stderr
    for cmd in ("tail", "trace", "stats", "flows", "steps"):
        r = trov(cmd, "--help", cwd=tmp_path)
        assert r.returncode == 0 and r.stdout.startswith(f"usage: trov {cmd}")
        assert fits(r.stdout)


SLOW_SCRIPT = textwrap.dedent(
    """
    import sys, time, trov_core
    core = trov_core.TrovCore()
    for i in range(int(sys.argv[1])):
        core.execute({"v": 1, "target": "svc", "op": f"GET /{i}"}, lambda n: {"status": "ok", "payload": i})
        core.flush_events()
        time.sleep(0.2)
    """
)


def read_until(proc, predicate, timeout):
    """Lines from proc.stdout until predicate(lines) holds or the time is up."""
    lines, buf, end = [], b"", time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while not predicate(lines) and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buf += chunk
            *done, buf = buf.split(b"\n")
            lines += [l.decode() for l in done]
    return lines


def test_follow_waits_for_a_run_and_shows_lines_as_the_file_grows(tmp_path):
    (tmp_path / ".trov").mkdir()
    tail = subprocess.Popen([TROV, "tail", "--follow", "--json", "--event", "call_end"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        writer = subprocess.Popen([sys.executable, "-c", SLOW_SCRIPT, "10"], cwd=tmp_path,
                                  env=dict(os.environ, TROV_EVENTS="1"))
        # The first calls show up while the writer is still running.
        first = read_until(tail, lambda ls: len(ls) >= 2, timeout=30)
        assert len(first) >= 2
        assert writer.poll() is None, "the writer should still be running"
        writer.wait(timeout=60)
        rest = read_until(tail, lambda ls: len(first) + len(ls) >= 10, timeout=30)
        ends = [json.loads(l) for l in first + rest]
        assert [e["call"] for e in ends] == [f"t-{i:06d}" for i in range(1, 11)]
        assert tail.poll() is None, "--follow keeps reading"
    finally:
        tail.terminate()
        tail.wait(timeout=10)
    assert tail.returncode == 0
    assert b"waiting for a run" in tail.stderr.read()


def test_follow_holds_a_half_written_line_until_it_is_complete(tmp_path, feed):
    _, _, path = feed
    events = tmp_path / "events"
    events.mkdir()
    lines = path.read_text().splitlines(keepends=True)
    out = events / path.name
    out.write_text("".join(lines[:3]) + lines[3][:25])
    tail = subprocess.Popen([TROV, "tail", "-f", "--json", "--dir", str(events)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert read_until(tail, lambda ls: len(ls) >= 3, timeout=30) == [l.rstrip("\n") for l in lines[:3]]
        with out.open("a") as f:
            f.write(lines[3][25:])
        assert read_until(tail, lambda ls: len(ls) >= 1, timeout=30) == [lines[3].rstrip("\n")]
    finally:
        tail.terminate()
        tail.wait(timeout=10)
    assert tail.stderr.read() == b"", "a line still being written is not a problem"


def _drain_pty(fd, pid):
    """Everything the child wrote to the terminal, once it has exited."""
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.waitpid(pid, 0)
    return out


@pytest.mark.parametrize("no_color, coloured", [("", True), ("1", False)])
def test_colour_only_on_a_terminal_and_never_with_no_color(feed, no_color, coloured):
    cwd, _, _ = feed
    pid, fd = pty.fork()
    if pid == 0:  # the child: stdout is the terminal
        os.chdir(cwd)
        os.environ["NO_COLOR"] = no_color
        os.environ["TERM"] = "xterm"
        os.execv(TROV, [TROV, "stats"])
    out = _drain_pty(fd, pid)
    assert (b"\x1b[" in out) == coloured


def test_journal_commands_read_a_journal_the_core_created(tmp_path):
    trov_core.TrovCore(journal_path=str(tmp_path / ".trov" / "journal.db"))
    r = trov("flows", "py:app:main", cwd=tmp_path)  # the default journal
    assert r.returncode == 0, r.stderr
    assert r.stdout == "no flows of py:app:main in .trov/journal.db.\n"
    assert trov("flows", "py:app:main", "--json", cwd=tmp_path).stdout == ""

    pg = trov("steps", "x", "--journal", "postgres://me:hunter2@127.0.0.1:1/db", cwd=tmp_path)
    assert pg.returncode == 1
    assert "postgres://me:***@127.0.0.1:1/db" in pg.stderr and "hunter2" not in pg.stderr


def test_flows_and_steps_of_a_flow_the_core_ran_match_its_own_listings(tmp_path):
    core = trov_core.TrovCore(journal_path=str(tmp_path / ".trov" / "journal.db"))
    core.enter_flow("py:app:main", "h1", code_hash="c1")
    core.execute({"v": 1, "target": "api", "op": "GET /x"}, lambda n: {"status": "ok", "payload": {"rows": [1, 2]}})
    core.execute({"v": 1, "target": "api", "op": "GET /y", "args_hash": "q"},
                 lambda n: {"status": "error", "class": "conn", "message": "reset"})
    core.journal_time("py:time.time#-", 1234)
    core.exit_flow("completed")
    core.enter_flow("py:app:main", "h2")

    steps = trov("steps", "py:app:main#h1#", "--json", cwd=tmp_path)
    assert steps.returncode == 0, steps.stderr
    listed = [json.loads(line) for line in steps.stdout.splitlines()]
    assert [step.pop("seq") for step in listed] == [0, 1, 2, 3]
    assert listed == core.steps_for_flow("py:app:main#h1#")
    flows = trov("flows", "py:app:main", "--json", cwd=tmp_path)
    assert [json.loads(line) for line in flows.stdout.splitlines()] == core.flows_by_entrypoint("py:app:main")
    readable = trov("steps", "py:app:main#h1#", cwd=tmp_path)
    assert readable.returncode == 0 and uncut(readable.stdout)
    assert "api#q" in readable.stdout and "py:time.time#-" in readable.stdout


def test_follow_without_a_run_moves_on_to_each_newer_run(tmp_path):
    (tmp_path / ".trov").mkdir()
    tail = subprocess.Popen([TROV, "tail", "-f", "--json", "--event", "run_start"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for _ in range(2):
            subprocess.run([sys.executable, "-c", SLOW_SCRIPT, "1"], cwd=tmp_path, check=True, timeout=60,
                           env=dict(os.environ, TROV_EVENTS="1"))
        starts = [json.loads(l) for l in read_until(tail, lambda ls: len(ls) >= 2, timeout=30)]
    finally:
        tail.terminate()
        tail.wait(timeout=10)
    runs = sorted(p.stem for p in (tmp_path / ".trov" / "events").glob("*.ndjson"))
    assert [s["run"] for s in starts] == runs


def test_stats_reads_the_newest_run_a_named_one_or_all(feed, tmp_path):
    _, _, path = feed
    events = tmp_path / "events"
    events.mkdir()
    shutil.copy(path, events / path.name)
    older = "00000000001-0000"
    (events / f"{older}.ndjson").write_text(
        "".join(l for l in path.read_text().splitlines(keepends=True) if '"target":"svc"' in l or '"run_start"' in l))

    def calls(*args):
        r = trov("stats", "--json", "--dir", str(events), *args, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        return {s["target"]: s["calls"] for s in map(json.loads, r.stdout.splitlines())}

    assert calls() == {"down": 3, "slow": 4, "svc": 2}
    assert calls("--run", older) == {"svc": 2}
    assert calls("--all") == {"down": 3, "slow": 4, "svc": 4}


def run_on_terminal(args, cwd, columns):
    """What `trov ARGS` prints on a terminal `columns` wide."""
    pid, fd = pty.fork()
    if pid == 0:  # the child: stdout is the terminal
        import fcntl
        import struct
        import termios
        fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.chdir(cwd)
        os.environ["NO_COLOR"] = "1"
        os.execv(TROV, [TROV, *args])
    return _drain_pty(fd, pid).decode().replace("\r\n", "\n")


def test_lines_are_cut_to_a_terminals_width_and_never_when_piped(tmp_path):
    long_target = "a-rather-long-service-name.internal.example.com"
    source = SCRIPT.replace('"svc"', repr(long_target)).replace("'svc'", repr(long_target))
    run_script(tmp_path, source)
    piped = trov("tail", cwd=tmp_path)
    assert any(len(line) > 60 and long_target in line for line in piped.stdout.splitlines())
    assert uncut(piped.stdout)

    narrow = run_on_terminal(["tail"], tmp_path, 60)
    assert narrow.splitlines() and all(len(line) <= 60 for line in narrow.splitlines())
    assert "\u2026" in narrow


def test_version_is_the_packages():
    import tomllib
    version = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text())["project"]["version"]
    r = subprocess.run([TROV, "--version"], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, f"trov {version}\n")


PROGRAM = textwrap.dedent(
    """
    import sys, trov_core
    core = trov_core.TrovCore(paused=True)
    for i in range(int(sys.argv[1])):
        core.execute({"v": 1, "target": "svc", "op": "GET /"}, lambda n: {"status": "ok", "payload": None})
    core.flush_events()
    """
)


def test_runs_are_labelled_with_their_program_and_stats_picks_the_newest_of_one(tmp_path):
    (tmp_path / "alpha.py").write_text(PROGRAM)
    (tmp_path / "beta.py").write_text(PROGRAM)
    env = dict(os.environ, TROV_EVENTS="1")
    for script, calls in (("alpha.py", "2"), ("alpha.py", "3"), ("beta.py", "5")):
        subprocess.run([sys.executable, script, calls], cwd=tmp_path, env=env, check=True, timeout=60)
    subprocess.run([sys.executable, "-c", PROGRAM, "1"], cwd=tmp_path, env=env, check=True, timeout=60)

    def calls(*args):
        r = trov("stats", "--json", *args, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        return [s["calls"] for s in map(json.loads, r.stdout.splitlines())]

    assert calls() == [1], "without --program: the newest run, a `python -c` one"
    assert calls("--program", "alpha") == [3]
    assert calls("--program", "beta.py") == [5]
    assert calls("--program", "alpha", "--all") == [5]
    first = json.loads(trov("tail", "--json", "--program", "alpha", cwd=tmp_path).stdout.splitlines()[0])
    assert first["event"] == "run_start" and first["label"] == "alpha"
    missing = trov("stats", "--program", "gamma", cwd=tmp_path)
    assert missing.returncode == 1 and "no run of the program gamma" in missing.stderr


def test_the_feed_keeps_only_the_newest_runs(tmp_path):
    env = dict(os.environ, TROV_EVENTS="1", TROV_EVENTS_KEEP="3")
    before = []
    for _ in range(5):
        subprocess.run([sys.executable, "-c", PROGRAM, "1"], cwd=tmp_path, env=env, check=True, timeout=60)
        before.append(sorted(p.name for p in (tmp_path / ".trov" / "events").glob("*.ndjson")))
    assert [len(names) for names in before] == [1, 2, 3, 3, 3]
    assert before[-1] == sorted(set(before[2] + before[3] + before[4]))[-3:]


CANCELLED = textwrap.dedent(
    """
    import asyncio, trov_core
    core = trov_core.TrovCore()
    core.configure({"target": {"svc": {"retry": {"attempts": 3, "schedule": "fixed(30s)"}}}})
    async def main():
        async def busy(n):
            return {"status": "error", "class": "http", "http_status": 503, "message": "upstream busy"}
        call = asyncio.ensure_future(core.execute_async(
            {"v": 1, "target": "svc", "op": "GET /slow", "idempotent": True}, busy))
        await asyncio.sleep(0.5)  # attempt 1 failed; the call waits 30s to retry
        call.cancel()
        try:
            await call
        except asyncio.CancelledError:
            pass
    asyncio.run(main())
    core.flush_events()
    """
)


def test_a_cancelled_call_ends_on_the_feed_as_abandoned_and_trace_says_why_attempts_failed(tmp_path):
    run_script(tmp_path, CANCELLED + "\nprint('[]')\n")
    (path,) = (tmp_path / ".trov" / "events").glob("*.ndjson")
    events = [json.loads(line) for line in path.read_text().splitlines()]
    assert events[-1]["event"] == "call_end"
    assert (events[-1]["result"], events[-1]["attempts"]) == ("abandoned", 1)
    r = trov("trace", "t-000001", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "attempt 1 failed: http 503: upstream busy" in r.stdout
    assert "outcome  abandoned after 1 attempt" in r.stdout
    stats = json.loads(trov("stats", "--json", cwd=tmp_path).stdout)
    assert (stats["finished"], stats["results"]) == (1, {"abandoned": 1})


@need_pg
def test_a_postgres_journal_is_read_without_a_change_and_an_empty_one_is_named(tmp_path, pg_db):
    db = pg_db.rsplit("/", 1)[1]
    empty = trov("flows", "--journal", pg_db, cwd=tmp_path)
    assert empty.returncode == 1
    assert "holds no trov journal" in empty.stderr and len(empty.stderr.splitlines()) == 1
    assert psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", db=db) == "0"

    core = trov_core.TrovCore()
    core.configure({"journal": pg_db})
    core.enter_flow("py:app:main", "h1")
    core.execute({"v": 1, "target": "api", "op": "GET /x"}, lambda n: {"status": "ok", "payload": [1, 2]})
    core.exit_flow("completed")
    psql("INSERT INTO cache (key, value, expires_at) VALUES ('old', '\\x00', 0)", db=db)
    before = psql("SELECT string_agg(flow_id || status || updated_at, ',') FROM flows", db=db)

    # The same database as key=value pairs with a password (the test server
    # trusts every connection, so it is not checked).
    host, port = pg_db.split("@", 1)[1].split("/", 1)[0].split(":")
    pairs = f"host={host} port={port} user=postgres password='s3 cret' dbname={db}"
    for location in (pg_db, pairs):
        flows = trov("flows", "--journal", location, cwd=tmp_path)
        assert flows.returncode == 0, flows.stderr
        assert "py:app:main#h1#" in flows.stdout and "s3 cret" not in flows.stdout
        steps = trov("steps", "py:app:main#h1#", "--journal", location, "--json", cwd=tmp_path)
        assert steps.returncode == 0, steps.stderr
        assert [json.loads(l)["payload"] for l in steps.stdout.splitlines()][-1] == [1, 2]
    assert "password=*** dbname=" + db in trov("flows", "--journal", pairs, cwd=tmp_path).stdout
    assert psql("SELECT count(*) FROM cache WHERE key = 'old'", db=db) == "1", "no sweep"
    assert psql("SELECT string_agg(flow_id || status || updated_at, ',') FROM flows", db=db) == before


@pytest.mark.parametrize(
    "location, shown",
    [
        ("host=db password=s3cret dbname=j", "password=*** dbname=j host=db"),
        ("postgresql://app:s3cret@db/j", "postgresql://app:***@db/j"),
        ("host=db password=s3 cret", "<unparseable connection string>"),
    ],
)
def test_a_journal_location_the_policy_refuses_is_shown_without_its_password(location, shown):
    with pytest.raises(trov_core.TrovCoreError) as info:
        trov_core.TrovCore().configure({"journal": location})
    assert info.value.code == "TROV-E001"
    assert f'unparseable journal location literal: "{shown}"' in info.value.message
    assert "s3" not in info.value.message and "cret" not in info.value.message


def test_unfinished_flows_say_why_and_only_revive_and_cancel_change_the_journal(tmp_path):
    core = trov_core.TrovCore(journal_path=str(tmp_path / "journal.db"))
    core.enter_flow("job", "failed")
    core.exit_flow("failed")
    for _ in range(3):
        core.enter_flow("job", "dead")
    with pytest.raises(trov_core.TrovCoreError):
        core.enter_flow("job", "dead")
    core.enter_flow("job", "live", lease_ms=600_000)
    core.enter_flow("other", "done")
    core.exit_flow("completed")
    core.enter_flow("job", "live", lease_ms=600_000)  # held by this handle

    out = trov("flows", "--incomplete", "--json", "--journal", "journal.db", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    why = {json.loads(line)["flow_id"]: json.loads(line)["unfinished"] for line in out.stdout.splitlines()}
    assert why["job#failed#"] == "failed" and why["job#dead#"] == "dead"
    assert why["job#live#"].startswith("running, lease live (") and "other#done#" not in why
    assert "unfinished: dead" in trov("flows", "job", "--incomplete", "--journal", "journal.db", cwd=tmp_path).stdout

    revived = trov("revive", "job#dead#", "--journal", "journal.db", cwd=tmp_path)
    assert (revived.returncode, revived.stdout) == (0, "revived job#dead#.\n")
    again = trov("revive", "job#dead#", "--journal", "journal.db", cwd=tmp_path)
    assert again.returncode == 1 and "not dead: only a dead flow is revived." in again.stderr
    refused = trov("cancel", "job#live#", "--journal", "journal.db", cwd=tmp_path)
    assert refused.returncode == 1 and "TROV-E030" in refused.stderr and "lease left" in refused.stderr
    assert trov("cancel", "job#failed#", "--journal", "journal.db", cwd=tmp_path).returncode == 0
    statuses = {f["flow_id"]: f["status"] for f in core.flows_by_entrypoint("job")}
    assert statuses == {"job#failed#": "dead", "job#dead#": "running", "job#live#": "running"}
    assert core.steps_for_flow("job#dead#")[0]["attempt"] == 0
    missing = trov("revive", "x", "--journal", "nope.db", cwd=tmp_path)
    assert missing.returncode == 1 and "no journal file nope.db" in missing.stderr
