import logging
from collections import OrderedDict as OrderedDict
from typing import Any, BinaryIO, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import datetime as datetime
import functools as functools
import hashlib as hashlib
import json as json
import os as os
import time as time
import warnings as warnings

from munch import Munch as Munch
from plinth.core import (
    Color as Color,
    File as File,
    _Context as _Context,
    _get_button_result_types as _get_button_result_types,
    _get_requests_headers as _get_requests_headers,
    _get_requests_user_agent_header as _get_requests_user_agent_header,
    _get_view_result_types as _get_view_result_types,
    _get_wait_times_for_stepwise_polling as _get_wait_times_for_stepwise_polling,
    _MultipartEncoder as _MultipartEncoder,
    _url_slash as _url_slash,
)
from plinth.errors import (
    BadRequestError as BadRequestError,
    ComputeError as ComputeError,
    EntityCreateError as EntityCreateError,
    EntityDeleteError as EntityDeleteError,
    EntityNotFoundError as EntityNotFoundError,
    EntityReviseError as EntityReviseError,
    InternalError as InternalError,
    PermissionDeniedError as PermissionDeniedError,
    PreconditionFailedError as PreconditionFailedError,
    ResourceNotFoundError as ResourceNotFoundError,
)

logger: logging.Logger
_DEFAULT_PAGINATION_LIMIT: int
_REQUEST_TIMEOUT: int
_PRIVILEGED_PARAM_DESCRIPTION: str

def _memoize(fun: Callable) -> Callable: ...
def _serialize_target(fun: Callable, args: tuple, kwargs: dict) -> str: ...

class _API:
    _headers: Dict[str, str]
    host: str
    _token: str
    def __init__(self, token: str, host: str) -> None: ...
    @property
    def _token_type(self) -> str: ...
    def __del__(self) -> None: ...
    def _entity_query_params(
        self,
        *,
        include_params: bool,
        privileged: bool,
        entity_type_names: Optional[List[str]] = None,
        limit: Optional[int] = None,
        offset: Optional[int] = None,
    ) -> dict: ...
    @staticmethod
    def _privileged_query_params(privileged: bool) -> dict: ...
    def _oauth2_integration_rotate_access_token(self, integration_name: str) -> str: ...

class API(_API):
    def __init__(self, environment: Optional[str] = None, token: Optional[str] = None) -> None: ...
