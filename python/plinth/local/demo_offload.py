"""Demo of a large external-analysis result read through ``_StreamedDict``.

A worker of a structural program returns its output files in one JSON object, the
largest of them as base64 text of gzip-compressed data. ``write_result_file`` writes
such a result in pieces (never holding it in memory); ``main`` writes one of a few
hundred MB, then reads it the way an app does: its keys, one streamed value, and the
decoded output file, printing throughput and the peak memory of the process.

The size is ``PLINTH_DEMO_RESULT_MB`` (default 256) megabytes of result file.
"""

from __future__ import annotations

import base64
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time
import zlib
from typing import Optional, Tuple

OUTPUT_KEY = "output"


def _payload_piece(rng: random.Random) -> bytes:
    """1 MiB of payload: half random bytes, half a short random pattern repeated (a
    mesh listing compresses about like this)."""
    pattern = rng.randbytes(64)
    return rng.randbytes(1 << 19) + pattern * ((1 << 19) // 64)


def write_result_file(path: str, megabytes: float, *, seed: int = 1, level: int = 1,
                      gz_path: Optional[str] = None) -> Tuple[str, int]:
    """Write a result file of about ``megabytes`` MB at ``path``:

        {"status": "SUCCESS", "program": "Trussworks 9", "output": "<base64 of gzip>",
         "log": "<base64 of a short text>"}

    The payload is made and compressed piece by piece. Returns the SHA-256 (hex) and the
    length of the uncompressed payload. With ``gz_path``, the gzip data is also written
    there as it is.
    """
    rng = random.Random(seed)
    digest = hashlib.sha256()
    size = 0
    compressor = zlib.compressobj(level, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    target = int(megabytes * 1_000_000)
    carry = b""
    gz = open(gz_path, "wb") if gz_path else None
    try:
        with open(path, "wb") as fh:
            fh.write(b'{"status": "SUCCESS", "program": "Trussworks 9", "' + OUTPUT_KEY.encode() + b'": "')
            while fh.tell() < target:
                piece = _payload_piece(rng)
                digest.update(piece)
                size += len(piece)
                data = compressor.compress(piece)
                if gz:
                    gz.write(data)
                data = carry + data
                cut = len(data) - len(data) % 3  # whole base64 quanta only
                fh.write(base64.b64encode(data[:cut]))
                carry = data[cut:]
            tail = compressor.flush()
            if gz:
                gz.write(tail)
            fh.write(base64.b64encode(carry + tail))
            log = base64.b64encode(b"analysis finished: 0 warnings\n")
            fh.write(b'", "log": "' + log + b'"}')
    finally:
        if gz:
            gz.close()
    return digest.hexdigest(), size


def _reset_peak_rss() -> None:
    # Linux lets a process restart its high-water mark; elsewhere the peak is the
    # process's whole life.
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
    except OSError:
        pass


def _peak_rss_mib() -> Optional[float]:
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    try:
        import resource
    except ImportError:
        return None
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / (1024 * 1024) if sys.platform == "darwin" else peak / 1024


def main(megabytes: Optional[float] = None) -> None:
    from plinth.core import File
    from plinth.external.offload import _StreamedDict

    if megabytes is None:
        megabytes = float(os.environ.get("PLINTH_DEMO_RESULT_MB", "256"))
    folder = tempfile.mkdtemp(prefix="plinth-demo-result-")
    try:
        path = os.path.join(folder, "result.json")
        started = time.perf_counter()
        expected, payload_size = write_result_file(path, megabytes)
        file_size = os.path.getsize(path)
        print(f"   wrote a result file of {file_size / 1e6:.0f} MB in {time.perf_counter() - started:.1f} s "
              f"(payload {payload_size / 1e6:.0f} MB, gzip then base64, written in pieces)")

        _reset_peak_rss()
        before = _peak_rss_mib()
        result = _StreamedDict(File.from_path(path))
        started = time.perf_counter()
        keys = list(result.keys())
        elapsed = time.perf_counter() - started
        print(f"   keys(): {keys} in {elapsed:.2f} s ({file_size / 1e9 / elapsed:.2f} GB/s); "
              f"{OUTPUT_KEY!r} in result: {OUTPUT_KEY in result}")
        print(f"   stream_dict_value('status'): {''.join(result.stream_dict_value('status'))!r}")

        started = time.perf_counter()
        chunks = sum(1 for _ in result.stream_dict_value(OUTPUT_KEY))
        elapsed = time.perf_counter() - started
        print(f"   stream_dict_value({OUTPUT_KEY!r}): {chunks} chunks of text in {elapsed:.2f} s "
              f"({file_size / 1e9 / elapsed:.2f} GB/s)")

        started = time.perf_counter()
        decoded = result.get_value_as_file(OUTPUT_KEY, decompress=True)
        elapsed = time.perf_counter() - started
        assert decoded is not None
        digest = hashlib.sha256()
        with decoded.open_binary() as fh:
            while block := fh.read(1 << 20):
                digest.update(block)
        same = digest.hexdigest() == expected
        print(f"   get_value_as_file({OUTPUT_KEY!r}, decompress=True): {os.path.getsize(decoded.source) / 1e6:.0f} MB "
              f"in {elapsed:.2f} s ({file_size / 1e6 / elapsed:.0f} MB/s of result file); "
              f"identical to the payload: {same}")
        after = _peak_rss_mib()
        if before is not None and after is not None:
            print(f"   peak memory of the process: {after:.0f} MiB while reading (it held {before:.0f} MiB before)")
        os.remove(decoded.source)
        if not same:
            raise RuntimeError("the decoded file differs from the payload")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def section() -> None:
    """The demo section run by ``python -m plinth.local demo``."""
    main()


if __name__ == "__main__":
    main()
