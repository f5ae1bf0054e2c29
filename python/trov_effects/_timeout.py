"""The per-attempt time-out a call's policy gives its target."""

from __future__ import annotations

import re
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from trov_core import TrovCore

_DURATION = re.compile(r"\s*(\d+)(ms|s|m|h)\s*")
_UNIT_SECONDS = {"ms": 0.001, "s": 1.0, "m": 60.0, "h": 3600.0}


def parse_duration(text: str) -> float:
    """A policy duration literal ("250ms", "10s", "5m", "1h") in seconds."""
    match = _DURATION.fullmatch(text)
    if match is None:
        raise ValueError(f"not a duration literal: {text!r}")
    return int(match.group(1)) * _UNIT_SECONDS[match.group(2)]


def policy_timeout(core: TrovCore, target: str) -> float | None:
    """The policy's per-attempt `timeout` for target, in seconds, or None when the
    policy sets none. Read on every call, so a new policy applies at once.

    The core cuts off an asynchronous idempotent attempt at this deadline itself, but
    never a synchronous one: hand this value to the client."""
    text = core.layer(target, "timeout")
    return parse_duration(text) if isinstance(text, str) else None


def tighter(policy: float | None, given: float | None) -> float | None:
    """The smaller of two optional time-outs."""
    if policy is None:
        return given
    return policy if given is None else min(policy, given)
