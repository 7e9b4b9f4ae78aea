"""get_value_as_file: a value decoded straight into a new file."""

from __future__ import annotations

import base64
import gzip
import hashlib
import io
import json
import logging
import os
import random
import sys
import zlib

import pytest
from hypothesis import given, strategies as st

from plinth.core import File
from plinth.external import offload
from plinth.external.offload import _StreamedDict

from streamed_helpers import read_file, reference_decoded

MESSAGE = "result_content is None, first call .execute() before calling get_output()"


class ThroughStream(_StreamedDict):
    """Overrides stream_dict_value (unchanged), so that get_value_as_file takes its
    value from the method rather than reading the file itself."""

    def stream_dict_value(self, key, *, buffer_size=65536):
        yield from super().stream_dict_value(key, buffer_size=buffer_size)


@pytest.fixture(params=[_StreamedDict, ThroughStream], ids=["own-read", "through-stream"])
def kind(request):
    return request.param


def value_file(value: str, cls=_StreamedDict, closed: bool = True) -> _StreamedDict:
    raw = b'{"meta": 1, "v": "' + value.encode("utf-8", "surrogatepass") + (b'"}' if closed else b"")
    return cls(File.from_data(raw))


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


RANDOM = random.Random(7).randbytes(200000)
CLEAN = b64(RANDOM)


@pytest.mark.parametrize(
    "value",
    [
        "",
        "QUJD",
        "QQ==",
        "QUI=",
        CLEAN,  # several full blocks and a drained tail
        CLEAN[: 65536 + 8],
        CLEAN[:65532] + "QQ==" + "QUJD",  # padding closing the first block
        "QQ==QUJD",  # padding inside a block ends that block's data
        "QU JD\nQUJD",  # characters outside the alphabet are discarded
        "\n".join(CLEAN[i:i + 76] for i in range(0, 70000, 76)),  # wrapped lines across blocks
        "QUJD" * 16384 + "QU!JD",
        "QUJDQ",  # one character too many
        "QUJ",
        "Q===",
        "=QUJ",
        "QUJ€",  # not ASCII
        "QQ=A",
        CLEAN[:65535] + "!" + CLEAN[65536:70000],
    ],
    ids=lambda v: f"{len(v)}:{v[:8]!r}",
)
def test_base64_matches_the_standard_decoder_block_by_block(value, kind, caplog):
    expected = reference_decoded(value)
    with caplog.at_level(logging.ERROR, logger="plinth.external.offload"):
        result = value_file(value, kind).get_value_as_file("v")
    if expected is None:
        assert result is None
        assert [r.getMessage() for r in caplog.records] == [MESSAGE]
    else:
        assert read_file(result) == expected
        assert caplog.records == []


@given(st.text(alphabet="AQBw+/=\n -é", max_size=1200), st.sampled_from([_StreamedDict, ThroughStream]))
def test_base64_property_against_the_standard_decoder(value, cls):
    result = value_file(value, cls).get_value_as_file("v")
    expected = reference_decoded(value)
    assert (None if result is None else read_file(result)) == expected


@given(st.binary(max_size=3000))
def test_clean_base64_round_trips(data):
    assert read_file(value_file(b64(data)).get_value_as_file("v")) == data


def test_missing_key_logs_and_returns_none(caplog):
    with caplog.at_level(logging.ERROR, logger="plinth.external.offload"):
        assert value_file("QUJD").get_value_as_file("absent") is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.ERROR, MESSAGE)]


@pytest.mark.parametrize("value", ["QUJD", "Grüße ✓", ""])
def test_without_base64_the_text_is_written_encoded(value):
    sd = _StreamedDict(File.from_data(('{"v": "' + value + '"}').encode("utf-8")))
    assert read_file(sd.get_value_as_file("v", base64_decode=False)) == value.encode("utf-8")


def test_without_base64_other_encoding():
    sd = _StreamedDict(File.from_data('{"v": "Grüße"}'.encode("utf-16-le")), "utf-16-le")
    assert read_file(sd.get_value_as_file("v", base64_decode=False)) == "Grüße".encode("utf-16-le")


@pytest.fixture(params=["preferred", "standard"])
def inflater(request, monkeypatch):
    """Runs a test with the preferred inflater (zlib-ng when installed) and with the
    standard zlib module alone."""
    if request.param == "standard":
        monkeypatch.setitem(sys.modules, "zlib_ng.zlib_ng", None)  # import fails: fallback
    return request.param


def gz(data: bytes, level: int = 6) -> bytes:
    return gzip.compress(data, compresslevel=level, mtime=0)


PAYLOAD = (b"node 17 displacement 0.0031 mm\n" * 4000) + RANDOM[:50000]


@pytest.mark.parametrize(
    "compressed, expected",
    [
        (gz(PAYLOAD), PAYLOAD),
        (gz(b""), b""),
        (b"", b""),  # an empty value
        (gz(PAYLOAD[:1000]) + gz(PAYLOAD[1000:]), PAYLOAD),  # two members, as gzip.decompress reads them
        (gz(b"abc") + b"\0" * 10, b"abc"),  # zero padding after a member
        (gz(b"abc") + b"\0" * 3 + gz(b"def"), b"abcdef"),
        (gz(b"x" * 5_000_000, 9), b"x" * 5_000_000),  # a small value that expands a thousandfold
    ],
    ids=["one-member", "empty-member", "empty-value", "two-members", "zero-padding", "padding-between", "high-ratio"],
)
def test_decompress_valid(compressed, expected, inflater, kind):
    assert gzip.decompress(compressed) == expected  # the fixture is what the standard reader accepts
    result = value_file(b64(compressed), kind).get_value_as_file("v", decompress=True)
    assert read_file(result) == expected


def corrupt(data: bytes) -> bytes:
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


@pytest.mark.parametrize(
    "compressed",
    [
        corrupt(gz(PAYLOAD)),
        gz(PAYLOAD)[:-9],  # truncated before the end of the stream
        gz(PAYLOAD)[:-1],  # truncated inside the trailer
        gz(b"abc") + b"trailing text",
        gz(b"abc") + b"\x1f",
        b"not gzip at all",
        gz(b"abc")[:-4] + b"\0\0\0\0",  # wrong length in the trailer
    ],
    ids=["corrupt", "truncated", "truncated-trailer", "trailing-data", "trailing-magic-byte", "not-gzip", "bad-length"],
)
def test_decompress_errors_reach_the_caller_as_zlib_error(compressed, inflater, kind):
    with pytest.raises(Exception):
        gzip.decompress(compressed)  # the standard reader refuses it too
    with pytest.raises(zlib.error):
        value_file(b64(compressed), kind).get_value_as_file("v", decompress=True)


# A bad magic number: the first block already fails to inflate; over 65536
# characters, so the first block is complete before the value ends.
BROKEN = b64(b"\x1f\x8c" + gz(RANDOM[:100000])[2:])


@pytest.mark.parametrize(
    "value, closed, outcome",
    [
        (BROKEN, False, None),  # no closing quote: that is reported first, as a logged None
        (BROKEN, True, zlib.error),
        (BROKEN + "\udcff", True, zlib.error),  # blocks before an invalid character are still decoded
        (BROKEN[:1000] + "\udcff" + BROKEN[1000:], True, None),  # the invalid character comes first
        (BROKEN + "é", False, None),
    ],
)
def test_which_error_comes_first(value, closed, outcome, kind, caplog):
    sd = value_file(value, kind, closed=closed)
    if outcome is None:
        with caplog.at_level(logging.ERROR, logger="plinth.external.offload"):
            assert sd.get_value_as_file("v", decompress=True) is None
        assert [r.getMessage() for r in caplog.records] == [MESSAGE]
    else:
        with pytest.raises(outcome):
            sd.get_value_as_file("v", decompress=True)


def test_decompress_implies_base64_and_bad_base64_still_logs(caplog):
    with caplog.at_level(logging.ERROR, logger="plinth.external.offload"):
        assert value_file(b64(gz(b"abc")) + "Q").get_value_as_file("v", base64_decode=False, decompress=True) is None
    assert [r.getMessage() for r in caplog.records] == [MESSAGE]


def test_each_call_writes_a_new_file():
    sd = value_file("QUJD")
    first, second = sd.get_value_as_file("v"), sd.get_value_as_file("v")
    assert first.source != second.source
    assert read_file(first) == read_file(second) == b"ABC"


def test_decoder_and_decompressor_are_looked_up_on_the_module(monkeypatch):
    calls = []
    real = offload.zlib.decompressobj

    class Recording:
        def decompressobj(self, wbits):
            calls.append(wbits)
            return real(wbits)

        def __getattr__(self, name):
            return getattr(zlib, name)

    monkeypatch.setattr(offload, "zlib", Recording())
    assert read_file(value_file(b64(gz(b"abc"))).get_value_as_file("v", decompress=True)) == b"abc"
    assert calls == [16 + zlib.MAX_WBITS]


def write_large_result(path: str, seed: int, megabytes: int) -> str:
    """Writes {"status": ..., "output": base64(gzip(payload)), "tail": 1} in
    pieces and returns the SHA-256 of the payload."""
    rng = random.Random(seed)
    digest = hashlib.sha256()
    compressor = zlib.compressobj(1, zlib.DEFLATED, 31)
    leftover = b""
    with open(path, "wb") as fh:
        fh.write(b'{"status": "done", "output": "')
        produced = 0
        while produced < megabytes * 1_000_000:
            # Half random, half repetitive: compresses to about two thirds.
            piece = rng.randbytes(1 << 19) + bytes(rng.randrange(256) for _ in range(64)) * 8192
            digest.update(piece)
            produced += len(piece)
            data = leftover + compressor.compress(piece)
            cut = len(data) - len(data) % 3
            fh.write(base64.b64encode(data[:cut]))
            leftover = data[cut:]
        fh.write(base64.b64encode(leftover + compressor.flush()))
        fh.write(b'", "tail": 1}')
    return digest.hexdigest()


def test_large_result_decodes_byte_for_byte(tmp_path):
    path = str(tmp_path / "result.json")
    expected = write_large_result(path, seed=3, megabytes=160)
    assert os.path.getsize(path) > 100_000_000
    sd = _StreamedDict(File.from_path(path))
    result = sd.get_value_as_file("output", decompress=True)
    digest = hashlib.sha256()
    with result.open_binary() as fh:
        while chunk := fh.read(1 << 20):
            digest.update(chunk)
    assert digest.hexdigest() == expected
    assert list(sd.keys()) == ["status", "output", "tail"]
    os.remove(result.source)
