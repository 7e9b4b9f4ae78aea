"""Chat fields: exchanges as messages, and the throttled writing of a streamed
response, with the exact requests they send (time is simulated, nothing waits)."""

from __future__ import annotations

import types
from typing import Any, Iterator, List

import pytest

from plinth import portal_api
from plinth.core import _get_requests_headers
from plinth.errors import BadRequestError, InternalError, ResourceNotFoundError
from plinth.portal_api import API, ChatConversation, _ConversationExchange

from payloads import page

HOST = "https://platform.test/api/"
EXCHANGES = HOST + "workspaces/7/entities/11/chatfield_exchanges/"


def exchange_json(prompt: str, response: str | None) -> dict:
    return {"id": 1, "prompt": [{"text": prompt}], "response": [] if response is None else [{"text": response}]}


def patch_bodies(session: Any) -> List[str]:
    """The response texts of the PATCH requests, in order."""
    return [kw["json"]["response"][0]["text"] for method, _, kw in session.calls if method == "PATCH"]


# ------------------------------------------------------------------ getting a conversation


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        ({}, (7, 11)),
        ({"workspace_id": 3}, (3, 11)),
        ({"entity_id": 5}, (7, 5)),
        ({"workspace_id": 3, "entity_id": 5}, (3, 5)),
        ({"workspace_id": 0, "entity_id": None}, (7, 11)),
    ],
)
def test_conversation_ids_default_to_the_app(in_app, kwargs, expected):
    conversation = API()._get_conversation(21, **kwargs)
    assert type(conversation) is ChatConversation
    assert vars(conversation)["_api"].__class__ is API
    assert (conversation._workspace_id, conversation._entity_id, conversation._latest_exchange_id) == (*expected, 21)
    assert in_app.session_with_retries.calls == [] and in_app.session.calls == []


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({}, "`workspace_id` is required if API is initiated outside of a PLINTH app."),
        ({"entity_id": 5}, "`workspace_id` is required if API is initiated outside of a PLINTH app."),
        ({"workspace_id": 3}, "`entity_id` is required if API is initiated outside of a PLINTH app."),
    ],
)
def test_conversation_outside_an_app_needs_ids(ctx, kwargs, message):
    api = API(token="personal")
    with pytest.raises(ValueError) as info:
        api._get_conversation(7, **kwargs)
    assert str(info.value) == message


def test_conversation_representation_and_keyword_only_construction(in_app):
    conversation = ChatConversation(api=None, workspace_id=1, entity_id=2, latest_exchange_id=33)
    assert repr(conversation) == "ChatConversation(latest_exchange_id=33)"

    class Thread(ChatConversation):
        pass

    assert repr(Thread(api=None, workspace_id=1, entity_id=2, latest_exchange_id=4)) == "Thread(latest_exchange_id=4)"
    with pytest.raises(TypeError):
        ChatConversation(None, 1, 2, 3)  # type: ignore[misc]


# ------------------------------------------------------------------ exchanges


def test_exchange_from_json_and_message_format():
    exchange = _ConversationExchange.from_json(exchange_json("Span of the deck?", "About 40 m."))
    assert exchange.prompt == [{"text": "Span of the deck?"}]
    assert exchange.to_llm_format() == [
        {"role": "user", "content": "Span of the deck?"},
        {"role": "assistant", "content": "About 40 m."},
    ]
    pending = _ConversationExchange([{"text": "And the width?"}, {"text": "ignored"}], [])
    assert pending.to_llm_format() == [{"role": "user", "content": "And the width?"},
                                       {"role": "assistant", "content": ""}]


@pytest.mark.parametrize("body", [{"prompt": []}, {"response": []}])
def test_exchange_needs_prompt_and_response(body):
    with pytest.raises(KeyError):
        _ConversationExchange.from_json(body)


def test_exchange_page_request(in_app):
    in_app.session_with_retries.answer(200, page([exchange_json("q2", None), exchange_json("q1", "a1")], 12))
    total, exchanges = API()._list_conversation_exchanges(
        workspace_id=7, entity_id=11, limit=100, offset=0, latest_exchange_id=21)
    assert in_app.session_with_retries.calls == [
        ("GET", EXCHANGES, {"params": {"limit": 100, "offset": 0, "latest_exchange": 21},
                            "headers": _get_requests_headers("job-token"), "timeout": 10})
    ]
    assert list(in_app.session_with_retries.calls[0][2]["params"]) == ["limit", "offset", "latest_exchange"]
    assert total == 12
    assert [type(e) for e in exchanges] == [_ConversationExchange] * 2
    assert [e.prompt[0]["text"] for e in exchanges] == ["q2", "q1"]


def test_exchange_pages_are_cached(in_app):
    in_app.session_with_retries.answer(200, page([exchange_json("q", "a")]))
    api = API()
    kwargs = dict(workspace_id=7, entity_id=11, limit=100, offset=0, latest_exchange_id=21)
    first = api._list_conversation_exchanges(**kwargs)
    assert api._list_conversation_exchanges(**kwargs) is first
    assert len(in_app.session_with_retries.calls) == 1


@pytest.mark.parametrize(
    "status,error,message",
    [
        (403, ResourceNotFoundError, "Could not obtain chat-field exchanges within entity 11, workspace 7, "
                                     "or you do not have permission to access"),
        (404, ResourceNotFoundError, "Could not obtain chat-field exchanges within entity 11, workspace 7, "
                                     "or you do not have permission to access"),
        (500, InternalError, None),
        (400, InternalError, None),
    ],
)
def test_exchange_page_errors(in_app, status, error, message):
    in_app.session_with_retries.answer(status, {"detail": "x"})
    with pytest.raises(error) as info:
        API()._list_conversation_exchanges(workspace_id=7, entity_id=11, limit=100, offset=0, latest_exchange_id=1)
    assert type(info.value) is error
    assert info.value.args == (() if message is None else (message,))


# ------------------------------------------------------------------ updating an exchange


def test_update_patches_the_exchange(in_app):
    in_app.session_with_retries.answer(200, {})
    assert API()._update_conversation_exchange("Hello", workspace_id=7, entity_id=11, exchange_id=21) is None
    assert in_app.session_with_retries.calls == [
        ("PATCH", EXCHANGES + "21/", {"headers": _get_requests_headers("job-token"),
                                      "json": {"response": [{"text": "Hello"}]}, "timeout": 10})
    ]
    assert list(in_app.session_with_retries.calls[0][2]) == ["headers", "json", "timeout"]


@pytest.mark.parametrize(
    "status,error,message",
    [
        (400, BadRequestError, "Could not update chat-field exchange with id 21 within entity 11, workspace 7"),
        (403, ResourceNotFoundError, "Could not update chat-field exchange with id 21 within entity 11, "
                                     "workspace 7, or you do not have permission to access"),
        (404, ResourceNotFoundError, "Could not update chat-field exchange with id 21 within entity 11, "
                                     "workspace 7, or you do not have permission to access"),
        (204, InternalError, None),
        (502, InternalError, None),
    ],
)
def test_update_errors(in_app, status, error, message):
    in_app.session_with_retries.answer(status, {"detail": "x"})
    with pytest.raises(error) as info:
        API()._update_conversation_exchange("m", workspace_id=7, entity_id=11, exchange_id=21)
    assert type(info.value) is error
    assert info.value.args == (() if message is None else (message,))


# ------------------------------------------------------------------ messages


def test_messages_run_oldest_first_without_a_pending_answer(in_app):
    # The platform lists the newest exchange first; B has no response yet.
    in_app.session_with_retries.answer(200, page([exchange_json("B?", None), exchange_json("A?", "A.")]))
    messages = API()._get_conversation(21).get_messages()
    assert messages == [
        {"role": "user", "content": "A?"},
        {"role": "assistant", "content": "A."},
        {"role": "user", "content": "B?"},
    ]
    assert in_app.session_with_retries.calls[0][2]["params"] == {"limit": 100, "offset": 0, "latest_exchange": 21}


def test_messages_of_an_empty_chat_field(in_app):
    in_app.session_with_retries.answer(200, page([]))
    assert API()._get_conversation(21).get_messages() == []


def test_messages_keep_an_empty_answer_that_is_not_last(in_app):
    in_app.session_with_retries.answer(200, page([exchange_json("B?", "B."), exchange_json("A?", "")]))
    assert [m["content"] for m in API()._get_conversation(21).get_messages()] == ["A?", "", "B?", "B."]


def test_messages_walk_every_page(in_app):
    newest_first = [exchange_json(f"q{i}", f"a{i}") for i in range(150, 0, -1)]
    in_app.session_with_retries.answer(200, page(newest_first[:100], 150)).answer(200, page(newest_first[100:], 150))
    messages = API()._get_conversation(21).get_messages()
    assert [kw["params"]["offset"] for _, _, kw in in_app.session_with_retries.calls] == [0, 100]
    assert len(messages) == 300
    assert messages[:2] == [{"role": "user", "content": "q1"}, {"role": "assistant", "content": "a1"}]
    assert messages[-1] == {"role": "assistant", "content": "a150"}


def test_messages_use_the_overridable_exchange_listing():
    class Conversation(ChatConversation):
        def _list_exchanges(self) -> Iterator[_ConversationExchange]:
            yield _ConversationExchange([{"text": "2"}], [{"text": "two"}])
            yield _ConversationExchange([{"text": "1"}], [{"text": "one"}])

    conversation = Conversation(api=None, workspace_id=1, entity_id=2, latest_exchange_id=3)
    assert [m["content"] for m in conversation.get_messages()] == ["1", "one", "2", "two"]


# ------------------------------------------------------------------ writing the response


class Clock:
    """Simulated wall-clock time, read by the client through its `time` module."""

    def __init__(self, start: float):
        self.now = start

    def time(self) -> float:
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock(1_700_000_000.0)
    monkeypatch.setattr(portal_api, "time", types.SimpleNamespace(time=c.time, sleep=None))
    return c


@pytest.fixture
def answering(in_app):
    """Every request is answered with 200."""
    session = in_app.session_with_retries
    session.default = session.answer(200, {}).answers.popleft()
    return session


def stream(clock: Clock, timeline: List[tuple]) -> Iterator[Any]:
    """Yields each chunk at its time (seconds after the start)."""
    start = clock.now
    for at, chunk in timeline:
        clock.now = start + at
        yield chunk


@pytest.mark.parametrize(
    "timeline,snapshots",
    [
        # Three quick pieces: the first at once, the whole text at the end.
        ([(0.000, "Th"), (0.002, "e be"), (0.004, "am")], ["Th", "The beam"]),
        # One second apart: a snapshot after every piece, and the final text again.
        ([(0.0, "a"), (1.0, "b"), (2.0, "c")], ["a", "ab", "abc", "abc"]),
        # Half-second gate: pieces within 0.5 s of the last snapshot are only gathered.
        ([(0.0, "a"), (0.3, "b"), (0.6, "c"), (0.9, "d"), (1.2, "e")], ["a", "abc", "abcde", "abcde"]),
        # Exactly half a second is enough.
        ([(0.0, "a"), (0.5, "b")], ["a", "ab", "ab"]),
        # Pieces that are not text are converted.
        ([(0.0, 4), (1.0, 2.5), (1.1, None)], ["4", "42.5", "42.5None"]),
        # An empty stream still writes the (empty) response.
        ([], [""]),
    ],
)
def test_streamed_response_snapshots(in_app, answering, clock, timeline, snapshots):
    API()._get_conversation(21)._set_response(stream(clock, timeline))
    assert patch_bodies(answering) == snapshots
    assert {url for _, url, _ in answering.calls} == {EXCHANGES + "21/"}


def test_first_piece_is_sent_at_once_whatever_the_clock(in_app, answering, monkeypatch):
    # A clock that starts at zero (a patched or monotonic time source) must not hold back
    # the first piece.
    c = Clock(0.0)
    monkeypatch.setattr(portal_api, "time", types.SimpleNamespace(time=c.time))
    API()._get_conversation(21)._set_response(stream(c, [(0.0, "a"), (0.1, "b")]))
    assert patch_bodies(answering) == ["a", "ab"]


def test_gate_counts_from_the_end_of_the_last_update(in_app, clock):
    # An update that takes 0.4 s leaves only 0.1 s of gathering before the next one.
    session = in_app.session_with_retries
    original = session.patch

    def slow_patch(url: str, **kwargs: Any) -> Any:
        clock.now += 0.4
        return original(url, **kwargs)

    session.patch = slow_patch
    session.default = session.answer(200, {}).answers.popleft()
    API()._get_conversation(21)._set_response(stream(clock, [(0.0, "a"), (0.7, "b"), (1.0, "c")]))
    # "a" is sent at 0.0 and done at 0.4, so "b" at 0.7 is only gathered; "c" at 1.0 is sent.
    assert patch_bodies(session) == ["a", "abc", "abc"]


def test_a_text_response_is_one_update(in_app, answering, clock):
    API()._get_conversation(21)._set_response("The whole answer.")
    assert patch_bodies(answering) == ["The whole answer."]


def test_a_list_of_pieces_is_a_stream(in_app, answering, clock):
    API()._get_conversation(21)._set_response(["x", "y"])
    assert patch_bodies(answering) == ["x", "xy"]


@pytest.mark.parametrize("bad", [42, None, 3.5])
def test_a_response_that_is_not_iterable_is_refused(in_app, answering, bad):
    with pytest.raises(ValueError) as info:
        API()._get_conversation(21)._set_response(bad)
    assert str(info.value) == "Provided response is not a valid string, or string iterable"
    assert info.value.__cause__ is None
    assert answering.calls == []


def test_a_failing_stream_is_reported_after_the_earlier_snapshots(in_app, answering, clock):
    def pieces() -> Iterator[str]:
        yield "partial"
        clock.now += 1
        yield " more"
        raise RuntimeError("model went away")

    with pytest.raises(ValueError) as info:
        API()._get_conversation(21)._set_response(pieces())
    assert str(info.value) == "Provided response is not a valid string, or string iterable"
    assert type(info.value.__cause__) is RuntimeError
    assert str(info.value.__cause__) == "model went away"
    # What was sent stays; the failed stream's text is not written as if complete.
    assert patch_bodies(answering) == ["partial", "partial more"]


def test_an_interrupt_in_the_stream_is_not_wrapped(in_app, answering, clock):
    def pieces() -> Iterator[str]:
        yield "a"
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        API()._get_conversation(21)._set_response(pieces())
    assert patch_bodies(answering) == ["a"]


def test_update_errors_are_not_wrapped(in_app, clock):
    in_app.session_with_retries.answer(200, {}).answer(404, {})

    with pytest.raises(ResourceNotFoundError):
        API()._get_conversation(21)._set_response(stream(clock, [(0.0, "a"), (1.0, "b")]))
    assert patch_bodies(in_app.session_with_retries) == ["a", "ab"]


def test_updates_go_through_the_overridable_client_method(clock):
    sent: List[tuple] = []

    class Client:
        def _update_conversation_exchange(self, message: str, **kwargs: Any) -> None:
            sent.append((message, kwargs))

    conversation = ChatConversation(api=Client(), workspace_id=4, entity_id=5, latest_exchange_id=6)
    conversation._set_response("done")
    assert sent == [("done", {"workspace_id": 4, "entity_id": 5, "exchange_id": 6})]


def test_a_long_stream_sends_few_updates(in_app, answering, clock):
    # 10,000 pieces over 10 simulated seconds: about two updates a second, and the text
    # arrives whole.
    timeline = [(i / 1000, "x") for i in range(10_000)]
    API()._get_conversation(21)._set_response(stream(clock, timeline))
    bodies = patch_bodies(answering)
    assert 20 <= len(bodies) <= 22
    assert bodies[-1] == "x" * 10_000
    assert all(len(a) < len(b) for a, b in zip(bodies, bodies[1:-1]))


# ------------------------------------------------------------------ references


def leak_cases(in_app: Any, clock: Clock) -> dict:
    from leakcheck import expect_error

    session = in_app.session_with_retries
    conversation = API()._get_conversation(21)

    def failing_stream() -> Iterator[str]:
        yield "a"
        raise RuntimeError("x")

    def messages() -> None:
        in_app.api_local_cache.clear()
        session.answer(200, page([exchange_json("B?", None), exchange_json("A?", "A.")]))
        conversation.get_messages()

    return {
        "stream": lambda: conversation._set_response(stream(clock, [(0.0, "a"), (1.0, 2), (1.1, "c")])),
        "failing_stream": lambda: expect_error(lambda: conversation._set_response(failing_stream()), ValueError),
        "not_iterable": lambda: expect_error(lambda: conversation._set_response(42), ValueError),
        "update_error": lambda: expect_error(lambda: conversation._set_response(stream(clock, [(0.0, "a")])),
                                             BadRequestError),
        "messages": messages,
        "repr": lambda: repr(conversation),
    }


@pytest.mark.parametrize("name", ["stream", "failing_stream", "not_iterable", "update_error", "messages", "repr"])
def test_no_reference_leak(in_app, clock, name):
    from leakcheck import assert_no_leak

    session = in_app.session_with_retries
    session.default = session.answer(400 if name == "update_error" else 200, {}).answers.popleft()
    step = leak_cases(in_app, clock)[name]

    def operation() -> None:
        step()
        session.calls.clear()

    assert_no_leak(operation)
