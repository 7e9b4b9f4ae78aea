"""Colours."""

from __future__ import annotations

import pytest

from plinth.core import Color


@pytest.mark.parametrize(
    "text, rgb, canonical",
    [
        ("FF0000", (255, 0, 0), "#FF0000"),
        ("#00ff7f", (0, 255, 127), "#00FF7F"),
        ("0a0B0c", (10, 11, 12), "#0A0B0C"),
    ],
)
def test_from_hex(text, rgb, canonical):
    color = Color.from_hex(text)
    assert (color.r, color.g, color.b) == rgb
    assert str(color) == canonical
    assert Color.from_hex(str(color)) == color
    assert eval(repr(color), {"Color": Color}) == color


def test_equality_and_hash_follow_channels():
    assert Color(1, 2, 3) == Color.from_hex("010203")
    assert Color(1, 2, 3) != Color(3, 2, 1)
    assert len({Color(1, 2, 3), Color.from_hex("#010203")}) == 1
    assert Color(1, 2, 3) != "#010203"


@pytest.mark.parametrize("text", ["FF00", "FF00000", "GG0000", "#", "", " FF0000", "+F0000"])
def test_from_hex_rejects_malformed_text(text):
    with pytest.raises(ValueError):
        Color.from_hex(text)


@pytest.mark.parametrize("channels, error", [((256, 0, 0), ValueError), ((0, -1, 0), ValueError), ((0.5, 0, 0), TypeError), ((True, 0, 0), TypeError)])
def test_channels_are_checked(channels, error):
    with pytest.raises(error):
        Color(*channels)
