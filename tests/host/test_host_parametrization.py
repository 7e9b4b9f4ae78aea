"""Parameter (de)serialisation: stored form, typed round trips, entity references, errors."""

from __future__ import annotations

import copy
import datetime
import json
import math
import types
from collections import OrderedDict

import pytest
import requests
from hypothesis import given
from hypothesis import strategies as st
from munch import Munch

from plinth.core import Color
from plinth.parametrization import _PARAMS_BLACKLIST, _deserialize_params, _deserialize_summary, _serialize_params

UTC = datetime.timezone.utc


def _through_json(value):
    return json.loads(json.dumps(value, allow_nan=False))


ROUND_TRIPS = [
    pytest.param(
        {"start": "date", "geometry.colour": "color"},
        Munch(start=datetime.date(2024, 2, 29), geometry=Munch(colour=Color(10, 20, 30), width=0.3), label="B1"),
        id="dotted-names",
    ),
    pytest.param(
        {"geometry": {"colour": "color", "inspection": {"on": "date"}}},
        Munch(geometry=Munch(colour=Color.from_hex("FFFFFF"), inspection=Munch(on=datetime.date(1999, 12, 31), ok=True))),
        id="nested-type-tree",
    ),
    pytest.param(
        {"checks.*.on": "date", "created": "datetime"},
        Munch(
            checks=[Munch(on=datetime.date(2024, 1, 1), u=0.5), Munch(on=datetime.date(2024, 1, 8), u=0.7)],
            created=datetime.datetime(2024, 5, 3, 10, 15, 30, 123456, tzinfo=UTC),
        ),
        id="list-of-groups-and-aware-datetime",
    ),
    pytest.param(
        {"start": "date", "colour": "color", "rows.*.when": "datetime"},
        Munch(start=None, colour=None, rows=[], note=None),
        id="empty-values",
    ),
    pytest.param(
        {"when": "datetime", "length": "number"},
        Munch(when=datetime.datetime(2024, 5, 3, 10, 15), length=6.5, matrix=[[1, 2], [3, 4]]),
        id="naive-datetime-and-untyped",
    ),
]


@pytest.mark.parametrize("param_types, params", ROUND_TRIPS)
def test_round_trip_through_the_stored_form(param_types, params):
    stored = _through_json(_serialize_params(params))
    rebuilt = _deserialize_params(param_types, stored)
    assert rebuilt == params
    assert isinstance(rebuilt, Munch)


def test_stored_form_uses_text_for_dates_and_colours():
    stored = _serialize_params(Munch(d=datetime.date(2024, 3, 1), c=Color(255, 0, 0), t=(1, 2)))
    assert stored == {"d": "2024-03-01", "c": "#FF0000", "t": [1, 2]}


def test_nested_groups_become_munch_with_attribute_access():
    params = _deserialize_params({"a.b.when": "date"}, {"a": {"b": {"when": "2024-01-02"}}, "rows": [{"x": 1}]})
    assert params.a.b.when == datetime.date(2024, 1, 2)
    assert params.rows[0].x == 1


def test_deserialise_leaves_the_stored_properties_untouched():
    properties = {"a": {"when": "2024-01-02"}}
    snapshot = copy.deepcopy(properties)
    _deserialize_params({"a.when": "date"}, properties)
    assert properties == snapshot


def test_types_of_absent_parameters_are_ignored():
    assert _deserialize_params({"missing.deep": "date", "rows.*.x": "date"}, {"rows": "not a list"}) == Munch(rows="not a list")


class Handle:
    """Stands in for an entity handle: an object with an ``id``."""

    def __init__(self, id_):
        self.id = id_


class RecordingApi:
    def __init__(self):
        self.calls = []

    def get_entity(self, entity_id, *, workspace_id=None):
        self.calls.append((entity_id, workspace_id))
        return Handle(entity_id)


def test_entity_references_become_handles_with_an_api_and_ids_without():
    stored = _through_json(_serialize_params({"support": Handle(42), "others": [Handle(1), Handle(2)]}))
    assert stored == {"support": 42, "others": [1, 2]}
    types = {"support": "entity", "others": "entities"}
    assert _deserialize_params(types, stored) == Munch(support=42, others=[1, 2])
    api = RecordingApi()
    rebuilt = _deserialize_params(types, stored, workspace_id=9, entity_id=5, api=api)
    assert [e.id for e in [rebuilt.support, *rebuilt.others]] == [42, 1, 2]
    assert api.calls == [(42, 9), (1, 9), (2, 9)]


@pytest.mark.parametrize(
    "param_types, properties",
    [
        ({"d": "date"}, {"d": "03/01/2024"}),
        ({"d": "date"}, {"d": 20240301}),
        ({"c": "color"}, {"c": "red"}),
        ({"e": "entity"}, {"e": "42"}),
        ({"e": "entity"}, {"e": True}),
        ({"rows.*.d": "datetime"}, {"rows": [{"d": "yesterday"}]}),
    ],
)
def test_malformed_typed_values_are_reported_with_their_name(param_types, properties):
    name = next(iter(param_types)).replace("*", "0")
    with pytest.raises(ValueError, match=name.replace(".", r"\.") + " of entity 77"):
        _deserialize_params(param_types, properties, entity_id=77)


@pytest.mark.parametrize(
    "params, error",
    [
        ({"x": math.nan}, ValueError),
        ({"g": {"x": math.inf}}, ValueError),
        ({1: "a"}, TypeError),
        ({"s": {1, 2}}, TypeError),
        ({"o": object()}, TypeError),
        ([("a", 1)], TypeError),
    ],
)
def test_values_without_a_stored_form_are_refused(params, error):
    with pytest.raises(error):
        _serialize_params(params)


def test_none_params_serialise_to_empty_object():
    assert _serialize_params(None) == {}


def test_summary_becomes_munch():
    summary = _deserialize_summary({"length": {"value": 6.5, "label": "Length", "suffix": "m"}})
    assert summary.length.value == 6.5 and isinstance(summary.length, Munch)


def test_blacklist_covers_every_field_of_an_entity_object(local_platform):
    # A parameter named like a field of the entity object would be confused with it.
    body = requests.get(
        f"{local_platform.url}workspaces/{local_platform.workspace_id}/entities/",
        headers={"Authorization": f"Bearer {local_platform.app_token}"},
        params={"properties": "true", "param_types": "true"},
        timeout=10,
    ).json()["results"][0]
    assert set(body) <= set(_PARAMS_BLACKLIST)


# Random nested parameter sets with typed leaves: the round trip restores them exactly.
_typed_leaves = st.one_of(
    st.dates().map(lambda d: ("date", d)),
    st.datetimes(timezones=st.sampled_from([None, UTC])).map(lambda d: ("datetime", d)),
    st.tuples(st.integers(0, 255), st.integers(0, 255), st.integers(0, 255)).map(lambda c: ("color", Color(*c))),
    st.one_of(st.integers(), st.text(), st.booleans(), st.none(), st.floats(allow_nan=False, allow_infinity=False)).map(
        lambda v: (None, v)
    ),
)
_names = st.text(alphabet="abcdefgh_", min_size=1, max_size=6)
_trees = st.recursive(_typed_leaves, lambda inner: st.dictionaries(_names, inner, max_size=4), max_leaves=12)


def _split(tree, path, types):
    if isinstance(tree, dict):
        return Munch({k: _split(v, path + (k,), types) for k, v in tree.items()})
    type_name, value = tree
    if type_name:
        types[".".join(path)] = type_name
    return value


@given(st.dictionaries(_names, _trees, max_size=5))
def test_random_parameter_sets_round_trip(tree):
    types: dict = {}
    params = _split(tree, (), types)
    assert _deserialize_params(types, _through_json(_serialize_params(params))) == params


_json = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=15,
)


@given(st.dictionaries(st.text(), _json, max_size=4))
def test_decoded_json_becomes_the_same_munch_as_munchify(tree):
    from munch import Munch, munchify

    from plinth.parametrization import _deserialize_summary

    converted = _deserialize_summary(tree)
    assert converted == munchify(tree)

    def kinds(value):
        if isinstance(value, dict):
            return (type(value), {k: kinds(v) for k, v in value.items()})
        if isinstance(value, list):
            return (list, [kinds(v) for v in value])
        return type(value)

    assert kinds(converted) == kinds(munchify(tree))
    assert type(converted) is Munch


class _DictKind(dict):
    pass


@pytest.mark.parametrize("properties", [
    {"a": types.MappingProxyType({"b": 1})},
    {"a": [OrderedDict(b=[1, {"c": 2}])]},
    _DictKind(a=_DictKind(b=2.5)),
    {"a": [[["deep", None, True]]], "n": 2**70},
], ids=["mapping-proxy", "ordered-dict-in-list", "dict-subclass", "nested-lists"])
def test_other_mappings_become_munch_as_munchify_makes_them(properties):
    from munch import munchify

    converted = _deserialize_params(None, properties)
    expected = munchify(dict(properties))
    assert type(converted) is Munch and converted == expected
    assert type(converted["a"]) is type(expected["a"])
    if isinstance(expected["a"], list) and expected["a"] and isinstance(expected["a"][0], dict):
        assert type(converted["a"][0]) is Munch and type(converted["a"][0]["b"][1]) is Munch


def test_a_replaced_munch_class_is_used_for_every_object(monkeypatch):
    import plinth.parametrization as parametrization

    class Tagged(Munch):
        pass

    monkeypatch.setattr(parametrization, "Munch", Tagged)
    converted = parametrization._deserialize_params(None, {"a": {"b": [{"c": 1}]}})
    assert type(converted) is Tagged and type(converted.a) is Tagged and type(converted.a.b[0]) is Tagged
