"""Helpers shared by the streamed result dictionary tests."""

from __future__ import annotations

import io


class TrackedFile:
    """A stand-in for ``File`` over in-memory bytes that records the readers it opened."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.opened: list[io.BytesIO] = []

    def open_binary(self) -> io.BytesIO:
        reader = io.BytesIO(self.data)
        self.opened.append(reader)
        return reader


def read_file(file) -> bytes:
    with file.open_binary() as fh:
        return fh.read()
