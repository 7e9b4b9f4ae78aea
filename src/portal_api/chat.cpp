// Chat fields: `_ConversationExchange` (one prompt and its response),
// `ChatConversation` (the history of one chat field as model messages, and the
// writing of the latest response, also while it is being generated) and the
// `_API` methods that list and update exchanges.
#include "portal_api.hpp"

namespace portal {

using pyclass::check;
using pyclass::ClassBuilder;
using pyclass::getattr;
using pyclass::setattr;

namespace {

// Minimum time between two intermediate updates of a streamed response, in seconds.
constexpr double kUpdateInterval = 0.5;

// One message serves both failures of conversation_set_response: a response that is neither a
// string nor iterable, and a stream that raises while it is being read.
constexpr const char* kNotAResponse = "Provided response is not a valid string, or string iterable";

// Python's `mapping[key]` for any object with item access, so it reads both dicts parsed from JSON
// and the content-part dicts.
nb::object item(nb::handle mapping, PyObject* key) { return check(PyObject_GetItem(mapping.ptr(), key)); }

// Prompt and response are stored as lists of content parts, and only the text of the part at index
// 0 is read, so later parts are ignored. An empty list makes PySequence_GetItem fail with
// IndexError.
nb::object first_text(nb::handle parts) {
    nb::object first = check(PySequence_GetItem(parts.ptr(), 0));
    return item(first, names::text);
}

// {"role": role, "content": content}
nb::object message(PyObject* role_, nb::handle content_) {
    nb::dict m;
    m[tnames::role] = nb::handle(role_);
    m[tnames::content] = content_;
    return m;
}

// Raises ValueError(message) with `cause` as its cause, as `raise ... from cause`.
[[noreturn]] void raise_value_error_from(nb::handle cause) {
    // The ValueError is built as an instance, not raised with PyErr_SetString, so that cause and
    // context can be set on it before it becomes the pending error.
    nb::object exc = check(PyObject_CallOneArg(PyExc_ValueError, nb::str(kNotAResponse).ptr()));
    // PyException_SetCause and PyException_SetContext each steal a reference, so each call gets
    // its own fresh reference to `cause`. Setting both gives the same state as `raise
    // ValueError(...) from cause` inside an except block.
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    // Passing an instance of the exception type makes that very instance the pending error.
    // pyclass::rethrow must not return, because this function is declared [[noreturn]].
    PyErr_SetObject(PyExc_ValueError, exc.ptr());
    pyclass::rethrow();
}

// Takes the pending exception as a normalised exception object.
nb::object fetch_exception() {
    PyObject *type, *value, *traceback;
    // PyErr_Fetch clears the pending error and hands over all three references. Normalising turns
    // a raw type and value pair into an exception instance.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // The traceback is attached to the instance so it survives once the separate type and
    // traceback references are dropped below. Ownership of `value` passes to the returned object.
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
}

// ------------------------------------------------------------ _ConversationExchange

nb::object exchange_init(Function&, Args a) {
    // Prompt and response are stored unchanged; first_text later expects each to be a list of
    // dicts with a text entry.
    setattr(a[0], tnames::prompt, a[1]);
    setattr(a[0], tnames::response, a[2]);
    return nb::none();
}

nb::object exchange_from_json(Function&, Args a) {
    // Class method: a[0] is the class itself, so a subclass builds instances of its own type. A
    // JSON object without a prompt or response key makes `item` fail.
    nb::handle cls = a[0], response_json = a[1];
    nb::object prompt_ = item(response_json, tnames::prompt);
    nb::object response_ = item(response_json, tnames::response);
    return pyclass::call(cls, {prompt_.ptr(), response_.ptr()});
}

nb::object exchange_to_llm_format(Function&, Args a) {
    nb::handle self = a[0];
    nb::object prompt_ = getattr(self, tnames::prompt);
    nb::object user_text = first_text(prompt_);
    nb::object response_ = getattr(self, tnames::response);
    // A falsy response, such as None or an empty list, gives "" as the assistant text. An
    // unanswered exchange therefore still yields two messages, and get_messages drops the trailing
    // empty one.
    nb::object assistant_text = pyclass::truthy(response_) ? first_text(response_) : nb::str("");
    nb::list out;
    out.append(message(tnames::user, user_text));
    out.append(message(tnames::assistant, assistant_text));
    return out;
}

// ------------------------------------------------------------ ChatConversation

constexpr const char* kConversationDoc =
    "Do not instantiate this class directly, it is created by the API.\n\n"
    "The chat field of an entity: its history as messages in the format that language-model\n"
    "libraries expect, and the response of its latest exchange, which the app writes.";

nb::object conversation_init(Function&, Args a) {
    nb::handle self = a[0];
    // The four values are stored without checks. The ids are later used only as request keyword
    // arguments.
    setattr(self, names::_api, a[1]);
    setattr(self, names::_workspace_id, a[2]);
    setattr(self, tnames::_entity_id, a[3]);
    setattr(self, tnames::_latest_exchange_id, a[4]);
    return nb::none();
}

nb::object conversation_repr(Function&, Args a) {
    nb::handle self = a[0];
    nb::object cls_name = getattr(getattr(self, names::__class__), names::__name__);
    nb::object latest = getattr(self, tnames::_latest_exchange_id);
    // Uses the runtime class name, so a subclass shows its own name. For example:
    // ChatConversation(latest_exchange_id=42).
    return pyclass::format("%S(latest_exchange_id=%S)", cls_name.ptr(), latest.ptr());
}

nb::object conversation_list_exchanges(Function& fn, Args a) {
    nb::handle self = a[0];
    nb::object api_ = getattr(self, names::_api);
    nb::object page_function = getattr(api_, tnames::_list_conversation_exchanges);
    nb::dict kwargs;
    kwargs[names::workspace_id] = getattr(self, names::_workspace_id);
    kwargs[names::entity_id] = getattr(self, tnames::_entity_id);
    kwargs[tnames::latest_exchange_id] = getattr(self, tnames::_latest_exchange_id);
    // Nothing is requested here. The bound page function and the three ids are handed to the
    // paginating helper, and whatever that helper returns is returned unchanged.
    nb::object args = nb::make_tuple(page_function);
    return check(PyObject_Call(G(fn, names::_iter_paginated_response).ptr(), args.ptr(), kwargs.ptr()));
}

// The server lists the newest exchange first; messages run from the oldest on. An
// exchange whose response is not written yet contributes its prompt only.
nb::object conversation_get_messages(Function&, Args a) {
    nb::object exchanges_iter = pyclass::call_method(a[0], tnames::_list_exchanges, {});
    // The whole iterator is collected into a list so it can be walked backwards. As a result,
    // every page is requested before any message is built.
    nb::object exchanges = check(PySequence_List(exchanges_iter.ptr()));
    nb::list out;
    // Walking from the last index down to 0 reverses the newest-first order. For example,
    // exchanges [x3, x2, x1] give the messages of x1, then x2, then x3.
    for (Py_ssize_t i = PyList_GET_SIZE(exchanges.ptr()) - 1; i >= 0; --i) {
        // The list is this function's own: no other code can change it.
        nb::object exchange = nb::borrow(PyList_GET_ITEM(exchanges.ptr(), i));
        nb::object formatted = pyclass::call_method(exchange, tnames::to_llm_format, {});
        nb::object it = check(PyObject_GetIter(formatted.ptr()));
        // PyIter_Next returns null both at the end and on error, so the PyErr_Occurred test after
        // the loop tells the two apart. Each item is a new reference, and PyList_Append keeps its
        // own.
        while (PyObject* m = PyIter_Next(it.ptr())) {
            int rc = PyList_Append(out.ptr(), m);
            Py_DECREF(m);
            // The status is checked only after the DECREF, so the item is released even when the
            // append failed.
            check(rc);
        }
        if (PyErr_Occurred()) pyclass::rethrow();
    }
    Py_ssize_t n = PyList_GET_SIZE(out.ptr());
    // Only the final message is examined. Example: (p1, r1) then (p2, unanswered) gives user p1,
    // assistant r1, user p2, assistant "", and that last message is removed, leaving 3. An empty
    // answer earlier in the list stays.
    if (n > 0) {
        nb::object last_content = item(nb::borrow(PyList_GET_ITEM(out.ptr(), n - 1)), tnames::content);
        nb::str empty("");
        int is_empty = PyObject_RichCompareBool(last_content.ptr(), empty.ptr(), Py_EQ);
        // PyObject_RichCompareBool returns -1 on error, so that case is handled before the result
        // is used as a truth value.
        if (is_empty < 0) pyclass::rethrow();
        if (is_empty) check(PyList_SetSlice(out.ptr(), n - 1, n, nullptr));
    }
    return out;
}

double now(Function& fn) {
    nb::object t = pyclass::call_method(G(fn, tnames::time), tnames::time, {});
    // PyFloat_AsDouble reports failure as -1.0 with a pending error. A clock value of -1.0 alone
    // is therefore not treated as an error.
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) pyclass::rethrow();
    return v;
}

// Writes the response of the latest exchange. A text is sent at once. A stream of text
// pieces is sent as growing snapshots of the whole text so far: the first piece at
// once, then at most one snapshot per half second (nothing ever waits: pieces that
// arrive sooner are only gathered), and always the complete text when the stream ends.
nb::object conversation_set_response(Function& fn, Args a) {
    nb::handle self = a[0], response_ = a[1];
    nb::object api_ = getattr(self, names::_api);
    nb::object update = getattr(api_, tnames::_update_conversation_exchange);
    // The ids are read once, so every update sent by this call targets the same exchange.
    nb::object ws = getattr(self, names::_workspace_id);
    nb::object eid = getattr(self, tnames::_entity_id);
    nb::object xid = getattr(self, tnames::_latest_exchange_id);
    // The keyword-name tuple is built once and reused by every call. The text goes positionally;
    // the three ids go by keyword.
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "exchange_id"});
    auto send = [&](nb::handle text_) { pyclass::call(update, {text_.ptr(), ws.ptr(), eid.ptr(), xid.ptr()}, kw); };

    // A string is iterable too. Without this test a text would be streamed one character at a
    // time.
    if (PyUnicode_Check(response_.ptr())) {
        send(response_);
        return nb::none();
    }
    PyObject* raw_iter = PyObject_GetIter(response_.ptr());
    if (!raw_iter) {
        // Only TypeError means "not iterable"; any other error from PyObject_GetIter propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) pyclass::rethrow();
        // Not iterable: the TypeError stays the context, not the cause.
        nb::object type_error = fetch_exception();
        nb::object exc = check(PyObject_CallOneArg(PyExc_ValueError, nb::str(kNotAResponse).ptr()));
        // Setting only the context gives a traceback that shows the TypeError as having occurred
        // while the ValueError was being handled, not as its direct cause.
        PyException_SetContext(exc.ptr(), type_error.release().ptr());
        PyErr_SetObject(PyExc_ValueError, exc.ptr());
        pyclass::rethrow();
    }
    nb::object chunks = nb::steal(raw_iter);

    nb::object result = nb::str("");
    double last_update = 0.0;
    // While sent_any is false, the first piece is sent at once, whatever the time.
    bool sent_any = false;
    for (;;) {
        PyObject* chunk_raw = PyIter_Next(chunks.ptr());
        if (!chunk_raw) {
            if (!PyErr_Occurred()) break;
            // Only Exception subclasses are wrapped in the ValueError; other errors, such as
            // KeyboardInterrupt, propagate as they are. Snapshots already sent stay on the server,
            // and no final update is made.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) pyclass::rethrow();
            nb::object cause = fetch_exception();
            raise_value_error_from(cause);
        }
        nb::object chunk = nb::steal(chunk_raw);
        // Pieces that are not strings go through str(), so an int 5 adds "5".
        nb::object piece = pyclass::str(chunk);
        // In place while nothing else holds the text, a new string otherwise.
        PyObject* joined = result.release().ptr();
        PyUnicode_Append(&joined, piece.ptr());
        result = check(joined);
        // Example: pieces at t = 0.0, 0.2 and 0.6. The first is sent; the one at 0.2 is only
        // appended, since 0.2 is under 0.5; the one at 0.6 sends all three. last_update is read
        // after the send, so the interval counts from the end of the previous request.
        if (sent_any && now(fn) - last_update < kUpdateInterval) continue;
        send(result);
        sent_any = true;
        last_update = now(fn);
    }
    // Runs even when the last snapshot already held the full text. An empty iterable therefore
    // sends "" once.
    send(result);
    return nb::none();
}

// ------------------------------------------------------------ _API methods

nb::object get_conversation(Function& fn, Args a) {
    nb::handle self = a[0], latest = a[1];
    nb::object ctx = context(fn);
    // An explicit id wins only when it is truthy; 0 or None falls back to the context. If both are
    // falsy, ValueError is raised, workspace first.
    nb::object ws = pyclass::truthy(a[2]) ? nb::borrow(a[2]) : getattr(ctx, names::workspace_id);
    nb::object eid = pyclass::truthy(a[3]) ? nb::borrow(a[3]) : getattr(ctx, names::entity_id);
    if (!pyclass::truthy(ws))
        pyclass::raise(PyExc_ValueError, "`workspace_id` is required if API is initiated outside of a PLINTH app.");
    if (!pyclass::truthy(eid))
        pyclass::raise(PyExc_ValueError, "`entity_id` is required if API is initiated outside of a PLINTH app.");
    static PyObject* kw = pyclass::kwnames({"api", "workspace_id", "entity_id", "latest_exchange_id"});
    // The conversation is built by keyword, so the ids are passed through without any request.
    return pyclass::call(G(fn, tnames::ChatConversation), {self.ptr(), ws.ptr(), eid.ptr(), latest.ptr()}, kw);
}

// _list_conversation_exchanges(self, *, workspace_id, entity_id, limit, offset, latest_exchange_id)
nb::object list_conversation_exchanges(Function& fn, Args a) {
    nb::handle self = a[0], ws = a[1], eid = a[2];
    nb::dict params_;
    // limit, offset and the latest exchange id are forwarded unchanged as query parameters.
    params_[names::limit] = nb::handle(a[3]);
    params_[names::offset] = nb::handle(a[4]);
    params_[tnames::latest_exchange] = nb::handle(a[5]);
    nb::object response =
        http_get(fn, self, pyclass::format("workspaces/%S/entities/%S/chatfield_exchanges/", ws.ptr(), eid.ptr()),
                 params_);
    long status = status_of(response);
    // 403 and 404 give the same error, so a missing chat field and missing permission cannot be
    // told apart by the caller.
    if (status == 403 || status == 404)
        pyclass::raise_with(G(fn, names::ResourceNotFoundError),
                            pyclass::format("Could not obtain chat-field exchanges within entity %S, workspace %S, or "
                                            "you do not have permission to access",
                                            eid.ptr(), ws.ptr()));
    // Any other status that is not 200 raises InternalError without a message.
    if (status != 200) pyclass::raise_bare(G(fn, names::InternalError));
    nb::object body = pyclass::call_method(response, names::json, {});
    nb::object total = item(body, names::count);
    nb::object results_ = item(body, names::results);
    // Each entry of the results list is turned into an exchange through the class's from_json.
    nb::object factory = getattr(G(fn, tnames::_ConversationExchange), names::from_json);
    nb::list exchanges;
    nb::object it = check(PyObject_GetIter(results_.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        exchanges.append(pyclass::call(factory, {entry.ptr()}));
    }
    if (PyErr_Occurred()) pyclass::rethrow();
    // The count taken from the body is returned beside the exchanges of this one page.
    return nb::make_tuple(total, exchanges);
}

// _update_conversation_exchange(self, message, *, workspace_id, entity_id, exchange_id)
nb::object update_conversation_exchange(Function& fn, Args a) {
    nb::handle self = a[0], message_ = a[1], ws = a[2], eid = a[3], xid = a[4];
    // The host is used as a plain prefix with no separator added. Since the path has no leading
    // slash, the host must end with one.
    nb::object url = check(PyNumber_Add(
        getattr(self, names::host).ptr(),
        pyclass::format("workspaces/%S/entities/%S/chatfield_exchanges/%S/", ws.ptr(), eid.ptr(), xid.ptr()).ptr()));
    nb::dict part;
    part[names::text] = message_;
    nb::list parts;
    parts.append(part);
    nb::dict body;
    // The body has the shape {"response": [{"text": message}]}, the same part-list shape that
    // first_text reads back.
    body[tnames::response] = parts;

    nb::object session_ = getattr(context(fn), names::session_with_retries);
    nb::object headers_ = getattr(self, names::_headers);
    nb::object timeout_ = G(fn, names::_REQUEST_TIMEOUT);
    static PyObject* kw = pyclass::kwnames({"headers", "json", "timeout"});
    // The URL goes positionally; headers, json and timeout go by keyword.
    nb::object response =
        pyclass::call_method(session_, tnames::patch, {url.ptr(), headers_.ptr(), body.ptr(), timeout_.ptr()}, kw);
    long status = status_of(response);
    // 200 is success, 400 raises BadRequestError, and 403 or 404 raises ResourceNotFoundError. Any
    // other status ends in InternalError.
    if (status == 200) return nb::none();
    if (status == 400)
        pyclass::raise_with(G(fn, names::BadRequestError),
                            pyclass::format("Could not update chat-field exchange with id %S within entity %S, "
                                            "workspace %S",
                                            xid.ptr(), eid.ptr(), ws.ptr()));
    if (status == 403 || status == 404)
        pyclass::raise_with(G(fn, names::ResourceNotFoundError),
                            pyclass::format("Could not update chat-field exchange with id %S within entity %S, "
                                            "workspace %S, or you do not have permission to access",
                                            xid.ptr(), eid.ptr(), ws.ptr()));
    pyclass::raise_bare(G(fn, names::InternalError));
}

}  // namespace

void build_chat(nb::module_& m) {
    // The documentation strings given here become the Python-visible docstrings of each class and
    // method.
    ClassBuilder exchange(m, "_ConversationExchange", {},
                          "One exchange of a chat field: the user's prompt and the assistant's response, each\n"
                          "the list of content parts that the platform stores (only the first part is used).");
    exchange.def({"__init__", exchange_init, "self, prompt, response"})
        .def_classmethod({"from_json", exchange_from_json, "cls, response_json: dict",
                          "Build the exchange from one JSON object of the platform."})
        .def({"to_llm_format", exchange_to_llm_format, "self",
              "The exchange as two messages: the user's prompt and the assistant's response (empty text\n"
              "while the response is not written).",
              "list[dict]"})
        .finish();

    ClassBuilder conversation(m, "ChatConversation", {}, kConversationDoc);
    conversation
        .def({"__init__", conversation_init, "self, *, api, workspace_id, entity_id, latest_exchange_id"})
        .def({"get_messages", conversation_get_messages, "self",
              "The history of the chat field, oldest first, as messages with the keys \"role\" (\"user\" or\n"
              "\"assistant\") and \"content\". A prompt whose response is not written yet ends the list\n"
              "without an empty assistant message; a chat field without exchanges gives an empty list.",
              "list[dict[str, str]]"})
        .def({"_set_response", conversation_set_response, "self, response: Union[Iterable[str], str]",
              "Write the response of the latest exchange.\n\n"
              "A text is sent at once. An iterable of text pieces (a model's stream) is sent while it is\n"
              "produced, as snapshots of the whole text so far: the first piece at once, then at most one\n"
              "snapshot every half second, and the complete text when the stream ends. Pieces that are\n"
              "not text are converted with ``str``.\n\n"
              ":raises ValueError: the response is neither a text nor iterable, or the stream failed\n"
              "    (the stream's error is the cause).",
              "None"})
        .def({"_list_exchanges", conversation_list_exchanges, "self",
              "Iterate over all exchanges of the chat field, in the platform's order (newest first),\n"
              "requesting them page by page.",
              "Iterator[_ConversationExchange]"})
        .def({"__repr__", conversation_repr, "self"})
        .finish();
}

void add_chat_methods(ClassBuilder& api, nb::handle memoize) {
    // Only _list_conversation_exchanges is wrapped by `memoize`. Per its docstring, repeated page
    // requests can be answered from the response cache, while each update is sent as a PATCH
    // request.
    api.def({"_get_conversation", get_conversation,
             "self, latest_exchange_id: int, *, workspace_id: int = None, entity_id: int = None",
             "Get the chat field whose latest exchange has id `latest_exchange_id`; no request is sent.\n\n"
             ":param workspace_id: defaults to the workspace of the app.\n"
             ":param entity_id: defaults to the entity of the app.",
             "ChatConversation"})
        .def_decorated({"_list_conversation_exchanges", list_conversation_exchanges,
                        "self, *, workspace_id: int, entity_id: int, limit: int, offset: int, "
                        "latest_exchange_id: int",
                        "Request one page of the exchanges of a chat field, up to the exchange with id\n"
                        "`latest_exchange_id` (answered from the response cache when possible).",
                        "Tuple[int, List[_ConversationExchange]]"},
                       memoize)
        .def({"_update_conversation_exchange", update_conversation_exchange,
              "self, message: str, *, workspace_id: int, entity_id: int, exchange_id: int",
              "Store `message` as the response of the exchange with id `exchange_id`.\n\n"
              ":raises BadRequestError: the platform rejected the update.\n"
              ":raises ResourceNotFoundError: the exchange could not be found, or no permission.",
              "None"});
}

}  // namespace portal
