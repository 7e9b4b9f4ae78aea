"""The installed distribution describes the package it holds."""

from __future__ import annotations

import importlib.metadata
import re
import sys
from pathlib import Path

import pytest

import plinth


@pytest.fixture(scope="module")
def metadata():
    try:
        return importlib.metadata.metadata("plinth")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("plinth is not installed as a distribution")


def test_version_matches_the_package(metadata):
    assert metadata["Version"] == plinth.__version__


def test_declared_python_versions_cover_this_interpreter_and_respect_the_minimum(metadata):
    versions = [tuple(map(int, m.groups())) for c in metadata.get_all("Classifier")
                if (m := re.fullmatch(r"Programming Language :: Python :: (\d+)\.(\d+)", c))]
    minimum = tuple(map(int, re.fullmatch(r">=(\d+)\.(\d+)", metadata["Requires-Python"]).groups()))
    assert sys.version_info[:2] in versions
    assert min(versions) == minimum


def test_typed_classifier_goes_with_the_marker(metadata):
    assert "Typing :: Typed" in metadata.get_all("Classifier")
    assert (Path(plinth.__file__).parent / "py.typed").is_file()
