"""Read requests: exact requests, checks before any request, status mapping."""

from __future__ import annotations

from unittest import mock

import pytest
from munch import Munch

from plinth import portal_api
from plinth.core import _get_requests_headers
from plinth.errors import EntityNotFoundError, InternalError, PermissionDeniedError, ResourceNotFoundError
from plinth.portal_api import API, App, Entity, EntityList, EntityType, User, Workspace, _ResolvedEntity

from payloads import entity_json, page, user_json, workspace_json

HOST = "https://platform.test/api/"


@pytest.fixture
def app_api(in_app):
    return API()


@pytest.fixture
def personal_api(ctx):
    return API(token="plnth_personal")


def sent(session):
    """(url, params) of every request a session saw; checks the common keywords."""
    out = []
    for method, url, kwargs in session.calls:
        assert method == "GET"
        assert kwargs["headers"] == _get_requests_headers(kwargs["headers"]["Authorization"].split()[-1])
        assert kwargs["timeout"] == 10
        assert set(kwargs) <= {"params", "headers", "timeout"}
        out.append((url, kwargs.get("params")))
    return out


def test_current_user(app_api, in_app):
    in_app.session_with_retries.answer(200, user_json(4))
    user = app_api.get_current_user()
    assert isinstance(user, User) and user.id == 4 and user._api is app_api
    assert app_api.get_current_user() is user  # answered from the cache
    assert sent(in_app.session_with_retries) == [(HOST + "users/current/", None)]
    assert in_app.session.calls == []


def test_current_user_failure(app_api, in_app):
    in_app.session_with_retries.answer(500)
    with pytest.raises(ValueError, match=r"^Could not retrieve current user\.$"):
        app_api.get_current_user()


REQUESTS = [
    # (method, kwargs, answer, expected path, expected params)
    ("_request_entity", dict(workspace_id=7, entity_id=5, include_params=True, privileged=False),
     entity_json(5), "workspaces/7/entities/5/",
     {"properties": "true", "param_types": "true", "privileged": "false"}),
    ("_request_parent_entity", dict(workspace_id=7, entity_id=5, include_params=False, privileged=True),
     entity_json(2), "workspaces/7/entities/5/parent/",
     {"properties": "false", "param_types": "false", "privileged": "true"}),
    ("_request_children_entities", dict(workspace_id=7, entity_id=5, entity_type_names=["A", "B"],
                                        include_params=True, privileged=False, limit=100, offset=200),
     page([entity_json(9)]), "workspaces/7/entities/5/entities/",
     {"properties": "true", "param_types": "true", "entity_type": ["A", "B"], "limit": 100, "offset": 200,
      "privileged": "false"}),
    ("_request_sibling_entities", dict(workspace_id=7, entity_id=5, entity_type_names=None,
                                       include_params=False, privileged=False, limit=1, offset=0),
     page([entity_json(9)]), "workspaces/7/entities/5/siblings/",
     {"properties": "false", "param_types": "false", "limit": 1, "offset": 0, "privileged": "false"}),
    ("_request_root_entities", dict(workspace_id=7, entity_type_names=None, include_params=True,
                                    privileged=False, limit=100, offset=0),
     page([entity_json(9)]), "workspaces/7/entities/",
     {"properties": "true", "param_types": "true", "limit": 100, "offset": 0, "privileged": "false"}),
    ("_request_entity_revisions", dict(workspace_id=7, entity_id=5, include_params=False, privileged=False,
                                       limit=100, offset=0),
     page([{"id": 1, "properties": {}, "created_at": "2024-01-02T03:04:05.000001Z"}]),
     "workspaces/7/entities/5/revisions/",
     {"param_types": "false", "limit": 100, "offset": 0, "privileged": "false"}),
    ("_request_entity_types", dict(workspace_id=7, limit=100, offset=0),
     page([{"id": 3, "class_name": "Beam"}]), "workspaces/7/entity_types/", {"limit": 100, "offset": 0}),
    ("_request_entity_type", dict(workspace_id=7, entity_type_id=3),
     {"id": 3, "class_name": "Beam"}, "workspaces/7/entity_types/3/", None),
    ("_request_entities_by_type", dict(workspace_id=7, entity_type_id=3, include_params=True, privileged=True,
                                       limit=100, offset=100),
     page([entity_json(9)]), "workspaces/7/entity_types/3/entities/",
     {"properties": "true", "param_types": "true", "limit": 100, "offset": 100, "privileged": "true"}),
    ("_request_apps", dict(limit=100, offset=0, search="Bridge"),
     page([{"id": 1, "name": "Bridge"}]), "apps/", {"limit": 100, "offset": 0, "search": "Bridge"}),
    ("_request_apps", dict(limit=100, offset=0),
     page([{"id": 1, "name": "Bridge"}]), "apps/", {"limit": 100, "offset": 0}),
]


@pytest.mark.parametrize("method,kwargs,answer,path,params", REQUESTS)
def test_request_is_exact(app_api, in_app, method, kwargs, answer, path, params):
    in_app.session_with_retries.answer(200, answer)
    getattr(app_api, method)(**kwargs)
    assert [(url, p and list(p.items())) for url, p in sent(in_app.session_with_retries)] == [
        (HOST + path, params and list(params.items()))]


def test_entity_lists_build_resolved_records(app_api, in_app):
    in_app.session_with_retries.answer(200, page([entity_json(9, "a", properties={"x": 1}), entity_json(10, "b")],
                                                 count=250))
    total, items = app_api._request_children_entities(workspace_id=7, entity_id=5, entity_type_names=None,
                                                      include_params=True, privileged=False, limit=100, offset=0)
    assert total == 250
    assert [type(i) for i in items] == [_ResolvedEntity, _ResolvedEntity]
    assert [(i.id, i.name) for i in items] == [(9, "a"), (10, "b")]
    assert items[0].last_saved_params == Munch(x=1)


@pytest.mark.parametrize("method", ["_request_children_entities", "_request_sibling_entities"])
def test_empty_filter_shortcut(app_api, in_app, method):
    assert getattr(app_api, method)(workspace_id=7, entity_id=5, entity_type_names=[], include_params=True,
                                    privileged=False, limit=100, offset=0) == (0, [])
    assert app_api._request_root_entities(workspace_id=7, entity_type_names=[], include_params=True,
                                          privileged=False, limit=100, offset=0) == (0, [])
    assert in_app.session_with_retries.calls == []


def test_empty_filter_comes_after_the_privileged_check(personal_api, ctx):
    with pytest.raises(ValueError, match="^Can only use `privileged=True` within the context of the app.$"):
        personal_api._request_root_entities(workspace_id=7, entity_type_names=[], include_params=True,
                                            privileged=True, limit=100, offset=0)


@pytest.mark.parametrize("method,kwargs", [
    ("_request_entity", dict(workspace_id=1, entity_id=2, include_params=True, privileged=True)),
    ("_request_parent_entity", dict(workspace_id=1, entity_id=2, include_params=True, privileged=True)),
    ("_request_children_entities", dict(workspace_id=1, entity_id=2, entity_type_names=None, include_params=True,
                                        privileged=True, limit=1, offset=0)),
    ("_request_entity_revisions", dict(workspace_id=1, entity_id=2, include_params=True, privileged=True,
                                       limit=1, offset=0)),
])
def test_privileged_needs_an_app_token(personal_api, ctx, method, kwargs):
    with pytest.raises(ValueError, match="^Can only use `privileged=True` within the context of the app.$"):
        getattr(personal_api, method)(**kwargs)
    assert ctx.session_with_retries.calls == []


def test_workspace_reads_need_a_personal_token(app_api, in_app):
    with pytest.raises(PermissionDeniedError) as single:
        app_api.get_workspace(1)
    assert str(single.value) == ("Cannot retrieve workspace(s) without a token. Please initialize the API class "
                                 "with a `token` argument.")
    with pytest.raises(PermissionDeniedError) as listing:
        len(app_api.get_workspaces())
    assert str(listing.value) == ("Cannot retrieve workspace(s) without a token. Please initialize the API class "
                                  "with a token argument.")
    assert in_app.session_with_retries.calls == []


@pytest.mark.parametrize("archived,text", [(False, "false"), (True, "true")])
def test_workspaces_send_include_archived_as_text(personal_api, ctx, archived, text):
    ctx.session_with_retries.answer(200, page([workspace_json(1)]))
    total, items = personal_api._request_workspaces(limit=100, offset=0, include_archived=archived, app_name=None)
    assert (total, items) == (1, [Workspace._from_json(personal_api, workspace_json(1))])
    assert sent(ctx.session_with_retries) == [
        (HOST + "workspaces/", {"limit": 100, "offset": 0, "include_archived": text})]


def test_workspaces_filtered_by_app_resolve_the_exact_name_first(personal_api, ctx):
    near = [{"id": i, "name": f"Bridge {i}"} for i in range(100)]
    ctx.session_with_retries.answer(200, page(near, count=102))
    ctx.session_with_retries.answer(200, page([{"id": 500, "name": "bridge"}, {"id": 501, "name": "Bridge"}],
                                              count=102))
    ctx.session_with_retries.answer(200, page([workspace_json(1)]))
    personal_api._request_workspaces(limit=100, offset=0, include_archived=False, app_name="Bridge")
    assert sent(ctx.session_with_retries) == [
        (HOST + "apps/", {"limit": 100, "offset": 0, "search": "Bridge"}),
        (HOST + "apps/", {"limit": 100, "offset": 100, "search": "Bridge"}),
        (HOST + "workspaces/", {"limit": 100, "offset": 0, "include_archived": "false", "app": 501}),
    ]


@pytest.mark.parametrize("method,args,lister,message", [
    ("_request_app_id", ("Bridge",), "_request_apps", "App 'Bridge' does not exist"),
    ("_request_entity_type_id", (7, "Beam"), "_request_entity_types", "Entity type 'Beam' does not exist"),
])
def test_lookup_by_name_without_exact_match(personal_api, ctx, method, args, lister, message):
    answer = page([{"id": 1, "name": "Bridges", "class_name": "Beams"}])
    ctx.session_with_retries.answer(200, answer)
    with pytest.raises(ValueError) as info:
        getattr(personal_api, method)(*args)
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_entity_type_id_by_exact_name(app_api, in_app):
    in_app.session_with_retries.answer(200, page([{"id": 1, "class_name": "Beams"}, {"id": 2, "class_name": "Beam"}]))
    assert app_api._request_entity_type_id(7, "Beam") == 2


STATUS_CASES = [
    ("_request_entity", dict(workspace_id=1, entity_id=5, include_params=True, privileged=False),
     {403: (EntityNotFoundError, "Could not find entity with id 5, or you do not have permission to access"),
      404: (EntityNotFoundError, "Could not find entity with id 5, or you do not have permission to access")}),
    ("_request_parent_entity", dict(workspace_id=1, entity_id=5, include_params=True, privileged=False),
     {204: (EntityNotFoundError, "Entity 5 has no parent"),
      403: (EntityNotFoundError, "Not permitted to access parent of entity with id 5"),
      404: (EntityNotFoundError, "Entity 5 not found")}),
    ("_request_children_entities", dict(workspace_id=1, entity_id=5, entity_type_names=None, include_params=True,
                                        privileged=False, limit=1, offset=0),
     {code: (EntityNotFoundError,
             "Could not find children of entity with id 5, or you do not have permission to access")
      for code in (403, 404)}),
    ("_request_sibling_entities", dict(workspace_id=1, entity_id=5, entity_type_names=None, include_params=True,
                                       privileged=False, limit=1, offset=0),
     {code: (EntityNotFoundError,
             "Could not find siblings of entity with id 5, or you do not have permission to access")
      for code in (403, 404)}),
    ("_request_root_entities", dict(workspace_id=1, entity_type_names=None, include_params=True, privileged=False,
                                    limit=1, offset=0),
     {403: (EntityNotFoundError, "Could not find root entities, or you do not have permission to access"),
      404: (InternalError, None)}),
    ("_request_entity_revisions", dict(workspace_id=1, entity_id=5, include_params=True, privileged=False,
                                       limit=1, offset=0),
     {code: (EntityNotFoundError,
             "Could not obtain revisions of entity with id 5, or you do not have permission to access")
      for code in (403, 404)}),
    ("_request_entity_type", dict(workspace_id=1, entity_type_id=3),
     {code: (ResourceNotFoundError,
             "Could not find entity type with id 3, or you do not have permission to access")
      for code in (403, 404)}),
    ("_request_entity_types", dict(workspace_id=1, limit=1, offset=0), {404: (InternalError, None)}),
    ("_request_entities_by_type", dict(workspace_id=1, entity_type_id=3, include_params=True, privileged=False,
                                       limit=1, offset=0), {403: (InternalError, None)}),
    ("_request_apps", dict(limit=1, offset=0), {403: (InternalError, None)}),
]


@pytest.mark.parametrize("method,kwargs,statuses", STATUS_CASES)
@pytest.mark.parametrize("status", [204, 403, 404, 500])
def test_status_mapping(app_api, in_app, capsys, method, kwargs, statuses, status):
    error, message = statuses.get(status, (InternalError, None))
    in_app.session_with_retries.answer(status, {"detail": "x"})
    with pytest.raises(error) as info:
        getattr(app_api, method)(**kwargs)
    if message is None:
        assert type(info.value) is InternalError and info.value.args == ()
    else:
        assert str(info.value) == message


def test_workspace_status_mapping(personal_api, ctx):
    ctx.session_with_retries.answer(404).answer(403).answer(500)
    for status in (404, 403):
        with pytest.raises(ResourceNotFoundError,
                           match="^Could not find workspace with id 9, or you do not have permission to access$"):
            personal_api.get_workspace(9)
    with pytest.raises(InternalError):
        personal_api.get_workspace(9)
    ctx.session_with_retries.answer(403).answer(500)
    with pytest.raises(PermissionDeniedError, match=r"^You do not have permission to access this resource \(with "
                                                    r"the specified parameters\)\.$"):
        personal_api._request_workspaces(limit=1, offset=0, include_archived=False, app_name=None)
    with pytest.raises(InternalError):
        personal_api._request_workspaces(limit=1, offset=0, include_archived=False, app_name=None)


def test_failed_root_listing_prints_the_response(app_api, in_app, capsys):
    in_app.session_with_retries.answer(500, {"detail": "boom"})
    with pytest.raises(InternalError):
        app_api._request_root_entities(workspace_id=1, entity_type_names=None, include_params=True,
                                       privileged=False, limit=1, offset=0)
    out = capsys.readouterr().out
    assert "FakeResponse" in out and '{"detail": "boom"}' in out


def test_errors_are_not_cached(app_api, in_app):
    in_app.session_with_retries.answer(404).answer(200, entity_json(5))
    with pytest.raises(EntityNotFoundError):
        app_api._request_entity(workspace_id=7, entity_id=5, include_params=False, privileged=False)
    assert app_api._request_entity(workspace_id=7, entity_id=5, include_params=False, privileged=False).id == 5


def test_body_without_count_raises_key_error(app_api, in_app):
    in_app.session_with_retries.answer(200, {"results": []})
    with pytest.raises(KeyError):
        app_api._request_entity_types(workspace_id=1, limit=1, offset=0)


# ------------------------------------------------------------ public reads


@pytest.mark.parametrize("workspace_id,expected", [(None, 7), (0, 7), (12, 12)])
def test_workspace_rule_inside_an_app(app_api, in_app, workspace_id, expected):
    entity = app_api.get_entity(5, workspace_id=workspace_id)
    assert isinstance(entity, Entity)
    assert vars(entity) == {"_api": app_api, "_workspace_id": expected, "_origin_id": 5,
                            "_operations": [("origin", False)], "_resolved": None}
    assert in_app.session_with_retries.calls == []


@pytest.mark.parametrize("call", [
    lambda api: api.get_entity(5),
    lambda api: api.get_entity_type(5),
    lambda api: api.get_entity_types(),
    lambda api: api.get_root_entities(),
    lambda api: api.get_entities_by_type("Beam"),
    lambda api: api.get_entity_children(5),
    lambda api: api.get_entity_parent(5),
    lambda api: api.get_entity_revisions(5),
])
def test_workspace_rule_outside_an_app(personal_api, ctx, call):
    with pytest.raises(ValueError, match="^`workspace_id` is required if API is initiated outside of a PLINTH app.$"):
        call(personal_api)
    assert ctx.session_with_retries.calls == []


def test_public_reads_build_lazy_objects(app_api, in_app):
    roots = app_api.get_root_entities(entity_type_names=["A"], privileged=True)
    assert isinstance(roots, EntityList)
    assert vars(roots) == {"_api": app_api, "_workspace_id": 7, "_relation": "root", "_origin": None,
                           "_entity_type_names": ["A"], "_include_params": True, "_privileged": True}
    by_type = app_api.get_entities_by_type("Beam", include_params=False)
    assert (by_type._relation, by_type._entity_type_names, by_type._include_params) == ("types", ["Beam"], False)
    types = app_api.get_entity_types(workspace_id=3)
    assert vars(types) == {"_api": app_api, "_workspace_id": 3}
    parent = app_api.get_entity_parent(5, privileged=True)
    assert parent._operations == [("origin", True), ("parent", True)]
    children = app_api.get_entity_children(5, entity_type_names=["X"], include_params=False)
    assert (children._relation, children._origin.id, children._entity_type_names) == ("children", 5, ["X"])
    assert app_api.get_entity_siblings(5)._relation == "siblings"
    revisions = app_api.get_entity_revisions(5, privileged=True)
    assert revisions._privileged is True and revisions._entity.id == 5
    assert in_app.session_with_retries.calls == []


def test_entities_by_type_checks_privileged_before_building(personal_api, ctx):
    with pytest.raises(ValueError, match="^Can only use `privileged=True` within the context of the app.$"):
        personal_api.get_entities_by_type("Beam", privileged=True, workspace_id=3)
    assert personal_api.get_entities_by_type("Beam", workspace_id=3)._privileged is False


def test_public_methods_go_through_overridable_methods(app_api):
    with mock.patch.object(portal_api._API, "_request_workspace", return_value="W") as request:
        assert app_api.get_workspace(4) == "W"
    request.assert_called_once_with(workspace_id=4)


def test_privileged_docstrings_carry_the_shared_text():
    for method in ("get_entity", "get_root_entities", "get_entity_parent", "get_entity_children",
                   "get_entity_siblings", "get_entity_revisions", "get_entities_by_type"):
        doc = getattr(portal_api._API, method).__doc__
        assert doc.endswith(portal_api._PRIVILEGED_PARAM_DESCRIPTION + "\n"), method
