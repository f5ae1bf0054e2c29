"""docs/policy.md against the policy reader: every example configures as shown, and
every key the reader accepts (found by asking the reader itself) is documented."""

import ast
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import trov_core

DOC = Path(__file__).resolve().parents[2] / "docs" / "policy.md"
PG_URL = os.environ.get("TROV_TEST_PG_URL")
PROBE = "zz_probe"


def blocks(language):
    return re.findall(rf"^```{language}\n(.*?)^```", DOC.read_text(), flags=re.M | re.S)


def refusal(doc):
    """The message configure refuses doc with."""
    with pytest.raises(trov_core.TrovCoreError) as info:
        trov_core.TrovCore().configure(doc)
    return info.value


def path_and_message(doc):
    """Where and why configure refuses doc (None, None: it accepts it)."""
    try:
        trov_core.TrovCore().configure(doc)
    except trov_core.TrovCoreError as e:
        match = re.fullmatch(r"policy invalid at (\S+): (.*)", e.message, flags=re.S)
        assert match, e.message
        return match.group(1), match.group(2)
    return None, None


def nested(path, value):
    for key in reversed(path):
        value = {key: value}
    return value


def keys_of(message):
    return re.findall(r"`([^`]+)`", message.split(", expected ", 1)[1])


def accepted_keys():
    """Every key path the reader accepts, as the documentation writes it: relative to
    the enclosing target policy (whose keys are the same wherever it stands), with
    `<name>` for the entries of a map. Maps each path to its enumerated values, if any.

    Found by probing: a section answers an unknown key with the list of its own
    keys; a map of sections answers a bad entry with "expected struct ..."; a
    choice answers an unknown value with its list of values."""
    found = {}

    def walk(path, shown):
        where, message = path_and_message(nested(path, {PROBE: 0}))
        if where == ".".join(path + [PROBE]) and message.startswith(f"unknown field `{PROBE}`"):
            # A section: its own keys.
            struct = path_and_message(nested(path, 0))[1].rsplit("struct ", 1)[-1] if path else "Policy"
            base = [] if struct == "TargetPolicy" else shown
            for key in keys_of(message):
                found[".".join(base + [key])] = []
                walk(path + [key], base + [key])
        elif where == ".".join(path + [PROBE]) and "expected struct " in message:
            # A map whose entries are sections.
            walk(path + [PROBE], shown + ["<name>"])
        else:
            where, message = path_and_message(nested(path, PROBE))
            if message and message.startswith(f"unknown variant `{PROBE}`"):
                found[".".join(shown)] = keys_of(message)

    walk([], [])
    return found


def documented_rows():
    """The first cell of every table row that names a key, and the row's text."""
    rows = {}
    for line in DOC.read_text().splitlines():
        match = re.match(r"\| `([a-z_.<>]+)` \|", line)
        if match:
            rows[match.group(1)] = line
    return rows


def test_every_accepted_key_is_documented_with_its_values_and_nothing_else():
    accepted = accepted_keys()
    # The probe itself must see the reader's whole shape, or it proves nothing.
    assert {"defaults.outbound", "retry.on", "poll.until.terminal", "flows.match.<name>.argv",
            "telemetry.console"} <= set(accepted), sorted(accepted)
    assert accepted["cache.scope"] == ["memory", "persistent"]
    rows = documented_rows()
    assert sorted(set(accepted) - set(rows)) == [], "keys the reader accepts, missing from the doc"
    assert sorted(set(rows) - set(accepted)) == [], "keys the doc lists, which the reader refuses"
    for key, values in accepted.items():
        for value in values:
            assert f'`"{value}"`' in rows[key], (key, value)


def test_every_json_example_configures(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # file: journals are relative to the working directory
    examples = blocks("json")
    assert len(examples) >= 15
    for text in examples:
        doc = json.loads(text)
        journal = doc.get("journal", "")
        if journal.startswith("postgres://"):
            # The example's server does not exist here: the test's own stands in.
            doc["journal"] = fresh_database() if PG_URL else "file:pg-stand-in.db"
        core = trov_core.TrovCore()
        core.configure(doc)
        for target, section in doc.get("target", {}).items():
            for key, value in section.items():
                assert core.layer(target, key) == value, (target, key)


def fresh_database():
    name = f"trov_doc_{os.getpid()}_{time.monotonic_ns()}"
    subprocess.run(["psql", "-X", "-q", f"{PG_URL}/postgres", "-c", f"CREATE DATABASE {name}"],
                   check=True, capture_output=True)
    return f"{PG_URL}/{name}"


def test_every_refused_example_shows_its_exact_message():
    cases = []
    for text in blocks("python"):
        lines = text.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("core.configure("):
                call = ast.parse(line).body[0].value
                expected = lines[i + 1]
                assert expected.startswith("# TROV-"), line
                cases.append((ast.literal_eval(call.args[0]), expected[2:]))
    assert len(cases) >= 10
    for doc, expected in cases:
        assert str(refusal(doc)) == expected
