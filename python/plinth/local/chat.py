"""Chat fields of the local platform: exchanges of a prompt and a response per entity.

An exchange is ``{"id", "created_at", "prompt": [{"text": ...}], "response": [...]}``
(the response is ``[]`` until the app writes it). Exchanges belong to a conversation
on one entity; a user's new prompt starts an exchange (``Platform.add_chat_prompt``
here, the platform's user interface on the hosted platform).

Endpoints (below ``/api/``):

- ``workspaces/{ws}/entities/{id}/chatfield_exchanges/`` (GET, paged, query
  ``latest_exchange``): the exchanges of the conversation of that exchange up to and
  including it, newest first (without ``latest_exchange``: all of the entity's
  exchanges). 404 for an exchange that is not the entity's.
- ``workspaces/{ws}/entities/{id}/chatfield_exchanges/{exchange_id}/`` (PATCH
  ``{"response": [{"text": ...}]}``): stores the response; 200 with the exchange, 400
  for a malformed body. Every stored text is also kept, in order, in the exchange's
  ``history`` (state only, not in the JSON), so tests and the demo can see the
  snapshots of a streamed answer.
"""

from __future__ import annotations

from typing import Any, Dict, List

from plinth.local.router import ApiError, Request, route

__all__: List[str] = []


def exchange_json(exchange: Dict[str, Any]) -> Dict[str, Any]:
    return {
        "id": exchange["id"],
        "created_at": exchange["created_at"],
        "prompt": [dict(part) for part in exchange["prompt"]],
        "response": [dict(part) for part in exchange["response"]],
    }


@route("GET", "workspaces/<int:workspace_id>/entities/<int:entity_id>/chatfield_exchanges/")
def list_exchanges(request: Request, workspace_id: int, entity_id: int) -> Dict[str, Any]:
    from plinth.local.api_v1 import _entity, _page

    entity = _entity(request, workspace_id, entity_id)
    state = request.state
    mine = [x for x in state.exchanges.values() if x["entity"] == entity["id"]]
    latest_id = request.query_int("latest_exchange")
    if latest_id is not None:
        latest = state.exchanges.get(latest_id)
        if latest is None or latest["entity"] != entity["id"]:
            raise ApiError(404, "Chat-field exchange not found.")
        mine = [x for x in mine if x["conversation"] == latest["conversation"] and x["id"] <= latest_id]
    mine.sort(key=lambda x: x["id"], reverse=True)
    return _page(request, mine, exchange_json)


@route("PATCH", "workspaces/<int:workspace_id>/entities/<int:entity_id>/chatfield_exchanges/<int:exchange_id>/")
def update_exchange(request: Request, workspace_id: int, entity_id: int, exchange_id: int) -> Dict[str, Any]:
    from plinth.local.api_v1 import _entity

    entity = _entity(request, workspace_id, entity_id)
    exchange = request.state.exchanges.get(exchange_id)
    if exchange is None or exchange["entity"] != entity["id"]:
        raise ApiError(404, "Chat-field exchange not found.")
    body = request.json()
    response = body.get("response") if isinstance(body, dict) else None
    if (
        not isinstance(response, list)
        or not response
        or not all(isinstance(part, dict) and isinstance(part.get("text"), str) for part in response)
    ):
        raise ApiError(400, "'response' must be a non-empty list of parts with a text 'text'.")
    exchange["response"] = [{"text": part["text"]} for part in response]
    exchange["history"].append(response[0]["text"])
    return exchange_json(exchange)
