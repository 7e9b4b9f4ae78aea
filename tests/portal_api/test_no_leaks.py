"""The compiled paths release every reference they take: repeating an operation
many times leaves the interpreter's count of allocated blocks where it was."""

from __future__ import annotations


import pytest

from plinth.errors import EntityNotFoundError
from plinth.portal_api import API, Entity, EntityList, User, _iter_paginated_response, _serialize_target

from leakcheck import assert_no_leak, expect_error
from payloads import entity_json, page, user_json


@pytest.fixture
def api(in_app):
    in_app.session_with_retries.default = None
    return API()


def cases(api, ctx):
    answers = ctx.session_with_retries

    def request_entity():
        answers.answer(200, entity_json(5, properties={"a": [1, 2]}, summary={"s": 1}))
        ctx.api_local_cache.clear()
        api._request_entity(workspace_id=7, entity_id=5, include_params=True, privileged=False)

    def failing_request():
        answers.answer(404)
        expect_error(lambda: api._request_entity(workspace_id=7, entity_id=6, include_params=True,
                                                 privileged=False), EntityNotFoundError)

    def cache_hit():
        api._request_entity(workspace_id=7, entity_id=5, include_params=False, privileged=False)

    def listing():
        answers.answer(200, page([entity_json(i) for i in range(3)]))
        ctx.api_local_cache.clear()
        [e.name for e in EntityList(api, 7, "root", None, None, False)]

    return {
        "serialize_target": lambda: _serialize_target(API.__init__, (api,), {"a": [1.5, "é", None, {"b": (1,)}]}),
        "serialize_target_fallback": lambda: expect_error(
            lambda: _serialize_target(API.__init__, (api,), {"a": object()}), TypeError),
        "argument_error": lambda: expect_error(lambda: api._entity_query_params(1, 2), TypeError),
        "query_params": lambda: api._entity_query_params(include_params=True, privileged=False, limit=1, offset=0),
        "record": lambda: User._from_json(api, user_json()),
        "entity_handle": lambda: repr(Entity(api, 7, 5, [("origin", False)]).parent()),
        "bad_entity_id": lambda: expect_error(lambda: Entity(api, 7, "5", []), TypeError),
        "paginate": lambda: list(_iter_paginated_response(lambda limit, offset: (250, list(range(limit))))),
        "request_entity": request_entity,
        "failing_request": failing_request,
        "cache_hit": cache_hit,
        "listing": listing,
    }


CASES = ["serialize_target", "serialize_target_fallback", "argument_error", "query_params", "record",
         "entity_handle", "bad_entity_id", "paginate", "request_entity", "failing_request", "cache_hit", "listing"]


@pytest.mark.parametrize("name", CASES)
def test_no_reference_leak(api, in_app, name):
    step = cases(api, in_app)[name]

    def operation():
        step()
        in_app.session_with_retries.calls.clear()  # the recording session's own log

    if name == "cache_hit":
        in_app.session_with_retries.answer(200, entity_json(5))
        operation()
    # A leaked reference per call would keep at least one block per round alive.
    assert_no_leak(operation)
