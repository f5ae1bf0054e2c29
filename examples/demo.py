"""A tour of trov_core against a small, deliberately flaky HTTP server.

Run it with ./scripts/demo. The server listens on 127.0.0.1 (an ephemeral port) and
serves:
  /ok        always 200 with a JSON body
  /flaky     503 twice, then 200 (per client-chosen key)
  /down      always 500
  /slow      answers after 300 ms
Every call goes through TrovCore.execute with an effect that performs one attempt
with urllib and describes what happened as an attempt-result dict.
"""

from __future__ import annotations

import asyncio
import base64
import json
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import trov_core
from trov_effects import durable, recover


class FlakyHandler(BaseHTTPRequestHandler):
    counts: dict[str, int] = {}
    lock = threading.Lock()

    def log_message(self, *args):  # keep the demo output readable
        pass

    def _send(self, status: int, body: dict) -> None:
        data = json.dumps(body).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client is gone (the demo kills one mid-request)

    def do_GET(self):  # noqa: N802 (http.server's naming)
        path, _, key = self.path.partition("?")
        with self.lock:
            n = self.counts[self.path] = self.counts.get(self.path, 0) + 1
        if path == "/ok":
            self._send(200, {"hello": "world", "n": n})
        elif path == "/flaky":
            if n <= 2:
                self._send(503, {"error": "try again"})
            else:
                self._send(200, {"finally": True, "after": n})
        elif path == "/down":
            self._send(500, {"error": "down"})
        elif path == "/slow":
            time.sleep(0.3)
            self._send(200, {"slow": True})
        else:
            self._send(404, {"error": "no such path"})


def http_effect(url: str, timeout: float = 2.0):
    """One attempt of GET url, as the effect contract wants it."""

    def effect(attempt: int) -> dict:
        try:
            with urllib.request.urlopen(url, timeout=timeout) as resp:
                body = resp.read()
                return {
                    "status": "ok",
                    "payload": {
                        "status": resp.status,
                        "headers": dict(resp.headers),
                        "body_b64": base64.b64encode(body).decode(),
                    },
                }
        except urllib.error.HTTPError as e:
            retry_after = e.headers.get("Retry-After")
            result = {"status": "error", "class": "http", "http_status": e.code,
                      "message": f"HTTP {e.code} from {url}"}
            if retry_after and retry_after.isdigit():
                result["retry_after_ms"] = int(retry_after) * 1000
            return result
        except TimeoutError:
            return {"status": "error", "class": "timeout", "message": f"no answer from {url}"}
        except OSError as e:
            return {"status": "error", "class": "conn", "message": str(e)}

    return effect


def show(title: str, outcome: dict) -> None:
    print(f"\n== {title}")
    summary = {k: v for k, v in outcome.items() if k not in ("payload", "error")}
    print("   ", summary)
    if "payload" in outcome:
        p = outcome["payload"]
        if isinstance(p, dict) and "body_b64" in p:
            print("    body:", base64.b64decode(p["body_b64"]).decode())
        else:
            print("    payload:", p)
    if "error" in outcome:
        e = outcome["error"]
        print(f"    error {e['code']} ({e['class']}): {e['message']}")


def feed_files() -> list[Path]:
    return list(Path(".trov", "events").glob("*.ndjson"))


# ---- a durable flow, killed mid-way and resumed --------------------------------

ORDER_STEPS = [("fetch-order", "/ok?order"), ("reserve-stock", "/ok?stock"),
               ("charge-card", "/slow?charge"), ("send-receipt", "/ok?receipt")]


def order_function(core: trov_core.TrovCore, base: str, host: str, say):
    """The order as a durable function: each call is a flow of its own, keyed by the
    order id; a clock read and four calls, each a journaled step."""

    @durable(core, name="demo.order")
    def place_order(order_id: str) -> dict:
        started = core.journal_time("py:time.time#-", time.time_ns() // 1_000_000)
        say(f"clock read (journaled): {started}")
        for n, (name, path) in enumerate(ORDER_STEPS, 1):
            effect = http_effect(base + path)

            def sending(attempt: int, effect=effect, n=n, name=name) -> dict:
                say(f"step {n} {name}: request sent")
                return effect(attempt)

            request = {"v": 1, "target": host, "op": f"GET {path}", "idempotent": True, "args_hash": name}
            out = core.execute(request, sending)
            say(f"step {n} {name}: {out['result']}, "
                f"{'replayed from the journal' if out['replayed'] else 'ran live'}")
        return {"order": order_id, "placed_at": started}

    return place_order


def flow_child(journal: str, base: str, host: str) -> None:
    """Run 1, in a child process that the demo kills while step 3 is under way."""
    core = trov_core.TrovCore(journal_path=journal)
    order_function(core, base, host, lambda line: print(line, flush=True))("order-42")


def killed_and_resumed_flow(base: str, host: str) -> None:
    print("\n== a durable function: run 1 is killed (SIGKILL) during step 3, recover() resumes it")
    with tempfile.TemporaryDirectory(prefix="trov-demo-") as tmp:
        journal = str(Path(tmp, "journal.db"))
        child = subprocess.Popen([sys.executable, __file__, "--flow-child", journal, base, host],
                                 stdout=subprocess.PIPE, text=True)
        for line in child.stdout:
            print(f"    run 1 (pid {child.pid}): {line.rstrip()}")
            if line.startswith("step 3 charge-card: request sent"):
                deadline = time.monotonic() + 2
                while FlakyHandler.counts.get("/slow?charge", 0) == 0 and time.monotonic() < deadline:
                    time.sleep(0.01)  # until the server has the request (it answers in 300 ms)
                child.send_signal(signal.SIGKILL)
                break
        child.wait()
        print(f"    run 1 killed by signal {-child.returncode}")

        core = trov_core.TrovCore(journal_path=journal)
        place_order = order_function(core, base, host, lambda line: print(f"    run 2: {line}"))
        # The dead run was a process of this machine: its lease is taken at once.
        [flow] = core.incomplete_flows()
        print(f"    unfinished: {flow['flow_id']} ({flow['status']}); recovering it with its recorded arguments")
        [outcome] = recover(core, place_order)
        print(f"    recover: {outcome['outcome']}, returned {outcome['result']}")
        again = place_order("order-42")
        print(f"    calling it again returns the recorded value without running: {again == outcome['result']}")
        seen = {name: FlakyHandler.counts.get(path, 0) for name, path in ORDER_STEPS}
        print(f"    requests the server saw per step: {seen} (the interrupted step ran again)")
        steps = core.steps_for_flow(flow["flow_id"])
        listed = ", ".join(f"{'clock' if s['kind'] == 'time' else s['step_key'].split('#')[-1]} {s['status']}"
                           for s in steps[1:])
        print(f"    journal of {flow['flow_id']}: {listed}; entered {steps[0]['attempt']} times")


# ---- an asyncio service: many flows at once on one handle -------------------------

SERVICE_ORDERS = 20
STUCK_ORDER = 7  # its charge is under way when the service is killed


async def service(core: trov_core.TrovCore, base: str, host: str, say) -> None:
    """One handle, one rate limit; each order is a flow of its own in a task of its own."""
    core.configure({"target": {host: {"rate": "20/s", "retry": {"attempts": 2}}}})

    def call(path: str, slow: bool = False):
        sync_effect = http_effect(base + path)

        async def effect(attempt: int) -> dict:
            if slow:
                say(f"order-{STUCK_ORDER}: charge sent, waiting for the bank")
                await asyncio.sleep(30)  # the service is killed in here
            return await asyncio.to_thread(sync_effect, attempt)

        return core.execute_async({"v": 1, "target": host, "op": f"GET {path.split('?')[0]}",
                                   "idempotent": True, "args_hash": path.split("?")[1]}, effect)

    async def order(i: int) -> str:
        async with core.flow("demo.service", f"order-{i}", lease_ms=300):
            reserve = await call(f"/ok?svc-reserve-{i}")
            charge = await call(f"/ok?svc-charge-{i}", slow=(i == STUCK_ORDER and not SERVICE_RESUMED))
            return "replayed" if reserve["replayed"] and charge["replayed"] else (
                "resumed" if reserve["replayed"] else "live")

    # A killed run of this machine holds no lease that a new run waits for.
    async with asyncio.TaskGroup() as tg:
        tasks = [tg.create_task(order(i)) for i in range(SERVICE_ORDERS)]
        done = 0
        for finished in asyncio.as_completed(tasks):
            await finished
            done += 1
            if done == SERVICE_ORDERS - 1 and not SERVICE_RESUMED:
                counters = core.report()["targets"][host]
                say(f"{done} of {SERVICE_ORDERS} orders completed; one engine for all of them: "
                    f"{counters['calls']} calls, {counters['throttled']} held back by the one 20/s limit")
    how = [t.result() for t in tasks]
    say("orders: " + ", ".join(f"{n} {k}" for k, n in sorted(
        {k: how.count(k) for k in set(how)}.items())) + f"; order-{STUCK_ORDER} {how[STUCK_ORDER]}")


SERVICE_RESUMED = False


def service_child(journal: str, base: str, host: str) -> None:
    core = trov_core.TrovCore(journal_path=journal)
    asyncio.run(service(core, base, host, lambda line: print(line, flush=True)))


def many_flows_service(base: str, host: str) -> None:
    global SERVICE_RESUMED
    print(f"\n== an asyncio service: {SERVICE_ORDERS} flows at once on one handle; killed, then resumed")
    with tempfile.TemporaryDirectory(prefix="trov-demo-") as tmp:
        journal = str(Path(tmp, "journal.db"))
        child = subprocess.Popen([sys.executable, __file__, "--service-child", journal, base, host],
                                 stdout=subprocess.PIPE, text=True)
        seen = set()
        for line in child.stdout:
            print(f"    run 1 (pid {child.pid}): {line.rstrip()}")
            seen.add(line.split(":")[0] if "charge sent" in line else line.split(" of ")[0])
            if f"order-{STUCK_ORDER}" in seen and str(SERVICE_ORDERS - 1) in seen:
                child.send_signal(signal.SIGKILL)
                break
        child.wait()
        print(f"    run 1 killed by signal {-child.returncode}")
        SERVICE_RESUMED = True
        core = trov_core.TrovCore(journal_path=journal)
        asyncio.run(service(core, base, host, lambda line: print(f"    run 2: {line}")))
        charges = [FlakyHandler.counts.get(f"/ok?svc-charge-{i}", 0) for i in range(SERVICE_ORDERS)]
        print(f"    charges the server saw: {sum(charges)} for {SERVICE_ORDERS} orders, each once")


def main() -> None:
    server = ThreadingHTTPServer(("127.0.0.1", 0), FlakyHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_port}"
    host = f"127.0.0.1:{server.server_port}"
    feeds_before = set(feed_files())
    core = trov_core.TrovCore()
    # Every target gets a short timeout and three attempts with jittered exponential
    # back-off; "status-api" trips a breaker after three failed calls, and
    # "search-api" is limited to five calls a second, and "catalog-api" answers a call
    # with the same arguments from memory for a minute.
    core.configure({
        "defaults": {"outbound": {"timeout": "2s",
                                  "retry": {"attempts": 3, "schedule": "exp(100ms, x2, max 2s, jitter)"}}},
        "target": {
            "status-api": {"retry": {"attempts": 1}, "breaker": {"failures": 3, "cooldown": "30s"}},
            "search-api": {"rate": "5/s"},
            "catalog-api": {"cache": {"ttl": "1m"}},
        },
    })

    def request(op: str, idempotent: bool = True, target: str = host, args_hash: str | None = None) -> dict:
        r = {"v": 1, "target": target, "op": op, "idempotent": idempotent}
        if args_hash is not None:
            r["args_hash"] = args_hash  # the front end's hash of the call's arguments
        return r

    show("a healthy call", core.execute(request("GET /ok"), http_effect(base + "/ok")))
    show("a retry: /flaky answers 503 twice, then 200 (see attempts and waits_ms)",
         core.execute(request("GET /flaky"), http_effect(base + "/flaky?demo")))
    show("a server error, retried, then reported inside the outcome",
         core.execute(request("GET /down"), http_effect(base + "/down")))

    print("\n== a breaker opening: status-api fails three times, then fails fast")
    for i in range(1, 6):
        out = core.execute(request("GET /down", target="status-api"), http_effect(base + "/down?breaker"))
        e = out["error"]
        print(f"    call {i}: {e['code']} attempts={out['attempts']} breaker={out['breaker']}  {e['message']}")
    print(f"    the server saw {FlakyHandler.counts.get('/down?breaker', 0)} of those 5 calls")

    print("\n== a throttled call: search-api allows 5 calls a second")
    for i in range(1, 7):
        out = core.execute(request("GET /ok", target="search-api"), http_effect(base + "/ok?search"))
        print(f"    call {i}: {out['result']} throttled={out['throttled']} throttle_wait_ms={out['throttle_wait_ms']}")

    print("\n== a cached response: catalog-api answers the same arguments from memory")
    for i in range(1, 4):
        out = core.execute(request("GET /ok", target="catalog-api", args_hash="item=7"),
                           http_effect(base + "/ok?catalog"))
        print(f"    call {i}: {out['result']} from_cache={out['from_cache']} attempts={out['attempts']}")
    print(f"    the server saw {FlakyHandler.counts.get('/ok?catalog', 0)} of those 3 calls")

    show("a refused connection",
         core.execute(request("GET /nowhere"), http_effect("http://127.0.0.1:9/nowhere", timeout=0.5)))

    def broken(attempt: int) -> dict:
        raise RuntimeError("the effect itself crashed")

    show("an effect that raises is an attempt error, not an exception",
         core.execute(request("GET /broken"), broken))
    try:
        core.execute({"v": 1, "target": host}, broken)
    except trov_core.TrovCoreError as e:
        print(f"\n== a bad envelope raises\n    {type(e).__name__}: code={e.code} message={e.message!r}")

    # The asynchronous twin: each call is one task on the running loop; here the
    # blocking urllib attempt is moved to a worker thread with asyncio.to_thread.
    async def gathered() -> list[dict]:
        def async_effect(url: str):
            sync_effect = http_effect(url)

            async def effect(attempt: int) -> dict:
                return await asyncio.to_thread(sync_effect, attempt)
            return effect

        return await asyncio.gather(*[
            core.execute_async(request(f"GET /ok?async={i}"), async_effect(f"{base}/ok?async={i}"))
            for i in range(3)
        ])

    print("\n== three asynchronous calls gathered on one event loop")
    for outcome in asyncio.run(gathered()):
        print(f"    {outcome['trace_id']}: {outcome['result']} attempts={outcome['attempts']} "
              f"body={base64.b64decode(outcome['payload']['body_b64']).decode()}")

    print("\n== the report")
    report = core.report()
    print(f"    clock_ms={report['clock_ms']} v={report['v']}")
    for target, counters in report["targets"].items():
        print(f"    {target}: {counters}")

    print("\n== the live event feed")
    core.flush_events()  # everything emitted so far is in the file now
    ours = sorted(set(feed_files()) - feeds_before)
    if ours:
        lines = ours[0].read_text().splitlines()
        print(f"    {ours[0]}: {len(lines)} lines so far; the first cache hit and the last line:")
        hit = next((line for line in lines if '"event":"cache_hit"' in line), "(none)")
        print(f"    {hit}")
        print(f"    {lines[-1]}")
    else:
        print("    off: with TROV_EVENTS=1 (or a .trov/ directory here) each handle writes one")
        print("    NDJSON file under .trov/events/, one line per event, readable while it runs")

    # Last, as their handles would add feed files of their own to the one shown above.
    killed_and_resumed_flow(base, host)
    many_flows_service(base, host)
    server.shutdown()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--flow-child"]:
        flow_child(*sys.argv[2:5])
    elif sys.argv[1:2] == ["--service-child"]:
        service_child(*sys.argv[2:5])
    else:
        main()
