"""Error classes of the plinth package.

These classes report what the platform refused (a missing entity, a denied permission, a
failed computation); they derive from :class:`PlinthError`, so application code can catch
them at once. They are not the only errors the package raises: wrong arguments, a missing
environment, the transport and unexpected answers raise the standard exceptions
(``ValueError``, ``TypeError``, ``OSError``, ``KeyError``, ...) and the HTTP library's own
errors, which ``except PlinthError`` does not catch. Each class can be raised with one
message or as the bare class::

    raise EntityNotFoundError("Could not find entity with id 7")
    raise InternalError
"""

__all__ = [
    "PlinthError",
    "BadRequestError",
    "ComputeError",
    "EntityCreateError",
    "EntityDeleteError",
    "EntityNotFoundError",
    "EntityReviseError",
    "ExecutionError",
    "InternalError",
    "PermissionDeniedError",
    "PreconditionFailedError",
    "ResourceNotFoundError",
]


class PlinthError(Exception):
    """Base class of the plinth package's own errors (the standard exceptions it raises are not)."""


class BadRequestError(PlinthError):
    """The platform rejected a request as malformed or invalid (HTTP 400)."""


class ComputeError(PlinthError):
    """A computation job could not be created, failed, or was cancelled."""


class EntityCreateError(PlinthError):
    """An entity could not be created, or the user lacks permission to create it."""


class EntityDeleteError(PlinthError):
    """An entity could not be deleted, or the user lacks permission to delete it."""


class EntityNotFoundError(PlinthError):
    """An entity does not exist, or the user lacks permission to access it."""


class EntityReviseError(PlinthError):
    """A new revision of an entity (new params, new name) could not be stored."""


class ExecutionError(PlinthError):
    """An external program could not execute with the inputs it was given."""


class InternalError(PlinthError):
    """The platform answered with a status that the request does not expect."""


class PermissionDeniedError(PlinthError):
    """The token or its user is not allowed to perform the request."""


class PreconditionFailedError(PlinthError):
    """A precondition of the request does not hold (HTTP 412), e.g. an unassigned integration."""


class ResourceNotFoundError(PlinthError):
    """A workspace, entity type, job or other resource does not exist or is not accessible."""
