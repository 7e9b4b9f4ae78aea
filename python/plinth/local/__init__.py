"""A local stand-in for the hosted platform.

``plinth.local`` runs a real HTTP server on 127.0.0.1 that answers the platform's
REST API version 1 below ``/api/`` from in-memory state seeded from ``seed.json``
(users, tokens, apps, workspaces, entity types, a project tree of entities with
revisions, OAuth2 integrations). App code and tests talk to it exactly as to the
hosted platform: set ``PLINTH_API_ENDPOINT`` to its ``url``.

Command line::

    python -m plinth.local serve [--port N]   # run in the foreground, print tokens
    python -m plinth.local demo               # run the example app against it

In Python: :class:`Platform`; for pytest, :mod:`plinth.local.testing`. Endpoints are
registered with :func:`plinth.local.router.route` (see that module, also for request
bodies read as streams, streamed answers and handlers that run without the state
lock); :mod:`plinth.local.uploads` receives ``multipart/form-data`` uploads straight
to disk. The server is cheroot's threaded WSGI server (the ``local`` extra).

Besides reads, the platform takes entity writes (:mod:`plinth.local.api_v1`), stores
files and temporary uploads (:mod:`plinth.local.files`), runs computation jobs of
controller methods that code registers with ``Platform.controller_method``
(:mod:`plinth.local.compute`) and holds chat fields (:mod:`plinth.local.chat`).
"""

from plinth.local.platform import Platform, RequestRecord
from plinth.local.router import ApiError, Request, Response, route

__all__ = ["ApiError", "Platform", "Request", "RequestRecord", "Response", "route"]
