"""Listing 10,000 entities with their parameters from the local platform, reading
each one's name and parameters, against a plain `requests` loop over the same pages
that decodes the JSON and builds a Munch of each entity's parameters.

The platform runs in a separate process, so the server's work is not charged to
either side.

A second case takes HTTP out: both sides get their pages from an in-memory
stand-in session (each page decoded from its JSON bytes on every request), so
the figures show the client's own work per entity (request bookkeeping, record
building, parameters) against the plain loop's.

Run: .venv/bin/python bench/bench_list_entities.py [COUNT]
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from unittest import mock

import requests
from munch import munchify

SERVER = r"""
import sys, time
from plinth.local.platform import Platform
from plinth.local.facts import TOKENS
p = Platform()
p.add_bulk_entities(1, "BenchBeam", int(sys.argv[1]), properties={
    "length": 5.25, "profile": "HEA 200", "material": {"grade": "S355", "density": 7850},
    "loads": [1.5, 2.5, 3.5], "checked": True})
print(p.url, TOKENS["alice_app"], flush=True)
time.sleep(3600)
"""


def client_run(url: str, token: str) -> int:
    from plinth.core import _Context
    from plinth.portal_api import API

    _Context.api_local_cache.clear()
    os.environ["PLINTH_API_ENDPOINT"] = url
    _Context.workspace_id = 1
    api = API(token=token)
    seen = 0
    for entity in api.get_entities_by_type("BenchBeam"):
        entity.name
        entity.last_saved_params
        seen += 1
    return seen


def baseline_run(url: str, token: str) -> int:
    session = requests.Session()
    headers = {"Authorization": f"Bearer {token}"}
    types = session.get(url + "workspaces/1/entity_types/", params={"limit": 100, "offset": 0},
                        headers=headers, timeout=10).json()
    type_id = next(t["id"] for t in types["results"] if t["class_name"] == "BenchBeam")
    seen, offset, total = 0, 0, None
    while total is None or offset < total:
        body = session.get(url + f"workspaces/1/entity_types/{type_id}/entities/",
                           params={"properties": "true", "param_types": "true", "limit": 100, "offset": offset,
                                   "privileged": "false"},
                           headers=headers, timeout=10).json()
        total = body["count"]
        for item in body["results"]:
            item["name"]
            munchify(item["properties"])
            seen += 1
        offset += 100
    return seen


class _Response:
    def __init__(self, body: bytes):
        self.status_code = 200
        self._body = body

    def json(self):
        return json.loads(self._body)


class MemorySession:
    """Answers the two GETs of a listing from pages kept as JSON bytes."""

    def __init__(self, count: int):
        item = {"id": 0, "name": "", "entity_type": 7, "entity_type_name": "BenchBeam",
                "properties": {"length": 5.25, "profile": "HEA 200", "material": {"grade": "S355", "density": 7850},
                               "loads": [1.5, 2.5, 3.5], "checked": True},
                "param_types": {}, "summary": {}}
        self.count = count
        self.types = json.dumps({"count": 1, "results": [{"id": 7, "class_name": "BenchBeam"}]}).encode()
        self.pages = {}
        for offset in range(0, count, 100):
            results = [dict(item, id=1000 + i, name=f"Beam {i}") for i in range(offset, min(offset + 100, count))]
            self.pages[offset] = json.dumps({"count": count, "results": results}).encode()

    def get(self, url, params=None, headers=None, timeout=None):
        if url.endswith("/entity_types/"):
            return _Response(self.types)
        return _Response(self.pages[int(params["offset"])])


def memory_client_run(session: MemorySession) -> int:
    from plinth.core import _Context
    from plinth.portal_api import API

    _Context.api_local_cache.clear()
    _Context.workspace_id = 1
    with mock.patch.object(_Context, "session_with_retries", session):
        api = API("bench.test", "tok")
        seen = 0
        for entity in api.get_entities_by_type("BenchBeam"):
            entity.name
            entity.last_saved_params
            seen += 1
    return seen


def memory_baseline_run(session: MemorySession) -> int:
    headers = {"Authorization": "Bearer tok"}
    url = "https://bench.test/api/"
    types = session.get(url + "workspaces/1/entity_types/", params={"limit": 100, "offset": 0},
                        headers=headers, timeout=10).json()
    type_id = next(t["id"] for t in types["results"] if t["class_name"] == "BenchBeam")
    seen, offset, total = 0, 0, None
    while total is None or offset < total:
        body = session.get(url + f"workspaces/1/entity_types/{type_id}/entities/",
                           params={"properties": "true", "param_types": "true", "limit": 100, "offset": offset,
                                   "privileged": "false"},
                           headers=headers, timeout=10).json()
        total = body["count"]
        for item in body["results"]:
            item["name"]
            munchify(item["properties"])
            seen += 1
        offset += 100
    return seen


def best_of(fn, *args, repeat=3):
    """Best wall time and best CPU time of this process (the client side alone)."""
    walls, cpus, result = [], [], None
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        result = fn(*args)
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - start_cpu)
    return min(walls), min(cpus), result


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(count)], stdout=subprocess.PIPE, text=True)
    try:
        url, token = server.stdout.readline().split()
        base_t, base_cpu, base_n = best_of(baseline_run, url, token)
        client_t, client_cpu, client_n = best_of(client_run, url, token)
        assert base_n == client_n == count, (base_n, client_n)
        print(f"entities listed with params: {count} (best of 3)")
        print(f"{'':32} {'wall s':>8} {'client CPU s':>13} {'entities/s':>11}")
        print(f"{'plain requests + json + Munch':32} {base_t:8.3f} {base_cpu:13.3f} {count / base_t:11,.0f}")
        print(f"{'plinth.portal_api client':32} {client_t:8.3f} {client_cpu:13.3f} {count / client_t:11,.0f}")
        print(f"ratio client/baseline: wall {client_t / base_t:.3f}, client CPU {client_cpu / base_cpu:.3f}")
    finally:
        server.kill()
        server.wait()

    session = MemorySession(count)
    base_cpu = client_cpu = float("inf")
    for _ in range(5):  # alternating, best of 5
        _, cpu, base_n = best_of(memory_baseline_run, session, repeat=1)
        base_cpu = min(base_cpu, cpu)
        _, cpu, client_n = best_of(memory_client_run, session, repeat=1)
        client_cpu = min(client_cpu, cpu)
    assert base_n == client_n == count, (base_n, client_n)
    print(f"pages from memory (no HTTP), best of 5: CPU s {'':14} {'us/entity':>10}")
    print(f"{'plain json + Munch':32} {base_cpu:8.3f} {'':13} {base_cpu / count * 1e6:10.2f}")
    print(f"{'plinth.portal_api client':32} {client_cpu:8.3f} {'':13} {client_cpu / count * 1e6:10.2f}")
    print(f"ratio client/baseline (no HTTP): CPU {client_cpu / base_cpu:.3f}")


if __name__ == "__main__":
    main()
