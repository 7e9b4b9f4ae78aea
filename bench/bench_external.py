"""An external analysis with a large result, the whole path: ``execute`` on the
large-result queue ("scia") of the local worker service, then
``get_value_as_file("model", decompress=True)`` on the ``_StreamedDict`` it keeps.

1. One job runs through ``ExternalProgram.execute`` (the worker writes a result file of
   RESULT_MB holding one base64-over-gzip value), then the value is decoded to a file.
   Reported: the worker's time (the server's work, in its own process), and the
   client's time split into download (result file to local disk), copy (local copies
   of files made by the client) and decode (the value to a decoded file); MB/s of the
   result file over the client's time; the client's peak RSS.
2. The client's part again, in fresh processes, alternating with the baseline on the
   same result URL, ROUNDS times each; medians are reported with the ratio:
   - compiled: ``_StreamedDict.from_url(url)`` + ``get_value_as_file(..., decompress=True)``;
   - baseline: what an app would write without the SDK: ``requests`` streaming the
     file to disk with ``iter_content``, then a Python loop that finds the key and
     base64-decodes 64 KiB blocks into ``zlib.decompressobj``.
3. The upload of a large job input: a multipart subclass streams UPLOAD_MB of base64
   text into its job file and ``execute`` uploads it to the "echo" worker; the
   baseline posts the same file with ``requests``' own ``files=`` form, which builds
   the body in memory. Reported: MB/s and the client's peak RSS.

Every client runs in its own process, so each peak RSS is that client's own.

Run: .venv/bin/python bench/bench_external.py [RESULT_MB [UPLOAD_MB [ROUNDS]]]   (default 1024 256 3)
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys

SERVER = r"""
import sys
from plinth.local.platform import Platform
from plinth.local.facts import TOKENS
p = Platform()
print(p.url, TOKENS["alice_app"], flush=True)
sys.stdin.read()
p.stop()
"""

# The compiled client. argv: url token size mode ("execute" or the result URL).
COMPILED = r"""
import hashlib, json, os, sys, time
from plinth.core import _Context, File
from plinth.external import offload

url, token, size, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
os.environ["PLINTH_API_ENDPOINT"] = url
_Context.job_token = token
times = {"download": 0.0, "copy": 0.0}
real_download, real_copy, real_from_url = File._download, File.copy, offload._StreamedDict.from_url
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
seen = {}
def recorded_from_url(url, *args, **kwargs):
    seen["url"] = url
    return real_from_url(url, *args, **kwargs)
offload._StreamedDict.from_url = recorded_from_url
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

t0 = time.perf_counter()
if mode == "execute":
    program = GirderModel("scia", 1)
    program.execute(timeout=3600)
    streamed = program._get_result_content()
else:
    streamed = offload._StreamedDict.from_url(mode)
t1 = time.perf_counter()
decoded = streamed.get_value_as_file("model", decompress=True)
t2 = time.perf_counter()
digest = hashlib.sha256()
with decoded.open_binary() as fh:
    for piece in iter(lambda: fh.read(1 << 20), b""):
        digest.update(piece)
print(json.dumps({
    "ok": digest.hexdigest() == "".join(streamed.stream_dict_value("model_sha256")),
    "url": seen["url"], "result_bytes": os.path.getsize(streamed._file.source),
    "worker": t1 - t0 - times["download"] - times["copy"],
    "download": times["download"], "copy": times["copy"], "decode": t2 - t1,
    "peak_rss": int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM:")).split()[1]) * 1024,
}))
"""

# The baseline client. argv: url token size result_url.
BASELINE = r"""
import base64, hashlib, json, os, sys, tempfile, time, zlib
import requests

result_url = sys.argv[4]
t0 = time.perf_counter()
fd, result_path = tempfile.mkstemp(); os.close(fd)
with requests.get(result_url, stream=True, timeout=60) as response, open(result_path, "wb") as out:
    response.raise_for_status()
    for piece in response.iter_content(64 * 1024):
        out.write(piece)
t1 = time.perf_counter()
fd, out_path = tempfile.mkstemp(); os.close(fd)
inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)
with open(result_path, "rb") as fh, open(out_path, "wb") as out:
    window = b""
    while True:  # find '"model":' (it may straddle two reads)
        piece = fh.read(64 * 1024)
        window += piece
        at = window.find(b'"model":')
        if at >= 0 or not piece:
            break
        window = window[-8:]
    rest = window[at + 8:]
    while b'"' not in rest:
        rest += fh.read(64 * 1024)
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
        usable = len(pending) if done else len(pending) - len(pending) % 4
        if usable:
            out.write(inflate.decompress(base64.b64decode(pending[:usable])))
            pending = pending[usable:]
        if not done:
            rest = fh.read(64 * 1024)
            if not rest:
                raise ValueError("unterminated value")
t2 = time.perf_counter()
digest = hashlib.sha256()
with open(out_path, "rb") as fh:
    for piece in iter(lambda: fh.read(1 << 20), b""):
        digest.update(piece)
with open(result_path, "rb") as fh:
    fh.seek(-200, 2)
    tail = fh.read().decode()
result_bytes = os.path.getsize(result_path)
os.unlink(result_path); os.unlink(out_path)
print(json.dumps({
    "ok": digest.hexdigest() in tail, "result_bytes": result_bytes, "worker": 0.0,
    "download": t1 - t0, "copy": 0.0, "decode": t2 - t1,
    "peak_rss": int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM:")).split()[1]) * 1024,
}))
"""

# The upload of a large job input. argv: url token size side ("compiled" or "baseline").
UPLOAD = r"""
import json, os, sys, tempfile, time
from plinth.core import _Context
from plinth.external import offload

url, token, size, side = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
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

t0 = time.perf_counter()
if side == "baseline":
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
    marks = {}
    real_upload = offload.ExternalProgram._upload_job_content
    def timed_upload(**kwargs):
        marks["t1"] = time.perf_counter()
        real_upload(**kwargs)
        marks["t2"] = time.perf_counter()
    LargeInput._upload_job_content = staticmethod(timed_upload)
    program = LargeInput("echo", 1)
    program.execute(timeout=600)
    t1, t2 = marks["t1"], marks["t2"]
    sent = program._get_result_content()["received_bytes"]
os.unlink(source)
print(json.dumps({"sent": sent, "write": t1 - t0, "upload": t2 - t1,
                  "peak_rss": int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM:")).split()[1]) * 1024}))
"""


def run_client(code: str, url: str, token: str, size: int, *extra: str) -> dict:
    done = subprocess.run([sys.executable, "-c", code, url, token, str(size), *extra], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def client_seconds(figures: dict) -> float:
    return figures["download"] + figures["copy"] + figures["decode"]


def report(name: str, figures: dict) -> None:
    mb = figures["result_bytes"] / 1e6
    client = client_seconds(figures)
    print(
        f"  {name:9s} {mb:7.1f} MB ok={figures['ok']}: download {figures['download']:6.2f} s, copy {figures['copy']:5.2f} s,"
        f" decode {figures['decode']:6.2f} s -> {client:6.2f} s = {mb / client:6.1f} MB/s"
        f" (download {figures['download'] / client:4.0%}, copy {figures['copy'] / client:4.0%},"
        f" decode {figures['decode'] / client:4.0%}); peak RSS {figures['peak_rss'] / 2**20:6.1f} MiB"
    )


def median_of(runs: list) -> dict:
    keys = ("download", "copy", "decode", "peak_rss")
    figures = {key: statistics.median(run[key] for run in runs) for key in keys}
    figures["result_bytes"] = runs[0]["result_bytes"]
    figures["ok"] = all(run["ok"] for run in runs)
    return figures


def main() -> None:
    size = int(float(sys.argv[1]) * 2**20) if len(sys.argv) > 1 else 2**30
    upload_size = int(float(sys.argv[2]) * 2**20) if len(sys.argv) > 2 else 256 * 2**20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        url, token = server.stdout.readline().split()
        first = run_client(COMPILED, url, token, size, "execute")
        print(f"execute + get_value_as_file(decompress=True), result of {first['result_bytes'] / 1e6:.1f} MB:")
        print(f"  worker (server side, own process) {first['worker']:.2f} s")
        report("client", first)
        compiled_runs, baseline_runs = [], []
        for _ in range(rounds):
            baseline_runs.append(run_client(BASELINE, url, token, size, first["url"]))
            compiled_runs.append(run_client(COMPILED, url, token, size, first["url"]))
        uploads = {side: run_client(UPLOAD, url, token, upload_size, side) for side in ("compiled", "baseline")}
    finally:
        if server.stdin is not None:
            server.stdin.close()
        server.wait(timeout=120)
    compiled, baseline = median_of(compiled_runs), median_of(baseline_runs)
    print(f"the client's part again, medians of {rounds} alternating rounds on the same result:")
    report("compiled", compiled)
    report("baseline", baseline)
    print(
        f"  baseline / compiled: client path {client_seconds(baseline) / client_seconds(compiled):.2f}x,"
        f" download {baseline['download'] / compiled['download']:.2f}x, decode {baseline['decode'] / compiled['decode']:.2f}x;"
        f" peak RSS compiled / baseline {compiled['peak_rss'] / baseline['peak_rss']:.2f}"
    )
    print("upload of a large multipart job input:")
    for side, figures in uploads.items():
        mb = figures["sent"] / 1e6
        print(
            f"  {side:9s} {mb:7.1f} MB: job file written {figures['write']:5.2f} s, uploaded {figures['upload']:5.2f} s"
            f" = {mb / figures['upload']:6.1f} MB/s; peak RSS {figures['peak_rss'] / 2**20:6.1f} MiB"
        )
    ratio = uploads["baseline"]["peak_rss"] / uploads["compiled"]["peak_rss"]
    print(f"  peak RSS baseline / compiled: {ratio:.1f}x")


if __name__ == "__main__":
    main()
