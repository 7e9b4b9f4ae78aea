"""The module's face: constants, logger, signatures and the shipped stubs."""

from __future__ import annotations

import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import plinth
from plinth.external import offload
from plinth.external.offload import _StreamedDict


def test_constants_and_logger():
    assert offload._BASE64_MIN_DECODE_CHUNK == 4
    assert offload.RESULT_CONTENT_NOT_PRESENT == (
        "result_content is None, first call .execute() before calling get_output()"
    )
    assert offload.logger.name == "plinth.external.offload"


@pytest.mark.parametrize(
    "attribute, declared",
    [
        ("__init__", 'self, file: File, encoding: str = "utf-8"'),
        ("stream_dict_value", "self, key: str, *, buffer_size: int = 65536) -> Iterator[str]"),
        ("get_value_as_file",
         "self, key: str, *, base64_decode: bool = True, decompress: bool = False) -> Optional[File]"),
        ("get", "self, key: str, default: Any = None) -> Any"),
        ("keys", "self) -> KeysView[str]"),
        ("items", "self) -> ItemsView[str, Any]"),
        ("_find_word_position", "file: IO, word: AnyStr, *, start: int = 0, buffer_size: int = 65536) -> int"),
        ("_stream_between_strings",
         "file: IO, string_from: AnyStr, string_to: AnyStr = None, *, start: int = 0, buffer_size: int = 65536)"
         " -> Iterator[AnyStr]"),
        ("from_url", "url: str, encoding: str = 'utf-8') -> '_StreamedDict'"),
        ("from_dict", "d: dict, encoding: str = 'utf-8') -> '_StreamedDict'"),
    ],
)
def test_signatures(attribute, declared):
    # The signature a Python def with the declared annotations would show.
    if ")" not in declared:
        declared += ")"
    namespace: dict = {}
    source = ("from typing import IO, Any, AnyStr, ItemsView, Iterator, KeysView, Optional\n"
              "from plinth.core import File\n"
              f"def reference({declared}: pass")
    exec(compile(source, "<reference>", "exec", dont_inherit=True), namespace)
    expected = inspect.signature(namespace["reference"])
    assert str(inspect.signature(getattr(_StreamedDict, attribute))) == str(expected)


def test_kinds_and_docstrings():
    ns = vars(_StreamedDict)
    assert isinstance(ns["from_url"], classmethod) and isinstance(ns["_stream_between_strings"], classmethod)
    assert isinstance(ns["_find_word_position"], staticmethod)
    assert isinstance(ns["encoding"], property) and ns["encoding"].fset is None
    assert _StreamedDict.from_dict.__doc__ == " Mainly for testing. "
    assert _StreamedDict.get_value_as_file.__doc__.startswith("Return the key value as a file without loading")
    assert "(backward compatibility), or streamed, to cope with large files." in _StreamedDict.__doc__


def test_instance_state_is_plain_attributes():
    sd = _StreamedDict("a file", "latin-1")
    assert vars(sd) == {"_file": "a file", "_encoding": "latin-1", "_keys": None}


def test_from_url_reads_a_copy_of_the_download(monkeypatch):
    calls = []

    class Remote:
        def copy(self):
            calls.append("copy")
            return "local copy"

    monkeypatch.setattr(offload.File, "from_url", classmethod(lambda cls, url: calls.append(url) or Remote()))
    sd = _StreamedDict.from_url("https://results.example.invalid/r.json", encoding="ascii")
    assert calls == ["https://results.example.invalid/r.json", "copy"]
    assert vars(sd) == {"_file": "local copy", "_encoding": "ascii", "_keys": None}


def test_stubtest_finds_no_difference():
    pytest.importorskip("mypy")
    package_dir = Path(plinth.__file__).parent
    assert (package_dir / "external" / "offload.pyi").is_file()
    config = Path(__file__).resolve().parent.parent / "stubtest.ini"
    env = dict(os.environ)
    if package_dir.parent.name not in ("site-packages", "dist-packages"):
        env["PYTHONPATH"] = str(package_dir.parent)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "plinth.external.offload", "--mypy-config-file", str(config)],
        capture_output=True, text=True, env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
