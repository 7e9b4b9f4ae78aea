"""Computation jobs of the local platform: controller methods run on worker threads.

An app's controller methods are plain Python callables registered on the platform for
an entity type::

    @platform.controller_method("Beam")                 # the name is the function's
    def check_deflection(params, job):
        job.progress("integrating")                      # shown in the job record
        if job.cancelled:                                # cooperative cancellation
            return None
        return {"data": {"deflection": params["length"] / 250}}

    platform.register_method("Beam", "other_name", some_callable)

``params`` is the job's "params" (as the client serialised them, with attribute
access); ``job`` is a :class:`JobContext` (entity id, workspace, the entity's name and
properties when the job was created, ``progress``, ``cancelled``). The return value (a
JSON object mapping result keys to values, or ``None`` for an empty one) becomes the
job's "result"; an exception makes the job "failed" with the exception's type name and
message as its "error". Registrations belong to the platform and survive ``reset()``.

Endpoints (below ``/api/``):

- ``workspaces/{ws}/entities/{id}/jobs/`` (POST ``{"params", "method_name"[, "timeout"]}``):
  201 ``{"uid": ...}``; 400 with a "detail" for an unknown method or a malformed body.
- ``jobs/{uid}/`` (GET): the job record ``{"uid", "status", "method_name",
  "workspace_id", "entity_id", "created_at", "finished_at", "message": {"message"},
  "result", "error"}``; status "queued", "running", then "success", "failed" or
  "cancelled". Only the user who created a job may read it (else 403).
- ``jobs/{uid}/cancel/`` (POST): cancels a job that has not finished; answers the record.

A job with a "timeout" that its method overruns ends "failed" with the error type
"TimeoutError". Jobs run on a pool of ``JOB_WORKERS`` threads, so more jobs at once
wait "queued". A running method cannot be stopped from outside: cancelling marks the
job "cancelled" at once and the method's eventual result is dropped.
"""

from __future__ import annotations

import concurrent.futures
import json
import threading
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Tuple

from munch import munchify

from plinth.local.router import ApiError, Request, Response, route
from plinth.local.state import now_text

if TYPE_CHECKING:
    from plinth.local.platform import Platform

__all__ = ["ControllerMethod", "JobContext", "JobRunner", "JOB_WORKERS"]

JOB_WORKERS = 4

ControllerMethod = Callable[[Any, "JobContext"], Any]
FINAL_STATUSES = ("success", "failed", "cancelled")


@dataclass
class Job:
    """The platform's record of one computation job."""

    uid: int
    user_id: int
    workspace_id: int
    entity_id: int
    method_name: str
    params: Any
    timeout: Optional[float]
    status: str = "queued"
    message: Optional[str] = None
    result: Any = None
    error: Optional[Dict[str, str]] = None
    created_at: str = field(default_factory=now_text)
    finished_at: Optional[str] = None
    cancel_requested: threading.Event = field(default_factory=threading.Event)

    def to_json(self) -> Dict[str, Any]:
        return {
            "uid": self.uid,
            "status": self.status,
            "method_name": self.method_name,
            "workspace_id": self.workspace_id,
            "entity_id": self.entity_id,
            "created_at": self.created_at,
            "finished_at": self.finished_at,
            "message": {"message": self.message},
            "result": self.result,
            "error": self.error,
        }


class JobContext:
    """What a running controller method knows of its job."""

    def __init__(self, job: Job, platform: "Platform", entity: Dict[str, Any]) -> None:
        self._job = job
        self._platform = platform
        self._lock = platform._lock
        self.uid = job.uid
        self.workspace_id = job.workspace_id
        self.entity_id = job.entity_id
        #: The entity when the job was created: "id", "name", "entity_type_name", "properties".
        self.entity = entity

    def progress(self, message: Optional[str]) -> None:
        """Set the progress message that the job record carries while the job runs."""
        with self._lock:
            if self._job.status == "running":
                self._job.message = message
                self._platform.changed.notify_all()

    @property
    def cancelled(self) -> bool:
        """Whether the job was cancelled; a method that checks it can stop early."""
        return self._job.cancel_requested.is_set()


class JobRunner:
    """Registered controller methods and the worker threads that run jobs."""

    def __init__(self, platform: "Platform", workers: int = JOB_WORKERS) -> None:
        self._platform = platform
        self._methods: Dict[Tuple[str, str], ControllerMethod] = {}
        self._workers = workers
        self._pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._pool_lock = threading.Lock()

    def register(self, entity_type_name: str, method_name: str, method: ControllerMethod) -> None:
        if not callable(method):
            raise TypeError("a controller method must be callable")
        self._methods[(entity_type_name, method_name)] = method

    def method(self, entity_type_name: str, method_name: str) -> Optional[ControllerMethod]:
        return self._methods.get((entity_type_name, method_name))

    def submit(self, job: Job, context: JobContext, method: ControllerMethod) -> None:
        with self._pool_lock:
            if self._pool is None:
                self._pool = concurrent.futures.ThreadPoolExecutor(self._workers, thread_name_prefix="plinth-local-job")
            self._pool.submit(self._run, job, context, method)

    def shutdown(self) -> None:
        """Cancel queued jobs; running methods finish on their own (their threads are not joined)."""
        with self._pool_lock:
            pool, self._pool = self._pool, None
        if pool is not None:
            pool.shutdown(wait=False, cancel_futures=True)

    def _run(self, job: Job, context: JobContext, method: ControllerMethod) -> None:
        lock = self._platform._lock
        with lock:
            if job.status != "queued":  # cancelled while waiting
                return
            job.status = "running"
            self._platform.changed.notify_all()
        started = time.monotonic()
        try:
            value = method(munchify(job.params), context)
            if value is None:
                value = {}
            if not isinstance(value, dict):
                raise TypeError(f"a controller method must return a dict of results, not {type(value).__name__}")
            result = json.loads(json.dumps(value))  # a copy, and a check that it is JSON
            outcome: Dict[str, Any] = {"status": "success", "result": result}
            if job.timeout and time.monotonic() - started > job.timeout:
                outcome = {"status": "failed", "error": {"type": "TimeoutError", "message": f"Job exceeded its timeout of {job.timeout} seconds"}}
        except Exception as exc:  # the method's failure is the job's outcome
            outcome = {"status": "failed", "error": {"type": type(exc).__name__, "message": str(exc)}}
        with lock:
            if job.status != "running":  # cancelled while running: the outcome is dropped
                return
            job.status = outcome["status"]
            job.result = outcome.get("result")
            job.error = outcome.get("error")
            job.message = None
            job.finished_at = now_text()
            self._platform.changed.notify_all()


def cancel(job: Job) -> None:
    """Mark an unfinished job cancelled (call holding the state lock)."""
    if job.status in FINAL_STATUSES:
        return
    job.cancel_requested.set()
    job.status = "cancelled"
    job.message = None
    job.finished_at = now_text()


# ---------------------------------------------------------------------------
# Endpoints
# ---------------------------------------------------------------------------


@route("POST", "workspaces/<int:workspace_id>/entities/<int:entity_id>/jobs/")
def create_job(request: Request, workspace_id: int, entity_id: int) -> Response:
    from plinth.local.api_v1 import _entity, _token

    entity = _entity(request, workspace_id, entity_id)
    body = request.json()
    if not isinstance(body, dict):
        raise ApiError(400, "Expected a JSON object.")
    method_name = body.get("method_name")
    if not isinstance(method_name, str) or not method_name:
        raise ApiError(400, "'method_name' must be a non-empty string.")
    timeout = body.get("timeout")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0):
        raise ApiError(400, "'timeout' must be a positive number of seconds.")
    state = request.state
    entity_type = state.entity_types[entity["entity_type"]]["class_name"]
    platform = request.platform
    assert platform is not None
    method = platform.controllers.method(entity_type, method_name)
    if method is None:
        raise ApiError(400, f"Entity type '{entity_type}' has no controller method '{method_name}'.")
    job = Job(state.next_job_id(), _token(request).user_id, workspace_id, entity["id"], method_name,
              body.get("params"), timeout)
    state.compute_jobs[job.uid] = job
    snapshot = {"id": entity["id"], "name": entity["name"], "entity_type_name": entity_type,
                "properties": json.loads(json.dumps(entity["properties"] or {}))}
    platform.controllers.submit(job, JobContext(job, platform, snapshot), method)
    return Response(201, {"uid": job.uid})


def _job(request: Request, uid: int) -> Job:
    from plinth.local.api_v1 import _token

    job = request.state.compute_jobs.get(uid)
    if job is None:
        raise ApiError(404, "Job not found.")
    if job.user_id != _token(request).user_id:
        raise ApiError(403, "You do not have permission to access this job.")
    return job


@route("GET", "jobs/<int:uid>/")
def get_job(request: Request, uid: int) -> Dict[str, Any]:
    return _job(request, uid).to_json()


@route("POST", "jobs/<int:uid>/cancel/")
def cancel_job(request: Request, uid: int) -> Dict[str, Any]:
    job = _job(request, uid)
    cancel(job)
    return job.to_json()
