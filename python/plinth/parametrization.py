"""Parameter (de)serialisation between application objects and the platform's JSON.

An entity's parameters are stored on the platform as a JSON object (``properties``)
next to a description of the typed values in it (``param_types``). This module turns
application values into that stored form and back.

Stored form (``_serialize_params``), decided by the Python value:

=========================  ==============================================
``datetime.datetime``      ISO 8601 text, e.g. ``"2024-05-03T10:15:00"``
``datetime.date``          ISO 8601 text, e.g. ``"2024-05-03"``
``Color``                  ``"#RRGGBB"``
an object with ``id``      its id (entity handles, records)
``_SerializableObject``    whatever its ``_serialize()`` returns, serialised in turn
mappings (``Munch``)       JSON objects with text keys
lists and tuples           JSON arrays
text, int, float, bool,    unchanged (floats must be finite)
``None``
=========================  ==============================================

``param_types`` maps parameter names to type names. Names may be dotted
(``"material.color"``) or nested (``{"material": {"color": "color"}}``); the segment
``*`` stands for every element of a list (``"loads.*.date"``). Type names:

- ``"date"``, ``"datetime"``: ISO text <-> ``datetime.date`` / ``datetime.datetime``
- ``"color"``: ``"#RRGGBB"`` <-> :class:`plinth.core.Color`
- ``"entity"``: id <-> entity handle (``api.get_entity(id, workspace_id=...)``) when an
  API object is given, else the id is kept
- ``"entities"``: list of ids <-> list of entity handles, likewise

Any other type name (``"number"``, ``"text"``, ...) leaves the value as stored. ``None``
stays ``None`` for every type.
"""

from __future__ import annotations

import datetime
import math
import warnings
from collections.abc import Mapping
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from plinth.core import Color, _SerializableObject

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from munch import Munch, munchify

__all__ = ["_PARAMS_BLACKLIST", "_deserialize_params", "_deserialize_summary", "_serialize_params"]

# Top-level names that parameters may not use: they are fields of the entity object
# itself on the platform, and a parameter of that name would be confused with them.
_PARAMS_BLACKLIST: Tuple[str, ...] = (
    "id",
    "name",
    "entity_type",
    "entity_type_name",
    "parent",
    "properties",
    "param_types",
    "summary",
)

_Path = Tuple[str, ...]


# ---------------------------------------------------------------------------
# Serialisation
# ---------------------------------------------------------------------------


def _serialize_params(params: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    """Return the JSON-serialisable stored form of ``params`` (a new dict).

    ``None`` gives an empty dict. Raises ``TypeError`` for a value that has no stored
    form or a key that is not text, and ``ValueError`` for a float that JSON cannot
    hold (NaN, infinity); the message names the parameter.
    """
    if params is None:
        return {}
    if not isinstance(params, Mapping):
        raise TypeError(f"params must be a mapping, not {type(params).__name__}")
    return _serialize_mapping(params, ())


def _name(path: _Path) -> str:
    return ".".join(path) if path else "<params>"


def _serialize_mapping(mapping: Mapping[Any, Any], path: _Path) -> Dict[str, Any]:
    result: Dict[str, Any] = {}
    for key, value in mapping.items():
        if not isinstance(key, str):
            # json.dumps would silently turn 1 into "1" (and let {1: a, "1": b} collide).
            raise TypeError(f"parameter names must be text, got {key!r} in {_name(path)}")
        result[key] = _serialize_value(value, path + (key,))
    return result


def _serialize_value(value: Any, path: _Path) -> Any:
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"parameter {_name(path)} is {value!r}, which JSON cannot store")
        return value
    # datetime is a subclass of date: test it first.
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, Color):
        return value.hex
    if isinstance(value, Mapping):
        return _serialize_mapping(value, path)
    if isinstance(value, (list, tuple)):
        return [_serialize_value(item, path + (str(index),)) for index, item in enumerate(value)]
    if isinstance(value, _SerializableObject):
        return _serialize_value(value._serialize(), path)
    entity_id = getattr(value, "id", None)
    if isinstance(entity_id, int) and not isinstance(entity_id, bool):
        return entity_id
    raise TypeError(f"parameter {_name(path)} of type {type(value).__name__} cannot be stored")


# ---------------------------------------------------------------------------
# Deserialisation
# ---------------------------------------------------------------------------


def _deserialize_params(
    param_types: Optional[Mapping[str, Any]],
    properties: Mapping[str, Any],
    workspace_id: Optional[int] = None,
    entity_id: Optional[int] = None,
    api: Any = None,
) -> Munch:
    """Rebuild an entity's parameters from its stored ``properties``.

    Returns a new ``Munch`` (nested objects become ``Munch`` too; ``properties`` is not
    changed), with the values named in ``param_types`` converted to their Python types.
    ``workspace_id`` and ``api`` serve entity references; ``entity_id`` (the entity
    whose parameters these are) is named in error messages. Raises ``ValueError`` for a
    typed value that cannot be converted, naming the parameter.
    """
    if type(properties) is not dict and not isinstance(properties, Mapping):
        raise TypeError(f"properties must be a JSON object, not {type(properties).__name__}")
    params = _munch_tree(properties)
    if not param_types:
        return params
    context = _Conversion(workspace_id=workspace_id, entity_id=entity_id, api=api)
    for path, type_name in _typed_paths(param_types, ()):
        converter = _CONVERTERS.get(type_name)
        if converter is not None:
            _convert_at(params, path, (), converter, type_name, context)
    return params


def _deserialize_summary(summary: Mapping[str, Any]) -> Munch:
    """Return an entity's summary as a ``Munch`` (nested objects become ``Munch``)."""
    if type(summary) is not dict and not isinstance(summary, Mapping):
        raise TypeError(f"summary must be a JSON object, not {type(summary).__name__}")
    return _munch_tree(summary)


# Types of decoded JSON values that are kept as they are.
_JSON_SCALARS = frozenset({str, int, float, bool, type(None)})
_MUNCH = Munch
_new_dict_instance = dict.__new__


def _munch_tree(value: Any) -> Any:
    """A copy of a decoded JSON value with every object as a ``Munch``.

    Decoded JSON holds only dicts, lists and scalars and has no cycles, so a plain
    recursive copy does what ``munchify`` does at a fraction of its cost; any other
    mapping (or a structure that refers to itself) goes through ``munchify``.
    """
    kind = type(value)
    if kind is dict:
        try:
            return _munch_dict(value)
        except RecursionError:
            return munchify(value)
    if kind is list:
        try:
            return _munch_list(value)
        except RecursionError:
            return munchify(value)
    return _munch_other(value)


def _munch_dict(value: Dict[Any, Any]) -> Any:
    # Munch(d) sets the items of d in order on a new, otherwise empty Munch;
    # with the class itself, the same is done here without its Python-level
    # constructor.
    if Munch is not _MUNCH:  # replaced (a test's stand-in): build it the plain way
        return Munch({key: _munch_tree(item) for key, item in value.items()})
    tree = _new_dict_instance(Munch)
    for key, item in value.items():
        kind = type(item)
        if kind in _JSON_SCALARS:
            tree[key] = item
        elif kind is dict:
            tree[key] = _munch_dict(item)
        elif kind is list:
            tree[key] = _munch_list(item)
        else:
            tree[key] = _munch_other(item)
    return tree


def _munch_list(value: List[Any]) -> List[Any]:
    out = []
    for item in value:
        kind = type(item)
        if kind in _JSON_SCALARS:
            out.append(item)
        elif kind is dict:
            out.append(_munch_dict(item))
        elif kind is list:
            out.append(_munch_list(item))
        else:
            out.append(_munch_other(item))
    return out


def _munch_other(value: Any) -> Any:
    # Scalars first: they are nearly everything here, and the Mapping check is
    # the slow one.
    if type(value) in _JSON_SCALARS:
        return value
    if isinstance(value, Mapping):
        return munchify(dict(value))
    return value


def _typed_paths(param_types: Mapping[str, Any], prefix: _Path) -> Iterator[Tuple[_Path, str]]:
    for key, value in param_types.items():
        path = prefix + tuple(key.split("."))
        if isinstance(value, Mapping):
            yield from _typed_paths(value, path)
        elif isinstance(value, str):
            yield path, value
        else:
            raise TypeError(f"param type of {_name(path)} must be a type name, not {type(value).__name__}")


class _Conversion:
    def __init__(self, *, workspace_id: Optional[int], entity_id: Optional[int], api: Any) -> None:
        self.workspace_id = workspace_id
        self.entity_id = entity_id
        self.api = api

    def fail(self, path: _Path, type_name: str, value: Any) -> ValueError:
        owner = f" of entity {self.entity_id}" if self.entity_id is not None else ""
        return ValueError(f"parameter {_name(path)}{owner} holds {value!r}, which is not a valid {type_name}")


def _convert_at(
    node: Any, rest: _Path, done: _Path, converter: Callable[[Any, _Conversion], Any], type_name: str, ctx: _Conversion
) -> None:
    """Apply ``converter`` to the value at path ``rest`` below ``node``; absent paths are skipped."""
    head, tail = rest[0], rest[1:]
    if head == "*":
        if not isinstance(node, list):
            return
        targets: Sequence[Tuple[Any, Any]] = list(enumerate(node))
    elif isinstance(node, Mapping) and head in node:
        targets = [(head, node[head])]
    else:
        return
    for key, child in targets:
        here = done + (str(key),)
        if tail:
            _convert_at(child, tail, here, converter, type_name, ctx)
        elif child is not None:
            try:
                node[key] = converter(child, ctx)
            except (TypeError, ValueError) as exc:
                raise ctx.fail(here, type_name, child) from exc


def _to_date(value: Any, ctx: _Conversion) -> datetime.date:
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    return datetime.date.fromisoformat(value)


def _to_datetime(value: Any, ctx: _Conversion) -> datetime.datetime:
    if isinstance(value, datetime.datetime):
        return value
    return datetime.datetime.fromisoformat(value)


def _to_color(value: Any, ctx: _Conversion) -> Color:
    if isinstance(value, Color):
        return value
    return Color.from_hex(value)


def _entity_id(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("entity id must be an integer")
    return value


def _to_entity(value: Any, ctx: _Conversion) -> Any:
    entity_id = _entity_id(value)
    if ctx.api is None:
        return entity_id
    return ctx.api.get_entity(entity_id, workspace_id=ctx.workspace_id)


def _to_entities(value: Any, ctx: _Conversion) -> List[Any]:
    if not isinstance(value, list):
        raise TypeError("entities must be a list of ids")
    return [_to_entity(item, ctx) for item in value]


_CONVERTERS: Dict[str, Callable[[Any, _Conversion], Any]] = {
    "date": _to_date,
    "datetime": _to_datetime,
    "color": _to_color,
    "entity": _to_entity,
    "entities": _to_entities,
}
