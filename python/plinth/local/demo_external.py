"""Demo sections of external analyses: ``ExternalProgram`` subclasses run on local workers.

Called by the example app (``plinth.local.demo_app``) inside the app context. Three
sections: a small JSON job on the "echo" queue, a worker error turned into an
exception, and a large result on the "scia" queue, uploaded as a streamed multipart
input and read back through ``_StreamedDict`` straight into a file.
"""

from __future__ import annotations

import hashlib
import io
import time
from typing import Any, Callable, List, Tuple

from plinth.local.platform import Platform

# Size of the large result of the demo (the file the worker writes), in bytes.
LARGE_RESULT_BYTES = 8 * 1024 * 1024

# A made-up input deck attached to the large job, as an integration would attach a model file.
_INPUT_DECK = (
    b"* Kestrel Bridge, deck girder G3 (demo input)\n"
    b"NODE 1 0.0 0.0\nNODE 2 12.5 0.0\nNODE 3 25.0 0.0\n"
    b"BEAM 1 1 2 HEB300\nBEAM 2 2 3 HEB300\nLOAD 2 FZ -85.0\n"
)


def _sections(offload: Any) -> List[Tuple[str, Callable[[], None]]]:
    class SpanSummary(offload.ExternalProgram):
        """Sums the span lengths of a girder on the "echo" worker."""

        def __init__(self, spans: List[float]) -> None:
            super().__init__(queue_name="echo", version=1)
            self.spans = spans

        def _generate_job_content(self) -> Any:
            return offload._JobContent(girder="G3", values=self.spans)

    class GirderModel(offload.ExternalProgram):
        """Sends a model file as a streamed job input; the worker answers with a large result."""

        _multipart_job_content = True

        def __init__(self, result_size: int) -> None:
            super().__init__("scia", 1)
            self.result_size = result_size

        def _write_job_content(self, w: Any) -> None:
            w.write(f'"result_size": {self.result_size}, "seed": 7, "key": "model", "deck": "')
            self._write_file_content_to_file(w, io.BytesIO(_INPUT_DECK), base64_encoding=True)
            w.write('"')

    def json_job() -> None:
        program = SpanSummary([12.5, 12.5, 18.0])
        program.execute(timeout=30)
        result = program._get_result_content()
        print(f"   echo worker: {len(result['input']['values'])} spans, sum {result['sum']} m, mean {result['mean']:.3f} m")
        print(f"   the worker received {result['received_bytes']} bytes (version and execution_timeout added)")

    def worker_error() -> None:
        class Failing(offload.ExternalProgram):
            def _generate_job_content(self) -> Any:
                return offload._JobContent(status="Remove files error 2", message="disk full")

        try:
            Failing("failing", 1).execute(timeout=30)
        except offload.ExecutionError as exc:
            print(f"   worker status 'Remove files error 2' -> ExecutionError: {exc}")

    def large_result() -> None:
        program = GirderModel(LARGE_RESULT_BYTES)
        started = time.perf_counter()
        program.execute(timeout=120)
        streamed = program._get_result_content()
        print(f"   result kept as {type(streamed).__name__} (not parsed): {time.perf_counter() - started:.2f} s")
        started = time.perf_counter()
        model = streamed.get_value_as_file("model", decompress=True)
        digest = hashlib.sha256()
        size = 0
        with model.open_binary() as fh:
            for piece in iter(lambda: fh.read(1 << 20), b""):
                digest.update(piece)
                size += len(piece)
        expected = "".join(streamed.stream_dict_value("model_sha256"))
        print(f"   'model' decoded (base64, gzip) into a file of {size} bytes in {time.perf_counter() - started:.2f} s")
        print(f"   SHA-256 matches what the worker encoded: {digest.hexdigest() == expected}")

    return [
        ("An external analysis on a worker (JSON job)", json_job),
        ("Worker errors become exceptions", worker_error),
        ("A large result read through _StreamedDict into a file", large_result),
    ]


def main(platform: Platform) -> int:
    """Run the external-analysis sections; returns how many failed."""
    try:
        from plinth.external import offload
    except ImportError as exc:
        print()
        print(f"== External analyses: plinth.external.offload is not available ({exc})")
        return 1
    failed = 0
    for title, section in _sections(offload):
        print()
        print(f"== {title}")
        try:
            section()
        except Exception as exc:  # each section stands alone
            failed += 1
            print(f"   !! section failed: {type(exc).__name__}: {exc}")
    return failed
