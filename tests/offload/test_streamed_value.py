"""stream_dict_value: text chunks of one string value."""

from __future__ import annotations

import gc
import io
import json

import pytest

from plinth.core import File
from plinth.external.offload import _StreamedDict

from streamed_helpers import TrackedFile


def test_long_value_comes_in_buffer_sized_chunks():
    value = "".join(chr(ord("a") + i % 26) for i in range(200000))
    sd = _StreamedDict.from_dict({"k": value})
    chunks = list(sd.stream_dict_value("k", buffer_size=65536))
    assert [len(c) for c in chunks] == [65536, 65536, 65536, 3392]
    assert "".join(chunks) == value


@pytest.mark.parametrize(
    "raw, key, expected",
    [
        (b'{"k": "abc"}', "k", "abc"),
        (b'{"k":"abc"}', "k", "abc"),  # no space between colon and quote
        (b'{"k":    \n "abc"}', "k", "abc"),
        (b'{"k": ""}', "k", ""),
        (b'{"outer": {"k": "deep"}, "k": "top"}', "k", "deep"),  # first occurrence wins
        (b'{"a": "x\\"y"}', "a", "x\\"),  # cut at the escaped quote, as documented
    ],
)
def test_value_between_the_quotes(streamed, raw, key, expected):
    assert "".join(streamed(raw).stream_dict_value(key)) == expected


def test_missing_key_raises_on_first_next_and_closes_the_file():
    tracked = TrackedFile(b'{"a": "b"}')
    sd = _StreamedDict(tracked)
    gen = sd.stream_dict_value("zz")
    assert tracked.opened == []  # nothing happens before next()
    with pytest.raises(ValueError) as info:
        next(gen)
    assert str(info.value) == "Could not find key zz in file"
    assert all(f.closed for f in tracked.opened)
    assert list(gen) == []


def test_missing_closing_quote_raises(streamed):
    with pytest.raises(ValueError, match=r"Could not find b'\"' in file\."):
        list(streamed(b'{"k": "never closed').stream_dict_value("k"))


@pytest.mark.parametrize("how", ["exhaust", "close", "collect"])
def test_file_is_open_only_while_the_generator_lives(how):
    tracked = TrackedFile(json.dumps({"k": "v" * 1000}).encode())
    gen = _StreamedDict(tracked).stream_dict_value("k", buffer_size=100)
    next(gen)
    (reader,) = tracked.opened
    assert not reader.closed
    if how == "exhaust":
        list(gen)
    elif how == "close":
        gen.close()
        assert list(gen) == []
    else:
        del gen
        gc.collect()
    assert reader.closed


def test_generators_run_side_by_side():
    sd = _StreamedDict.from_dict({"a": "1" * 50, "b": "2" * 50})
    ga, gb = sd.stream_dict_value("a", buffer_size=10), sd.stream_dict_value("b", buffer_size=10)
    out_a, out_b = [], []
    for x, y in zip(ga, gb):
        out_a.append(x)
        out_b.append(y)
    assert "".join(out_a) == "1" * 50 and "".join(out_b) == "2" * 50


# Characters of every UTF-8 length; each is cut at every position by moving
# it across a chunk boundary.
@pytest.mark.parametrize("char", ["é", "€", "𝄞", "中"])
@pytest.mark.parametrize("buffer_size", [1, 2, 3, 4, 7])
def test_multibyte_characters_split_at_every_position(streamed, char, buffer_size):
    for prefix in range(0, 8):
        value = "x" * prefix + char + "y" + char * 3
        raw = ('{"k": "' + value + '"}').encode("utf-8")
        chunks = list(streamed(raw).stream_dict_value("k", buffer_size=buffer_size))
        assert "".join(chunks) == value
        # Chunks stay within a character of the buffer size.
        assert all(len(c.encode()) <= buffer_size + 3 for c in chunks)


def test_ascii_chunks_are_exactly_the_buffer_size(streamed):
    chunks = list(streamed(b'{"k": "' + b"q" * 1000 + b'"}').stream_dict_value("k", buffer_size=64))
    assert [len(c) for c in chunks] == [64] * 15 + [40]


@pytest.mark.parametrize(
    "raw",
    [
        b'{"k": "ab\xffcd"}',  # invalid byte
        b'{"k": "ab\xe2\x82"}',  # character cut by the end of the value
        b'{"k": "\xc3\xa9\x80"}',  # stray continuation byte
    ],
)
def test_invalid_utf8_raises_unicode_error(streamed, raw):
    with pytest.raises(UnicodeDecodeError):
        list(streamed(raw).stream_dict_value("k", buffer_size=2))


@pytest.mark.parametrize("encoding", ["utf-16-le", "latin-1", "utf-32-be", "cp1252"])
def test_other_encodings(encoding):
    value = "Grüße, Kënig" * 20
    # json.dumps would escape the non-ASCII text; write the file raw to keep it.
    raw = ('{"k": "' + value + '"}').encode(encoding)
    sd = _StreamedDict(File.from_data(raw), encoding)
    assert sd.encoding == encoding
    assert "".join(sd.stream_dict_value("k", buffer_size=5)) == value


def test_buffer_size_smaller_than_quote_is_refused(streamed):
    with pytest.raises(ValueError, match="buffer size"):
        next(streamed(b'{"k": "v"}').stream_dict_value("k", buffer_size=0))


class Hostile:
    """A file whose reads call back into the generator that is reading it."""

    def __init__(self, data: bytes, action: str) -> None:
        self.data, self.action = data, action
        self.gen = None
        self.readers: list[io.BytesIO] = []

    def open_binary(self):
        owner = self

        class Reader(io.BytesIO):
            def read(self, size=-1):
                gen, owner.gen = owner.gen, None  # act once
                if gen is not None:
                    if owner.action == "close":
                        gen.close()
                    else:
                        with pytest.raises(ValueError):
                            next(gen)
                return super().read(size)

        reader = Reader(self.data)
        self.readers.append(reader)
        return reader


@pytest.mark.parametrize("action", ["close", "next"])
@pytest.mark.parametrize("when", ["first", "later"])
def test_reentrant_use_from_a_read_does_not_break_the_generator(action, when):
    hostile = Hostile(json.dumps({"k": "v" * 5000}).encode(), action)
    gen = _StreamedDict(hostile).stream_dict_value("k", buffer_size=100)
    if when == "later":
        assert next(gen) == "v" * 100
    hostile.gen = gen
    try:
        rest = list(gen)
    except ValueError:
        rest = None
    if action == "close":
        assert list(gen) == []
        assert all(r.closed for r in hostile.readers)
    else:
        assert rest is None or "".join(rest) in ("v" * 4900, "v" * 5000)
    gen.close()
    assert all(r.closed for r in hostile.readers)
