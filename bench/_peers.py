"""Installs the peer libraries the benchmarks compare against, on first use, at the
versions bench/requirements.txt pins."""

import importlib
import subprocess
import sys
from pathlib import Path

PINNED = Path(__file__).resolve().parent / "requirements.txt"


def pinned(package: str) -> str:
    """The requirement bench/requirements.txt gives for package, or package itself."""
    for line in PINNED.read_text().splitlines():
        spec = line.split("#")[0].strip()
        if spec.split("==")[0].strip() == package:
            return spec
    return package


def ensure(*packages: str) -> None:
    missing = []
    for spec in packages:
        module = spec.split("==")[0].replace("-", "_")
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(spec if "==" in spec else pinned(spec))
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
