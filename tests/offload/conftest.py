"""Fixtures of the streamed result dictionary tests."""

from __future__ import annotations

import pytest

from plinth.core import File
from plinth.external import offload


@pytest.fixture
def streamed():
    """Builds a ``_StreamedDict`` over the given raw bytes (through a real ``File``)."""

    def make(data: bytes, encoding: str = "utf-8") -> offload._StreamedDict:
        return offload._StreamedDict(File.from_data(data), encoding)

    return make
