"""Paged iteration and the lazy lists."""

from __future__ import annotations

import gc
import weakref
from typing import Any, List

import pytest

from plinth import portal_api
from plinth.portal_api import (Entity, EntityList, EntityRevisionList, EntityTypeList, WorkspaceList,
                               _iter_paginated_response, _ResolvedEntity)


class Pages:
    """A page function over `total` numbered items, recording its calls."""

    def __init__(self, total, served=None, empty_from=None):
        self.total = total
        self.served = total if served is None else served
        self.empty_from = empty_from
        self.calls: List[Any] = []

    def __call__(self, *, limit, offset, **kwargs):
        self.calls.append((limit, offset, kwargs))
        if self.empty_from is not None and offset >= self.empty_from:
            return self.total, []
        return self.total, list(range(offset, min(offset + limit, self.served)))


def test_pages_through_everything_lazily():
    pages = Pages(250)
    it = _iter_paginated_response(pages, extra=1)
    assert pages.calls == []
    assert list(it) == list(range(250))
    assert pages.calls == [(100, 0, {"extra": 1}), (100, 100, {"extra": 1}), (100, 200, {"extra": 1})]


def test_empty_page_ends_iteration_early():
    pages = Pages(250, empty_from=100)
    assert len(list(_iter_paginated_response(pages))) == 100
    assert [c[1] for c in pages.calls] == [0, 100]


def test_zero_total_sends_one_request():
    pages = Pages(0)
    assert list(_iter_paginated_response(pages)) == []
    assert len(pages.calls) == 1


def test_page_size_is_read_when_iteration_starts(monkeypatch):
    pages = Pages(5)
    it = _iter_paginated_response(pages)
    monkeypatch.setattr(portal_api, "_DEFAULT_PAGINATION_LIMIT", 2)
    assert list(it) == [0, 1, 2, 3, 4]
    assert [c[:2] for c in pages.calls] == [(2, 0), (2, 2), (2, 4)]


@pytest.mark.parametrize("key", ["limit", "offset"])
def test_limit_or_offset_in_kwargs_is_refused(key):
    it = _iter_paginated_response(Pages(5), **{key: 3})
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{key}'"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_iterator_contract_after_error_and_close():
    def failing(*, limit, offset):
        raise RuntimeError("server down")

    it = _iter_paginated_response(failing)
    with pytest.raises(RuntimeError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    pages = Pages(250)
    it = _iter_paginated_response(pages)
    next(it)
    it.close()
    with pytest.raises(StopIteration):
        next(it)
    assert len(pages.calls) == 1


def test_iterator_releases_its_page_function():
    class Source:
        def page(self, *, limit, offset):
            return 1, ["x"]

    source = Source()
    ref = weakref.ref(source)
    it = _iter_paginated_response(source.page)
    del source
    assert ref() is not None
    assert list(it) == ["x"]
    assert ref() is None


def test_cycle_through_iterator_is_collected():
    class Holder:
        pass

    holder = Holder()
    holder.it = _iter_paginated_response(lambda **kw: (0, []), owner=holder)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


# ------------------------------------------------------------ lists


class FakeAPI:
    def __init__(self, total=5):
        self.total = total
        self.calls: List[Any] = []

    def _records(self, offset, limit):
        return [_ResolvedEntity(self, f"e{i}", i, None) for i in range(offset, min(offset + limit, self.total))]

    def _request_children_entities(self, **kw):
        self.calls.append(("children", kw))
        return self.total, self._records(kw["offset"], kw["limit"])

    def _request_root_entities(self, **kw):
        self.calls.append(("root", kw))
        return self.total, self._records(kw["offset"], kw["limit"])

    def _request_entity_type_id(self, workspace_id, name):
        self.calls.append(("type_id", workspace_id, name))
        return 42

    def _request_entities_by_type(self, **kw):
        self.calls.append(("by_type", kw))
        return self.total, self._records(kw["offset"], kw["limit"])

    def _request_entity_revisions(self, **kw):
        self.calls.append(("revisions", kw))
        return self.total, list(range(kw["offset"], min(kw["offset"] + kw["limit"], self.total)))

    def _request_entity_types(self, **kw):
        self.calls.append(("types", kw))
        return self.total, list(range(kw["offset"], min(kw["offset"] + kw["limit"], self.total)))

    def _request_workspaces(self, **kw):
        self.calls.append(("workspaces", kw))
        return self.total, list(range(kw["offset"], min(kw["offset"] + kw["limit"], self.total)))


def origin(api):
    return Entity(api, 7, 9, [("origin", False)])


def test_length_asks_one_item_every_time():
    api = FakeAPI(5)
    children = EntityList(api, 7, "children", origin(api), None, True, privileged=True)
    assert len(children) == 5 and len(children) == 5
    expected = ("children", dict(workspace_id=7, entity_id=9, entity_type_names=None, include_params=False,
                                 privileged=True, limit=1, offset=0))
    assert api.calls == [expected, expected]


@pytest.mark.parametrize("index,offsets,value", [(0, [0], 0), (4, [4], 4), (-1, [0, 4], 4), (-5, [0, 0], 0)])
def test_indexing(index, offsets, value):
    api = FakeAPI(5)
    roots = EntityList(api, 7, "root", None, ["A"], False)
    item = roots[index]
    assert isinstance(item, Entity) and item.id == value and item._operations == [("origin", False)]
    assert [c[1]["offset"] for c in api.calls] == offsets
    assert [c[1]["include_params"] for c in api.calls] == [False] * len(offsets)


@pytest.mark.parametrize("index,requests", [(5, 1), (-6, 1), (100, 1)])
def test_index_out_of_range(index, requests):
    api = FakeAPI(5)
    with pytest.raises(IndexError, match="^list index out of range$"):
        EntityList(api, 7, "root", None, None, True)[index]
    assert len(api.calls) == requests


@pytest.mark.parametrize("index,name", [("0", "str"), (slice(0, 2), "slice"), (1.0, "float")])
def test_non_integer_index(index, name):
    api = FakeAPI(5)
    with pytest.raises(TypeError, match=f"^list indices must be integers, not {name}$"):
        EntityTypeList(api, 7)[index]
    assert api.calls == []


def test_iteration_wraps_entities_and_uses_the_list_flags():
    api = FakeAPI(150)
    roots = EntityList(api, 7, "root", None, None, False, privileged=True)
    entities = [e for e in roots]  # list() would ask len() first, as for any sized iterable
    assert [e.id for e in entities] == list(range(150))
    assert all(e._resolved is not None and e._workspace_id == 7 for e in entities)
    assert [(c[1]["offset"], c[1]["include_params"], c[1]["privileged"]) for c in api.calls] == [
        (0, False, True), (100, False, True)]


def test_types_relation_uses_the_first_name_only():
    api = FakeAPI(2)
    listing = EntityList(api, 7, "types", None, ["Beam", "Column"], True)
    assert [e.id for e in listing] == [0, 1]
    assert api.calls[0] == ("type_id", 7, "Beam")
    assert api.calls[1] == ("by_type", dict(workspace_id=7, entity_type_id=42, include_params=True,
                                            privileged=False, limit=100, offset=0))


@pytest.mark.parametrize("relation,origin_given,names,message", [
    ("children", False, None, "Invalid combination: origin is None if and only if relation == 'root' | 'types'"),
    ("root", True, None, "Invalid combination: origin is None if and only if relation == 'root' | 'types'"),
    ("types", False, [], "Invalid combination: entity_type_names must be set if relation == 'types'"),
    ("types", False, None, "Invalid combination: entity_type_names must be set if relation == 'types'"),
])
def test_entity_list_validation(relation, origin_given, names, message):
    api = FakeAPI()
    with pytest.raises(TypeError) as info:
        EntityList(api, 7, relation, origin(api) if origin_given else None, names, True)
    assert str(info.value) == message


def test_unknown_relation_is_not_implemented():
    api = FakeAPI()
    with pytest.raises(NotImplementedError):
        len(EntityList(api, 7, "cousins", origin(api), None, True))


def test_revision_list_flags():
    api = FakeAPI(3)
    revisions = EntityRevisionList(api, origin(api), privileged=True)
    assert len(revisions) == 3 and revisions[1] == 1 and [r for r in revisions] == [0, 1, 2]
    assert [(c[1]["include_params"], c[1]["offset"], c[1]["limit"]) for c in api.calls] == [
        (False, 0, 1), (True, 1, 1), (True, 0, 100)]
    assert all(c[1]["privileged"] is True and c[1]["entity_id"] == 9 and c[1]["workspace_id"] == 7
               for c in api.calls)


def test_workspace_list_passes_its_filters():
    api = FakeAPI(2)
    workspaces = WorkspaceList(api, app_name="Bridge", include_archived=True)
    assert workspaces._filters == {"app_name": "Bridge", "include_archived": True}
    assert len(workspaces) == 2 and list(workspaces) == [0, 1] and workspaces[-1] == 1
    assert all(c[1]["app_name"] == "Bridge" and c[1]["include_archived"] is True for c in api.calls)
    assert WorkspaceList(api)._resolve(limit=1, offset=0) == (2, [0])
    assert api.calls[-1][1] == dict(limit=1, offset=0, include_archived=False, app_name=None)


def test_entity_type_list():
    api = FakeAPI(3)
    types = EntityTypeList(api, 4)
    assert len(types) == 3 and types[-1] == 2 and list(types) == [0, 1, 2]
    assert all(c[1]["workspace_id"] == 4 for c in api.calls)
