"""Core log records as Python's logging shows them: the fixed message, then the
record's fields, which stay attributes of the record as well."""

import logging

import trov_core
from conftest import fixed_message, ok, req

PLAIN = logging.Formatter()  # what logging.basicConfig() prints after the level and name


def test_a_warning_ends_with_its_fields_in_the_default_format(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TROV_EVENTS", "1")
    (tmp_path / ".trov").write_text("not a directory")
    with caplog.at_level(logging.WARNING, logger="trovrun_core.events"):
        trov_core.TrovCore()
    (record,) = [r for r in caplog.records if r.name == "trovrun_core.events"]
    assert record.msg == "event sink unavailable; live events disabled (dir=%s, error=%s)"
    assert record.dir.endswith("events") and record.error
    assert PLAIN.format(record) == (
        f"event sink unavailable; live events disabled (dir={record.dir}, error={record.error})")


def test_each_call_logs_one_info_record_until_the_loggers_are_quieted(core, caplog):
    caplog.set_level(logging.INFO)
    core.execute(req(target="svc", op="GET /100%"), ok(1))
    (record,) = [r for r in caplog.records if r.name.startswith("trovrun_core")]
    assert (record.name, record.levelno, fixed_message(record)) == ("trovrun_core.engine", logging.INFO, "trov.call")
    text = PLAIN.format(record)
    assert text.startswith("trov.call (target=svc, op=GET /100%, trace_id=t-000001, result=ok, attempts=1, ")
    assert text.endswith(f"duration_ms={record.duration_ms})") and record.op == "GET /100%"

    caplog.clear()
    quiet = logging.getLogger("trovrun_core")
    try:
        quiet.setLevel(logging.WARNING)  # the README's one line
        core.execute(req(target="svc"), ok(1))
    finally:
        quiet.setLevel(logging.NOTSET)
    assert not [r for r in caplog.records if r.name.startswith("trovrun_core")]
