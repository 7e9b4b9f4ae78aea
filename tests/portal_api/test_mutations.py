"""Entity writes and upload URLs: exact requests, sessions, bodies, checks before any request, status mapping,
and the handle's write methods."""

from __future__ import annotations

from unittest import mock

import pytest
from munch import Munch

from plinth import portal_api
from plinth.core import _get_requests_headers
from plinth.errors import EntityCreateError, EntityDeleteError, EntityReviseError, InternalError
from plinth.portal_api import API, Entity, _API

from leakcheck import assert_no_leak, expect_error
from payloads import entity_json, page

HOST = "https://platform.test/api/"
TYPES = page([{"id": 2, "class_name": "Deck"}, {"id": 3, "class_name": "Pier"}])
TYPES_URL = HOST + "workspaces/7/entity_types/"


@pytest.fixture
def app_api(in_app):
    return API()


@pytest.fixture
def personal_api(ctx):
    return API(token="plnth_personal")


def requests_of(session, token="job-token"):
    """(method, url, params, json body as a list of items) of every request; checks headers and timeout."""
    out = []
    for method, url, kwargs in session.calls:
        assert kwargs.pop("headers") == _get_requests_headers(token)
        assert kwargs.pop("timeout") == 10
        body = kwargs.pop("json", None)
        params = kwargs.pop("params", None)
        assert kwargs == {}, kwargs
        out.append((method, url, params, None if body is None else list(body.items())))
    return out


TYPE_LISTING = ("GET", TYPES_URL, {"limit": 100, "offset": 0}, None)


# ------------------------------------------------------------------ creation


@pytest.mark.parametrize("params,extra,body_tail", [
    (Munch(span=4.5, tags=["a"]), {}, [("properties", {"span": 4.5, "tags": ["a"]})]),
    (None, {}, [("properties", {})]),
    ({}, {}, [("properties", {})]),
    # A reserved name with a falsy value is accepted.
    ({"name": "", "span": 1}, {}, [("properties", {"name": "", "span": 1})]),
    (None, {"filename": "pier.csv"}, [("properties", {}), ("filename", "pier.csv")]),
    (None, {"filename": ""}, [("properties", {})]),
    (None, {"colour": "red", "file_name": "x"}, [("properties", {})]),
])
def test_create_child_entity_sends_one_post_on_the_plain_session(app_api, in_app, params, extra, body_tail):
    in_app.session_with_retries.answer(200, TYPES)
    in_app.session.answer(200, entity_json(21, "P1", type_id=3, type_name="Pier", properties={"span": 1}))
    child = app_api.create_child_entity(5, "Pier", "P1", params=params, **extra)

    assert requests_of(in_app.session_with_retries) == [TYPE_LISTING]
    assert requests_of(in_app.session) == [
        ("POST", HOST + "workspaces/7/entities/5/entities/", {"privileged": "false"},
         [("name", "P1"), ("entity_type", 3)] + body_tail)]
    # The handle already holds the answer: reading it sends nothing.
    assert type(child) is Entity and child._workspace_id == 7 and child._api is app_api
    assert (child.id, child.name, child.entity_type.name, child.last_saved_params) == (21, "P1", "Pier", Munch(span=1))
    assert len(in_app.session.calls) + len(in_app.session_with_retries.calls) == 2


@pytest.mark.parametrize("params,reserved", [
    ({"name": "x"}, "name"),
    (Munch(parent=3, span=2), "parent"),
    # The first reserved name in the host's order is reported.
    ({"summary": 1, "id": 4}, "id"),
])
def test_reserved_param_names_are_refused_before_any_request(app_api, in_app, params, reserved):
    message = f"^Not allowed to use '{reserved}' as param on an entity.$"
    with pytest.raises(EntityCreateError, match=message):
        app_api.create_child_entity(5, "Pier", "P1", params=params)
    with pytest.raises(EntityReviseError, match=message):
        app_api.set_entity_params(5, params)
    assert in_app.session.calls == [] and in_app.session_with_retries.calls == []


def test_create_child_entity_with_an_unknown_type_posts_nothing(app_api, in_app):
    in_app.session_with_retries.answer(200, TYPES)
    with pytest.raises(ValueError, match="^Entity type 'Abutment' does not exist$"):
        app_api.create_child_entity(5, "Abutment", "A1")
    assert in_app.session.calls == []


# ------------------------------------------------------------------ other writes


WRITES = [
    # (call, answer status, answer body, expected request, result check)
    (lambda api: api.delete_entity(5), 200, None,
     ("DELETE", HOST + "workspaces/7/entities/5/", {"privileged": "false"}, None), lambda r: r is None),
    (lambda api: api.delete_entity(5, privileged=True), 204, None,
     ("DELETE", HOST + "workspaces/7/entities/5/", {"privileged": "true"}, None), lambda r: r is None),
    (lambda api: api.set_entity_params(5, Munch(span=3, deck=Munch(width=2))), 200,
     entity_json(5, "P1", properties={"span": 3}),
     ("PATCH", HOST + "workspaces/7/entities/5/", {"privileged": "false"},
      [("properties", {"span": 3, "deck": {"width": 2}})]),
     lambda r: (r.id, r.name, r.last_saved_params) == (5, "P1", Munch(span=3))),
    (lambda api: api.rename_entity(5, "Pier north", workspace_id=9), 200, entity_json(5, "Pier north"),
     ("POST", HOST + "workspaces/9/entities/5/rename/", {"privileged": "false"}, [("name", "Pier north")]),
     lambda r: (r.name, r._workspace_id) == ("Pier north", 9)),
    (lambda api: api.get_entity_file(5, privileged=True), 200,
     {"temporary_download_url": "https://files.test/f/1?sig=abc"},
     ("GET", HOST + "workspaces/7/entities/5/download/", {"privileged": "true"}, None),
     lambda r: r._url == "https://files.test/f/1?sig=abc"),
]


@pytest.mark.parametrize("call,status,answer,request_,check", WRITES)
def test_writes_use_the_retrying_session(app_api, in_app, call, status, answer, request_, check):
    in_app.session_with_retries.answer(status, answer)
    result = call(app_api)
    assert requests_of(in_app.session_with_retries) == [request_]
    assert in_app.session.calls == []
    assert check(result)


def test_writes_do_not_touch_the_response_cache(app_api, in_app):
    in_app.session_with_retries.answer(200, entity_json(5, "P1", properties={"span": 1}))
    assert app_api.get_entity(5).last_saved_params == Munch(span=1)
    in_app.session_with_retries.answer(200, entity_json(5, "P1", properties={"span": 2}))
    assert app_api.set_entity_params(5, {"span": 2}).last_saved_params == Munch(span=2)
    # A new handle reads through the cache, which still holds the old state.
    assert app_api.get_entity(5).last_saved_params == Munch(span=1)
    assert len(in_app.session_with_retries.calls) == 2


def test_get_entity_file_returns_the_module_file_type(app_api, in_app):
    in_app.session_with_retries.answer(200, {"temporary_download_url": "https://files.test/x"})
    with mock.patch.object(portal_api, "File") as file_type:
        assert app_api.get_entity_file(5) is file_type.from_url.return_value
    file_type.from_url.assert_called_once_with("https://files.test/x")


def test_get_entity_file_without_the_url_key_raises_key_error(app_api, in_app):
    in_app.session_with_retries.answer(200, {"url": "https://files.test/x"})
    with pytest.raises(KeyError):
        app_api.get_entity_file(5)


@pytest.mark.parametrize("bad", ["5", True, 5.0, None])
def test_get_entity_file_refuses_a_non_integer_id_before_any_request(app_api, in_app, bad):
    with pytest.raises(TypeError, match=rf"^Incorrect entity id '{bad}' \(must be integer\)$"):
        app_api.get_entity_file(bad)
    assert in_app.session_with_retries.calls == []


def test_generate_upload_url_returns_the_answer(app_api, in_app):
    answer = {"url": "https://uploads.test/u/1", "fields": {"key": "k"}}
    in_app.session_with_retries.answer(200, TYPES).answer(200, answer)
    assert app_api.generate_upload_url("Deck") == answer
    assert requests_of(in_app.session_with_retries) == [
        TYPE_LISTING, ("POST", HOST + "workspaces/7/entity_types/2/upload/", {"privileged": "false"}, None)]


def test_generate_upload_url_for_an_unknown_type_posts_nothing(app_api, in_app):
    in_app.session_with_retries.answer(200, TYPES)
    with pytest.raises(ValueError, match="^Entity type 'Cable' does not exist$"):
        app_api.generate_upload_url("Cable")
    assert [c[0] for c in in_app.session_with_retries.calls] == ["GET"]


# ------------------------------------------------------------------ status mapping


def create(api):
    return api.create_child_entity(5, "Pier", "P1")


def upload_url(api):
    return api.generate_upload_url("Pier")


FAILURES = [
    # (call, needs the type listing first, status, error, message)
    (create, True, 403, EntityCreateError, "Could not create entity, or you do not have permission"),
    (create, True, 404, EntityCreateError, "Could not create entity, or you do not have permission"),
    (create, True, 201, InternalError, None),
    (create, True, 500, InternalError, None),
    (lambda api: api.delete_entity(5), False, 403, EntityDeleteError,
     "Could not delete entity with id 5, or you do not have permission"),
    (lambda api: api.delete_entity(5), False, 404, EntityDeleteError,
     "Could not delete entity with id 5, or you do not have permission"),
    (lambda api: api.delete_entity(5), False, 500, InternalError, None),
    (lambda api: api.set_entity_params(5, {}), False, 404, EntityReviseError,
     "Could not create a new revision for entity with id 5, or you do not have permission"),
    (lambda api: api.set_entity_params(5, {}), False, 204, InternalError, None),
    (lambda api: api.rename_entity(5, "N"), False, 403, EntityReviseError,
     "Could not rename entity with id 5, or you do not have permission"),
    (lambda api: api.rename_entity(5, "N"), False, 502, InternalError, None),
    # A missing entity, a lacking permission and a server error all read as "no file".
    (lambda api: api.get_entity_file(5), False, 404, ValueError, "Entity with id 5 does not have a file."),
    (lambda api: api.get_entity_file(5), False, 500, ValueError, "Entity with id 5 does not have a file."),
    (upload_url, True, 403, InternalError, None),
]


@pytest.mark.parametrize("call,listing,status,error,message", FAILURES)
def test_status_mapping(app_api, in_app, call, listing, status, error, message):
    if listing:
        in_app.session_with_retries.answer(200, TYPES)
    # Creation answers on the plain session, every other write on the retrying one.
    in_app.session.answer(status, {"detail": "refused"})
    in_app.session_with_retries.answer(status, {"detail": "refused"})
    with pytest.raises(error) as raised:
        call(app_api)
    if message is None:
        assert type(raised.value) is error and raised.value.args == ()
    else:
        assert raised.value.args == (message,)


# ------------------------------------------------------------------ checks before any request


CALLS = [
    lambda api, **kw: api.get_entity_file(5, **kw),
    lambda api, **kw: api.create_child_entity(5, "Pier", "P1", **kw),
    lambda api, **kw: api.delete_entity(5, **kw),
    lambda api, **kw: api.set_entity_params(5, {"span": 1}, **kw),
    lambda api, **kw: api.rename_entity(5, "N", **kw),
    lambda api, **kw: api.generate_upload_url("Pier", **kw),
]


@pytest.mark.parametrize("call", CALLS)
def test_workspace_rule_comes_first(personal_api, ctx, call):
    # Outside an app without a workspace: the workspace rule speaks before the privileged check.
    for kw in ({}, {"privileged": True}, {"workspace_id": 0}):
        with pytest.raises(ValueError, match="^`workspace_id` is required if API is initiated outside of a PLINTH"):
            call(personal_api, **kw)
    assert ctx.session.calls == [] and ctx.session_with_retries.calls == []


@pytest.mark.parametrize("call", CALLS)
def test_privileged_needs_an_app_token(personal_api, ctx, call):
    with pytest.raises(ValueError, match=r"^Can only use `privileged=True` within the context of the app\.$"):
        call(personal_api, privileged=True, workspace_id=3)
    assert ctx.session.calls == [] and ctx.session_with_retries.calls == []


def test_personal_token_outside_an_app_writes_to_the_given_workspace(personal_api, ctx):
    ctx.session_with_retries.answer(200, entity_json(5, "N"))
    personal_api.rename_entity(5, "N", workspace_id=3)
    assert requests_of(ctx.session_with_retries, "plnth_personal") == [
        ("POST", HOST + "workspaces/3/entities/5/rename/", {"privileged": "false"}, [("name", "N")])]


# ------------------------------------------------------------------ the handle's write methods


def test_create_child_uses_the_handles_workspace(personal_api, ctx):
    """A handle of workspace 3 outside any app creates its child in workspace 3."""
    ctx.session_with_retries.answer(200, page([{"id": 8, "class_name": "Pier"}]))
    ctx.session.answer(200, entity_json(21, "P1", type_id=8, type_name="Pier"))
    child = personal_api.get_entity(5, workspace_id=3).create_child("Pier", "P1", params={"span": 2})
    assert requests_of(ctx.session_with_retries, "plnth_personal") == [
        ("GET", HOST + "workspaces/3/entity_types/", {"limit": 100, "offset": 0}, None)]
    assert requests_of(ctx.session, "plnth_personal") == [
        ("POST", HOST + "workspaces/3/entities/5/entities/", {"privileged": "false"},
         [("name", "P1"), ("entity_type", 8), ("properties", {"span": 2})])]
    assert child._workspace_id == 3


def test_create_child_inside_an_app_keeps_a_foreign_handles_workspace(app_api, in_app):
    in_app.session_with_retries.answer(200, page([{"id": 8, "class_name": "Pier"}]))
    in_app.session.answer(200, entity_json(21, "P1"))
    app_api.get_entity(5, workspace_id=3).create_child("Pier", "P1")
    assert in_app.session.calls[0][1] == HOST + "workspaces/3/entities/5/entities/"


HANDLE_FORWARDS = [
    # (handle call, API method, expected positional, expected keywords)
    (lambda e: e.get_file(), "get_entity_file", (5,), dict(privileged=False, workspace_id=3)),
    (lambda e: e.create_child("Pier", "P1"), "create_child_entity", (5, "Pier", "P1"),
     dict(params=None, privileged=False, workspace_id=3)),
    # The caller's own workspace wins, and further keywords pass through.
    (lambda e: e.create_child("Pier", "P1", params={"a": 1}, privileged=True, workspace_id=9, filename="f.txt"),
     "create_child_entity", (5, "Pier", "P1"), dict(params={"a": 1}, privileged=True, workspace_id=9,
                                                     filename="f.txt")),
    (lambda e: e.delete(privileged=True), "delete_entity", (5,), dict(privileged=True, workspace_id=3)),
    (lambda e: e.set_params({"a": 1}), "set_entity_params", (5, {"a": 1}), dict(privileged=False, workspace_id=3)),
    (lambda e: e.rename("N", privileged=True), "rename_entity", (5, "N"), dict(privileged=True, workspace_id=3)),
]


@pytest.mark.parametrize("call,method,args,kwargs", HANDLE_FORWARDS)
def test_handle_forwards_to_the_client(personal_api, call, method, args, kwargs):
    with mock.patch.object(personal_api, method, return_value="done") as target:
        assert call(personal_api.get_entity(5, workspace_id=3)) == "done"
    target.assert_called_once_with(*args, **kwargs)


def test_handle_on_a_longer_path_resolves_before_writing(app_api, in_app):
    """`parent(privileged=True)` resolves the parent first; get_file carries the last step's flag."""
    in_app.session_with_retries.answer(200, entity_json(2, "Deck"))
    in_app.session_with_retries.answer(200, {"temporary_download_url": "https://files.test/d"})
    in_app.session_with_retries.answer(204)
    parent = app_api.get_entity(5).parent(privileged=True)
    parent.get_file()
    parent.delete()
    assert requests_of(in_app.session_with_retries) == [
        ("GET", HOST + "workspaces/7/entities/5/parent/",
         {"properties": "false", "param_types": "false", "privileged": "true"}, None),
        ("GET", HOST + "workspaces/7/entities/2/download/", {"privileged": "true"}, None),
        ("DELETE", HOST + "workspaces/7/entities/2/", {"privileged": "false"}, None),
    ]


def test_handle_keeps_its_old_state_after_a_revision(app_api, in_app):
    in_app.session_with_retries.answer(200, entity_json(5, "Old", properties={"a": 1}))
    in_app.session_with_retries.answer(200, entity_json(5, "New", properties={"a": 1}))
    entity = app_api.get_entity(5)
    assert entity.name == "Old"
    renamed = entity.rename("New")
    assert (entity.name, renamed.name) == ("Old", "New")


# ------------------------------------------------------------------ documentation


@pytest.mark.parametrize("owner,method", [
    (_API, "get_entity_file"), (_API, "create_child_entity"), (_API, "delete_entity"),
    (_API, "set_entity_params"), (_API, "rename_entity"), (_API, "generate_upload_url"),
    (Entity, "create_child"), (Entity, "delete"), (Entity, "set_params"), (Entity, "rename"),
])
def test_privileged_docstrings_carry_the_shared_text(owner, method):
    assert getattr(owner, method).__doc__.endswith(portal_api._PRIVILEGED_PARAM_DESCRIPTION + "\n")


@pytest.mark.parametrize("method", ["create_child_entity", "set_entity_params", "rename_entity"])
def test_docstrings_warn_about_memoization(method):
    doc = getattr(_API, method).__doc__
    assert "might not be reflected in later calls within the" in doc and "memoiz" in doc


def test_docstrings_name_the_file_type_and_upload_url_limits():
    assert "file type cannot be created" in _API.create_child_entity.__doc__
    doc = _API.generate_upload_url.__doc__
    assert "no hard-coded backend endpoints" in doc and "creation of a child entity" in doc
    assert "other use is discouraged" in doc


# ------------------------------------------------------------------ references


def write_cycle(api, ctx):
    """Every write once, on success and failure paths."""
    retries, plain = ctx.session_with_retries, ctx.session
    retries.answer(200, TYPES)
    plain.answer(200, entity_json(21, "P1", properties={"a": [1]}))
    api.create_child_entity(5, "Pier", "P1", params={"a": [1]}, filename="f.csv")
    retries.answer(200, entity_json(5, properties={"a": 2})).answer(200, entity_json(5, "N"))
    api.get_entity(5).set_params({"a": 2}).rename("N")
    retries.answer(204).answer(404).answer(200, {"temporary_download_url": "https://files.test/x"})
    api.delete_entity(5)
    for call, error in ((lambda: api.delete_entity(5), EntityDeleteError),
                        (lambda: api.set_entity_params(5, {"name": "x"}), EntityReviseError),
                        (lambda: api.get_entity_file("5"), TypeError)):
        expect_error(call, error)
    api.get_entity_file(5)
    retries.answer(200, {"url": "u"})  # the type listing is answered from the cache
    api.generate_upload_url("Deck")
    assert not retries.answers and not plain.answers
    retries.calls.clear()
    plain.calls.clear()
    ctx.api_local_cache.clear()


def test_writes_release_every_reference(app_api, in_app):
    assert_no_leak(lambda: write_cycle(app_api, in_app), rounds=1500)
