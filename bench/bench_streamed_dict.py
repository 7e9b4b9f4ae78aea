"""The streamed result dictionary on large result files, one process per method.

A result file holds one base64-of-gzip value (half random, half repetitive payload,
gzip level 1, written in pieces by plinth.local.demo_offload). For each file size
the script runs every method in a fresh process, so the peak RSS it reports is that
method's alone, and prints MB/s of result file (file size / wall time of the call,
page cache warm) and ratios against the baselines measured in the same run:

  decompress: the product's get_value_as_file(key, decompress=True); the same
              behaviour written in plain Python (below); the naive user path
              (json.load + base64.b64decode + gzip.decompress); the floor (inflate
              alone of the already-extracted gzip bytes, output discarded, with the
              standard zlib and with zlib-ng, which the product uses when installed),
              and writing as many bytes as the decoded output alone (floor-write).

Peak RSS is the process's high-water mark restarted after the imports (Linux's
/proc/self/clear_refs), next to the resident memory the imports left.
  base64:     get_value_as_file(key, decompress=False), product and plain Python.
  stream:     stream_dict_value(key) consumed to the end, product and plain Python.
  keys:       keys() and `in` on a fresh instance, against json.load(...).keys().

Run: .venv/bin/python bench/bench_streamed_dict.py [--sizes 100,2000] [--repeat N] [--skip-naive-above MB]
(the default, as in `make bench`, is the 100 MB file alone)
Files go to a temporary folder (--dir, default the system's) and are deleted after.
"""

from __future__ import annotations

import argparse
import base64
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

KEY = "output"
BLOCK = 4 ** 8


# ---------------------------------------------------------------- plain-Python implementation

def py_find(f, word, start=0, buffer_size=65536):
    f.seek(0, os.SEEK_END)
    size = f.tell()
    f.seek(start)
    overlap = len(word) - 1
    while True:
        pos = f.tell()
        if overlap <= pos < size:
            f.seek(pos - overlap)
        buffer = f.read(buffer_size)
        if not buffer:
            return -1
        index = buffer.find(word)
        if index >= 0:
            return f.tell() - (len(buffer) - index)


def py_stream(path, key, buffer_size=65536, encoding="utf-8"):
    with open(path, "rb") as f:
        key_string = f'"{key}":'.encode(encoding)
        pos = py_find(f, key_string)
        if pos == -1:
            raise ValueError(f"Could not find key {key} in file")
        pos_start = py_find(f, b'"', pos + len(key_string)) + 1
        pos_end = py_find(f, b'"', pos_start)
        f.seek(pos_start)
        while True:
            size = min(pos_end - f.tell(), buffer_size)
            if size <= 0:
                return
            yield f.read(size).decode(encoding)


def py_value_as_file(path, key, out_path, decompress):
    decompressor = zlib.decompressobj(16 + zlib.MAX_WBITS)
    with open(out_path, "wb") as w:
        pending = ""

        def emit(block):
            data = base64.b64decode(block)
            w.write(decompressor.decompress(data) if decompress else data)

        for chunk in py_stream(path, key):
            pending += chunk
            while len(pending) >= BLOCK:
                emit(pending[:BLOCK])
                pending = pending[BLOCK:]
        size = BLOCK
        while size >= 4:
            if len(pending) >= size:
                emit(pending[:size])
                pending = pending[size:]
            else:
                size //= 4
        if pending:
            raise ValueError("Value could not be decoded with base64 properly")


# ---------------------------------------------------------------- one method, in its own process

def run_method(method, path, gz_path, out_path):
    def product():
        from plinth.core import File
        from plinth.external.offload import _StreamedDict

        return _StreamedDict(File.from_path(path))

    if method == "product-gz":
        sd = product()
        t = time.perf_counter()
        result = sd.get_value_as_file(KEY, decompress=True)
        elapsed = time.perf_counter() - t
        os.replace(result.source, out_path)
    elif method == "python-gz":
        t = time.perf_counter()
        py_value_as_file(path, KEY, out_path, True)
        elapsed = time.perf_counter() - t
    elif method == "naive-gz":
        t = time.perf_counter()
        with open(path, "rb") as f:
            data = gzip.decompress(base64.b64decode(json.load(f)[KEY]))
        with open(out_path, "wb") as w:
            w.write(data)
        elapsed = time.perf_counter() - t
    elif method == "floor-inflate":
        t = time.perf_counter()
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        with open(gz_path, "rb") as f:
            while block := f.read(49152):
                d.decompress(block)
        elapsed = time.perf_counter() - t
    elif method == "floor-inflate-ng":
        from zlib_ng import zlib_ng

        t = time.perf_counter()
        d = zlib_ng.decompressobj(16 + zlib.MAX_WBITS)
        with open(gz_path, "rb") as f:
            while block := f.read(49152):
                d.decompress(block)
        elapsed = time.perf_counter() - t
    elif method == "floor-write":
        # Writing as many bytes as the decoded output has, to the same folder:
        # what the disk takes once the page cache stops absorbing writes.
        total = int(open(path + ".decoded-size").read())
        block = b"\x5a" * (1 << 18)
        t = time.perf_counter()
        with open(out_path, "wb") as w:
            left = total
            while left > 0:
                w.write(block[:min(left, len(block))])
                left -= len(block)
        elapsed = time.perf_counter() - t
    elif method == "product-b64":
        sd = product()
        t = time.perf_counter()
        result = sd.get_value_as_file(KEY, decompress=False)
        elapsed = time.perf_counter() - t
        os.remove(result.source)
    elif method == "python-b64":
        t = time.perf_counter()
        py_value_as_file(path, KEY, out_path, False)
        elapsed = time.perf_counter() - t
    elif method == "product-stream":
        sd = product()
        t = time.perf_counter()
        for _ in sd.stream_dict_value(KEY):
            pass
        elapsed = time.perf_counter() - t
    elif method == "python-stream":
        t = time.perf_counter()
        for _ in py_stream(path, KEY):
            pass
        elapsed = time.perf_counter() - t
    elif method == "product-keys":
        sd = product()
        t = time.perf_counter()
        keys = list(sd.keys())
        assert KEY in sd and "absent" not in sd
        elapsed = time.perf_counter() - t
        assert keys == ["status", "program", KEY, "log"], keys
    elif method == "jsonload-keys":
        t = time.perf_counter()
        with open(path, "rb") as f:
            keys = json.load(f).keys()
        assert KEY in keys and "absent" not in keys
        elapsed = time.perf_counter() - t
    else:
        raise SystemExit(f"unknown method {method}")
    return elapsed


def status_mib(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(field)


def child(args):
    # Everything every method imports, so the baseline is the same for all.
    import plinth.core  # noqa: F401
    from plinth.external import offload  # noqa: F401
    import zlib_ng.zlib_ng  # noqa: F401

    # Restart the high-water mark after the imports (Linux), so that the peak is
    # the method's own on top of what the process already holds.
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")
    baseline = status_mib("VmRSS")
    elapsed = run_method(args.method, args.path, args.gz, args.out)
    print(json.dumps({"seconds": elapsed, "peak": status_mib("VmHWM"), "baseline": baseline}))


GROUPS = [
    ("decompress", ["product-gz", "python-gz", "naive-gz", "floor-inflate", "floor-inflate-ng", "floor-write"],
     "python-gz"),
    ("base64 only", ["product-b64", "python-b64"], "python-b64"),
    ("stream_dict_value", ["product-stream", "python-stream"], "python-stream"),
    ("keys() and in", ["product-keys", "jsonload-keys"], "jsonload-keys"),
]


def parent(args):
    from plinth.local.demo_offload import write_result_file

    folder = tempfile.mkdtemp(prefix="plinth-bench-", dir=args.dir)
    try:
        for megabytes in [float(s) for s in args.sizes.split(",")]:
            path = os.path.join(folder, "result.json")
            gz_path = os.path.join(folder, "result.gz")
            out_path = os.path.join(folder, "decoded.bin")
            t = time.perf_counter()
            _, decoded_size = write_result_file(path, megabytes, gz_path=gz_path)
            with open(path + ".decoded-size", "w") as fh:
                fh.write(str(decoded_size))
            size = os.path.getsize(path)
            print(f"\n== result file {size / 1e6:.0f} MB (value {os.path.getsize(gz_path) / 1e6:.0f} MB gzip, "
                  f"written in {time.perf_counter() - t:.0f} s); MB/s of result file, best of {args.repeat}")
            with open(path, "rb") as f:  # warm the page cache
                while f.read(1 << 24):
                    pass
            for title, methods, baseline_name in GROUPS:
                results = {}
                for method in methods:
                    if method.startswith("naive") and megabytes > args.skip_naive_above:
                        continue
                    best = None
                    for _ in range(args.repeat):
                        done = subprocess.run(
                            [sys.executable, __file__, "--child", method, "--path", path, "--gz", gz_path,
                             "--out", out_path], capture_output=True, text=True)
                        if done.returncode != 0:
                            raise SystemExit(f"{method} failed:\n{done.stderr}")
                        r = json.loads(done.stdout.strip().splitlines()[-1])
                        if best is None or r["seconds"] < best["seconds"]:
                            best = r
                        if os.path.exists(out_path):
                            os.remove(out_path)
                    results[method] = best
                base = results.get(baseline_name)
                print(f"-- {title}")
                for method, r in results.items():
                    ratio = f"{base['seconds'] / r['seconds']:5.2f}x {baseline_name}" if base else ""
                    print(f"   {method:15s} {size / 1e6 / r['seconds']:8.0f} MB/s  {r['seconds']:7.2f} s  "
                          f"peak RSS {r['peak']:7.1f} MiB (+{r['peak'] - r['baseline']:.1f} over imports)  {ratio}")
            for name in (path, gz_path, path + ".decoded-size"):
                os.remove(name)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100", help="result file sizes in MB, comma-separated")
    parser.add_argument("--repeat", type=int, default=1, help="runs per method (the best is shown)")
    parser.add_argument("--skip-naive-above", type=float, default=float("inf"), metavar="MB",
                        help="leave out the naive path (which holds everything in memory) above this size")
    parser.add_argument("--dir", default=None, help="folder for the temporary files")
    parser.add_argument("--child", dest="method", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--gz", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.method:
        child(args)
    else:
        parent(args)


if __name__ == "__main__":
    main()
