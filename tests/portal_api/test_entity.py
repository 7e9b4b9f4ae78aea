"""The lazy entity handle: request counts, navigation, representation."""

from __future__ import annotations

from typing import Any, List

import pytest
from munch import Munch

from plinth.errors import EntityNotFoundError
from plinth.portal_api import Entity, EntityList, EntityRevisionList, EntityType, _ResolvedEntity


class FakeAPI:
    """Answers entity and parent requests from a child -> parent map, counting them."""

    def __init__(self, parents=None, with_params=True):
        self.parents = parents or {}
        self.with_params = with_params
        self.calls: List[Any] = []

    def _record(self, id_, include_params):
        params = Munch(p=id_) if include_params and self.with_params else None
        return _ResolvedEntity(self, f"entity {id_}", id_, EntityType(self, 1, "T"), params, Munch(s=id_))

    def _request_entity(self, *, workspace_id, entity_id, include_params, privileged):
        self.calls.append(("entity", workspace_id, entity_id, include_params, privileged))
        return self._record(entity_id, include_params)

    def _request_parent_entity(self, *, workspace_id, entity_id, include_params, privileged):
        self.calls.append(("parent", workspace_id, entity_id, include_params, privileged))
        if entity_id not in self.parents:
            raise EntityNotFoundError(f"Entity {entity_id} has no parent")
        return self._record(self.parents[entity_id], include_params)


def handle(api, origin=5, ops=(("origin", False),), ws=7):
    return Entity(api, ws, origin, list(ops))


def test_single_step_id_and_repr_need_no_request():
    api = FakeAPI()
    entity = handle(api)
    assert entity.id == 5 and repr(entity) == "Entity(id=5)"
    assert api.calls == []


@pytest.mark.parametrize("origin", ["5", True, 5.0, None])
def test_origin_must_be_exactly_int(origin):
    with pytest.raises(TypeError) as info:
        Entity(FakeAPI(), 1, origin, [("origin", False)])
    assert str(info.value) == f"Incorrect entity id '{origin}' (must be integer)"


def test_grandparent_sends_two_parent_requests_and_no_entity_request():
    api = FakeAPI(parents={5: 4, 4: 3})
    grandparent = handle(api).parent().parent(privileged=True)
    assert repr(grandparent) == "Entity()" and api.calls == []
    assert grandparent.name == "entity 3"
    assert api.calls == [("parent", 7, 5, False, False), ("parent", 7, 4, False, True)]
    assert repr(grandparent) == "Entity(id=3, name=entity 3)"
    assert grandparent.id == 3 and len(api.calls) == 2


def test_last_parent_step_fetches_params_intermediate_ones_do_not():
    api = FakeAPI(parents={5: 4, 4: 3})
    assert handle(api).parent().parent().last_saved_params == Munch(p=3)
    assert api.calls == [("parent", 7, 5, False, False), ("parent", 7, 4, True, False)]


def test_name_then_params_fetches_twice_params_then_name_once():
    api = FakeAPI()
    entity = handle(api)
    entity.name
    entity.last_saved_params
    assert [c[3] for c in api.calls] == [False, True]
    api2 = FakeAPI()
    other = handle(api2)
    other.last_saved_params
    other.name
    other.entity_type
    other.last_saved_summary
    assert [c[3] for c in api2.calls] == [True]


def test_entity_without_parametrization_fetches_again_and_raises():
    api = FakeAPI(with_params=False)
    entity = handle(api, ops=[("origin", True)])
    for _ in range(2):
        with pytest.raises(AttributeError, match="`params` are not present"):
            entity.last_saved_params
    assert api.calls == [("entity", 7, 5, True, True)] * 2


def test_failed_resolution_keeps_previous_state():
    api = FakeAPI(parents={})
    parent = handle(api).parent()
    with pytest.raises(EntityNotFoundError, match="^Entity 5 has no parent$"):
        parent.name
    assert parent._resolved is None


def test_parent_builds_a_new_path_and_keeps_the_old_one():
    api = FakeAPI()
    entity = handle(api, ops=[("origin", True)])
    parent = entity.parent(privileged=False)
    assert entity._operations == [("origin", True)]
    assert parent._operations == [("origin", True), ("parent", False)]
    assert (parent._api, parent._workspace_id, parent._origin_id, parent._resolved) == (api, 7, 5, None)


def test_unknown_relation_is_not_implemented():
    with pytest.raises(NotImplementedError):
        handle(FakeAPI(), ops=[("origin", False), ("sideways", False)]).name


def test_from_resolved_wraps_a_record():
    api = FakeAPI()
    record = api._record(9, True)
    entity = Entity._from_resolved(record, workspace_id=3)
    assert (entity._resolved, entity._operations, entity._workspace_id, entity.id) == (record, [("origin", False)], 3, 9)
    assert entity.last_saved_params == Munch(p=9) and repr(entity) == "Entity(id=9, name=entity 9)"
    assert api.calls == []


def test_navigation_builds_lists_with_the_path_flags():
    api = FakeAPI()
    entity = handle(api)
    children = entity.children(include_params=False, entity_type_names=["A"], privileged=True)
    assert isinstance(children, EntityList)
    assert vars(children) == {"_api": api, "_workspace_id": 7, "_relation": "children", "_origin": entity,
                              "_entity_type_names": ["A"], "_include_params": False, "_privileged": True}
    assert entity.siblings()._relation == "siblings"
    revisions = entity.parent(privileged=True).revisions()
    assert isinstance(revisions, EntityRevisionList) and revisions._privileged is True
    assert entity.revisions()._privileged is False
    assert api.calls == []
