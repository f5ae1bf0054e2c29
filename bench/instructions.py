"""Overhead per call in instructions, counted by callgrind: trov_core against its peers.

The instruction-count companion of the wall-clock benchmarks (overhead.py,
layers.py). Instruction counts do not move with the load of a shared machine, so
the figures of two runs, or of a run before and after a change, compare closely.

Scenarios, each a loop of calls that all succeed at the first attempt:

  sync      trov_core `execute` with a retry + breaker + rate policy (the rate so
            high it never throttles), with the small payload and with the 2 KB one
            (bench/_payloads.py: a decoded order of 14 containers and 53 leaves,
            about 2 KB as JSON); trov_core without a policy; tenacity `Retrying`
            (also with the 2 KB payload), stamina, pybreaker, pyrate-limiter, and
            tenacity + pybreaker + pyrate-limiter stacked, configured alike (3
            attempts, exponential back-off from 200 ms capped at 30 s with jitter;
            breaker after 5 failures for 15 s; a token bucket of 10**9/s). Same
            settings as layers.py.
            The same policy around a `@resilient` function (trov_effects) that
            returns a dict, or a dataclass, against the same function under
            tenacity's `@retry` decorator (configured as `Retrying` above).
  async     `execute_async` awaited one after another, against tenacity's
            `AsyncRetrying`, and a `@resilient` async function against tenacity's
            `@retry` on the same async function; the effect returns without
            suspending.
  gathered  10,000 `execute_async` calls in one asyncio.gather, against 10,000
            gathered bare tasks running the same effect (which awaits
            asyncio.sleep(0)), on asyncio's own loop and on uvloop. These are
            also timed by the wall clock (median of alternating runs, outside
            valgrind), as their goal is stated in time.

How the loop is measured alone. Every scenario runs in a Python process of its own
under `valgrind --tool=callgrind --instr-atstart=no`, so nothing is counted while
Python starts, imports, builds the scenario and warms it up (WARMUP calls first, so
that the interpreter's specialised instructions and every lazily built cache are in
place; then gc.collect()). Right before the loop the process calls
trov_bench_start() of bench/callgrind_marks.c through ctypes, a callgrind client
request that switches instrumentation on, for every thread; right after the loop
trov_bench_stop() switches it off. The process's total is then the loop plus a small
fixed cost of the two ctypes calls. The bare scenario is the very same loop around
the effect called directly, so

    overhead per call = (total of the scenario - total of its bare loop) / N

leaves neither the loop, the marks nor the effect itself in the figure. For a
decorated function (`@resilient`, tenacity's `@retry`) the bare loop calls the same
function undecorated (`bare-function`, `async-bare-function`). Garbage
collection stays enabled: the collections a scenario's allocations cause are part
of its cost. Hash randomisation is fixed (PYTHONHASHSEED=0) and pyrate-limiter's
background leak thread is not started (a token bucket has nothing to leak), so
two runs count nearly the same (--repeat shows how close).

Why N = 5,000 calls (sync and sequential async): the per-call path is the same on
every call once warm, so N need only make the fixed costs negligible: the marks
cost 2,500 instructions in all (0.5 per call), and the collections the garbage
collector runs every 700 allocations, with an older generation every tenth time,
average out over thousands of calls. callgrind runs the loop some 50 times slower
than the machine, yet 5,000 calls of the costliest scenario take about ten seconds,
and the whole mode a few minutes, most of it Python starting under valgrind. The
gathered scenarios use the 10,000 calls their goal is stated for.

    bench/run-instructions                    # installs peers, builds, runs all
    .venv/bin/python bench/instructions.py    # the same, after a build
      [--only SUBSTRING ...] [--n N] [--gather N] [--repeat R] [--no-wall]
    .venv/bin/python bench/instructions.py --annotate trov-2k
      # builds an unstripped copy of the module (build/bench-prof), counts that
      # scenario with it and prints where its instructions go (callgrind_annotate)
"""

import argparse
import asyncio
import ctypes
import dataclasses
import gc
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = ROOT / "build" / "bench"
PROF_BUILD = ROOT / "build" / "bench-prof"
MARKS_SOURCE = HERE / "callgrind_marks.c"
MARKS_LIB = BUILD / "callgrind_marks.so"
VENV_BIN = Path(sys.executable).parent

sys.path.insert(0, str(HERE))
from _payloads import DOC_2K, describe  # noqa: E402
from _scenario import HUGE_RATE, POLICY, REQUEST, effect  # noqa: E402,F401

N = 5_000
GATHER_N = 10_000
WARMUP = 200
GATHER_WARMUP = 1_000
WALL_RUNS = 7


# ---- the effects ------------------------------------------------------------

def effect_2k(attempt):
    return {"status": "ok", "payload": DOC_2K}


async def aeffect(attempt):
    return {"status": "ok", "payload": {"n": attempt}}


async def aeffect_sleep(attempt):
    await asyncio.sleep(0)
    return {"status": "ok", "payload": attempt}


# ---- scenario builders (run in the measured process, before the marks) ------

def _core(policy=True):
    import trov_core

    core = trov_core.TrovCore()
    if policy:
        core.configure(POLICY)
    return core


def _checked_core(core, fn):
    """Checks a trov_core scenario's outcome once, and returns a check for after the loop."""
    outcome = fn()
    assert outcome["result"] == "ok" and outcome["attempts"] == 1, outcome
    return _report_check(core)


def _report_check(core):
    """A check for after the loop: every call of target "svc" succeeded at once."""
    def after():
        r = core.report()["targets"]["svc"]
        assert r["throttled"] == 0 and r["retries"] == 0 and r["failures"] == 0, r
        assert r["breaker_state"] == "closed", r
    return after


def _tenacity_settings():
    import tenacity

    return {"stop": tenacity.stop_after_attempt(3),
            "wait": tenacity.wait_random_exponential(multiplier=0.2, max=30),
            "reraise": True}


def _tenacity(cls_name="Retrying"):
    import tenacity

    return getattr(tenacity, cls_name)(**_tenacity_settings())


def _breaker():
    import pybreaker

    return pybreaker.CircuitBreaker(fail_max=5, reset_timeout=15)


def _limiter():
    import pyrate_limiter as pl

    bucket = pl.StateBucket([pl.Rate(HUGE_RATE, pl.Duration.SECOND)], algorithm=pl.TokenBucket())
    # No leak thread: a token bucket has nothing to leak, and a thread waking up
    # inside the measured loop would only add noise.
    return pl.Limiter(pl.SingleBucketFactory(bucket, schedule_leak=False))


def sync_trov(effect_fn, policy=True):
    core = _core(policy)
    fn = lambda: core.execute(REQUEST, effect_fn)  # noqa: E731
    return fn, _checked_core(core, fn)


def sync_tenacity(effect_fn):
    retrying = _tenacity()
    return lambda: retrying(effect_fn, 1), None


def sync_stamina():
    import stamina

    stamina.set_active(True)

    @stamina.retry(on=Exception, attempts=3, wait_initial=0.2, wait_max=30)
    def call():
        return effect(1)
    return call, None


def sync_pybreaker():
    breaker = _breaker()
    return lambda: breaker.call(effect, 1), None


def sync_pyrate():
    limiter = _limiter()

    def call():
        if not limiter.try_acquire("svc"):
            raise AssertionError("pyrate-limiter throttled")
        return effect(1)
    return call, None


def sync_stacked():
    retrying, breaker, limiter = _tenacity(), _breaker(), _limiter()

    def once():
        if not limiter.try_acquire("svc"):
            raise AssertionError("pyrate-limiter throttled")
        return breaker.call(effect, 1)
    return lambda: retrying(once), None


def async_trov():
    core = _core()
    return lambda: core.execute_async(REQUEST, aeffect), core


# What a @resilient function returns: the small payload, or a dataclass.
RESILIENT_DICT = {"n": 1}


@dataclasses.dataclass
class Point:
    x: int
    y: float


RESILIENT_POINT = Point(1, 2.0)


def returns_dict() -> dict:
    """The body of the decorated functions: their bare loop calls it undecorated."""
    return RESILIENT_DICT


async def returns_dict_async() -> dict:
    return RESILIENT_DICT


def _is_resilient_dict(first):
    assert first is RESILIENT_DICT, first


def sync_resilient(returns_dataclass: bool):
    from trov_effects import resilient

    core = _core()
    if returns_dataclass:
        @resilient(core, target="svc", op="bench", idempotent=True)
        def call() -> Point:
            return RESILIENT_POINT
        expected = RESILIENT_POINT
    else:
        @resilient(core, target="svc", op="bench", idempotent=True)
        def call() -> dict:
            return RESILIENT_DICT
        expected = RESILIENT_DICT
    assert call() is expected
    return call, _report_check(core)


def async_resilient():
    from trov_effects import resilient

    core = _core()

    @resilient(core, target="svc", op="bench", idempotent=True)
    async def call() -> dict:
        return RESILIENT_DICT
    return call, core, _is_resilient_dict


def sync_tenacity_retry():
    import tenacity

    @tenacity.retry(**_tenacity_settings())
    def call() -> dict:
        return RESILIENT_DICT
    assert call() is RESILIENT_DICT
    return call, None


def async_tenacity_retry():
    import tenacity

    @tenacity.retry(**_tenacity_settings())
    async def call() -> dict:
        return RESILIENT_DICT
    return call, None, _is_resilient_dict


def async_tenacity():
    retrying = _tenacity("AsyncRetrying")
    return lambda: retrying(aeffect, 1), None


# name -> (kind, label, builder). A sync builder returns (fn, after-check or None);
# an async one (fn returning an awaitable, trov_core handle or None[, check of the
# first result]).
SCENARIOS = {
    "bare": ("sync", "bare effect, small payload", lambda: (lambda: effect(1), None)),
    "bare-2k": ("sync", "bare effect, 2 KB payload", lambda: (lambda: effect_2k(1), None)),
    "trov": ("sync", "trov_core.execute (retry+breaker+rate), small", lambda: sync_trov(effect)),
    "trov-2k": ("sync", "trov_core.execute (retry+breaker+rate), 2 KB", lambda: sync_trov(effect_2k)),
    "trov-nopolicy": ("sync", "trov_core.execute (no policy), small",
                      lambda: sync_trov(effect, policy=False)),
    "tenacity": ("sync", "tenacity.Retrying, small", lambda: sync_tenacity(effect)),
    "tenacity-2k": ("sync", "tenacity.Retrying, 2 KB", lambda: sync_tenacity(effect_2k)),
    "stamina": ("sync", "stamina.retry, small", sync_stamina),
    "pybreaker": ("sync", "pybreaker.CircuitBreaker.call, small", sync_pybreaker),
    "pyrate-limiter": ("sync", "pyrate_limiter token bucket, small", sync_pyrate),
    "stacked": ("sync", "tenacity+pybreaker+pyrate_limiter stacked, small", sync_stacked),
    "bare-function": ("sync", "bare function returning a dict, undecorated",
                      lambda: (returns_dict, None)),
    "resilient": ("sync", "@resilient function returning a dict (retry+breaker+rate)",
                  lambda: sync_resilient(False)),
    "resilient-dataclass": ("sync", "@resilient function returning a dataclass (retry+breaker+rate)",
                            lambda: sync_resilient(True)),
    "tenacity-retry": ("sync", "tenacity @retry function returning a dict",
                       sync_tenacity_retry),
    "async-bare": ("async", "bare `await effect`", lambda: (lambda: aeffect(1), None)),
    "async-bare-function": ("async", "bare `await` of an async function returning a dict",
                            lambda: (returns_dict_async, None, _is_resilient_dict)),
    "async-trov": ("async", "await trov_core.execute_async (retry+breaker+rate)", async_trov),
    "async-resilient": ("async", "await @resilient async function (retry+breaker+rate)",
                        async_resilient),
    "async-tenacity": ("async", "await tenacity.AsyncRetrying", async_tenacity),
    "async-tenacity-retry": ("async", "await tenacity @retry async function",
                             async_tenacity_retry),
    "gather-bare-asyncio": ("gather", "gathered bare tasks, asyncio", None),
    "gather-trov-asyncio": ("gather", "gathered execute_async, asyncio", None),
    "gather-bare-uvloop": ("gather", "gathered bare tasks, uvloop", None),
    "gather-trov-uvloop": ("gather", "gathered execute_async, uvloop", None),
}

BARE_OF = {"sync": "bare", "async": "async-bare"}
# A decorated function's overhead is counted against the same function undecorated.
DECORATED = {"resilient", "resilient-dataclass", "tenacity-retry", "async-resilient",
             "async-tenacity-retry"}


def bare_of(name: str) -> str:
    if name.endswith("-2k"):
        return "bare-2k"
    if name in DECORATED:
        return "async-bare-function" if name.startswith("async-") else "bare-function"
    if name.endswith("bare-function"):
        return name
    kind = SCENARIOS[name][0]
    if kind == "gather":
        return name.replace("-trov-", "-bare-")
    return BARE_OF[kind]


# ---- the measured process ---------------------------------------------------

def load_marks():
    lib = ctypes.CDLL(str(MARKS_LIB))
    for fn in (lib.trov_bench_start, lib.trov_bench_stop):
        fn.argtypes, fn.restype = (), None
    return lib


def loop_factory(name: str):
    if name.endswith("-uvloop"):
        import uvloop

        return uvloop.new_event_loop
    return asyncio.new_event_loop


def gather_runner(core, bare: bool):
    """An async function that runs one gather of n calls (or n bare tasks)."""
    if bare:
        async def bare_task():
            return await aeffect_sleep(1)

        async def run(n):
            loop = asyncio.get_running_loop()
            return await asyncio.gather(*[loop.create_task(bare_task()) for _ in range(n)])
    else:
        async def run(n):
            return await asyncio.gather(*[core.execute_async(REQUEST, aeffect_sleep)
                                          for _ in range(n)])
    return run


def check_gathered(results, bare: bool) -> None:
    if bare:
        assert all(r["status"] == "ok" for r in results)
    else:
        bad = [r for r in results if r["result"] != "ok" or r["attempts"] != 1]
        assert not bad, bad[:3]


def child(name: str, n: int) -> None:
    marks = load_marks()
    start, stop = marks.trov_bench_start, marks.trov_bench_stop
    kind, _, build = SCENARIOS[name]

    if kind == "sync":
        fn, after = build()
        for _ in range(WARMUP):
            fn()
        gc.collect()
        start()
        for _ in range(n):
            fn()
        stop()
        if after:
            after()
    elif kind == "async":
        async def main():
            # A builder may add a check of the first result (the default reads an
            # attempt result, or an outcome when there is a core).
            fn, core, *check = build()
            first = await fn()
            if check:
                check[0](first)
            else:
                assert first["status" if core is None else "result"] == "ok", first
            for _ in range(WARMUP):
                await fn()
            gc.collect()
            start()
            for _ in range(n):
                await fn()
            stop()
            if core is not None:
                _report_check(core)()
        with asyncio.Runner(loop_factory=asyncio.new_event_loop) as runner:
            runner.run(main())
    else:
        bare = "-bare-" in name
        core = None if bare else _core()

        async def main():
            run = gather_runner(core, bare)
            check_gathered(await run(GATHER_WARMUP), bare)
            gc.collect()
            start()
            results = await run(n)
            stop()
            check_gathered(results, bare)
            if core is not None:
                _checked_core(core, lambda: results[0])()
        with asyncio.Runner(loop_factory=loop_factory(name)) as runner:
            runner.run(main())
    print(json.dumps({"scenario": name, "n": n}))


def wall_child(loop_name: str, n: int, runs: int) -> None:
    """Times gathered trov_core calls against gathered bare tasks, alternating."""
    core = _core()

    async def main():
        trov, bare = gather_runner(core, False), gather_runner(None, True)
        check_gathered(await trov(GATHER_WARMUP), False)
        await bare(GATHER_WARMUP)
        times = {"trov": [], "bare": []}
        for _ in range(runs):
            for key, run in (("trov", trov), ("bare", bare)):
                t0 = time.perf_counter()
                await run(n)
                times[key].append(time.perf_counter() - t0)
        return times
    with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
        print(json.dumps(runner.run(main())))


# ---- the driver -------------------------------------------------------------

def build_marks() -> None:
    if MARKS_LIB.exists() and MARKS_LIB.stat().st_mtime >= MARKS_SOURCE.stat().st_mtime:
        return
    BUILD.mkdir(parents=True, exist_ok=True)
    cc = os.environ.get("CC", "cc")
    subprocess.check_call([cc, "-O2", "-shared", "-fPIC", "-o", str(MARKS_LIB), str(MARKS_SOURCE)])


def count(name: str, n: int, out: Path, env_extra: dict | None = None) -> int:
    """Runs one scenario under callgrind and returns the instructions it counted."""
    env = dict(os.environ, PYTHONHASHSEED="0", **(env_extra or {}))
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "-q",
           f"--callgrind-out-file={out}",
           sys.executable, str(Path(__file__).resolve()), "--child", name, str(n)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"scenario {name} failed under callgrind:\n{proc.stderr}{proc.stdout}")
    # The "totals:" line closes the file; the "summary:" line of its header may
    # still read 0 when instrumentation started late.
    for line in reversed(out.read_text().splitlines()):
        if line.startswith("totals:"):
            return int(line.split()[1])
    sys.exit(f"no totals in {out}")


def wall(loop_name: str, n: int, runs: int) -> dict:
    out = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--wall", loop_name,
                          str(n), str(runs)], check=True, capture_output=True, text=True).stdout
    t = json.loads(out)
    return {"median": statistics.median(t["trov"]) / statistics.median(t["bare"]),
            "best": min(t["trov"]) / min(t["bare"]),
            "trov_ms": statistics.median(t["trov"]) * 1e3,
            "bare_ms": statistics.median(t["bare"]) * 1e3}


def machine_note() -> str:
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    valgrind = subprocess.run(["valgrind", "--version"], capture_output=True, text=True).stdout.strip()
    return f"{cpu}, {os.cpu_count()} cores; Python {sys.version.split()[0]}; {valgrind}"


def commit_id() -> str:
    try:
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short=12", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return head + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def ratio(a: float, b: float) -> str:
    return f"{a / b:.2f}x" if b > 0 else "n/a"


def goal(met: bool) -> str:
    return "met" if met else "NOT met"


def run_all(args) -> None:
    names = [s for s in SCENARIOS if not args.only or any(o in s for o in args.only)]
    # Each chosen scenario needs its bare loop.
    for s in list(names):
        if bare_of(s) not in names:
            names.append(bare_of(s))
    names = [s for s in SCENARIOS if s in names]

    print("# trov_core overhead in instructions (callgrind)\n")
    print(f"- commit {commit_id()}, {time.strftime('%Y-%m-%d %H:%M %Z')}")
    print(f"- {machine_note()}")
    print(f"- sync and sequential async: N = {args.n} calls per loop; gathered: {args.gather} calls; "
          f"2 KB payload: {describe(DOC_2K)}")
    print("- overhead per call = (instructions of the loop - instructions of the same loop "
          "around the bare effect) / N\n")

    BUILD.mkdir(parents=True, exist_ok=True)
    totals: dict[str, list[int]] = {}
    for name in names:
        n = args.gather if SCENARIOS[name][0] == "gather" else args.n
        for i in range(args.repeat):
            t0 = time.perf_counter()
            total = count(name, n, BUILD / f"callgrind.{name}.{i}.out")
            totals.setdefault(name, []).append(total)
            print(f"  {name}: {total:,} instructions ({time.perf_counter() - t0:.0f} s)",
                  file=sys.stderr)

    def n_of(name):
        return args.gather if SCENARIOS[name][0] == "gather" else args.n

    def per_call(name):
        return totals[name][0] / n_of(name)

    def over(name):
        return (totals[name][0] - totals[bare_of(name)][0]) / n_of(name)

    for kind, title in (("sync", "Synchronous, one call at a time"),
                        ("async", "Asynchronous, awaited one after another (asyncio)"),
                        ("gather", f"Asynchronous, {args.gather:,} calls gathered")):
        rows = [s for s in names if SCENARIOS[s][0] == kind]
        if not rows:
            continue
        print(f"## {title}\n")
        head = "| scenario | name | instructions per call | overhead per call |"
        if args.repeat > 1:
            head += " totals of each run |"
        print(head)
        print("|" + " --- |" * (head.count("|") - 1))
        for s in rows:
            o = "" if s == bare_of(s) else f"{over(s):,.0f}"
            line = f"| {SCENARIOS[s][1]} | `{s}` | {per_call(s):,.0f} | {o} |"
            if args.repeat > 1:
                line += " " + " / ".join(f"{t:,}" for t in totals[s]) + " |"
            print(line)
        print()

    print("## Goals\n")
    print("| measure | figure | goal | |")
    print("| --- | --- | --- | --- |")

    def have(*ss):
        return all(s in totals for s in ss)

    if have("tenacity", "trov"):
        r = over("tenacity") / over("trov")
        print(f"| tenacity / trov_core overhead, small payload | {r:.2f}x | >= 10x | {goal(r >= 10)} |")
    if have("tenacity-2k", "trov-2k"):
        r = over("tenacity-2k") / over("trov-2k")
        print(f"| tenacity / trov_core overhead, 2 KB payload | {r:.2f}x | >= 3x | {goal(r >= 3)} |")
    for peer in ("stamina", "pybreaker", "pyrate-limiter", "stacked"):
        if have(peer, "trov"):
            print(f"| {peer} / trov_core overhead, small payload | {ratio(over(peer), over('trov'))} | "
                  f"(for reference) | |")
    if have("async-tenacity", "async-trov"):
        r = over("async-tenacity") / over("async-trov")
        print(f"| AsyncRetrying / execute_async overhead, sequential | {r:.2f}x | >= 3x | {goal(r >= 3)} |")
    if have("tenacity-retry", "resilient"):
        r = over("tenacity-retry") / over("resilient")
        print(f"| tenacity @retry / @resilient overhead, small value | {r:.2f}x | >= 8x | {goal(r >= 8)} |")
    if have("async-tenacity-retry", "async-resilient"):
        r = over("async-tenacity-retry") / over("async-resilient")
        print(f"| tenacity @retry / @resilient overhead, async, sequential | {r:.2f}x | "
              "(for reference) | |")
    for loop_name in ("asyncio", "uvloop"):
        t, b = f"gather-trov-{loop_name}", f"gather-bare-{loop_name}"
        if have(t, b):
            r = totals[t][0] / totals[b][0]
            print(f"| {args.gather:,} gathered / bare tasks, {loop_name}, instructions | {r:.2f}x | "
                  f"<= 1.6x (<= 2x) | {goal(r <= 1.6)} ({goal(r <= 2)}) |")
            if not args.no_wall:
                w = wall(loop_name, args.gather, args.wall_runs)
                print(f"| {args.gather:,} gathered / bare tasks, {loop_name}, wall-clock median of "
                      f"{args.wall_runs} | {w['median']:.2f}x ({w['trov_ms']:.1f} / {w['bare_ms']:.1f} ms; "
                      f"best {w['best']:.2f}x) | <= 1.6x (<= 2x) | "
                      f"{goal(w['median'] <= 1.6)} ({goal(w['median'] <= 2)}) |")
    print()


def build_profiled_module() -> None:
    """An unstripped build of the module, with the release build's optimisation, in PROF_BUILD."""
    cmake, ninja = VENV_BIN / "cmake", VENV_BIN / "ninja"
    flags = "-O3 -DNDEBUG -g"  # the release build's flags, plus symbols
    subprocess.check_call(
        [str(cmake), "-S", str(ROOT), "-B", str(PROF_BUILD), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         f"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO={flags}", f"-DCMAKE_C_FLAGS_RELWITHDEBINFO={flags}",
         f"-DPython_EXECUTABLE={sys.executable}",
         "-DTROV_BUILD_PYTHON=ON", "-DTROV_BUILD_TESTS=OFF"], stdout=sys.stderr)
    subprocess.check_call([str(cmake), "--build", str(PROF_BUILD), "--target", "trov_core",
                           "--parallel", "2"], stdout=sys.stderr)  # a shared 2-core machine


def print_annotated(out: Path, top: int) -> None:
    """callgrind_annotate's top functions of a profile, self cost and then inclusive."""
    for inclusive in ("no", "yes"):
        text = subprocess.run(["callgrind_annotate", f"--inclusive={inclusive}", str(out)],
                              check=True, capture_output=True, text=True).stdout
        lines = text.splitlines()
        first = next((i for i, line in enumerate(lines) if "file:function" in line), 0)
        print(f"--- {'inclusive' if inclusive == 'yes' else 'self'} cost, top {top} ---")
        print("\n".join(shorten(line) for line in lines[first:first + top + 2]))
        print()


def annotate(name: str, n: int, top: int) -> None:
    """Counts a scenario with an unstripped build of the module and shows where it goes."""
    build_profiled_module()
    bare = bare_of(name)
    out = BUILD / f"callgrind.{name}.annotated.out"
    env = {"PYTHONPATH": str(PROF_BUILD)}
    total = count(name, n, out, env)
    bare_total = count(bare, n, BUILD / f"callgrind.{bare}.annotated.out", env)
    print(f"{name}: {total:,} instructions for {n} calls, bare {bare_total:,}: "
          f"overhead {(total - bare_total) / n:,.0f} per call (unstripped build)")
    print(f"profile kept in {out}\n")
    print_annotated(out, top)


# The spellings that make C++ names in a profile unreadable, and what to show instead.
_SHORT = [
    ("nlohmann::json_abi_v3_11_2::basic_json<std::map, std::vector, std::__cxx11::basic_string"
     "<char, std::char_traits<char>, std::allocator<char> >, bool, long, unsigned long, double, "
     "std::allocator, nlohmann::json_abi_v3_11_2::adl_serializer, std::vector<unsigned char, "
     "std::allocator<unsigned char> > >", "json"),
    ("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string"),
    ("nlohmann::json_abi_v3_11_2::", "nlohmann::"),
    (str(ROOT) + "/", ""),
]


def shorten(line: str, width: int = 220) -> str:
    for long, short in _SHORT:
        line = line.replace(long, short)
    line = re.sub(r"/tmp/python-build[^ :]*/Python-[0-9.]+/", "cpython/", line)
    return line if len(line) <= width else line[:width - 3] + "..."


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--wall":
        wall_child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", nargs="+", metavar="SUBSTRING",
                        help="run the scenarios whose name holds one of these (and their bare loops)")
    parser.add_argument("--n", type=int, default=N, help=f"calls per sync/async loop (default {N})")
    parser.add_argument("--gather", type=int, default=GATHER_N,
                        help=f"calls per gathered run (default {GATHER_N})")
    parser.add_argument("--repeat", type=int, default=1, help="callgrind runs per scenario (default 1)")
    parser.add_argument("--no-wall", action="store_true", help="skip the wall-clock gathered runs")
    parser.add_argument("--wall-runs", type=int, default=WALL_RUNS,
                        help=f"alternating wall-clock runs of each gather (default {WALL_RUNS})")
    parser.add_argument("--annotate", metavar="SCENARIO", choices=SCENARIOS,
                        help="show where one scenario's instructions go")
    parser.add_argument("--top", type=int, default=40, help="functions shown by --annotate")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    args = parser.parse_args()
    if args.list:
        for name, (kind, label, _) in SCENARIOS.items():
            print(f"{name:22s} {kind:7s} {label}")
        return
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed (bench/run-instructions installs it)")
    build_marks()
    if args.annotate:
        n = args.gather if SCENARIOS[args.annotate][0] == "gather" else args.n
        annotate(args.annotate, n, args.top)
    else:
        run_all(args)


if __name__ == "__main__":
    main()
