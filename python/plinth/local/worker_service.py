"""The worker job service of the local platform: external analyses run by local workers.

``ExternalProgram.execute`` talks to this service exactly as to the hosted one:

1. ``POST jobs/<queue>/`` (bearer token) creates a job on the queue and answers
   ``{"id", "upload_url", "upload_data"}``; 404 with a "detail" when no worker serves
   the queue.
2. ``POST`` to the upload URL (no token; the form fields of ``upload_data`` prove the
   right to upload) takes a ``multipart/form-data`` body whose "file" part is the job
   input; it is streamed to disk. 204.
3. ``POST jobs/<queue>/<id>/start/`` (bearer token) hands the job to its worker, which
   runs on a thread of its own.
4. ``GET jobs/<queue>/<id>`` (bearer token) answers 404 until the job is done, then
   200 with ``{"status", "message", "result_url"}``.
5. ``GET`` on the result URL (no token; it carries a secret of its own) streams the
   result file.

Workers
-------

A worker is any callable taking a :class:`WorkerJob`; it is registered per queue::

    from plinth.local import Platform
    from plinth.local.worker_service import WorkerError

    def span_checker(job):
        data = job.load_input()                    # the uploaded JSON job input
        if data["span"] <= 0:
            raise WorkerError("FAILED", "span must be positive")
        return {"utilisation": data["load"] * data["span"] ** 2 / 8 / 250.0}

    with Platform() as platform:
        platform.jobs.register("spancheck", span_checker)

What a worker returns is written as the JSON result; a worker that writes its result
file itself (``job.result_path``, for results too large for memory) returns None. A
worker reports an unsuccessful run by raising :class:`WorkerError` with the status and
message that the client sees; any other exception is reported as status "FAILED" with
the exception's text. ``job.cancelled`` is set when the platform resets or stops;
long-running workers should watch it.

Every platform starts with the example workers of :data:`EXAMPLE_WORKERS`:
"echo" (:func:`echo_worker`), "failing" (:func:`failing_worker`), "stalled"
(:func:`stalled_worker`) and "scia" (:func:`large_result_worker`).
"""

from __future__ import annotations

import base64
import hashlib
import itertools
import json
import logging
import os
import random
import secrets
import shutil
import tempfile
import threading
import zlib
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, Optional

from plinth.local.router import ApiError, Request, Response, route
from plinth.local.uploads import receive_multipart

__all__ = [
    "EXAMPLE_WORKERS",
    "JobService",
    "Worker",
    "WorkerError",
    "WorkerJob",
    "echo_worker",
    "failing_worker",
    "large_result_payload",
    "large_result_worker",
    "stalled_worker",
]

logger = logging.getLogger(__name__)

Worker = Callable[["WorkerJob"], Any]

# Status of a job that ended well, as the client expects it.
SUCCESS = "SUCCESS"
# Status of a job whose worker failed without naming a status of its own.
FAILED = "FAILED"


class WorkerError(Exception):
    """Raised by a worker to end its job with ``status`` and ``message``."""

    def __init__(self, status: str = FAILED, message: str = "") -> None:
        super().__init__(message or status)
        self.status = status
        self.message = message


@dataclass
class WorkerJob:
    """A job as its worker sees it."""

    id: int
    queue: str
    #: Local path of the uploaded job input (the "file" part of the upload form).
    input_path: str
    #: Where the result goes: written by the service from the worker's return value,
    #: or by the worker itself when it returns None.
    result_path: str
    #: The other fields of the upload form.
    form: Dict[str, str]
    #: Set when the platform resets or stops: the worker should end soon.
    cancelled: threading.Event

    @property
    def input_size(self) -> int:
        return os.path.getsize(self.input_path)

    def load_input(self) -> Any:
        """The job input parsed as JSON (for inputs small enough to hold in memory)."""
        with open(self.input_path, "rb") as fh:
            return json.load(fh)


@dataclass
class _Job:
    id: int
    queue: str
    token: str  # the bearer token that created it
    directory: str
    upload_secret: str
    result_secret: str
    form: Dict[str, str] = field(default_factory=dict)
    uploaded: bool = False
    started: bool = False
    finished: bool = False
    status: str = ""
    message: str = ""

    @property
    def input_path(self) -> str:
        return os.path.join(self.directory, "input")

    @property
    def result_path(self) -> str:
        return os.path.join(self.directory, "result.json")


class JobService:
    """The jobs and workers of one platform.

    ``register(queue, worker)`` adds or replaces the worker of a queue,
    ``unregister(queue)`` removes it. Job files live below ``directory``. ``reset()``
    cancels and forgets every job (registered workers stay); ``close()`` also removes
    the files.
    """

    def __init__(self, storage_dir: str, workers: Optional[Dict[str, Worker]] = None) -> None:
        # Made with the first job, so an unused service leaves no trace in storage.
        self.directory = os.path.join(storage_dir, "jobs")
        self._lock = threading.Lock()
        self._workers: Dict[str, Worker] = dict(EXAMPLE_WORKERS if workers is None else workers)
        self._jobs: Dict[int, _Job] = {}
        self._ids = itertools.count(1)
        self._cancelled = threading.Event()
        self._threads: list = []

    # Workers ---------------------------------------------------------------------------

    def register(self, queue: str, worker: Worker) -> None:
        if not callable(worker):
            raise TypeError("a worker must be callable")
        with self._lock:
            self._workers[queue] = worker

    def unregister(self, queue: str) -> None:
        with self._lock:
            self._workers.pop(queue, None)

    @property
    def queues(self) -> list:
        with self._lock:
            return sorted(self._workers)

    # Jobs ------------------------------------------------------------------------------

    def create(self, queue: str, token: str) -> _Job:
        with self._lock:
            if queue not in self._workers:
                raise ApiError(404, f"No worker is connected to the queue '{queue}'.")
            job_id = next(self._ids)
            directory = os.path.join(self.directory, f"job-{job_id}")
            os.makedirs(directory)  # (and the service's own directory with the first job)
            job = _Job(job_id, queue, token, directory, secrets.token_urlsafe(16), secrets.token_urlsafe(16))
            self._jobs[job_id] = job
            return job

    def find(self, queue: str, job_id: int, token: Optional[str] = None) -> _Job:
        """The job, if it exists on ``queue`` (and was created with ``token`` when given)."""
        with self._lock:
            job = self._jobs.get(job_id)
        if job is None or job.queue != queue or (token is not None and job.token != token):
            raise ApiError(404, "Not found.")
        return job

    def accept_upload(self, job: _Job, form_fields: Dict[str, str], input_file: str) -> None:
        """Move the received job input into place; refuses a second upload and one after the start."""
        with self._lock:
            if job.started:
                raise ApiError(409, "The job has already been started.")
            os.replace(input_file, job.input_path)
            job.form = dict(form_fields)
            job.uploaded = True

    def start(self, job: _Job) -> None:
        with self._lock:
            if job.started:
                return
            job.started = True
            worker = self._workers.get(job.queue)
            if not job.uploaded:
                job.status, job.message, job.finished = FAILED, "No job input was uploaded.", True
                return
            if worker is None:
                job.status, job.message, job.finished = FAILED, "The worker of the queue has gone.", True
                return
            thread = threading.Thread(
                target=self._run, args=(job, worker), name=f"plinth-worker-{job.queue}-{job.id}", daemon=True
            )
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        thread.start()

    def _run(self, job: _Job, worker: Worker) -> None:
        view = WorkerJob(job.id, job.queue, job.input_path, job.result_path, dict(job.form), self._cancelled)
        try:
            value = worker(view)
            if value is not None or not os.path.exists(job.result_path):
                with open(job.result_path, "w", encoding="utf-8") as fh:
                    json.dump(value, fh)
            status, message = SUCCESS, ""
        except WorkerError as error:
            status, message = error.status, error.message
        except Exception as error:  # a worker's bug is the job's failure, not the server's
            logger.exception("worker of queue %r failed on job %s", job.queue, job.id)
            status, message = FAILED, f"{type(error).__name__}: {error}"
        with self._lock:
            job.status, job.message, job.finished = status, message, True

    def state_of(self, job: _Job) -> Optional[Dict[str, str]]:
        """``{"status", "message"}`` of a finished job, None while it runs."""
        with self._lock:
            if not job.finished:
                return None
            return {"status": job.status, "message": job.message}

    # Lifecycle -------------------------------------------------------------------------

    def reset(self) -> None:
        """Cancel running workers and forget every job; registered workers stay."""
        self._stop_workers()
        with self._lock:
            self._jobs.clear()
            self._cancelled = threading.Event()
        shutil.rmtree(self.directory, ignore_errors=True)

    def close(self) -> None:
        self._stop_workers()
        shutil.rmtree(self.directory, ignore_errors=True)

    def _stop_workers(self, wait: float = 5.0) -> None:
        with self._lock:
            self._cancelled.set()
            threads, self._threads = self._threads, []
        for thread in threads:
            thread.join(wait)


# ---------------------------------------------------------------------------
# Endpoints
# ---------------------------------------------------------------------------


def _service(request: Request) -> JobService:
    platform = request.platform
    if platform is None:
        raise ApiError(500, "The worker job service needs a platform.")
    return platform.jobs


def _token_of(request: Request) -> str:
    return request.token.token if request.token is not None else ""


@route("POST", "jobs/<str:queue>/")
def create_job(request: Request, queue: str) -> Dict[str, Any]:
    job = _service(request).create(queue, _token_of(request))
    return {
        "id": job.id,
        "upload_url": request.url_for(f"jobs/{queue}/{job.id}/upload/"),
        "upload_data": {"key": f"jobs/{queue}/{job.id}/input", "signature": job.upload_secret},
    }


@route("POST", "jobs/<str:queue>/<int:job_id>/upload/", auth=False, lock=False)
def upload_job_input(request: Request, queue: str, job_id: int) -> None:
    service = _service(request)
    job = service.find(queue, job_id)
    form = receive_multipart(request, job.directory)
    try:
        if not secrets.compare_digest(form.fields.get("signature", ""), job.upload_secret):
            raise ApiError(403, "The upload form is not valid for this job.")
        if form.fields.get("key") != f"jobs/{queue}/{job_id}/input":
            raise ApiError(403, "The upload form is not valid for this job.")
        part = form.take("file")
        if part is None:
            raise ApiError(400, "The upload form has no 'file' part.")
        try:
            service.accept_upload(job, form.fields, part.path)
        except BaseException:
            os.unlink(part.path)
            raise
    finally:
        form.discard()
    return None


@route("POST", "jobs/<str:queue>/<int:job_id>/start/")
def start_job(request: Request, queue: str, job_id: int) -> Dict[str, Any]:
    service = _service(request)
    job = service.find(queue, job_id, _token_of(request))
    service.start(job)
    return {}


@route("GET", "jobs/<str:queue>/<int:job_id>")
def poll_job(request: Request, queue: str, job_id: int) -> Dict[str, Any]:
    service = _service(request)
    job = service.find(queue, job_id, _token_of(request))
    outcome = service.state_of(job)
    if outcome is None:
        raise ApiError(404, "The job has not finished yet.")
    result_url = request.url_for(f"jobs/{queue}/{job_id}/result/?secret={job.result_secret}")
    return {"status": outcome["status"], "message": outcome["message"], "result_url": result_url}


@route("GET", "jobs/<str:queue>/<int:job_id>/result/", auth=False, lock=False)
def download_result(request: Request, queue: str, job_id: int) -> Response:
    service = _service(request)
    job = service.find(queue, job_id)
    if not secrets.compare_digest(request.query_one("secret") or "", job.result_secret):
        raise ApiError(403, "The result link is not valid.")
    if service.state_of(job) is None or not os.path.exists(job.result_path):
        raise ApiError(404, "The job has no result.")
    return Response.file(job.result_path, content_type="application/json")


# ---------------------------------------------------------------------------
# Example workers
# ---------------------------------------------------------------------------

# Inputs up to this size are parsed and echoed by the echo worker; larger ones are
# only hashed (read in pieces), so an input of any size costs no memory.
ECHO_PARSE_LIMIT = 8 * 1024 * 1024
_READ_SIZE = 1024 * 1024


def echo_worker(job: WorkerJob) -> Dict[str, Any]:
    """Echo the job input with a small computation on it.

    The result: "received_bytes" and "sha256" of the uploaded input, "input" (the
    parsed input, or None when it is larger than ``ECHO_PARSE_LIMIT``) and, when the
    input has a list "values" of numbers, their "sum" and "mean".
    """
    digest = hashlib.sha256()
    size = 0
    with open(job.input_path, "rb") as fh:
        while True:
            piece = fh.read(_READ_SIZE)
            if not piece:
                break
            digest.update(piece)
            size += len(piece)
    result: Dict[str, Any] = {"received_bytes": size, "sha256": digest.hexdigest(), "input": None}
    if size <= ECHO_PARSE_LIMIT:
        data = job.load_input()
        result["input"] = data
        values = data.get("values") if isinstance(data, dict) else None
        if isinstance(values, list) and values and all(isinstance(v, (int, float)) for v in values):
            result["sum"] = sum(values)
            result["mean"] = sum(values) / len(values)
    return result


def failing_worker(job: WorkerJob) -> None:
    """Fail with the "status" and "message" that the job input asks for.

    The input's "status" defaults to "FAILED" and "message" to a text that no error
    map knows, so the client reports its generic execution error.
    """
    data = job.load_input()
    raise WorkerError(str(data.get("status", FAILED)), str(data.get("message", "The analysis did not converge")))


def stalled_worker(job: WorkerJob) -> None:
    """Never finish: wait until the platform resets or stops (then fail)."""
    job.cancelled.wait()
    raise WorkerError(FAILED, "Cancelled")


# Size of the raw payload generated per step by the large-result worker.
_PAYLOAD_BLOCK = 64 * 1024
# Share of each block that is random (incompressible); the rest is a table of numbers.
_RANDOM_SHARE = 16 * 1024


def large_result_payload(seed: int) -> Iterator[bytes]:
    """Endless deterministic stream of payload blocks, like a program's binary output.

    Each block of 64 KiB holds 16 KiB of pseudo-random bytes and 48 KiB of a numeric
    table, so it compresses about two to one.
    """
    rng = random.Random(seed)
    rows = []
    size = 0
    row_number = 0
    while size < _PAYLOAD_BLOCK - _RANDOM_SHARE:
        row = f"{row_number:8d} {rng.uniform(-1e3, 1e3):+.6e} {rng.uniform(-1, 1):+.6e} {rng.randint(0, 99):3d}\n"
        rows.append(row)
        size += len(row)
        row_number += 1
    table = "".join(rows).encode("ascii")[: _PAYLOAD_BLOCK - _RANDOM_SHARE]
    for block in itertools.count():
        head = block.to_bytes(8, "little")
        yield head + rng.randbytes(_RANDOM_SHARE - len(head)) + table


def large_result_worker(job: WorkerJob) -> None:
    """Write a result of about ``result_size`` bytes holding one large base64-over-gzip value.

    Job input: "result_size" (bytes of the result file, default 1 MiB), "seed" (of the
    payload, default 0), "key" (the member that holds the value, default "model").
    The result file is the JSON object ``{"log": ..., key: <base64 of the gzip-compressed
    payload>, key + "_bytes": <payload length>, key + "_sha256": <payload SHA-256>}``.
    It is generated and written in pieces, never held in memory.
    """
    data = job.load_input()
    target = int(data.get("result_size", 1024 * 1024))
    seed = int(data.get("seed", 0))
    key = str(data.get("key", "model"))
    if target < 0:
        raise WorkerError(FAILED, "result_size must not be negative")
    if '"' in key or "\\" in key:
        raise WorkerError(FAILED, "key must not hold quotes or backslashes")
    digest = hashlib.sha256()
    payload_bytes = 0
    compressor = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    pending = b""  # compressed bytes not yet base64-encoded (fewer than 3 at rest)
    head = json.dumps({"log": f"job {job.id}: result of about {target} bytes"})[:-1] + f', "{key}": "'
    with open(job.result_path, "w", encoding="ascii", newline="") as out:
        out.write(head)
        written = len(head)
        payload = large_result_payload(seed)
        # Each block is flushed through the compressor (a sync flush costs a few
        # bytes), so the text written so far tells the size; the value stops
        # growing when one more block of the last block's size would pass the
        # requested size.
        tail = len(f'", "{key}_bytes": , "{key}_sha256": ""}}') + 20 + 64
        step = 4 * (_PAYLOAD_BLOCK // 3 + 1)  # until a block was written: as if incompressible
        while written + step + tail <= target:
            if job.cancelled.is_set():
                raise WorkerError(FAILED, "Cancelled")
            block = next(payload)
            digest.update(block)
            payload_bytes += len(block)
            pending += compressor.compress(block) + compressor.flush(zlib.Z_SYNC_FLUSH)
            usable = len(pending) - len(pending) % 3
            text = base64.b64encode(pending[:usable]).decode("ascii")
            pending = pending[usable:]
            out.write(text)
            written += len(text)
            step = len(text)
        pending += compressor.flush()
        out.write(base64.b64encode(pending).decode("ascii"))
        out.write(f'", "{key}_bytes": {payload_bytes}, "{key}_sha256": "{digest.hexdigest()}"}}')
    return None


#: The workers every platform starts with, by queue.
EXAMPLE_WORKERS: Dict[str, Worker] = {
    "echo": echo_worker,
    "failing": failing_worker,
    "stalled": stalled_worker,
    "scia": large_result_worker,
}
