"""Moving a large file through the local platform's temporary storage and back.

Upload: ``API._upload_temporary_file`` (a streamed multipart form); download: a
``plinth.core.File`` on the returned URL, read back in pieces and compared with the
original by SHA-256. The baseline, measured in the same run, does the same with plain
``requests``: a ``requests_toolbelt`` multipart encoder for the upload and
``iter_content`` into a file for the download.

Each side runs in a process of its own against a platform server in another process
of its own, so the figures are per process: throughput of the upload and of the
download, and the peak resident memory (VmHWM) of the client process and of the
server process. Both must stay at tens of MiB whatever the file size.

Run: .venv/bin/python bench/bench_file_transfer.py [MiB]     (default 1024)
"""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

SERVER = r"""
import sys, time
from plinth.local.platform import Platform
p = Platform()
print(p.url, p.app_token, flush=True)
sys.stdin.read()          # runs until the benchmark closes its stdin
p.stop()
"""

CLIENT = r"""
import hashlib, json, os, sys, time
url, token, path, side = sys.argv[1:5]
chunk = 1 << 20

def digest_of(handle):
    h = hashlib.sha256()
    while piece := handle.read(chunk):
        h.update(piece)
    return h.hexdigest()

if side == "client":
    from plinth.core import File, _Context
    from plinth.portal_api import API
    os.environ["PLINTH_API_ENDPOINT"] = url
    _Context.workspace_id = 1
    api = API(token=token)
    start = time.perf_counter()
    with open(path, "rb") as fh:
        download_url = api._upload_temporary_file(fh, "big.bin")
    up = time.perf_counter() - start
    start = time.perf_counter()
    file = File.from_url(download_url)
    with file.open_binary() as fh:
        digest = digest_of(fh)
    down = time.perf_counter() - start
else:
    import requests
    from requests_toolbelt import MultipartEncoder
    session = requests.Session()
    headers = {"Authorization": f"Bearer {token}"}
    start = time.perf_counter()
    slot = session.post(url + "storage/temporary_file/", json={"file_name": "big.bin"}, headers=headers, timeout=10).json()
    with open(path, "rb") as fh:
        fields = list(slot["temporary_upload_kwargs"]["data"].items()) + [("file", ("big.bin", fh, "application/octet-stream"))]
        encoder = MultipartEncoder(fields=fields)
        session.post(slot["temporary_upload_url"], data=encoder, headers={"Content-Type": encoder.content_type}, timeout=600).raise_for_status()
    up = time.perf_counter() - start
    start = time.perf_counter()
    import tempfile
    with tempfile.TemporaryFile() as out:
        with session.get(slot["temporary_download_url"], stream=True, timeout=600) as answer:
            answer.raise_for_status()
            for piece in answer.iter_content(chunk):
                out.write(piece)
        out.seek(0)
        digest = digest_of(out)
    down = time.perf_counter() - start
# This process's own high-water mark (ru_maxrss would include the parent's size).
rss = int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM:")).split()[1]) / 1024
print(json.dumps({"up": up, "down": down, "digest": digest, "rss_mib": rss}))
"""


def _peak_rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def _run(side: str, path: str) -> dict:
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url, token = server.stdout.readline().split()
        idle = _peak_rss_mib(server.pid)
        done = subprocess.run([sys.executable, "-c", CLIENT, url, token, path, side], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{side} failed:\n{done.stderr}")
        figures = json.loads(done.stdout.strip().splitlines()[-1])
        figures["server_rss_mib"] = _peak_rss_mib(server.pid)
        figures["server_idle_rss_mib"] = idle
        return figures
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main() -> None:
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    try:
        from plinth.portal_api import API

        has_client = hasattr(API, "_upload_temporary_file")
    except ImportError:
        has_client = False
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "big.bin")
        digest = hashlib.sha256()
        block = os.urandom(1 << 20)
        with open(path, "wb") as fh:
            for n in range(mib):
                piece = block[n % 251 :] + block[: n % 251]  # every MiB differs
                digest.update(piece)
                fh.write(piece)
        expected = digest.hexdigest()
        rows = [("plain requests + toolbelt encoder", _run("baseline", path))]
        if has_client:
            rows.append(("plinth.portal_api + File", _run("client", path)))
        else:
            print("plinth.portal_api has no _upload_temporary_file yet: only the baseline is measured")
    print(f"file: {mib} MiB; each side in its own process against its own server process")
    print(f"{'':36} {'up MiB/s':>9} {'down MiB/s':>11} {'client peak RSS':>16} {'server peak RSS':>16}")
    for name, f in rows:
        assert f["digest"] == expected, f"{name}: the downloaded file differs"
        print(f"{name:36} {mib / f['up']:9.0f} {mib / f['down']:11.0f} {f['rss_mib']:13.1f} MiB {f['server_rss_mib']:13.1f} MiB"
              f"   (server idle {f['server_idle_rss_mib']:.1f} MiB)")
    if len(rows) == 2:
        base, client = rows[0][1], rows[1][1]
        print(f"ratio client/baseline: upload time {client['up'] / base['up']:.2f}, download time {client['down'] / base['down']:.2f}")


if __name__ == "__main__":
    main()
