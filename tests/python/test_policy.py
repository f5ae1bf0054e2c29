"""configure, layer, resolve_target and known_llm_hosts from Python."""

import json
import logging

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import trov_core
from conftest import ok, req

VALID = {
    "defaults": {
        "outbound": {"timeout": "10s", "retry": {"attempts": 2}, "breaker": {"failures": 5}},
        "llm": {"cache": {"ttl": "5m"}},
    },
    "target": {
        "api.example": {"timeout": "120s", "rate": "10/s", "fallback": ["b"], "budget": "x"},
        "nulls.example": {"timeout": None},
        "*.example": {"poll": {"interval": "1s", "deadline": "10s",
                               "until": {"field": "state", "terminal": ["done"]}}},
        "POST api.example/batch/*": {},
    },
    "flows": {"entrypoints": ["main"], "on_nondeterminism": "warn"},
    "telemetry": {"otlp_endpoint": "http://collector"},
    "journal": "file:.trov/j.db",
}


@pytest.fixture
def in_tmp_dir(tmp_path, monkeypatch):
    """VALID names a journal relative to the working directory, which configure opens."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_layer_reads_the_raw_document(core, in_tmp_dir):
    assert core.layer("api.example", "timeout") is None
    core.configure(VALID)
    assert core.persistent and (in_tmp_dir / ".trov" / "j.db").is_file()
    cases = [
        ("api.example", "timeout", "120s"),
        ("api.example", "fallback", ["b"]),
        ("api.example", "retry", {"attempts": 2}),
        ("nulls.example", "timeout", None),      # an explicit null wins over defaults
        ("llm:openai", "cache", {"ttl": "5m"}),  # defaults.llm before defaults.outbound
        ("llm:openai", "timeout", "10s"),
        ("other", "cache", None),
        ("other", "nope", None),
    ]
    for target, key, want in cases:
        assert core.layer(target, key) == want, (target, key)
    with pytest.raises(TypeError, match="target"):
        core.layer(1, "timeout")


@pytest.mark.parametrize("doc, message", [
    ({"defaults": {"outbound": {"timeout": 5000}}},
     "policy invalid at defaults.outbound.timeout: invalid type: integer `5000`, expected a string"),
    ({"target": {"api.example": {"retry": {"atempts": 3}}}},
     "policy invalid at target.api.example.retry.atempts: unknown field `atempts`"),
    ({"journal": "postgresql://x"}, 'policy invalid at journal: unparseable journal location literal: "postgresql://x"'),
    ({"defaults": None}, "policy invalid at defaults: invalid type: null"),
])
def test_invalid_documents_raise_e001_and_change_nothing(core, doc, message, in_tmp_dir):
    core.configure(VALID)
    with pytest.raises(trov_core.TrovCoreError) as info:
        core.configure(doc)
    assert info.value.code == "TROV-E001"
    assert info.value.message.startswith(message), info.value.message
    assert core.layer("api.example", "timeout") == "120s"
    assert core.execute(req(), ok(1))["result"] == "ok"


@pytest.mark.parametrize("doc, reason", [
    ({"target": {1: {}}}, "policy not decodable: mapping key must be a str"),
    ({"x": b"raw"}, "policy not decodable: unsupported type bytes"),
    ([], "policy invalid at .: invalid type: sequence"),
])
def test_undecodable_documents(core, doc, reason):
    with pytest.raises(trov_core.TrovCoreError) as info:
        core.configure(doc)
    assert info.value.code == "TROV-E001" and info.value.message.startswith(reason)


def test_inert_breaker_knobs_warn_once_per_section(core, caplog):
    doc = {"defaults": {"outbound": {"breaker": {"failures": 3, "window": "60s"}}},
           "target": {"a.example": {"breaker": {"failures": 1, "min_calls": 4}},
                      "b.example": {"breaker": {"failures": 1}}}}
    with caplog.at_level(logging.WARNING, logger="trovrun_core.engine"):
        core.configure(doc)
    msgs = [r.getMessage() for r in caplog.records if r.name == "trovrun_core.engine"]
    assert msgs == [
        "policy defaults.outbound.breaker sets `failures` (count mode) alongside rate-mode knobs "
        "(window/failure_rate/min_calls), which are inert in count mode. Remove `failures` to select rate mode.",
        'policy target."a.example".breaker sets `failures` (count mode) alongside rate-mode knobs '
        "(window/failure_rate/min_calls), which are inert in count mode. Remove `failures` to select rate mode.",
    ]
    assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_a_target_entry_for_a_renamed_llm_host_is_accepted_with_a_warning(core, caplog):
    with caplog.at_level(logging.WARNING, logger="trovrun_core.engine"):
        core.configure({"target": {"api.openai.com": {"timeout": "5s"}, "llm:openai": {"timeout": "7s"}}})
    msgs = [r.getMessage() for r in caplog.records if r.name == "trovrun_core.engine"]
    assert msgs == ['policy target."api.openai.com" never applies: requests to api.openai.com always '
                    'resolve to the target "llm:openai". Key the entry "llm:openai" (or use defaults.llm) instead.']
    assert core.resolve_target("POST", "api.openai.com") == "llm:openai"
    assert core.layer("api.openai.com", "timeout") == "5s"  # still accepted as written


def test_resolved_layers_follow_the_typed_resolution_not_the_raw_document(core):
    core.configure({
        "defaults": {"outbound": {"retry": {}, "cache": {"ttl": "1m"}}, "llm": {"poll": {
            "interval": "1s", "deadline": "1m", "until": {"field": "s", "terminal": ["done"]}}}},
        "target": {"nulls": {"cache": None, "rate": "1/s"},
                   "off": {"cache": {"ttl": "1m", "mode": "off"}, "timeout": "1s"},
                   "untimed": {"cache": {"scope": "persistent"}, "breaker": {}}},
    })
    cases = [
        ("nulls", ["retry", "rate", "cache"]),  # null is unset: the default cache applies
        ("off", ["timeout", "retry"]),          # a cache that stores nothing is not listed
        ("untimed", ["retry", "breaker"]),
        ("llm:x", ["retry", "cache", "poll"]),
    ]
    for target, want in cases:
        assert core.resolved_layers(target) == want, target
    assert core.layer("nulls", "cache") is None  # where the raw reader says otherwise


def test_resolve_target_tiers(core):
    core.configure({"target": {k: {} for k in
                               ["*.example", "POST api.example/batch/*", "files.example:8443", "api.other",
                                "api.openai.com"]}})
    cases = [
        (("POST", "api.example", "https", None, "/batch/run"), "POST api.example/batch/*"),
        (("GET", "api.example", "https", None, "/batch/run"), "*.example"),
        (("GET", "files.example", "https", None, None), "*.example"),
        (("GET", "files.example", "https", 8443, None), "files.example:8443"),
        (("GET", "api.other", None, None, None), "api.other"),
        ((None, "Elsewhere.net", None, None, None), "Elsewhere.net"),
        (("GET", "api.openai.com", None, None, None), "llm:openai"),
        (("GET", "eu-aiplatform.googleapis.com", None, None, None), "llm:google-genai"),
    ]
    for args, want in cases:
        assert core.resolve_target(*args) == want, args
    assert core.resolve_target("GET", "x.example", path="/p", port=1, scheme="http") == "*.example"
    with pytest.raises(TypeError, match="port"):
        core.resolve_target("GET", "h", port="80")
    with pytest.raises(OverflowError):
        core.resolve_target("GET", "h", port=70000)


def test_known_llm_hosts_is_static():
    assert trov_core.TrovCore.known_llm_hosts() == [
        ("api.openai.com", "openai"),
        ("api.anthropic.com", "anthropic"),
        ("generativelanguage.googleapis.com", "google-genai"),
        ("aiplatform.googleapis.com", "google-genai"),
    ]


# Property: any JSON-shaped document is either accepted or rejected with TROV-E001
# and a path; never anything else.
json_values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-(2 ** 64), max_value=2 ** 65)
    | st.floats(allow_nan=False) | st.text(max_size=8)
    | st.sampled_from(["10s", "0ms", "5/s", "exp(1s, x2)", "conn", "5xx", "file:x", "memory", "fail"]),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=8), children, max_size=4),
    max_leaves=20,
)
KEYS = ["defaults", "target", "flows", "journal", "telemetry", "outbound", "llm", "timeout", "retry",
        "breaker", "rate", "cache", "idempotency", "poll", "fallback", "budget", "attempts", "schedule",
        "on", "failures", "cooldown", "window", "failure_rate", "min_calls", "ttl", "scope", "mode", "key",
        "header", "interval", "deadline", "until", "field", "terminal", "entrypoints", "on_nondeterminism",
        "on_busy", "durability", "match", "argv", "otlp_endpoint", "console"]
shaped = st.recursive(
    json_values,
    lambda children: st.dictionaries(st.sampled_from(KEYS), children, max_size=5),
    max_leaves=30,
)


def mutations():
    base = json.loads(json.dumps({k: v for k, v in VALID.items() if k != "journal"}))

    @st.composite
    def mutate(draw):
        doc = json.loads(json.dumps(base))
        # Walk to a random object and replace or add one member.
        node = doc
        for _ in range(draw(st.integers(0, 4))):
            objs = [v for v in node.values() if isinstance(v, dict)] if isinstance(node, dict) else []
            if not objs:
                break
            node = draw(st.sampled_from(objs))
        if isinstance(node, dict):
            node[draw(st.sampled_from(KEYS + list(node)))] = draw(json_values)
        return doc
    return mutate()


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(doc=st.one_of(shaped, mutations()))
def test_configure_accepts_or_rejects_with_a_path(doc):
    core = trov_core.TrovCore(paused=True)
    try:
        core.configure(doc)
    except trov_core.TrovCoreError as e:
        assert e.code == "TROV-E001", e
        assert e.message.startswith(("policy invalid at ", "policy not decodable: ")), e.message
        assert core.layer("x", "timeout") is None  # nothing was installed
    else:
        outbound = (doc.get("defaults") or {}).get("outbound") or {}
        assert core.layer("x", "timeout") == outbound.get("timeout")
        assert core.execute(req(target="x"), ok(1))["result"] == "ok"
