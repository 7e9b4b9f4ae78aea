# The standard modules and typing names are imported for the annotations only and are not
# re-exported; the package's own names that the module imports are, since application code
# and tests reach (and patch) them through this module.
import datetime
import logging
from typing import Any, BinaryIO, ClassVar, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, TextIO, Tuple, Union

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

class _FileResource:
    source_id: int
    scope: str
    entity_id: Optional[int]
    filename: str
    def __init__(self, *, source_id: int, scope: str, entity_id: Optional[int], filename: str) -> None: ...
    @classmethod
    def _from_json(cls, source_id: int, response_json: dict) -> _FileResource: ...

class User:
    _api: _API
    id: int
    first_name: str
    last_name: str
    email: str
    job_title: str
    def __init__(
        self, api: _API, *, id_: int, first_name: str, last_name: str, email: str, job_title: str, **kwargs: Any
    ) -> None: ...
    @property
    def full_name(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @classmethod
    def _from_json(cls, api: _API, response_json: dict) -> User: ...

class Label:
    _api: _API
    id: int
    name: str
    description: str
    color: Color
    def __init__(self, api: _API, id_: int, name: str, description: str, color: str, **kwargs: Any) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @classmethod
    def _from_json(cls, api: _API, response_json: dict) -> Label: ...

class App:
    _api: _API
    id: int
    name: str
    def __init__(self, api: _API, id_: int, name: str, **kwargs: Any) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @classmethod
    def _from_json(cls, api: _API, response_json: dict) -> App: ...

class AppVersion:
    _api: _API
    id: int
    tag: str
    status: str
    app_type: str
    sdk_version: str
    python_version: str
    created_at: str
    def __init__(
        self,
        api: _API,
        id_: int,
        tag: str,
        status: str,
        app_type: str,
        sdk_version: str,
        python_version: str,
        created_at: str,
        **kwargs: Any,
    ) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @classmethod
    def _from_json(cls, api: _API, response_json: dict) -> AppVersion: ...

class EntityType:
    _api: _API
    id: int
    name: str
    def __init__(self, api: _API, id_: int, class_name: str, **kwargs: Any) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @classmethod
    def _from_json(cls, api: _API, response_json: dict) -> EntityType: ...

class Workspace:
    _api: _API
    id: int
    name: str
    description: str
    visibility: str
    created_at: str
    updated_at: str
    is_archived: bool
    app: Optional[App]
    app_version: Optional[AppVersion]
    labels: List[Label]
    def __init__(
        self,
        api: _API,
        id_: int,
        name: str,
        description: str,
        visibility: str,
        created_at: str,
        updated_at: str,
        is_archived: bool,
        app: Optional[dict],
        app_version: Optional[dict],
        labels: List[dict],
        **kwargs: Any,
    ) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @classmethod
    def _from_json(cls, api: _API, response_json: dict) -> Workspace: ...
    def get_root_entities(
        self, *, include_params: bool = True, entity_type_names: Optional[List[str]] = None, privileged: bool = False
    ) -> EntityList: ...
    def get_entity(self, id_: int, privileged: bool = False) -> Entity: ...
    def get_entity_types(self) -> EntityTypeList: ...
    def get_entity_type(self, id_: int) -> EntityType: ...
    def entity_compute(
        self, *, entity_id: int, method_name: str, params: Union[dict, Munch], timeout: Optional[int] = None
    ) -> dict: ...

class _ResolvedEntity:
    _api: _API
    name: str
    id: int
    entity_type: EntityType
    _last_saved_params: Optional[Munch]
    _last_saved_summary: Optional[Munch]
    def __init__(
        self,
        api: _API,
        name: str,
        id_: int,
        entity_type: EntityType,
        params: Optional[Munch] = None,
        summary: Optional[Munch] = None,
    ) -> None: ...
    @property
    def last_saved_params(self) -> Munch: ...
    @property
    def last_saved_summary(self) -> Munch: ...
    @classmethod
    def from_json(cls, response_json: dict, *, api: _API, workspace_id: int) -> _ResolvedEntity: ...

class EntityRevision:
    _api: _API
    id: int
    params: Munch
    created_date: datetime.datetime
    def __init__(self, api: _API, id_: int, params: Munch, created_date: datetime.datetime) -> None: ...
    @classmethod
    def _from_json(
        cls, response_json: dict, *, api: _API, workspace_id: int, entity_id: int
    ) -> EntityRevision: ...

class Entity:
    _api: _API
    _workspace_id: Optional[int]
    _origin_id: int
    _operations: List[Tuple[str, bool]]
    _resolved: Optional[_ResolvedEntity]
    def __init__(
        self,
        api: _API,
        workspace_id: Optional[int],
        origin_id: int,
        operations: List[Tuple[str, bool]],
        resolved: Optional[_ResolvedEntity] = None,
    ) -> None: ...
    @classmethod
    def _from_resolved(cls, resolved: _ResolvedEntity, workspace_id: Optional[int]) -> Entity: ...
    @property
    def name(self) -> str: ...
    @property
    def entity_type(self) -> EntityType: ...
    @property
    def id(self) -> int: ...
    @property
    def last_saved_params(self) -> Munch: ...
    @property
    def last_saved_summary(self) -> Munch: ...
    def parent(self, *, privileged: bool = False) -> Entity: ...
    def children(
        self, *, include_params: bool = True, entity_type_names: Optional[List[str]] = None, privileged: bool = False
    ) -> EntityList: ...
    def siblings(
        self, *, include_params: bool = True, entity_type_names: Optional[List[str]] = None, privileged: bool = False
    ) -> EntityList: ...
    def revisions(self) -> EntityRevisionList: ...
    def get_file(self) -> File: ...
    def create_child(
        self,
        entity_type_name: str,
        name: str,
        *,
        params: Optional[Union[dict, Munch]] = None,
        privileged: bool = False,
        **kwargs: Any,
    ) -> Entity: ...
    def delete(self, *, privileged: bool = False) -> None: ...
    def set_params(self, params: Union[dict, Munch], *, privileged: bool = False) -> Entity: ...
    def rename(self, name: str, *, privileged: bool = False) -> Entity: ...
    def compute(self, method_name: str, *, params: Union[dict, Munch], timeout: Optional[int] = None) -> dict: ...
    def _resolve(self, include_params: bool) -> _ResolvedEntity: ...

class Job:
    _api: _API
    _workspace_id: int
    id: int
    def __init__(self, api: _API, workspace_id: int, id_: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def get_result(self, *, timeout: int = 15) -> dict: ...
    def _parse_result(self, result: dict) -> dict: ...

def _iter_paginated_response(f: Callable[..., Tuple[int, Sequence[Any]]], **kwargs: Any) -> Iterator[Any]: ...

class EntityList:
    _api: _API
    _workspace_id: Optional[int]
    _relation: str
    _origin: Optional[Entity]
    _entity_type_names: Optional[List[str]]
    _include_params: bool
    _privileged: bool
    def __init__(
        self,
        api: _API,
        workspace_id: Optional[int],
        relation: str,
        origin: Optional[Entity],
        entity_type_names: Optional[List[str]],
        include_params: bool,
        *,
        privileged: bool = False,
    ) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> Entity: ...
    def __iter__(self) -> Iterator[Entity]: ...
    def _resolve(self, *, include_params: bool, limit: int, offset: int) -> Tuple[int, List[Entity]]: ...

class EntityRevisionList:
    _api: _API
    _entity: Entity
    _privileged: bool
    def __init__(self, api: _API, entity: Entity, *, privileged: bool = False) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> EntityRevision: ...
    def __iter__(self) -> Iterator[EntityRevision]: ...
    def _resolve(self, *, limit: int, offset: int, **kwargs: Any) -> Tuple[int, List[EntityRevision]]: ...

class EntityTypeList:
    _api: _API
    _workspace_id: int
    def __init__(self, api: _API, workspace_id: int) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> EntityType: ...
    def __iter__(self) -> Iterator[EntityType]: ...
    def _resolve(self, *, limit: int, offset: int) -> Tuple[int, List[EntityType]]: ...

class WorkspaceList:
    _api: _API
    _filters: Dict[str, Any]
    def __init__(self, api: _API, app_name: Optional[str] = None, include_archived: bool = False) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> Workspace: ...
    def __iter__(self) -> Iterator[Workspace]: ...
    def _resolve(self, *, limit: int, offset: int, **kwargs: Any) -> Tuple[int, List[Workspace]]: ...

class _API:
    _headers: Dict[str, str]
    host: str
    _token: str
    def __init__(self, token: str, host: str) -> None: ...
    @property
    def _token_type(self) -> str: ...
    def __del__(self) -> None: ...
    def get_current_user(self) -> User: ...
    def _get_current_user(self) -> User: ...
    def get_workspaces(self, *, app_name: Optional[str] = None, include_archived: bool = False) -> WorkspaceList: ...
    def get_workspace(self, id_: int) -> Workspace: ...
    def get_entity(self, id_: int, *, privileged: bool = False, workspace_id: Optional[int] = None) -> Entity: ...
    def get_entity_type(self, id_: int, *, workspace_id: Optional[int] = None) -> EntityType: ...
    def get_entity_types(self, *, workspace_id: Optional[int] = None) -> EntityTypeList: ...
    def get_root_entities(
        self,
        *,
        include_params: bool = True,
        entity_type_names: Optional[List[str]] = None,
        privileged: bool = False,
        workspace_id: Optional[int] = None,
    ) -> EntityList: ...
    def get_entity_parent(
        self, entity_id: int, *, privileged: bool = False, workspace_id: Optional[int] = None
    ) -> Entity: ...
    def get_entity_children(
        self,
        entity_id: int,
        *,
        include_params: bool = True,
        entity_type_names: Optional[List[str]] = None,
        privileged: bool = False,
        workspace_id: Optional[int] = None,
    ) -> EntityList: ...
    def get_entity_siblings(
        self,
        entity_id: int,
        *,
        include_params: bool = True,
        entity_type_names: Optional[List[str]] = None,
        privileged: bool = False,
        workspace_id: Optional[int] = None,
    ) -> EntityList: ...
    def get_entity_revisions(
        self, entity_id: int, *, privileged: bool = False, workspace_id: Optional[int] = None
    ) -> EntityRevisionList: ...
    def get_entities_by_type(
        self,
        entity_type_name: str,
        *,
        include_params: bool = True,
        privileged: bool = False,
        workspace_id: Optional[int] = None,
    ) -> EntityList: ...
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
    def _request_apps(self, *, limit: int, offset: int, search: Optional[str] = None) -> Tuple[int, List[App]]: ...
    def _request_workspace(self, *, workspace_id: int) -> Workspace: ...
    def _request_workspaces(
        self, *, limit: int, offset: int, include_archived: bool, app_name: Optional[str]
    ) -> Tuple[int, List[Workspace]]: ...
    def _request_app_id(self, app_name: str) -> int: ...
    def _request_entity(
        self, *, workspace_id: int, entity_id: int, include_params: bool, privileged: bool
    ) -> _ResolvedEntity: ...
    def _request_entity_type(self, *, workspace_id: int, entity_type_id: int) -> EntityType: ...
    def _request_parent_entity(
        self, *, workspace_id: int, entity_id: int, include_params: bool, privileged: bool
    ) -> _ResolvedEntity: ...
    def _request_children_entities(
        self,
        *,
        workspace_id: int,
        entity_id: int,
        entity_type_names: Optional[List[str]],
        include_params: bool,
        privileged: bool,
        limit: int,
        offset: int,
    ) -> Tuple[int, List[_ResolvedEntity]]: ...
    def _request_sibling_entities(
        self,
        *,
        workspace_id: int,
        entity_id: int,
        entity_type_names: Optional[List[str]],
        include_params: bool,
        privileged: bool,
        limit: int,
        offset: int,
    ) -> Tuple[int, List[_ResolvedEntity]]: ...
    def _request_root_entities(
        self,
        *,
        workspace_id: int,
        entity_type_names: Optional[List[str]],
        include_params: bool,
        privileged: bool,
        limit: int,
        offset: int,
    ) -> Tuple[int, List[_ResolvedEntity]]: ...
    def _request_entity_revisions(
        self, *, workspace_id: int, entity_id: int, include_params: bool, privileged: bool, limit: int, offset: int
    ) -> Tuple[int, List[EntityRevision]]: ...
    def _request_entity_types(self, *, workspace_id: int, limit: int, offset: int) -> Tuple[int, List[EntityType]]: ...
    def _request_entity_type_id(self, workspace_id: int, entity_type_name: str) -> int: ...
    def _request_entities_by_type(
        self, *, workspace_id: int, entity_type_id: int, include_params: bool, privileged: bool, limit: int, offset: int
    ) -> Tuple[int, List[_ResolvedEntity]]: ...
    def get_entity_file(self, entity_id: int, *, privileged: bool = False, workspace_id: Optional[int] = None) -> File: ...
    def entity_compute(
        self,
        *,
        workspace_id: int,
        entity_id: int,
        method_name: str,
        params: Union[dict, Munch],
        timeout: Optional[int] = None,
    ) -> dict: ...
    def create_child_entity(
        self,
        parent_entity_id: int,
        entity_type_name: str,
        name: str,
        *,
        params: Optional[Union[dict, Munch]] = None,
        privileged: bool = False,
        workspace_id: Optional[int] = None,
        **kwargs: Any,
    ) -> Entity: ...
    def delete_entity(self, entity_id: int, *, privileged: bool = False, workspace_id: Optional[int] = None) -> None: ...
    def set_entity_params(
        self, entity_id: int, params: Union[dict, Munch], *, privileged: bool = False, workspace_id: Optional[int] = None
    ) -> Entity: ...
    def rename_entity(
        self, entity_id: int, name: str, *, privileged: bool = False, workspace_id: Optional[int] = None
    ) -> Entity: ...
    def generate_upload_url(
        self, entity_type_name: str, *, privileged: bool = False, workspace_id: Optional[int] = None
    ) -> dict: ...
    def _create_entity_job(
        self,
        workspace_id: int,
        entity_id: int,
        method_name: str,
        params: Union[dict, Munch],
        timeout: Optional[int] = None,
    ) -> Job: ...
    def _get_job(self, job_id: int) -> dict: ...
    # File transfer and chat fields.
    def _get_conversation(
        self, latest_exchange_id: int, *, workspace_id: Optional[int] = None, entity_id: Optional[int] = None
    ) -> ChatConversation: ...
    def _generate_temporary_file_urls(
        self, file_name: str = "", view_type: Optional[str] = None
    ) -> Tuple[str, dict, str]: ...
    def _upload_temporary_file(self, file: BinaryIO, file_name: str = "", view_type: Optional[str] = None) -> str: ...
    def _get_file_resource(self, *, workspace_id: int, source_id: int) -> _FileResource: ...
    def _get_file_by_source_id(self, *, workspace_id: int, source_id: int) -> File: ...
    def _list_conversation_exchanges(
        self, *, workspace_id: int, entity_id: int, limit: int, offset: int, latest_exchange_id: int
    ) -> Tuple[int, List[_ConversationExchange]]: ...
    def _update_conversation_exchange(
        self, message: str, *, workspace_id: int, entity_id: int, exchange_id: int
    ) -> None: ...
    def _oauth2_integration_rotate_access_token(self, integration_name: str) -> str: ...

class API(_API):
    def __init__(self, environment: Optional[str] = None, token: Optional[str] = None) -> None: ...

class FileResource:
    _workspace_id: int
    _source_id: int
    _api: Optional[_API]
    def __init__(self, workspace_id: int, source_id: int, api: Optional[_API] = None) -> None: ...
    @property
    def file(self) -> File: ...
    @property
    def filename(self) -> str: ...
    def open(self, encoding: Optional[str] = None) -> TextIO: ...
    def open_binary(self) -> BinaryIO: ...

class _ConversationExchange:
    prompt: List[dict]
    response: List[dict]
    def __init__(self, prompt: List[dict], response: List[dict]) -> None: ...
    @classmethod
    def from_json(cls, response_json: dict) -> _ConversationExchange: ...
    def to_llm_format(self) -> list[dict]: ...

class ChatConversation:
    _api: _API
    _workspace_id: int
    _entity_id: int
    _latest_exchange_id: int
    def __init__(self, *, api: _API, workspace_id: int, entity_id: int, latest_exchange_id: int) -> None: ...
    def get_messages(self) -> list[dict[str, str]]: ...
    def _set_response(self, response: Union[Iterable[str], str]) -> None: ...
    def _list_exchanges(self) -> Iterator[_ConversationExchange]: ...
