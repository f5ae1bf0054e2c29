"""A local stand-in for an OpenAI-compatible chat endpoint, so the LLM examples run
offline. Its first four answers misbehave the way a busy provider does, in this
order: 503, 429 with Retry-After: 1, an answer slower than the examples' 1 s
time-out, and 429 with Retry-After as an HTTP date; then it answers."""

from __future__ import annotations

import contextlib
import email.utils
import json
import threading
import time
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FAULTS = ["503", "429", "slow", "429-date"]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server

    def log_message(self, *args: object) -> None:
        pass

    def _json(self, status: int, body: object, headers: dict[str, str] | None = None) -> None:
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self) -> None:  # noqa: N802 (http.server's naming)
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with self.server.lock:
            self.server.requests += 1
            n = self.server.requests
        fault = FAULTS[n - 1] if n <= len(FAULTS) else None
        limited = {"error": {"type": "rate_limit_error", "message": "Rate limit reached"}}
        if fault == "503":
            return self._json(503, {"error": {"message": "The server is overloaded"}})
        if fault == "429":
            return self._json(429, limited, {"Retry-After": "1"})
        if fault == "429-date":
            return self._json(429, limited, {"Retry-After": email.utils.formatdate(time.time() + 1, usegmt=True)})
        if fault == "slow":
            time.sleep(3)
        self._json(200, {
            "id": f"chatcmpl-{n}", "object": "chat.completion", "created": int(time.time()),
            "model": "gpt-4o-mini",
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": f"Hello! (request {n})"}}],
        })


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    lock = threading.Lock()
    requests = 0


@contextlib.contextmanager
def fake_openai_server() -> Iterator[str]:
    """Serves on 127.0.0.1 while the block runs; yields the base URL for the SDK."""
    server = _Server(("127.0.0.1", 0), _Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/v1"
    finally:
        server.shutdown()
        server.server_close()
