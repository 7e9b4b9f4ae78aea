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


def reference_blocks(value: str) -> list[str] | None:
    """The base64 blocks the result's value is decoded in: 65536 characters,
    then at the end 16384, 4096, ... 4; None when one to three characters are
    left over."""
    blocks = []
    size = 65536
    pending = value
    while len(pending) >= size:
        blocks.append(pending[:size])
        pending = pending[size:]
    while size >= 4:
        if len(pending) >= size:
            blocks.append(pending[:size])
            pending = pending[size:]
        else:
            size //= 4
    return None if pending else blocks


def reference_decoded(value: str) -> bytes | None:
    """Base64 decoding of a value, block by block with the standard decoder;
    None where the value cannot be decoded."""
    import base64
    import binascii

    blocks = reference_blocks(value)
    if blocks is None:
        return None
    try:
        return b"".join(base64.b64decode(b) for b in blocks)
    except (binascii.Error, ValueError):
        return None
