"""Stored files, temporary storage and chat fields against the local platform, over HTTP
and without mocks: the paths the other end-to-end tests leave out (paged chat history,
answers to new prompts, refusals, a file resource without a client of its own)."""

from __future__ import annotations

import io

import pytest

from plinth.core import File
from plinth.errors import ResourceNotFoundError
from plinth.local.facts import TOKENS
from plinth.local.testing import app_context
from plinth.portal_api import API, FileResource

WORKSPACE = 1
PROJECT = 2  # an entity of workspace 1 with a chat field
RESTRICTED_PROJECT = 202  # readable by Alice only


@pytest.fixture
def platform(local_platform):
    local_platform.reset()
    yield local_platform
    local_platform.reset()


@pytest.fixture
def alice(platform):
    with app_context(platform, token=TOKENS["alice_app"], workspace_id=WORKSPACE, entity_id=PROJECT):
        yield API()


@pytest.fixture
def bob(platform):
    with app_context(platform, token=TOKENS["bob_app"], workspace_id=WORKSPACE, entity_id=PROJECT):
        yield API()


def exchange_pages(platform, entity_id):
    path = f"/api/workspaces/{WORKSPACE}/entities/{entity_id}/chatfield_exchanges/"
    return [r.query for r in platform.requests if r.method == "GET" and r.path == path]


# ------------------------------------------------------------------ chat fields


def test_long_chat_history_is_read_page_by_page(platform, alice):
    first = platform.add_chat_prompt(WORKSPACE, PROJECT, "q0", response="a0")
    latest = first
    for i in range(1, 130):
        latest = platform.add_chat_prompt(WORKSPACE, PROJECT, f"q{i}", conversation=first,
                                          response=None if i == 129 else f"a{i}")
    platform.clear_requests()
    messages = alice._get_conversation(latest).get_messages()
    assert [q["offset"] for q in exchange_pages(platform, PROJECT)] == [["0"], ["100"]]
    assert {q["latest_exchange"][0] for q in exchange_pages(platform, PROJECT)} == {str(latest)}
    # Oldest first, alternating, ending with the prompt that waits for its answer.
    assert len(messages) == 259
    assert messages[:2] == [{"role": "user", "content": "q0"}, {"role": "assistant", "content": "a0"}]
    assert messages[-1] == {"role": "user", "content": "q129"}


def test_answer_to_a_new_prompt(platform, alice):
    exchange = platform.add_chat_prompt(WORKSPACE, PROJECT, "Which load case governs?")
    conversation = alice._get_conversation(exchange)
    assert conversation.get_messages() == [{"role": "user", "content": "Which load case governs?"}]
    conversation._set_response("ULS 3, wind from the west.")
    assert platform.chat_history(exchange) == ["ULS 3, wind from the west."]
    # A fresh client (outside a job the cache is emptied with each client).
    with app_context(platform, token=None, workspace_id=None):
        fresh = API(token=TOKENS["alice_personal"])
        assert fresh._get_conversation(exchange, workspace_id=WORKSPACE, entity_id=PROJECT).get_messages()[-1] == {
            "role": "assistant", "content": "ULS 3, wind from the west."}


def test_an_empty_stream_writes_an_empty_answer(platform, alice):
    exchange = platform.add_chat_prompt(WORKSPACE, PROJECT, "Anything?")
    alice._get_conversation(exchange)._set_response(iter(()))
    assert platform.chat_history(exchange) == [""]


def test_chat_refusals(platform, alice, bob):
    exchange = platform.add_chat_prompt(WORKSPACE, RESTRICTED_PROJECT, "Private question")
    hidden = bob._get_conversation(exchange, entity_id=RESTRICTED_PROJECT)
    with pytest.raises(ResourceNotFoundError, match="^Could not obtain chat-field exchanges within entity 202"):
        hidden.get_messages()
    with pytest.raises(ResourceNotFoundError, match="^Could not update chat-field exchange with id "):
        hidden._set_response("leak")
    assert platform.chat_history(exchange) == []
    # An exchange of another entity is not this entity's.
    with pytest.raises(ResourceNotFoundError):
        alice._get_conversation(exchange).get_messages()


# ------------------------------------------------------------------ files


def test_file_resource_without_a_client_uses_the_app_token(platform, alice):
    source = platform.add_file(WORKSPACE, "sections.txt", "IPE 240\nHEB 300\n".encode())
    resource = FileResource(WORKSPACE, source)
    assert resource.filename == "sections.txt"
    with resource.open_binary() as fh:
        assert fh.read() == b"IPE 240\nHEB 300\n"


def test_file_of_an_entity_the_user_may_not_read(platform, alice, bob):
    source = platform.add_file(WORKSPACE, "fee.txt", b"42", entity_id=RESTRICTED_PROJECT)
    assert FileResource(WORKSPACE, source, alice).filename == "fee.txt"
    with pytest.raises(FileNotFoundError, match="^Could not retrieve file.$"):
        FileResource(WORKSPACE, source, bob).filename


@pytest.mark.parametrize("content", [b"", b"x" * 1_000_003])
def test_temporary_upload_with_a_view_type(platform, alice, content):
    url = alice._upload_temporary_file(io.BytesIO(content), "view.bin", view_type="geometry")
    queries = [r.query for r in platform.requests if r.path == "/api/storage/temporary_file/"]
    assert queries == [{"view_type": ["geometry"]}]
    with File.from_url(url).open_binary() as fh:
        assert fh.read() == content
