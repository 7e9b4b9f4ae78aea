"""An external analysis with a large result, the whole path: ``execute`` on the
large-result queue of the local worker service, then
``get_value_as_file("model", decompress=True)`` on the ``_StreamedDict`` it keeps.

Figures per side, each side in a fresh client process (so its peak RSS is its own):

- compiled: ``ExternalProgram.execute`` + ``_StreamedDict.get_value_as_file``;
- baseline: the same job driven with plain ``requests`` (create, upload, start, poll),
  the result streamed to a file with ``iter_content`` and its value decoded with a
  straightforward Python loop (find the key, base64-decode 64 KiB blocks, inflate
  with ``zlib.decompressobj``), as an app would write it without the SDK.

Time is split into: worker (from the start request until the job is reported done;
the server's work, charged to neither side), download (result file to local disk),
copy (local file copies made by the client) and decode (the value to a decoded file).
MB/s are of the result file's size. The platform runs in its own process.

A second figure is the upload of a large job input: a multipart subclass streams
UPLOAD_MB of base64 text into its job file and ``execute`` uploads it to the "echo"
worker; the baseline posts the same file with ``requests``' own ``files=`` form, which
builds the whole body in memory. Reported: MB/s and the client's peak RSS.

Run: .venv/bin/python bench/bench_external.py [RESULT_MB [UPLOAD_MB]]   (default 1024 256)
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

SERVER = r"""
import sys, time
from plinth.local.platform import Platform
from plinth.local.facts import TOKENS
p = Platform()
print(p.url, TOKENS["alice_app"], flush=True)
sys.stdin.read()
p.stop()
"""

COMPILED = r"""
import hashlib, json, os, resource, sys, time
from plinth.core import _Context, File
from plinth.external import offload

url, token, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.environ["PLINTH_API_ENDPOINT"] = url
_Context.job_token = token
times = {"download": 0.0, "copy": 0.0, "poll": 0.0}

real_download, real_copy = File._download, File.copy
def timed_download(self):
    t = time.perf_counter()
    try:
        return real_download(self)
    finally:
        times["download"] += time.perf_counter() - t
def timed_copy(self):
    t = time.perf_counter(); before = times["download"]
    try:
        return real_copy(self)
    finally:
        times["copy"] += time.perf_counter() - t - (times["download"] - before)
File._download = timed_download
File.copy = timed_copy
real_sleep = offload.time.sleep
class Clock:
    time = staticmethod(time.time)
    @staticmethod
    def sleep(seconds):
        real_sleep(min(seconds, 0.05))  # poll often: the worker's time is not the client's
offload.time = Clock

class GirderModel(offload.ExternalProgram):
    _multipart_job_content = True
    def _write_job_content(self, w):
        w.write(f'"result_size": {size}, "seed": 11, "key": "model"')

program = GirderModel("scia", 1)
t0 = time.perf_counter()
program.execute(timeout=3600)
t1 = time.perf_counter()
streamed = program._get_result_content()
decoded = streamed.get_value_as_file("model", decompress=True)
t2 = time.perf_counter()
digest = hashlib.sha256()
with decoded.open_binary() as fh:
    for piece in iter(lambda: fh.read(1 << 20), b""):
        digest.update(piece)
ok = digest.hexdigest() == "".join(streamed.stream_dict_value("model_sha256"))
result_bytes = os.path.getsize(streamed._file.source)
execute = t1 - t0
print(json.dumps({
    "ok": ok, "result_bytes": result_bytes, "execute": execute,
    "worker": execute - times["download"] - times["copy"],
    "download": times["download"], "copy": times["copy"], "decode": t2 - t1,
    "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
}))
"""

BASELINE = r"""
import base64, hashlib, json, os, resource, sys, tempfile, time, zlib
import requests

url, token, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
session = requests.Session()
headers = {"Authorization": f"Bearer {token}"}
t0 = time.perf_counter()
job = session.post(url + "jobs/scia/", json={}, headers=headers, timeout=10).json()
content = json.dumps({"result_size": size, "seed": 11, "key": "model", "version": 1, "execution_timeout": 3600})
assert session.post(job["upload_url"], data=job["upload_data"], files={"file": content.encode()}, timeout=10).status_code == 204
session.post(f"{url}jobs/scia/{job['id']}/start/", headers=headers, timeout=10)
while True:
    polled = session.get(f"{url}jobs/scia/{job['id']}", headers=headers, timeout=10)
    if polled.status_code == 200:
        break
    time.sleep(0.05)
t_done = time.perf_counter()
fd, result_path = tempfile.mkstemp(); os.close(fd)
with session.get(polled.json()["result_url"], stream=True, timeout=60) as response, open(result_path, "wb") as out:
    for piece in response.iter_content(64 * 1024):
        out.write(piece)
t_downloaded = time.perf_counter()

# Find '"model":', skip to the opening quote, then decode 64 KiB blocks of base64 text.
fd, out_path = tempfile.mkstemp(); os.close(fd)
inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)
with open(result_path, "rb") as fh, open(out_path, "wb") as out:
    window = b""
    while True:
        piece = fh.read(64 * 1024)
        window += piece
        at = window.find(b'"model":')
        if at >= 0 or not piece:
            break
        window = window[-8:]
    rest = window[at + 8:]
    rest = rest[rest.index(b'"') + 1:]
    pending = b""
    done = False
    while not done:
        end = rest.find(b'"')
        if end >= 0:
            pending += rest[:end]
            done = True
        else:
            pending += rest
        usable = len(pending) - len(pending) % 4 if not done else len(pending)
        if usable:
            out.write(inflate.decompress(base64.b64decode(pending[:usable])))
            pending = pending[usable:]
        if not done:
            rest = fh.read(64 * 1024)
            if not rest:
                raise ValueError("unterminated value")
t_decoded = time.perf_counter()
digest = hashlib.sha256()
with open(out_path, "rb") as fh:
    for piece in iter(lambda: fh.read(1 << 20), b""):
        digest.update(piece)
with open(result_path, "rb") as fh:
    fh.seek(-200, 2)
    tail = fh.read().decode()
ok = digest.hexdigest() in tail
result_bytes = os.path.getsize(result_path)
os.unlink(result_path); os.unlink(out_path)
print(json.dumps({
    "ok": ok, "result_bytes": result_bytes, "execute": t_downloaded - t0,
    "worker": t_done - t0, "download": t_downloaded - t_done, "copy": 0.0, "decode": t_decoded - t_downloaded,
    "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
}))
"""


UPLOAD = r"""
import base64, json, os, resource, sys, tempfile, time
from plinth.core import _Context
from plinth.external import offload

url, token, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.environ["PLINTH_API_ENDPOINT"] = url
_Context.job_token = token
real_sleep = offload.time.sleep
class Clock:
    time = staticmethod(time.time)
    @staticmethod
    def sleep(seconds):
        real_sleep(min(seconds, 0.05))
offload.time = Clock
fd, source = tempfile.mkstemp(); os.close(fd)
block = os.urandom(59049 * 16)
with open(source, "wb") as fh:
    for _ in range(max(1, size * 3 // 4 // len(block))):
        fh.write(block)

class LargeInput(offload.ExternalProgram):
    _multipart_job_content = True
    def _write_job_content(self, w):
        w.write('"deck": "')
        with open(source, "rb") as fh:
            self._write_file_content_to_file(w, fh, base64_encoding=True)
        w.write('"')

baseline = sys.argv[4] == "baseline"
t0 = time.perf_counter()
if baseline:
    import requests
    fd, text = tempfile.mkstemp(); os.close(fd)
    with open(text, "w") as w, open(source, "rb") as fh:
        w.write('{"deck": "')
        offload.ExternalProgram._write_file_content_to_file(w, fh, base64_encoding=True)
        w.write('", "version": 1, "execution_timeout": 600}')
    headers = {"Authorization": f"Bearer {token}"}
    session = requests.Session()
    job = session.post(url + "jobs/echo/", json={}, headers=headers, timeout=10).json()
    t1 = time.perf_counter()
    with open(text, "rb") as fh:
        assert session.post(job["upload_url"], data=job["upload_data"], files={"file": fh}, timeout=600).status_code == 204
    t2 = time.perf_counter()
    sent = os.path.getsize(text)
    os.unlink(text)
else:
    program = LargeInput("echo", 1)
    real_upload = offload.ExternalProgram._upload_job_content
    marks = {}
    def timed_upload(**kwargs):
        marks["t1"] = time.perf_counter()
        real_upload(**kwargs)
        marks["t2"] = time.perf_counter()
    LargeInput._upload_job_content = staticmethod(timed_upload)
    program.execute(timeout=600)
    t1, t2 = marks["t1"], marks["t2"]
    sent = program._get_result_content()["received_bytes"]
os.unlink(source)
print(json.dumps({"sent": sent, "write": t1 - t0, "upload": t2 - t1,
                  "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
"""


def run_client(code: str, url: str, token: str, size: int, *extra: str) -> dict:
    done = subprocess.run([sys.executable, "-c", code, url, token, str(size), *extra], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def report(name: str, figures: dict) -> None:
    mb = figures["result_bytes"] / 1e6
    client = figures["download"] + figures["copy"] + figures["decode"]
    print(f"{name:9s} result {mb:8.1f} MB  ok={figures['ok']}")
    print(
        f"          worker {figures['worker']:7.2f} s | download {figures['download']:6.2f} s  copy {figures['copy']:6.2f} s"
        f"  decode {figures['decode']:6.2f} s"
    )
    print(
        f"          client path {client:6.2f} s = {mb / client:7.1f} MB/s;  shares: download {figures['download'] / client:4.0%}"
        f"  copy {figures['copy'] / client:4.0%}  decode {figures['decode'] / client:4.0%}"
    )
    print(f"          peak RSS of the client {figures['peak_rss'] / 2**20:7.1f} MiB")


def main() -> None:
    size = int(float(sys.argv[1]) * 1024 * 1024) if len(sys.argv) > 1 else 1024 * 1024 * 1024
    upload_size = int(float(sys.argv[2]) * 1024 * 1024) if len(sys.argv) > 2 else 256 * 1024 * 1024
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        url, token = server.stdout.readline().split()
        compiled = run_client(COMPILED, url, token, size)
        baseline = run_client(BASELINE, url, token, size)
        upload = run_client(UPLOAD, url, token, upload_size, "compiled")
        upload_baseline = run_client(UPLOAD, url, token, upload_size, "baseline")
    finally:
        if server.stdin is not None:
            server.stdin.close()
        server.wait(timeout=60)
    report("compiled", compiled)
    report("baseline", baseline)
    c = compiled["download"] + compiled["copy"] + compiled["decode"]
    b = baseline["download"] + baseline["copy"] + baseline["decode"]
    print(f"client path, baseline / compiled: {b / c:.2f}x;  decode alone: {baseline['decode'] / compiled['decode']:.2f}x;"
          f"  peak RSS compiled / baseline: {compiled['peak_rss'] / baseline['peak_rss']:.2f}")
    print()
    for name, figures in (("compiled", upload), ("baseline", upload_baseline)):
        mb = figures["sent"] / 1e6
        print(f"upload {name:9s} {mb:7.1f} MB job input: written {figures['write']:5.2f} s, uploaded {figures['upload']:5.2f} s"
              f" = {mb / figures['upload']:6.1f} MB/s; peak RSS {figures['peak_rss'] / 2**20:7.1f} MiB")


if __name__ == "__main__":
    main()
