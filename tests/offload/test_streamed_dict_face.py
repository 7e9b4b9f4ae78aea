"""The dictionary face: keys, membership and values as the standard parser gives them."""

from __future__ import annotations

import json

import pytest
from hypothesis import given, strategies as st

from plinth.core import File
from plinth.external.offload import _StreamedDict

# Raw documents: what json.load makes of each (value or error) is what the
# dictionary face must give.
DOCUMENTS = {
    "plain": b'{"a": 1, "b": [true, false, null], "c": {"d": "e"}}',
    "whitespace": b' \r\n\t{ "a" : 1 , "b":2 }\n ',
    "empty-object": b"{}",
    "duplicates": b'{"a": 1, "b": 2, "a": 3}',
    "escaped-keys": b'{"\\u00e9t\\u00e9": 1, "line\\nbreak": 2, "\\ud83d\\ude00": 3, "tab\\t\\"q\\"": 4}',
    "lone-surrogate-key": b'{"\\ud800": 1, "\\udc00x": 2, "\\ud800\\u0041": 3, "\\ud800\\n": 4}',
    "same-key-two-spellings": b'{"\\u0061": 1, "a": 2}',
    "utf8-keys": '{"größe": 1, "形": 2, "𝄞": 3}'.encode(),
    "constants": b'{"n": NaN, "i": Infinity, "m": -Infinity}',
    "numbers": b'{"a": -0, "b": 1.5e-3, "c": 1E+400, "d": 123456789012345678901234567890}',
    "huge-integer": b'{"a": ' + b"9" * 5000 + b"}",
    "long-float": b'{"a": 0.' + b"1" * 5000 + b"}",
    "nested": b'{"a": {"b": {"c": [[[{"d": []}]]]}}, "e": 1}',
    "deep": b'{"a": ' + b"[" * 100000 + b"]" * 100000 + b"}",
    "trailing-comma": b'{"a": 1, "b": [1, 2,]}',
    "trailing-comma-object": b'{"a": 1,}',
    "missing-end": b'{"a": "xyz"',
    "extra-data": b'{"a": 1} {"b": 2}',
    "late-error": b'{"a": "' + b"x" * 100000 + b'", "b": tru}',
    "leading-zero": b'{"a": 01}',
    "bare-dot": b'{"a": 1.}',
    "lone-minus": b'{"a": -}',
    "control-char": b'{"a": "x\ny"}',
    "bad-escape": b'{"a": "\\x"}',
    "short-unicode-escape": b'{"a": "\\u12"}',
    "single-quotes": b"{'a': 1}",
    "non-string-key": b"{1: 2}",
    "invalid-utf8": b'{"a": "\xff"}',
    "utf8-surrogate-bytes": b'{"a": "\xed\xa0\x80"}',
    "overlong-utf8": b'{"a": "\xc0\xaf"}',
    "bom-utf8": b'\xef\xbb\xbf{"a": 1}',
    "utf16": '{"a": 1, "é": 2}'.encode("utf-16"),
    "utf16-le-no-bom": '{"a": 1}'.encode("utf-16-le"),
    "utf32": '{"a": 1}'.encode("utf-32"),
    "top-level-list": b'[{"a": 1}]',
    "top-level-string": b'"a"',
    "empty-file": b"",
    "only-space": b"   ",
    "nul-in-string": b'{"a": "\x00"}',
    "del-char": b'{"a\x7f": "\x7f"}',
}


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - the exception itself is compared
        return (type(exc), str(exc))


def expected_keys(raw):
    return outcome(lambda: list(json.loads(raw).keys()))


@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_keys_and_errors_equal_the_standard_parser(name):
    raw = DOCUMENTS[name]
    sd = _StreamedDict(File.from_data(raw))
    assert outcome(lambda: list(sd.keys())) == expected_keys(raw)


@pytest.mark.parametrize("name", [n for n in DOCUMENTS if expected_keys(DOCUMENTS[n])[0] == "ok"])
def test_membership_and_values_equal_the_standard_parser(name):
    raw = DOCUMENTS[name]
    parsed = json.loads(raw)
    sd = _StreamedDict(File.from_data(raw))
    for key in parsed:
        assert key in sd
        # json.dumps makes NaN comparable.
        assert json.dumps(sd[key]) == json.dumps(parsed[key])
        assert json.dumps(sd.get(key)) == json.dumps(parsed[key])
    assert "no such key" not in sd
    assert sd.get("no such key", "fallback") == "fallback"
    with pytest.raises(KeyError) as info:
        sd["no such key"]
    assert info.value.args == ("no such key",)
    assert json.dumps(sd.to_dict()) == json.dumps(parsed)
    assert json.dumps(dict(sd.items())) == json.dumps(parsed)


def test_key_view_keeps_no_values_and_is_kept():
    sd = _StreamedDict.from_dict({"big": "x" * 1_000_000, "small": 1})
    keys = sd.keys()
    assert keys is sd.keys() is sd._keys
    assert list(keys) == ["big", "small"]
    assert set(keys.mapping.values()) == {None}  # the scan kept no value


def test_unhashable_membership_raises_like_a_dict():
    sd = _StreamedDict.from_dict({"a": 1})
    with pytest.raises(TypeError, match="unhashable"):
        [] in sd


def test_a_subclass_to_dict_is_what_keys_uses():
    class Fixed(_StreamedDict):
        def to_dict(self):
            return {"from": "override"}

    assert list(Fixed(File.from_data(b'{"a": 1}')).keys()) == ["from"]


def test_from_dict_round_trip_and_encoding():
    data = {"a": [1, 2, {"b": None}], "c": "text"}
    sd = _StreamedDict.from_dict(data, encoding="utf-16")
    assert sd.encoding == "utf-16"
    assert sd.to_dict() == data
    assert list(sd.keys()) == ["a", "c"]


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner, max_size=3),
    max_leaves=10,
)


@given(st.dictionaries(st.text(max_size=6), json_values, max_size=5), st.booleans())
def test_key_scan_property(document, ascii_only):
    raw = json.dumps(document, ensure_ascii=ascii_only).encode()
    assert list(_StreamedDict(File.from_data(raw)).keys()) == list(json.loads(raw).keys())


@given(st.binary(max_size=40).map(lambda b: b'{"k": ' + b + b"}"))
def test_key_scan_property_on_broken_documents(raw):
    sd = _StreamedDict(File.from_data(raw))
    assert outcome(lambda: list(sd.keys())) == expected_keys(raw)


@pytest.mark.parametrize("shift", range(-3, 12))
def test_keys_cut_by_a_read_boundary(shift):
    # The scan reads the file in pieces of 256 KiB; a key may straddle two.
    filler = "x" * ((1 << 18) - len('{"a": "') - len('", "') - 5 + shift)
    raw = ('{"a": "' + filler + '", "boundary_key\\u00e9": 1, "b": 2}').encode()
    assert list(_StreamedDict(File.from_data(raw)).keys()) == list(json.loads(raw).keys())
