"""Opening the SQLite journal named by the constructor's journal_path."""

import os
import sqlite3

import pytest

import trov_core
from conftest import ok, req


def test_journal_path_creates_directories_and_the_schema(tmp_path):
    path = tmp_path / "a" / "b" / "journal.db"
    core = trov_core.TrovCore(journal_path=str(path))
    assert core.persistent is True
    assert trov_core.TrovCore().persistent is False
    with sqlite3.connect(path) as db:
        tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        mode = db.execute("PRAGMA journal_mode").fetchone()[0]
    assert {"flows", "steps", "cache"} <= tables
    assert mode == "wal"
    # A second handle on the same file opens it again without trouble.
    assert trov_core.TrovCore(journal_path=str(path)).persistent
    assert core.execute(req(), ok(1))["result"] == "ok"


def test_relative_journal_path_is_relative_to_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    trov_core.TrovCore(journal_path=".trov/journal.db")
    assert (tmp_path / ".trov" / "journal.db").is_file()


def test_bad_journal_locations_fail_clearly_and_touch_nothing(tmp_path):
    not_db = tmp_path / "notes.txt"
    not_db.write_bytes(b"these are not the pages of a database\n" * 200)
    before = not_db.read_bytes()
    a_dir = tmp_path / "dir"
    a_dir.mkdir()
    a_file = tmp_path / "file"
    a_file.write_text("x")
    cases = [
        (str(not_db), "journal open "),
        (str(a_dir), "journal open "),
        (str(a_file / "journal.db"), "journal dir "),
    ]
    for path, prefix in cases:
        with pytest.raises(trov_core.TrovCoreError) as info:
            trov_core.TrovCore(journal_path=path)
        assert info.value.code == "TROV-E040"
        assert info.value.message.startswith(prefix + (str(a_file) if prefix == "journal dir " else path)), \
            info.value.message
    assert not_db.read_bytes() == before
    assert a_file.read_text() == "x"
    assert os.listdir(a_dir) == []
