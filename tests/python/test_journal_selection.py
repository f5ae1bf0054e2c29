"""A policy's `journal` key: another SQLite file, or a PostgreSQL database."""

import json
import logging
import os
import socket
import subprocess
import sys
import time

import pytest

import trov_core
from conftest import fixed_message, need_pg, psql, req

PG_CTL = os.environ.get("TROV_TEST_PG_CTL")

PERSISTENT = {"target": {"svc": {"cache": {"ttl": "1h", "scope": "persistent"}, "retry": {"attempts": 1}}}}


class Counting:
    def __init__(self):
        self.runs = 0

    def __call__(self, attempt):
        self.runs += 1
        return {"status": "ok", "payload": f"live {self.runs}"}


def test_a_file_location_is_resolved_against_the_working_directory_and_kept(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    core = trov_core.TrovCore()
    assert core.persistent is False
    with caplog.at_level(logging.DEBUG, logger="trovrun_core.engine"):
        core.configure({"journal": "file:journal/j.db"})
        core.configure({"journal": "file:journal//j.db/"})  # the same file
    assert core.persistent is True
    assert (tmp_path / "journal" / "j.db").is_file()
    selected = [r for r in caplog.records if fixed_message(r) == "journal selected by policy"]
    assert [(r.levelno, r.path) for r in selected] == [(logging.DEBUG, str(tmp_path / "journal" / "j.db"))]


def test_a_failed_selection_changes_neither_journal_nor_policy(tmp_path):
    (tmp_path / "blocker").write_text("x")
    core = trov_core.TrovCore()
    core.configure({"defaults": {"outbound": {"timeout": "1s"}}})
    with pytest.raises(trov_core.TrovCoreError) as info:
        core.configure({"journal": f"file:{tmp_path}/blocker/j.db", "defaults": {"outbound": {"timeout": "9s"}}})
    assert info.value.code == "TROV-E040"
    assert info.value.message.startswith(f"could not open the policy-selected journal at {tmp_path}/blocker/j.db: ")
    assert info.value.message.endswith("or drop the `journal` key to use the default .trov/journal.db.")
    assert core.persistent is False
    assert core.layer("api.example", "timeout") == "1s"


def silent_port():
    """A port that takes connections into its backlog and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def test_an_unreachable_server_fails_within_the_connect_timeout_and_never_shows_the_password(tmp_path, caplog):
    silent = silent_port()
    port = silent.getsockname()[1]
    core = trov_core.TrovCore(journal_path=str(tmp_path / "j.db"))
    core.configure({"defaults": {"outbound": {"timeout": "1s"}}})
    url = f"postgres://app:hunter2%40x@127.0.0.1:{port}/journal?connect_timeout=1"
    start = time.monotonic()
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(trov_core.TrovCoreError) as info:
            core.configure({"journal": url, "defaults": {"outbound": {"timeout": "9s"}}})
    assert time.monotonic() - start < 30
    silent.close()
    message = info.value.message
    assert info.value.code == "TROV-E040"
    assert message.startswith(f"could not open the policy-selected journal at postgres://app:***@127.0.0.1:{port}"
                              "/journal?connect_timeout=1: journal storage error: "), message
    assert message.endswith(". Check the connection string, that the server is reachable, and that the "
                            "connecting role can create tables, or drop the `journal` key to use the default "
                            ".trov/journal.db.")
    everything = str(info.value) + repr(info.value) + "".join(
        r.getMessage() + repr(r.__dict__) for r in caplog.records)
    assert "hunter2" not in everything
    # The journal from the constructor and the previous policy are still in use.
    assert core.persistent is True
    assert core.layer("api.example", "timeout") == "1s"


@need_pg
def test_a_postgres_journal_serves_the_persistent_cache_across_handles(pg_db, caplog):
    first = trov_core.TrovCore()
    with caplog.at_level(logging.DEBUG, logger="trovrun_core.engine"):
        first.configure({"journal": pg_db, **PERSISTENT})
        first.configure({"journal": pg_db, **PERSISTENT})  # kept, not opened again
    assert first.persistent is True
    assert not [r for r in caplog.records if fixed_message(r) == "journal selected by policy"]
    # One connection so far: more are made only for calls that run at once.
    assert psql(f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{pg_db.rsplit('/', 1)[1]}'"
                " AND application_name = 'trov-journal'") == "1"

    effect = Counting()
    assert not first.execute(req("svc", args_hash="k"), effect)["from_cache"]
    second = trov_core.TrovCore()
    second.configure({"journal": pg_db, **PERSISTENT})
    hit = second.execute(req("svc", args_hash="k"), effect)
    assert (hit["from_cache"], hit["payload"], effect.runs) == (True, "live 1", 1)
    assert psql("SELECT key FROM cache", db=pg_db.rsplit("/", 1)[1]) == "svc#k"


OPEN_ONE = """
import sys, trov_core
core = trov_core.TrovCore()
sys.stdin.read()  # start together
core.configure({"journal": sys.argv[1]})
print(core.persistent)
"""


@need_pg
def test_many_processes_setting_up_one_empty_database_at_once_all_succeed(pg_db):
    procs = [subprocess.Popen([sys.executable, "-c", OPEN_ONE, pg_db], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
    for p in procs:
        p.stdin.close()
    results = [(p.wait(timeout=120), p.stdout.read().strip(), p.stderr.read()) for p in procs]
    assert results == [(0, "True", "")] * 6
    db = pg_db.rsplit("/", 1)[1]
    assert psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", db=db) == "5"
    assert psql("SELECT count(*) FROM trov_meta", db=db) == "1"


@need_pg
@pytest.mark.skipif(not PG_CTL, reason="TROV_TEST_PG_CTL is not set")
def test_a_server_restart_mid_run_degrades_to_live_calls_and_then_recovers(pg_db, caplog):
    core = trov_core.TrovCore()
    core.configure({"journal": pg_db, **PERSISTENT})
    effect = Counting()
    assert not core.execute(req("svc", args_hash="a"), effect)["from_cache"]

    subprocess.run([PG_CTL, "stop"], check=True, capture_output=True)
    try:
        # Every call still gets its answer, live, each journal failure a warning.
        with caplog.at_level(logging.WARNING, logger="trovrun_core.engine"):
            outs = [core.execute(req("svc", args_hash="a"), effect) for _ in range(12)]
        assert [(o["result"], o["from_cache"]) for o in outs] == [("ok", False)] * 12
        warnings = {fixed_message(r) for r in caplog.records if r.name == "trovrun_core.engine"}
        assert "persistent cache read failed; serving live" in warnings
        assert all(r.error.startswith("journal storage error: ") for r in caplog.records if hasattr(r, "error"))
    finally:
        subprocess.run([PG_CTL, "start"], check=True, capture_output=True)

    # Back: a connection connects again before its next statement, so the cache is
    # soon written and read again.
    hits = []
    for _ in range(40):
        hits.append(core.execute(req("svc", args_hash="b"), effect)["from_cache"])
    assert hits[-10:] == [True] * 10
    assert core.persistent is True


EXIT_WITH_CALLS = """
import sys, threading, trov_core
core = trov_core.TrovCore()
core.configure({"journal": sys.argv[1],
                "target": {"svc": {"cache": {"ttl": "1h", "scope": "persistent"}}}})
ready = threading.Barrier(5, timeout=30)
def loop(i):
    n = 0
    while True:
        n += 1
        core.execute({"v": 1, "target": "svc", "op": "GET /x", "args_hash": f"{i}-{n % 7}"},
                     lambda attempt: {"status": "ok", "payload": n})
        if n == 3:
            ready.wait()
for i in range(4):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
ready.wait()
# Replacing the journal lets the first one go while the threads go on.
core.configure({"journal": sys.argv[1] + "?application_name=second",
                "target": {"svc": {"cache": {"ttl": "1h", "scope": "persistent"}}}})
print("exiting", flush=True)
"""


@need_pg
def test_a_process_exits_cleanly_while_threads_use_a_postgres_journal(pg_db):
    out = subprocess.run([sys.executable, "-c", EXIT_WITH_CALLS, pg_db], capture_output=True, text=True,
                         timeout=120)
    assert (out.returncode, out.stdout, out.stderr) == (0, "exiting\n", "")


FLOW_CHILD = """
import os, sys, time, trov_core
core = trov_core.TrovCore()
core.configure({"journal": sys.argv[1]})
info = core.enter_flow("py:pg:main", "h", lease_ms=300)
log = open(sys.argv[2], "a")
def step(name):
    def effect(n):
        log.write(f"{os.getpid()} {name}\\n"); log.flush(); os.fsync(log.fileno())
        if name == sys.argv[3]:
            os.kill(os.getpid(), 9)  # dies inside this step's effect
        return {"status": "ok", "payload": name}
    return effect
outs = [core.execute({"v": 1, "target": name, "op": "x"}, step(name)) for name in ("a", "b", "c")]
core.exit_flow("completed")
print(info["status"], [(o["payload"], o["replayed"]) for o in outs], flush=True)
"""


@need_pg
def test_a_flow_killed_in_one_process_is_resumed_by_another_on_postgres(pg_db, tmp_path):
    log = tmp_path / "effects.log"
    first = subprocess.run([sys.executable, "-c", FLOW_CHILD, pg_db, str(log), "b"], capture_output=True,
                           text=True, timeout=60)
    assert first.returncode == -9, first.stderr
    deadline = time.monotonic() + 30
    while True:  # the killed holder's lease lapses within 300 ms
        second = subprocess.run([sys.executable, "-c", FLOW_CHILD, pg_db, str(log), "-"], capture_output=True,
                                text=True, timeout=60)
        if second.returncode == 0 or "TROV-E030" not in second.stderr or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert second.returncode == 0, second.stderr
    assert second.stdout.strip() == "running [('a', True), ('b', False), ('c', False)]"
    runs = [line.split() for line in log.read_text().splitlines()]
    assert [name for _, name in runs] == ["a", "b", "b", "c"]  # b ran again: it was killed inside
    assert runs[0][0] == runs[1][0] != runs[2][0]

    # Another process reads it back, with the password of the string never shown.
    trov = os.path.join(os.path.dirname(sys.executable), "trov")
    steps = subprocess.run([trov, "steps", "py:pg:main#h#", "--journal", pg_db, "--json"], capture_output=True,
                           text=True, timeout=60)
    assert steps.returncode == 0, steps.stderr
    listed = [json.loads(line) for line in steps.stdout.splitlines()]
    assert [(s["step_key"], s["status"]) for s in listed] == [("flow:attempt", "ok"), ("a#-", "ok"), ("b#-", "ok"),
                                                                ("c#-", "ok")]
    assert listed[0]["attempt"] == 2
