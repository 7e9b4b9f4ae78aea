"""The marker scanner and the raw stream between two markers."""

from __future__ import annotations

import io

import pytest
from hypothesis import given, strategies as st

from plinth.external.offload import _StreamedDict

find = _StreamedDict._find_word_position
between = _StreamedDict._stream_between_strings

BUFFER_MESSAGE = "The buffer size must be equal or larger than the string being searched for."


@pytest.mark.parametrize("buffer_size", [3, 4, 5, 7, 64])
def test_word_found_at_every_offset_across_buffer_boundaries(buffer_size):
    word = b"KEY"
    for offset in range(0, 40):
        data = b"." * offset + word + b"." * 13
        assert find(io.BytesIO(data), word, buffer_size=buffer_size) == offset, offset


@pytest.mark.parametrize(
    "data, word, start, buffer_size, expected",
    [
        (b"", b"a", 0, 4, -1),  # empty file
        (b"abc", b"abc", 0, 3, 0),  # buffer exactly the word
        (b"xxabc", b"abc", 2, 3, 2),  # absolute offset, not relative to start
        (b"abcxxabc", b"abc", 1, 3, 5),  # first occurrence at or after start
        (b"aaab", b"aab", 0, 3, 1),  # self-overlapping word
        (b"abababc", b"ababc", 0, 5, 2),
        (b"abc", b"abd", 0, 8, -1),
        (b"ab", b"abc", 0, 3, -1),  # file shorter than the word
        (b"abc", b"c", 10, 4, -1),  # start past the end
        (b"abc", b"", 1, 4, 1),  # an empty word is found where the scan starts
    ],
)
def test_find_word_position_cases(data, word, start, buffer_size, expected):
    assert find(io.BytesIO(data), word, start=start, buffer_size=buffer_size) == expected


def test_buffer_one_shorter_than_word_is_refused():
    with pytest.raises(ValueError) as info:
        find(io.BytesIO(b"abcdef"), b"abc", buffer_size=2)
    assert str(info.value) == BUFFER_MESSAGE


def test_file_is_left_after_the_last_buffer_read():
    f = io.BytesIO(b"0123456789" * 3)
    assert find(f, b"45", buffer_size=8) == 4
    assert f.tell() == 8


class ShortReads(io.BytesIO):
    """A stream that returns at most one byte per read, as a pipe may."""

    def read(self, size=-1):
        return super().read(min(size, 1) if size and size > 0 else size)


def test_short_reads_cannot_keep_the_scan_in_place():
    # With a word of four bytes every read would step back three bytes; the
    # scan must still move forward and end.
    assert find(ShortReads(b"x" * 50), b"abcd", buffer_size=8) == -1
    assert find(ShortReads(b"x" * 10 + b"abcd"), b"abcd", buffer_size=8) in (-1, 10)


@given(st.binary(max_size=200), st.binary(min_size=1, max_size=5), st.integers(0, 20), st.integers(0, 40))
def test_find_agrees_with_bytes_find(data, word, start, extra):
    buffer_size = len(word) + extra
    expected = data.find(word, start) if start <= len(data) else -1
    found = find(io.BytesIO(data), word, start=start, buffer_size=buffer_size)
    # Reading back over a boundary may report a word that begins before start.
    if found != -1 and found < start:
        assert data[found:found + len(word)] == word and start - found < len(word)
        return
    assert found == expected


def test_text_files_and_str_words_work_too():
    assert find(io.StringIO("hello world"), "world", buffer_size=5) == 6


@pytest.mark.parametrize(
    "data, frm, to, buffer_size, pieces",
    [
        (b'xx"hello"yy', b'"', b'"', 2, [b"he", b"ll", b"o"]),
        (b'xx"hello"yy', b'"', b'"', 65536, [b"hello"]),
        (b'xx""yy', b'"', b'"', 4, []),
        (b"<a>tail", b"<a>", None, 3, [b"tai", b"l"]),
        (b"<a>tail", b"<a>", b"", 100, [b"tail"]),
        (b"[[x]]", b"[", b"]", 1, [b"[", b"x"]),
    ],
)
def test_stream_between_strings_pieces(data, frm, to, buffer_size, pieces):
    assert list(between(io.BytesIO(data), frm, to, buffer_size=buffer_size)) == pieces


def test_stream_between_strings_starts_after_start():
    data = b"<a>one</a><a>two</a>"
    assert b"".join(between(io.BytesIO(data), b"<a>", b"</a>", start=4)) == b"two"


@pytest.mark.parametrize("frm, to, missing", [(b"<q>", b"</q>", b"<q>"), (b"<a>", b"</q>", b"</q>")])
def test_missing_markers_raise_on_first_next(frm, to, missing):
    gen = between(io.BytesIO(b"<a>xyz</a>"), frm, to)
    with pytest.raises(ValueError) as info:
        next(gen)
    assert str(info.value) == f"Could not find {missing} in file."
    assert list(gen) == []


def test_overlapping_markers_end_instead_of_looping():
    # The closing marker found by reading back overlaps the opening one; the
    # stream runs to the next real closing marker.
    assert b"".join(between(io.BytesIO(b"xab..ab"), b"a", b"ab", buffer_size=2)) == b"b.."
    with pytest.raises(ValueError):
        list(between(io.BytesIO(b"xab"), b"a", b"ab", buffer_size=2))


def test_nothing_is_read_before_the_first_next():
    f = io.BytesIO(b'"abc"')
    gen = between(f, b'"', b'"')
    assert f.tell() == 0
    f.seek(3)
    assert list(gen) == [b"abc"]


def test_buffer_size_rule_applies_to_the_stream():
    gen = between(io.BytesIO(b"<<a>>"), b"<<", b">>", buffer_size=1)
    with pytest.raises(ValueError, match="buffer size"):
        next(gen)
