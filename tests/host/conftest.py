"""Fixtures of the host package tests: a tiny HTTP server that answers from a script."""

from __future__ import annotations

import http.server
import threading
from collections import deque
from typing import Deque, Dict, List, Optional, Tuple

import pytest

Answer = Tuple[int, Dict[str, str], bytes]


class ScriptedServer:
    """Answers each request with the next scripted (status, headers, body), else ``default``.

    ``received`` lists (method, path, headers) of every request.
    """

    def __init__(self) -> None:
        self.answers: Deque[Answer] = deque()
        self.default: Answer = (404, {}, b"no scripted answer")
        self.received: List[Tuple[str, str, Dict[str, str]]] = []
        scripted = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                scripted.received.append((self.command, self.path, dict(self.headers.items())))
                status, headers, body = scripted.answers.popleft() if scripted.answers else scripted.default
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_DELETE = do_PATCH = _answer

            def log_message(self, *args: object) -> None:
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}{path}"

    def script(self, status: int, body: bytes = b"", headers: Optional[Dict[str, str]] = None) -> None:
        self.answers.append((status, headers or {}, body))

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def scripted_server():
    server = ScriptedServer()
    yield server
    server.stop()
