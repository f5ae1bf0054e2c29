"""Core log records as Python's logging shows them: the fixed message, then the
record's fields, which stay attributes of the record as well."""

import asyncio
import logging

import pytest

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


ENGINE = "trovrun_core.engine"


def _set_engine_level(level):
    logging.getLogger(ENGINE).setLevel(level)


def _set_root_level(level):
    logging.getLogger().setLevel(level)


def _set_engine_disabled(value):
    logging.getLogger(ENGINE).disabled = value


# (change, before, after): each change made between two calls, and the core
# records the call after it writes. Every other setting stays at its default: the
# root at WARNING, the engine logger at NOTSET and enabled.
LEVEL_CHANGES = [
    ("engine logger setLevel(INFO)", lambda: _set_engine_level(logging.INFO), [], ["trov.call"]),
    ("engine logger setLevel(DEBUG)", lambda: _set_engine_level(logging.DEBUG), [],
     ["trov.attempt", "trov.call"]),
    ("root setLevel(DEBUG)", lambda: _set_root_level(logging.DEBUG), [], ["trov.attempt", "trov.call"]),
    ("root setLevel(INFO) after DEBUG", lambda: (_set_root_level(logging.DEBUG), _set_root_level(logging.INFO)), [],
     ["trov.call"]),
]
# The same, starting from the engine logger at DEBUG.
QUIETING = [
    ("logging.disable(CRITICAL)", lambda: logging.disable(logging.CRITICAL)),
    ("logging.disable(INFO)", lambda: logging.disable(logging.INFO)),
    ("engine logger setLevel(WARNING)", lambda: _set_engine_level(logging.WARNING)),
    ("engine logger disabled", lambda: _set_engine_disabled(True)),
    ("engine logger disabled as 1", lambda: _set_engine_disabled(1)),
]


@pytest.fixture
def levels():
    """Restores the logging settings the cases change."""
    root, engine = logging.getLogger(), logging.getLogger(ENGINE)
    saved = root.level, engine.level, engine.disabled
    try:
        yield
    finally:
        logging.disable(logging.NOTSET)
        root.setLevel(saved[0])
        engine.setLevel(saved[1])
        engine.disabled = saved[2]


class _Seen(logging.Handler):
    def __init__(self):
        super().__init__(logging.NOTSET)
        self.messages = []

    def emit(self, record):
        self.messages.append(fixed_message(record))


def _records_of_one_call(core, asynchronous):
    seen = _Seen()
    logger = logging.getLogger("trovrun_core")
    logger.addHandler(seen)
    try:
        if asynchronous:
            async def main():
                return await core.execute_async(req(target="svc"), lambda n: _aok())
            assert asyncio.run(main())["result"] == "ok"
        else:
            assert core.execute(req(target="svc"), ok(1))["result"] == "ok"
    finally:
        logger.removeHandler(seen)
    return sorted(seen.messages)


async def _aok():
    return {"status": "ok", "payload": 1}


@pytest.mark.parametrize("asynchronous", [False, True], ids=["execute", "execute_async"])
@pytest.mark.parametrize("change, before, after", [c[1:] for c in LEVEL_CHANGES], ids=[c[0] for c in LEVEL_CHANGES])
def test_a_level_change_shows_from_the_very_next_call(core, levels, asynchronous, change, before, after):
    logging.getLogger().setLevel(logging.WARNING)
    assert _records_of_one_call(core, asynchronous) == before
    change()
    assert _records_of_one_call(core, asynchronous) == after


@pytest.mark.parametrize("asynchronous", [False, True], ids=["execute", "execute_async"])
@pytest.mark.parametrize("change", [c[1] for c in QUIETING], ids=[c[0] for c in QUIETING])
def test_quieting_shows_from_the_very_next_call_and_undoing_it_too(core, levels, asynchronous, change):
    logging.getLogger().setLevel(logging.WARNING)
    _set_engine_level(logging.DEBUG)
    assert _records_of_one_call(core, asynchronous) == ["trov.attempt", "trov.call"]
    change()
    assert _records_of_one_call(core, asynchronous) == []
    logging.disable(logging.NOTSET)
    _set_engine_disabled(False)
    _set_engine_level(logging.DEBUG)
    assert _records_of_one_call(core, asynchronous) == ["trov.attempt", "trov.call"]


def test_a_level_change_made_inside_an_effect_shows_from_the_next_call(core, levels):
    logging.getLogger().setLevel(logging.WARNING)

    def effect(n):
        _set_engine_level(logging.INFO)
        return {"status": "ok", "payload": n}

    assert _records_of_one_call(core, False) == []
    core.execute(req(target="svc"), effect)
    assert _records_of_one_call(core, False) == ["trov.call"]
