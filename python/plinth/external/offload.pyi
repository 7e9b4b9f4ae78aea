import logging
from abc import ABC
from io import BytesIO
from typing import Any, BinaryIO, ClassVar, Dict, Optional, TextIO, Tuple, Type, Union

from plinth.core import (
    File as File,
    _Context as _Context,
    _get_api_endpoint as _get_api_endpoint,
    _get_requests_authorization_header as _get_requests_authorization_header,
    _get_requests_user_agent_header as _get_requests_user_agent_header,
    _get_wait_times_for_stepwise_polling as _get_wait_times_for_stepwise_polling,
    _MultipartEncoder as _MultipartEncoder,
    _SerializableObject as _SerializableObject,
)
from plinth.errors import ExecutionError as ExecutionError
from plinth.portal_api import API as API

logger: logging.Logger
RESULT_CONTENT_NOT_PRESENT: str
_BASE64_MIN_DECODE_CHUNK: int

# -- streamed result dictionary: declared with its module part ---------------------------
class _StreamedDict:
    def get_value_as_file(self, key: str, *, base64_decode: bool = True, decompress: bool = False) -> Optional[File]: ...
    @classmethod
    def from_url(cls, url: str, encoding: str = "utf-8") -> _StreamedDict: ...

# -- result file bodies and OAuth2Integration -------------------------------------------
_dseries_exception_map: Dict[str, Tuple[str, Type[ExecutionError]]]

def _get_file_body(file_content: str, encoding: str = "utf-8") -> Optional[BytesIO]: ...
def _get_dseries_file_body(result_content: dict, extension: str) -> Optional[BytesIO]: ...

class OAuth2Integration:
    _name: str
    def __init__(self, name: str) -> None: ...
    def get_access_token(self) -> str: ...

# -- external programs ------------------------------------------------------------------
class _JobContent(_SerializableObject):
    _data: dict
    def __init__(self, _dict: Optional[dict] = None, **kwargs: Any) -> None: ...
    def _serialize(self) -> dict: ...

class ExternalProgram(ABC):
    _multipart_job_content: ClassVar[bool]
    _queue_name: str
    _version: int
    _result_content: Union[None, dict, _StreamedDict]
    def __init__(self, queue_name: str, version: int) -> None: ...
    @property
    def _job_content(self) -> dict: ...
    def _generate_job_content(self) -> _JobContent: ...
    def _write_job_content(self, w: TextIO) -> None: ...
    def _get_job_content(self, timeout: int) -> Union[File, dict]: ...
    @staticmethod
    def _upload_job_content(upload_url: str, upload_data: dict, job_content: Union[File, dict]) -> None: ...
    def _handle_execution_error(self, message: str) -> None: ...
    def _handle_generic_error(self, message: str, status: str) -> None: ...
    def execute(self, timeout: int = 25) -> None: ...
    def _get_result_content(self) -> Union[dict, _StreamedDict]: ...
    def _get_result(self, key: str, *, as_file: bool, base64_decode: bool = True) -> Optional[Union[BytesIO, File]]: ...
    @staticmethod
    def _write_file_content_to_file(
        file_to: TextIO, file_from: BinaryIO, *, encoding: str = "utf-8", base64_encoding: bool = False
    ) -> None: ...
