"""A threaded HTTP server on 127.0.0.1 that misbehaves on purpose.

Paths are /{fault}/{n}/{key}...: the first n requests of each key misbehave, later
ones succeed with {"ok": true, "hit": number}. A fresh key per test keeps tests
apart. Faults:

  503          answer 503 with a JSON error body
  429-seconds  answer 429 with Retry-After: 1
  429-date     answer 429 with Retry-After as an HTTP date 2 s ahead
  reset        send the headers and part of the body, then reset the connection
  slow         answer after 5 s (well past any time-out the tests set)
  text         (n ignored) always 200 with a text/plain body
  llm          an OpenAI- or Anthropic-shaped endpoint (…/v1/chat/completions,
               …/v1/messages) that rate-limits: 429, Retry-After 1, the provider's
               error JSON
"""

from __future__ import annotations

import collections
import email.utils
import json
import socket
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def chat_completion(n: int) -> dict:
    return {
        "id": f"chatcmpl-{n}", "object": "chat.completion", "created": 1700000000,
        "model": "gpt-test",
        "choices": [{"index": 0, "finish_reason": "stop",
                     "message": {"role": "assistant", "content": f"answer {n}"}}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5},
    }


def anthropic_message(n: int) -> dict:
    return {
        "id": f"msg_{n}", "type": "message", "role": "assistant", "model": "claude-test",
        "content": [{"type": "text", "text": f"answer {n}"}],
        "stop_reason": "end_turn", "stop_sequence": None,
        "usage": {"input_tokens": 3, "output_tokens": 2},
    }


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: FaultServer

    def log_message(self, *args):
        pass

    def _send(self, status: int, body: bytes, ctype: str = "application/json",
              headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _json(self, status: int, value: object, headers: dict[str, str] | None = None) -> None:
        self._send(status, json.dumps(value).encode(), headers=headers)

    def _reset(self) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b'{"partial": "' + b"x" * 1000)
        self.wfile.flush()
        time.sleep(0.2)  # let the client read the headers and start on the body
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except OSError:
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def _serve(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        fault = parts[0]
        if fault == "text":
            return self._send(200, b"hello", "text/plain; charset=utf-8", {"X-Test": "1"})
        if len(parts) < 3:
            return self._json(404, {"error": "use /{fault}/{n}/{key}"})
        bad = int(parts[1])
        key = "/".join(parts[:3])
        with self.server.lock:
            self.server.hits[key] += 1
            hit = self.server.hits[key]
        if hit > bad:
            if fault == "llm":
                if self.path.endswith("/messages"):
                    return self._json(200, anthropic_message(hit))
                return self._json(200, chat_completion(hit))
            return self._json(200, {"ok": True, "hit": hit})
        if fault == "503":
            return self._json(503, {"error": "unavailable"})
        if fault == "429-seconds":
            return self._json(429, {"error": "slow down"}, {"Retry-After": "1"})
        if fault == "429-date":
            when = email.utils.formatdate(time.time() + 2, usegmt=True)
            return self._json(429, {"error": "slow down"}, {"Retry-After": when})
        if fault == "reset":
            return self._reset()
        if fault == "slow":
            time.sleep(5)
            return self._json(200, {"ok": True, "hit": hit})
        if fault == "llm":
            err = {"type": "rate_limit_error", "message": "Rate limit reached", "code": "rate_limit_exceeded"}
            body = {"type": "error", "error": err} if self.path.endswith("/messages") else {"error": err}
            return self._json(429, body, {"Retry-After": "1"})
        return self._json(404, {"error": f"no fault {fault}"})

    do_GET = do_POST = do_PUT = do_DELETE = _serve


class FaultServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.lock = threading.Lock()
        self.hits: collections.Counter[str] = collections.Counter()
        self._keys = 0
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"

    def url(self, fault: str, bad: int = 1, rest: str = "") -> str:
        """A URL of a fresh key whose first `bad` requests meet `fault`."""
        with self.lock:
            self._keys += 1
            key = self._keys
        return f"{self.base}/{fault}/{bad}/k{key}{rest}"

    def hits_of(self, url: str) -> int:
        key = "/".join(url[len(self.base):].strip("/").split("/")[:3])
        with self.lock:
            return self.hits[key]

    def stop(self) -> None:
        self.shutdown()
        self.server_close()
