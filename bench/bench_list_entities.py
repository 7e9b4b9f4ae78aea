"""Listing 10,000 entities with their parameters from the local platform, reading
each one's name and parameters, against a plain `requests` loop over the same pages
that decodes the JSON and builds a Munch of each entity's parameters.

The platform runs in a separate process, so the server's work is not charged to
either side.

Run: .venv/bin/python bench/bench_list_entities.py [COUNT]
"""

from __future__ import annotations

import os
import subprocess
import sys
import time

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


if __name__ == "__main__":
    main()
