"""The call every layer benchmark makes: retry + breaker + a rate that never
throttles on target "svc", and an effect whose one attempt succeeds. The peers are
configured to match it (see layers.py and instructions.py)."""

HUGE_RATE = 10**9  # per second: never throttles

POLICY = {"target": {"svc": {
    "retry": {"attempts": 3, "schedule": "exp(200ms, x2, max 30s, jitter)"},
    "breaker": {"failures": 5, "cooldown": "15s"},
    "rate": f"{HUGE_RATE}/s",
}}}
REQUEST = {"v": 1, "target": "svc", "op": "GET /x", "idempotent": True}


def effect(attempt):
    return {"status": "ok", "payload": {"n": attempt}}
