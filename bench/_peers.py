"""Installs the peer libraries the benchmarks compare against, on first use."""

import importlib
import subprocess
import sys


def ensure(*packages: str) -> None:
    missing = []
    for spec in packages:
        module = spec.split("==")[0].replace("-", "_")
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(spec)
    if missing:
        print(f"installing peers: {' '.join(missing)}", file=sys.stderr)
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", *missing])


def best_of(fn, repeat: int = 5) -> float:
    """The fastest of `repeat` runs of fn(), in seconds (fastest = least disturbed)."""
    import time

    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
