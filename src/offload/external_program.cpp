// _JobContent and ExternalProgram: the job protocol with a platform worker.
//
// execute() creates a job on the integration's queue, uploads its input (JSON,
// or a file the subclass streamed), starts it, polls it with the host
// package's wait times until the worker reports or the time limit passes,
// maps the worker's error reports onto exceptions and keeps the result.
// Every host service, the clock and sleep are looked up on the module when
// they are used, and the hooks are called through `self`, so subclasses,
// tests and mocks take effect.
#include "offload.hpp"

namespace offload {

using pyclass::check;

namespace {

// Each name in this list becomes a global `s_<name>` holding the interned Python string of the
// same spelling. Adding a name here both declares it and interns it in init_names(), so the list
// is the single place to extend when the code needs a new attribute, method, keyword or module
// member.
#define OFFLOAD_EP_NAMES(X)                                                                                           \
    X(_data)                                                                                                          \
    X(_serialize) X(_generate_job_content) X(_write_job_content) X(_job_content) X(_get_job_content)                  \
        X(_upload_job_content) X(_handle_execution_error) X(_handle_generic_error) X(_get_result_content)             \
            X(_multipart_job_content) X(_queue_name) X(_version) X(_result_content) X(version) X(execution_timeout)   \
                X(timeout) X(upload_url) X(upload_data) X(job_content) X(headers) X(data) X(files) X(file) X(json)    \
                    X(dumps) X(loads) X(encode) X(decode) X(content) X(content_type) X(status_code) X(post) X(get)    \
                        X(open) X(open_binary) X(encoding) X(write) X(read) X(seek) X(tell) X(base64) X(b64encode)    \
                            X(time) X(sleep) X(info) X(error) X(logger) X(_Context) X(job_token) X(session)           \
                                X(session_with_retries) X(File) X(_MultipartEncoder) X(_get_api_endpoint)             \
                                    X(_get_requests_authorization_header) X(_get_requests_user_agent_header)          \
                                        X(_get_wait_times_for_stepwise_polling) X(minimum_interval) X(ExecutionError) \
                                            X(_StreamedDict) X(from_url) X(status) X(message) X(result_url) X(detail) \
                                                X(id) X(get_value_as_file) X(base64_decode) X(_get_file_body)         \
                                                    X(RESULT_CONTENT_NOT_PRESENT) X(__class__) X(__name__)            \
                                                        X(__enter__) X(__exit__)

// Expands to one `PyObject* s_<name>;` declaration per listed name. The pointers stay null until
// init_names() runs.
#define OFFLOAD_EP_DECLARE(n) PyObject* s_##n;
OFFLOAD_EP_NAMES(OFFLOAD_EP_DECLARE)
#undef OFFLOAD_EP_DECLARE
PyObject *s_Content_Type, *s_utf8, *s_SUCCESS, *s_scia, *s_idearcs, *s_jobs, *s_slash, *s_start, *s_open_brace;

// Must run before any function below is called, because every lookup uses these pointers.
// build_external_program() calls it first for that reason. The strings are never released here, so
// they live as long as the process.
void init_names() {
// `#n` stringizes the macro argument, so the Python text always matches the C++ suffix: `s__data`
// holds "_data" and `s___exit__` holds "__exit__".
#define OFFLOAD_EP_INIT(n) s_##n = pyclass::intern(#n);
    OFFLOAD_EP_NAMES(OFFLOAD_EP_INIT)
#undef OFFLOAD_EP_INIT
    s_Content_Type = pyclass::intern("Content-Type");
    s_utf8 = pyclass::intern("utf-8");
    s_SUCCESS = pyclass::intern("SUCCESS");
    s_scia = pyclass::intern("scia");
    s_idearcs = pyclass::intern("idearcs");
    // These URL pieces are joined by concat(). For example, endpoint + "jobs/" + queue + "/" + id
    // + "/start/" gives the start URL.
    s_jobs = pyclass::intern("jobs/");
    s_slash = pyclass::intern("/");
    s_start = pyclass::intern("/start/");
    s_open_brace = pyclass::intern("{");
}

// Every request of the job protocol waits at most this many seconds for an answer.
constexpr long kRequestTimeout = 10;
// Pause between starting a job and its first poll, in seconds.
constexpr double kStartPause = 0.5;
// Bytes per read in _write_file_content_to_file: a multiple of 3, so that the
// base64 text of consecutive chunks joins to the base64 text of the whole file.
constexpr long kCopyChunk = 59049;

// Resolves `name` at each call instead of caching it, so an object replaced on the module after
// import (for example by a test) is the one used.
nb::object G(Function& fn, PyObject* name) { return pyclass::global(fn, name); }

// `raise exc` for an exception instance (or, like the statement, a class).
[[noreturn]] void raise_instance(nb::handle exc) {
    // This follows the `raise` statement. For an instance its own type is set, and a class is
    // raised with no arguments. Anything else gives the statement's TypeError.
    if (PyExceptionInstance_Check(exc.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    else if (PyExceptionClass_Check(exc.ptr()))
        PyErr_SetNone(exc.ptr());
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    // Throws the error just set. This is what makes the function [[noreturn]].
    pyclass::rethrow();
}

// `a == b` can run arbitrary `__eq__` code that raises. A result of -1 means a Python error is
// pending, and that error is thrown.
bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) pyclass::rethrow();
    return r == 1;
}

// Starts from an empty str and applies `+` to each part, so the result is a str. A part that is
// not a str raises Python's own TypeError.
nb::object concat(std::initializer_list<PyObject*> parts) {
    nb::object out = nb::steal(PyUnicode_FromString(""));
    if (!out.is_valid()) pyclass::rethrow();
    for (PyObject* p : parts) out = check(PyNumber_Add(out.ptr(), p));
    return out;
}

// `str(o)`, used to put ids, versions, timeouts and wait times into URLs and messages.
nb::object text_of(nb::handle o) { return pyclass::str(o); }

// `container[key]`, so a missing member raises KeyError and a non-subscriptable reply raises
// TypeError, just as Python code would.
nb::object item(nb::handle container, PyObject* key) { return check(PyObject_GetItem(container.ptr(), key)); }

// `response.status_code == code`, compared as Python compares (a status that is
// not an int, e.g. from a mock, is simply unequal).
bool status_is(nb::handle status, long code) {
    // The expected code is built as a Python int so that the comparison goes through `==`. This
    // lets a mocked response decide equality itself.
    nb::object expected = check(PyLong_FromLong(code));
    return equals(status, expected);
}

// Reads `response.status_code` through attribute lookup, so any object with that attribute works.
nb::object status_of(nb::handle response) { return pyclass::getattr(response, s_status_code); }

// next(iterator), with the built-in's TypeError for an object that is not an iterator.
nb::object next_of(nb::handle iterator) {
    // Checked first because PyIter_Next requires a real iterator. This gives the same message the
    // built-in next() gives.
    if (!PyIter_Check(iterator.ptr()))
        pyclass::raise_with(nb::handle(PyExc_TypeError),
                            pyclass::format("'%s' object is not an iterator", Py_TYPE(iterator.ptr())->tp_name));
    PyObject* item = PyIter_Next(iterator.ptr());
    // NULL with no error set means the iterator is exhausted. StopIteration is set, as `next(it)`
    // without a default does, so running out of wait times ends execute() with StopIteration.
    if (!item) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        pyclass::rethrow();
    }
    return nb::steal(item);
}

// `with manager as value: body(value)`, with the statement's exception rules:
// __exit__ sees the body's exception and may swallow it by returning true.
template <typename Body>
void with(nb::handle manager, Body&& body) {
    // `__exit__` is looked up before `__enter__` is called, in the same order as the `with`
    // statement. A manager without `__exit__` therefore fails before it is entered.
    nb::object exit = pyclass::getattr(manager, s___exit__);
    nb::object value = pyclass::call_method(manager, s___enter__, {});
    try {
        // The body receives the value returned by `__enter__`, not the manager. For example,
        // File.open() returns the writer handed to the lambda.
        body(value);
    } catch (nb::python_error& e) {
        // `__exit__` receives (type, value, traceback) of the body's Python exception. None stands
        // in when no traceback is attached.
        nb::object exc = nb::borrow(e.value());
        nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
        nb::object tb = e.traceback();
        PyObject* r = PyObject_CallFunctionObjArgs(exit.ptr(), type.ptr(), exc.ptr(),
                                                   tb.is_valid() ? tb.ptr() : Py_None, nullptr);
        if (!r) {
            // An error of __exit__ replaces the body's, which becomes its context.
            nb::python_error replaced;
            // PyException_SetContext steals a reference, which is why `exc` gives up ownership
            // with release() here.
            PyException_SetContext(replaced.value().ptr(), exc.release().ptr());
            throw replaced;
        }
        nb::object swallowed = nb::steal(r);
        // A true result from `__exit__` swallows the error, and with() returns normally as though
        // the body had succeeded.
        if (pyclass::truthy(swallowed)) return;
        // Rethrows the body's original exception unchanged.
        throw;
    }
    // Normal exit passes three Nones. The return value is ignored, and an error raised by
    // `__exit__` propagates.
    PyObject* r = PyObject_CallFunctionObjArgs(exit.ptr(), Py_None, Py_None, Py_None, nullptr);
    if (!r) pyclass::rethrow();
    Py_DECREF(r);
}

// ---------------------------------------------------------------- _JobContent

PYCLASS_PARAMS(JobContentInit, "self, _dict: dict = None, **kwargs: Any", self, _dict, kwargs);

// _JobContent.__init__(self, _dict=None, **kwargs)
nb::object job_content_init(Function&, Args a) {
    // The mapping is stored by reference, not copied. Later changes the caller makes to `_dict`
    // therefore show up in `_serialize()`.
    const JobContentInit p(a);
    pyclass::setattr(p.self, s__data, p._dict.is_none() ? p.kwargs : p._dict);
    return nb::none();
}

// Returns whatever `__init__` stored in `_data`, without a copy.
nb::object job_content_serialize(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return pyclass::getattr(p.self, s__data);
}

// ---------------------------------------------------------------- ExternalProgram: job content

PYCLASS_PARAMS(ProgramInit, "self, queue_name: str, version: int", self, queue_name, version);

// `_result_content` starts as None. _get_result_content() treats None as "no successful execute()
// yet".
nb::object program_init(Function&, Args a) {
    const ProgramInit p(a);
    pyclass::setattr(p.self, s__queue_name, p.queue_name);
    pyclass::setattr(p.self, s__version, p.version);
    pyclass::setattr(p.self, s__result_content, nb::none());
    return nb::none();
}

// A property body that runs on every access: each read calls `_generate_job_content()` anew.
// `dict(...)` makes a shallow copy so that adding "version" leaves the subclass's own dictionary
// untouched. A "version" key from the subclass is overwritten: {"span": 6.0, "version": 1} with
// `_version` 3 gives {"span": 6.0, "version": 3}.
nb::object job_content_property(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object content = pyclass::call_method(p.self, s__generate_job_content, {});
    nb::object serialized = pyclass::call_method(content, s__serialize, {});
    nb::object copy = check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), serialized.ptr()));
    nb::object version_ = pyclass::getattr(p.self, s__version);
    check(PyDict_SetItem(copy.ptr(), s_version, version_.ptr()));
    return copy;
}

// Abstract hook. Calling it on a subclass that did not override it raises NotImplementedError.
nb::object generate_job_content(Function&, Args) { pyclass::raise_bare(nb::handle(PyExc_NotImplementedError)); }

// Abstract hook for the multipart form. Only get_job_content() calls it, and only when
// `_multipart_job_content` is true.
nb::object write_job_content(Function&, Args) { pyclass::raise_bare(nb::handle(PyExc_NotImplementedError)); }

PYCLASS_PARAMS(GetJobContent, "self, timeout: int", self, timeout);

nb::object get_job_content(Function& fn, Args a) {
    const GetJobContent p(a);
    nb::object multipart = pyclass::getattr(p.self, s__multipart_job_content);
    // `_multipart_job_content` is a class attribute that defaults to False, and subclasses switch
    // it on. Any truthy value selects the file form.
    if (!pyclass::truthy(multipart)) {
        nb::object members = pyclass::getattr(p.self, s__job_content);
        nb::object out = check(PyDict_New());
        // With override=1, later keys win, so the `execution_timeout` set next replaces any value
        // the subclass put under that key.
        check(PyDict_Merge(out.ptr(), members.ptr(), 1));
        check(PyDict_SetItem(out.ptr(), s_execution_timeout, p.timeout.ptr()));
        return out;
    }
    nb::object file = pyclass::call(G(fn, s_File), {});
    static PyObject* kw_encoding = pyclass::kwnames({"encoding"});
    // The File is opened for text with `encoding="utf-8"` passed as a keyword argument.
    nb::object writer = pyclass::call_method(file, s_open, {s_utf8}, kw_encoding);
    // Running inside with() closes the writer even when the subclass hook raises, and the hook's
    // exception is the one that propagates.
    with(writer, [&](nb::handle w) {
        // The base class writes `{`, the hook writes its members, then the closing text is
        // appended. A hook writing `"span": 6.0` with version 2 and timeout 25 yields `{"span":
        // 6.0, "version": 2, "execution_timeout": 25}`. The hook must write at least one member
        // and no trailing comma for the text to be JSON.
        pyclass::call_method(w, s_write, {s_open_brace});
        pyclass::call_method(p.self, s__write_job_content, {w.ptr()});
        nb::object version_ = text_of(pyclass::getattr(p.self, s__version));
        nb::object closing =
            pyclass::format(", \"version\": %U, \"execution_timeout\": %U}", version_.ptr(), text_of(p.timeout).ptr());
        pyclass::call_method(w, s_write, {closing.ptr()});
    });
    // The File itself is returned, not the writer, which is already closed at this point.
    return file;
}

PYCLASS_PARAMS(UploadJobContent, "upload_url: str, upload_data: dict, job_content: Union[File, dict]", upload_url,
               upload_data, job_content);

// A static method: it gets no `self` and uses only its arguments and module globals.
nb::object upload_job_content(Function& fn, Args a) {
    const UploadJobContent p(a);
    // Only the user-agent header is sent, because the upload URL comes from the job reply and
    // receives no authorization header.
    nb::object headers_ = pyclass::call(G(fn, s__get_requests_user_agent_header), {});
    nb::object session_ = pyclass::getattr(G(fn, s__Context), s_session_with_retries);
    nb::object timeout_ = nb::int_(kRequestTimeout);
    nb::object response;
    // The type of the job content picks the upload form: a File is streamed, anything else is
    // serialized with json.dumps. A negative result from the isinstance check means the check
    // itself raised.
    int is_file = PyObject_IsInstance(p.job_content.ptr(), G(fn, s_File).ptr());
    if (is_file < 0) pyclass::rethrow();
    if (is_file) {
        nb::object reader = pyclass::call_method(p.job_content, s_open_binary, {});
        with(reader, [&](nb::handle f) {
            // The encoder reads from the open file while posting. The POST must therefore happen
            // inside this with() block, before the file is closed.
            nb::object encoder = pyclass::call(G(fn, s__MultipartEncoder), {p.upload_data.ptr(), f.ptr()});
            nb::object with_type = check(PyDict_New());
            nb::object type = pyclass::getattr(encoder, s_content_type);
            check(PyDict_SetItem(with_type.ptr(), s_Content_Type, type.ptr()));
            // Content-Type is set first, then the user-agent headers are merged in. A Content-Type
            // among those headers would replace the encoder's.
            check(PyDict_Update(with_type.ptr(), headers_.ptr()));
            static PyObject* kw = pyclass::kwnames({"data", "timeout", "headers"});
            response = pyclass::call_method(session_, s_post,
                                            {p.upload_url.ptr(), encoder.ptr(), timeout_.ptr(), with_type.ptr()}, kw);
        });
    } else {
        // The dictionary becomes JSON text encoded as UTF-8 bytes and is sent as the multipart
        // part named "file", next to the `upload_data` form fields.
        nb::object text = pyclass::call_method(G(fn, s_json), s_dumps, {p.job_content.ptr()});
        nb::object bytes = pyclass::call_method(text, s_encode, {s_utf8});
        nb::object files_ = check(PyDict_New());
        check(PyDict_SetItem(files_.ptr(), s_file, bytes.ptr()));
        static PyObject* kw = pyclass::kwnames({"data", "timeout", "headers", "files"});
        response = pyclass::call_method(
            session_, s_post, {p.upload_url.ptr(), p.upload_data.ptr(), timeout_.ptr(), headers_.ptr(), files_.ptr()},
            kw);
    }
    // Only 204 counts as a successful upload. Any other status, including 200, raises ValueError.
    if (!status_is(status_of(response), 204))
        pyclass::raise(PyExc_ValueError, "Sending job to external program has failed.");
    return nb::none();
}

// ---------------------------------------------------------------- ExternalProgram: errors

nb::object handle_execution_error(Function&, Args) { return nb::none(); }

PYCLASS_PARAMS(HandleGenericError, "self, message: str, status: str", self, message, status);

// The status is looked up first, then the message. The first table with a matching entry raises,
// and no match returns None.
nb::object handle_generic_error(Function& fn, Args a) {
    const HandleGenericError p(a);
    nb::object execution_error = G(fn, s_ExecutionError);
    nb::object permissions = nb::str("Error removing files, please check worker permissions");
    nb::dict status_map;
    // The three "Remove files error" statuses share one text. Every entry maps to a (message,
    // exception class) pair.
    status_map["Error creating directory"] =
        nb::make_tuple(nb::str("Error creating directory, please check worker permissions"), execution_error);
    status_map["Remove files error 1"] = nb::make_tuple(permissions, execution_error);
    status_map["Remove files error 2"] = nb::make_tuple(permissions, execution_error);
    status_map["Remove files error 3"] = nb::make_tuple(permissions, execution_error);
    // `type(self).__name__`, so the text names the concrete subclass that ran the job.
    nb::object class_name = pyclass::getattr(pyclass::getattr(p.self, s___class__), s___name__);
    nb::dict message_map;
    message_map["CONTENT_VERSION_NOT_SUPPORTED_ERROR"] = nb::make_tuple(
        pyclass::format("Current worker version does not support the feature you are requesting on '%S'. Please "
                        "contact PLINTH to receive the latest worker.",
                        class_name.ptr()),
        execution_error);

    // Default for a missing key. A None class means "no mapping", so the loop moves on without
    // raising.
    nb::object nothing = nb::make_tuple(nb::str(""), nb::none());
    for (auto [table, key] : {std::pair<nb::handle, nb::handle>{status_map, p.status},
                              std::pair<nb::handle, nb::handle>{message_map, p.message}}) {
        nb::object entry = pyclass::call_method(table, s_get, {key.ptr(), nothing.ptr()});
        nb::object text = check(PySequence_GetItem(entry.ptr(), 0));
        nb::object cls = check(PySequence_GetItem(entry.ptr(), 1));
        if (!cls.is_none()) {
            // Builds `cls(text)` and raises the instance, exactly like `raise cls(text)`.
            nb::object exc = check(PyObject_CallOneArg(cls.ptr(), text.ptr()));
            raise_instance(exc);
        }
    }
    // Reached when neither table matched. execute() then calls _handle_execution_error and, if
    // that returns too, raises ExecutionError.
    return nb::none();
}

// ---------------------------------------------------------------- ExternalProgram: execute

// The failure of the create-job request.  A 404 carries the platform's reason
// in "detail"; a 404 without one (not JSON, not an object, no member) is
// reported like every other refusal.
[[noreturn]] void raise_create_failure(nb::handle response, nb::handle status) {
    const char* generic = "External program is not accessible";
    // Every status other than 404 gets the generic ConnectionError, with no attempt to read the
    // body.
    if (!status_is(status, 404)) pyclass::raise(PyExc_ConnectionError, generic);
    // Either step may fail: json() raises ValueError for a body that is not JSON, and indexing
    // raises KeyError (a LookupError) for a missing member or TypeError for a non-object. Only
    // these three fall back to the generic message; any other error propagates as it is.
    PyObject* body = PyObject_CallMethodNoArgs(response.ptr(), s_json);
    PyObject* detail = body ? PyObject_GetItem(body, s_detail) : nullptr;
    // The body is released on both paths. `detail`, when present, holds its own reference.
    Py_XDECREF(body);
    if (!detail) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_LookupError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError))
            pyclass::rethrow();
        PyErr_Clear();
        pyclass::raise(PyExc_ConnectionError, generic);
    }
    nb::object message_ = nb::steal(detail);
    // Raised as `raise ConnectionError(detail) from None`.
    nb::object exc = check(PyObject_CallOneArg(PyExc_ConnectionError, message_.ptr()));
    // Clearing the cause also sets `__suppress_context__`, so the traceback does not show the
    // failed lookups as context.
    PyException_SetCause(exc.ptr(), nullptr);  // also marks the context as suppressed
    PyErr_SetObject(PyExc_ConnectionError, exc.ptr());
    pyclass::rethrow();
}

// The endpoint function is called again for every URL built, so a patched endpoint applies to each
// request.
nb::object jobs_url(Function& fn, nb::handle queue) {
    nb::object endpoint = pyclass::call(G(fn, s__get_api_endpoint), {});
    return concat({endpoint.ptr(), s_jobs, queue.ptr()});
}

PYCLASS_PARAMS(Execute, "self, timeout: int = 25", self, timeout);

// Order: create the job, upload the input, start it, pause, poll until a result or timeout, then
// store the result. Each step depends on values from the creation reply.
nb::object execute(Function& fn, Args a) {
    const Execute p(a);
    nb::object context = G(fn, s__Context);
    nb::object token = pyclass::getattr(context, s_job_token);
    // The token is checked before any request is made, so no job is created without one.
    if (token.is_none()) pyclass::raise(PyExc_OSError, "Job token is not initialized");

    // The authorization header is merged first and the user-agent header second. A key present in
    // both takes the user-agent value.
    nb::object headers_ = check(PyDict_New());
    nb::object auth = pyclass::call(G(fn, s__get_requests_authorization_header), {token.ptr()});
    check(PyDict_Update(headers_.ptr(), auth.ptr()));
    nb::object agent = pyclass::call(G(fn, s__get_requests_user_agent_header), {});
    check(PyDict_Update(headers_.ptr(), agent.ptr()));
    nb::object request_timeout = nb::int_(kRequestTimeout);
    nb::object queue = pyclass::getattr(p.self, s__queue_name);

    // Create the job (never repeated: a second POST would make a second job).
    nb::object create_url = concat({jobs_url(fn, queue).ptr(), s_slash});
    // The creation request posts an empty JSON object as its body.
    nb::object empty = check(PyDict_New());
    // The plain session is used here, not the retrying one, so a failed creation is not resent.
    nb::object session_ = pyclass::getattr(context, s_session);
    static PyObject* kw_create = pyclass::kwnames({"json", "headers", "timeout"});
    nb::object created = pyclass::call_method(
        session_, s_post, {create_url.ptr(), empty.ptr(), headers_.ptr(), request_timeout.ptr()}, kw_create);
    nb::object status = status_of(created);
    // Only 200 is accepted. Everything else goes through raise_create_failure(), which always
    // raises.
    if (!status_is(status, 200)) raise_create_failure(created, status);
    nb::object reply = pyclass::call_method(created, s_json, {});
    // The reply must hold "id", "upload_url" and "upload_data". A missing member raises KeyError.
    nb::object job_id = item(reply, s_id);

    // Upload the input and start the job.
    static PyObject* kw_timeout = pyclass::kwnames({"timeout"});
    // Called through `self` with `timeout` as a keyword argument, so subclass overrides of
    // _get_job_content and _upload_job_content are the ones used.
    nb::object content_ = pyclass::call_method(p.self, s__get_job_content, {p.timeout.ptr()}, kw_timeout);
    nb::object upload_url_ = item(reply, s_upload_url);
    nb::object upload_data_ = item(reply, s_upload_data);
    static PyObject* kw_upload = pyclass::kwnames({"upload_url", "upload_data", "job_content"});
    pyclass::call_method(p.self, s__upload_job_content, {upload_url_.ptr(), upload_data_.ptr(), content_.ptr()},
                         kw_upload);

    // The job id is turned into text once and reused for the start and polling URLs.
    nb::object job_text = text_of(job_id);
    nb::object start_url = concat({jobs_url(fn, queue).ptr(), s_slash, job_text.ptr(), s_start});
    nb::object retrying = pyclass::getattr(G(fn, s__Context), s_session_with_retries);
    static PyObject* kw_headers_timeout = pyclass::kwnames({"headers", "timeout"});
    // The start response's status is not inspected. Any failure shows up later while polling.
    pyclass::call_method(retrying, s_post, {start_url.ptr(), headers_.ptr(), request_timeout.ptr()},
                         kw_headers_timeout);

    nb::object time_ = G(fn, s_time);
    nb::object pause = nb::float_(kStartPause);
    // A fixed pause of kStartPause seconds before the first poll, through the module's `time`, so
    // a patched sleep applies.
    pyclass::call_method(time_, s_sleep, {pause.ptr()});

    // Poll until the worker reports or the time limit passes.  The clock
    // starts here: creating, uploading and starting are not counted.
    static PyObject* kw_minimum = pyclass::kwnames({"minimum_interval"});
    nb::object minimum = nb::float_(1.0);
    // Returns the sequence of pauses used after each "not finished" answer, with at least 1.0
    // second between polls.
    nb::object wait_times = pyclass::call(G(fn, s__get_wait_times_for_stepwise_polling), {minimum.ptr()}, kw_minimum);
    nb::object started = pyclass::call_method(G(fn, s_time), s_time, {});
    nb::object result = nb::none();
    // Whether the job has ended; a finished job whose result is JSON null
    // ends the wait as well (the result alone cannot tell).
    bool finished = false;
    nb::object polling_url = concat({jobs_url(fn, queue).ptr(), s_slash, job_text.ptr()});

    for (;;) {
        // `while time.time() - started < timeout and not finished:` (the clock is
        // read first, also once more after the job has ended).
        nb::object now = pyclass::call_method(G(fn, s_time), s_time, {});
        // Elapsed time and timeout are compared with Python `<`, so an int or float timeout both
        // work. For example, with timeout 25, a poll that starts at 24.9 s still runs.
        nb::object elapsed = check(PyNumber_Subtract(now.ptr(), started.ptr()));
        int in_time = PyObject_RichCompareBool(elapsed.ptr(), p.timeout.ptr(), Py_LT);
        if (in_time < 0) pyclass::rethrow();
        // The clock is read before `finished` is checked. A job that finishes on the last poll
        // still breaks here with `finished` true and succeeds, even when the time is up by then.
        if (!in_time || finished) break;

        nb::object poller = pyclass::getattr(G(fn, s__Context), s_session_with_retries);
        nb::object polled = pyclass::call_method(
            poller, s_get, {polling_url.ptr(), headers_.ptr(), request_timeout.ptr()}, kw_headers_timeout);
        nb::object code = status_of(polled);
        // 200 means the job has ended, with success or failure; 404 means it is still running. Any
        // other status raises ValueError.
        if (status_is(code, 200)) {
            nb::object body = pyclass::call_method(polled, s_json, {});
            nb::object job_status = item(body, s_status);
            nb::object job_message = item(body, s_message);
            // On failure, the generic mapping runs first, then the subclass hook, and
            // ExecutionError is raised only if neither of them raised.
            if (!equals(job_status, s_SUCCESS)) {
                pyclass::call_method(p.self, s__handle_generic_error, {job_message.ptr(), job_status.ptr()});
                pyclass::call_method(p.self, s__handle_execution_error, {job_message.ptr()});
                pyclass::raise_with(G(fn, s_ExecutionError), nb::str("Something went wrong during the execution."));
            }
            nb::object result_url_ = item(body, s_result_url);
            // For these two queue names the result is not downloaded here. Every other queue's
            // result is fetched as JSON below.
            if (equals(queue, s_scia) || equals(queue, s_idearcs)) {
                // Large results: kept as a local file, read on demand.
                result = pyclass::call_method(G(fn, s__StreamedDict), s_from_url, {result_url_.ptr()});
            } else {
                // The result URL is fetched with the user-agent header only, without
                // authorization.
                nb::object plain_headers = pyclass::call(G(fn, s__get_requests_user_agent_header), {});
                nb::object fetcher = pyclass::getattr(G(fn, s__Context), s_session_with_retries);
                nb::object fetched = pyclass::call_method(
                    fetcher, s_get, {result_url_.ptr(), plain_headers.ptr(), request_timeout.ptr()},
                    kw_headers_timeout);
                if (!status_is(status_of(fetched), 200)) pyclass::raise(PyExc_ValueError, "Result can not be obtained");
                nb::object raw = pyclass::getattr(fetched, s_content);
                nb::object text = pyclass::call_method(raw, s_decode, {s_utf8});
                // The body is decoded as UTF-8 and parsed with json.loads, so a body that is not
                // JSON raises ValueError here.
                result = pyclass::call_method(G(fn, s_json), s_loads, {text.ptr()});
            }
            finished = true;
        } else if (status_is(code, 404)) {
            // Takes the next pause. When the sequence is exhausted, StopIteration ends execute().
            nb::object wait = next_of(wait_times);
            nb::object line = concat({nb::str("External analysis not yet finished, waiting ").ptr(),
                                      text_of(wait).ptr(), nb::str(" seconds to retry...").ptr()});
            pyclass::call_method(G(fn, s_logger), s_info, {line.ptr()});
            // The pause is not shortened to the time left, so the last sleep can end after the
            // timeout. The loop check then stops without another poll.
            pyclass::call_method(G(fn, s_time), s_sleep, {wait.ptr()});
        } else {
            pyclass::raise(PyExc_ValueError, "Unexpected error");
        }
    }
    // `finished` is false only when the clock ended the loop.
    if (!finished)
        pyclass::raise_with(
            nb::handle(PyExc_TimeoutError),
            pyclass::format("Timeout: external analysis has taken longer than %S seconds", p.timeout.ptr()));

    nb::object done = nb::str("External analysis completed successfully, returning results");
    pyclass::call_method(G(fn, s_logger), s_info, {done.ptr()});
    // The result is stored only on success. A failed or timed-out run leaves any earlier result in
    // place.
    pyclass::setattr(p.self, s__result_content, result);
    return nb::none();
}

// ---------------------------------------------------------------- ExternalProgram: results

nb::object get_result_content(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object result = pyclass::getattr(p.self, s__result_content);
    // Logs the module's message and raises ValueError with the same text.
    if (result.is_none()) {
        nb::object text = G(fn, s_RESULT_CONTENT_NOT_PRESENT);
        pyclass::call_method(G(fn, s_logger), s_error, {text.ptr()});
        pyclass::raise_with(nb::handle(PyExc_ValueError), text);
    }
    return result;
}

PYCLASS_PARAMS(GetResult, "self, key: str, *, as_file: bool, base64_decode: bool = True", self, key, as_file,
               base64_decode);

nb::object get_result(Function& fn, Args a) {
    const GetResult p(a);
    nb::object result = pyclass::call_method(p.self, s__get_result_content, {});
    // Only `as_file` together with a streamed result takes the file path. `as_file` with a plain
    // dictionary falls through to `result[key]`.
    if (pyclass::truthy(p.as_file)) {
        int streamed = PyObject_IsInstance(result.ptr(), G(fn, s__StreamedDict).ptr());
        if (streamed < 0) pyclass::rethrow();
        if (streamed) {
            static PyObject* kw = pyclass::kwnames({"base64_decode"});
            // `base64_decode` is passed on as a keyword argument.
            return pyclass::call_method(result, s_get_value_as_file, {p.key.ptr(), p.base64_decode.ptr()}, kw);
        }
    }
    nb::object member = item(result, p.key.ptr());
    // `result[key]` raises KeyError for a missing member before _get_file_body is called.
    return pyclass::call(G(fn, s__get_file_body), {member.ptr()});
}

PYCLASS_PARAMS(WriteFileContentToFile,
               "file_to: TextIO, file_from: BinaryIO, *, encoding: str = \"utf-8\", base64_encoding: bool = False",
               file_to, file_from, encoding, base64_encoding);

nb::object write_file_content_to_file(Function& fn, Args a) {
    const WriteFileContentToFile p(a);
    // The position is saved before seeking to 0 so that it can be restored afterwards. Copying
    // always starts from the beginning of the source.
    nb::object position = pyclass::call_method(p.file_from, s_tell, {});
    nb::object zero = nb::int_(0);
    pyclass::call_method(p.file_from, s_seek, {zero.ptr()});
    bool encode = pyclass::truthy(p.base64_encoding);
    nb::object chunk_size = nb::int_(kCopyChunk);
    try {
        for (;;) {
            // An empty read ends the loop. A source returning something falsy before its end would
            // also stop the copy.
            nb::object chunk = pyclass::call_method(p.file_from, s_read, {chunk_size.ptr()});
            if (!pyclass::truthy(chunk)) break;
            // Each chunk is encoded on its own. Because 59049 bytes divide by 3 into 19683 groups,
            // a full chunk becomes 78732 characters with no "=", and only the last chunk can carry
            // padding.
            if (encode) chunk = pyclass::call_method(G(fn, s_base64), s_b64encode, {chunk.ptr()});
            nb::object text = pyclass::call_method(chunk, s_decode, {p.encoding.ptr()});
            pyclass::call_method(p.file_to, s_write, {text.ptr()});
        }
    } catch (nb::python_error&) {
        // Leave the source where the caller had it even when the copy fails;
        // the copy's error is the one reported.
        PyObject* r = PyObject_CallMethodOneArg(p.file_from.ptr(), s_seek, position.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        throw;
    }
    // On success the source is put back at the saved position.
    pyclass::call_method(p.file_from, s_seek, {position.ptr()});
    return nb::none();
}

// ---------------------------------------------------------------- docstrings

const char* const kJobContentDoc =
    "Container for the input of a Job class instance.\n\n"
    "Built like a dictionary: either from one mapping, ``_JobContent({\"span\": 6.0})`` (kept as\n"
    "the very same object; keyword arguments are then ignored), or from keyword arguments,\n"
    "``_JobContent(span=6.0, load=12.5)``. ``_serialize()`` returns that dictionary itself.";

// The class docstring seen through help() on ExternalProgram.
const char* const kProgramDoc =
    "Base-class of an external analysis.\n\n"
    "Do not use this class directly in an application!\n\n"
    "An integration subclasses it, passes its worker queue and interface version to\n"
    "``__init__`` and supplies the job input by overriding ``_generate_job_content`` (a\n"
    "``_JobContent`` sent as JSON) or, with ``_multipart_job_content = True``, by writing the\n"
    "input's JSON members into a file in ``_write_job_content``. ``execute()`` then runs the\n"
    "job on a worker; the result is read back with ``_get_result_content()`` and\n"
    "``_get_result()``. Worker error reports become exceptions; a subclass maps its own\n"
    "worker's messages in ``_handle_execution_error``.";

// Each spec pairs the Python method name with its C++ function, the parameter signature and the
// docstring. A trailing string, where given, names the return type.
const FunctionSpec spec_job_content_init = {
    "__init__", job_content_init, JobContentInit::signature,
    "Keep `_dict` as the job input, or, when it is None, a dictionary of the keyword arguments."};

const FunctionSpec spec_job_content_serialize = {"_serialize", job_content_serialize, pyclass::SelfOnly::signature,
                                                 "Return the job input (the dictionary itself, not a copy).", "dict"};

const FunctionSpec spec_program_init = {"__init__", program_init, ProgramInit::signature,
                                        ":param queue_name: Name of the external integration.\n"
                                        ":param version: Version of the API between SDK <-> worker."};

const char* const kJobContentPropertyDoc =
    "The job input of the subclass (``_generate_job_content()._serialize()``), copied into a\n"
    "new dictionary with \"version\" set to this program's interface version.";

// The signature is the plain string "self", because the hook takes no other parameter.
const FunctionSpec spec_generate_job_content = {
    "_generate_job_content", generate_job_content, "self",
    "The specific job content should be generated in the class inheriting this baseclass.", "_JobContent"};

const FunctionSpec spec_write_job_content = {
    "_write_job_content", write_job_content, "self, w: TextIO",
    "Write without the opening and closing bracket! \n\n"
    "Subclasses that set ``_multipart_job_content`` write the JSON members of the job input to\n"
    "`w` (one or more ``\"key\": value`` pairs separated by commas, without a trailing comma);\n"
    "the base class adds the braces and the \"version\" and \"execution_timeout\" members.",
    "None"};

const FunctionSpec spec_get_job_content = {
    "_get_job_content", get_job_content, GetJobContent::signature,
    "The complete job content sent to the worker.\n\n"
    "Without ``_multipart_job_content``: a new dictionary of ``_job_content`` followed by\n"
    "\"execution_timeout\". With it: a new File holding ``{``, the members written by\n"
    "``_write_job_content``, then the \"version\" and \"execution_timeout\" members and ``}``.",
    "Union[File, dict]"};

// Registered as a static method, so its signature has no `self`.
const FunctionSpec spec_upload_job_content = {
    "_upload_job_content", upload_job_content, UploadJobContent::signature,
    "Upload the job content to `upload_url` with the form fields `upload_data`.\n\n"
    "A File is sent as a streamed multipart body; a dictionary is sent as its JSON text in the\n"
    "form's \"file\" part. No authorization header goes to the upload URL.\n\n"
    ":raises ValueError: the upload was not answered with 204.",
    "None"};

const FunctionSpec spec_handle_execution_error = {
    "_handle_execution_error", handle_execution_error, "self, message: str",
    "Hook for subclasses: raise the exception that fits the worker's error `message`.\n\n"
    "Called when a job ended without success and no generic mapping applied; the base class\n"
    "does nothing, and execute() then raises ExecutionError.",
    "None"};

const FunctionSpec spec_handle_generic_error = {"_handle_generic_error", handle_generic_error,
                                                HandleGenericError::signature,
                                                " Error mapping applicable for all workers. ", "None"};

const FunctionSpec spec_execute = {
    "execute", execute, Execute::signature,
    "Run method to start an external analysis using a PLINTH worker.\n\n"
    "Note: This method needs to be mocked in (automated) unit and integration tests.\n\n"
    ":param timeout: Timeout period in seconds.\n\n"
    ":raises:\n"
    "    - TimeoutError when timeout has been exceeded\n"
    "    - ConnectionError if no worker installed or connected\n"
    "    - ExecutionError if the external program cannot execute with the provided inputs",
    "None"};

const FunctionSpec spec_get_result_content = {
    "_get_result_content", get_result_content, pyclass::SelfOnly::signature,
    "The result of the last successful execute(): a dictionary, or a _StreamedDict for the\n"
    "queues with large results.\n\n"
    ":raises ValueError: execute() has not succeeded yet.",
    "Union[dict, _StreamedDict]"};

const FunctionSpec spec_get_result = {
    "_get_result", get_result, GetResult::signature,
    "One member of the result as a file body.\n\n"
    "With `as_file` and a streamed result, the member's value is decoded straight into a File\n"
    "(base64-decoded unless `base64_decode` is false). Otherwise the member's base64 text is\n"
    "decoded into a BytesIO.",
    "Optional[Union[BytesIO, File]]"};

const FunctionSpec spec_write_file_content_to_file = {
    "_write_file_content_to_file", write_file_content_to_file, WriteFileContentToFile::signature,
    "Write the content of file_from to file_to in chunks.\n\n"
    "Reads `file_from` from its start in chunks of 59049 bytes (a multiple of 3, so base64\n"
    "chunks join without padding in between), optionally base64-encodes each chunk, decodes it\n"
    "with `encoding` and writes the text; `file_from` is left at the position it had.",
    "None"};

}  // namespace

// Builds the module's two classes. The module globals that the functions look up must exist before
// any method is called.
void build_external_program(nb::module_& m) {
    // Must come first: the specs and functions rely on the interned names.
    init_names();
    // `json` and `time` become module attributes so that G() finds them and tests can replace them
    // on the module.
    for (const char* mod : {"json", "time"}) m.attr(mod) = nb::module_::import_(mod);
    m.attr("ABC") = nb::module_::import_("abc").attr("ABC");
    nb::object core = nb::module_::import_("plinth.core");
    // The host package's helpers are copied onto this module, where G() looks them up at call
    // time.
    for (const char* n : {"_Context", "File", "_MultipartEncoder", "_SerializableObject", "_get_api_endpoint",
                          "_get_requests_authorization_header", "_get_requests_user_agent_header",
                          "_get_wait_times_for_stepwise_polling"})
        m.attr(n) = core.attr(n);

    // `_JobContent` derives from `_SerializableObject`.
    pyclass::ClassBuilder job(m, "_JobContent", {m.attr("_SerializableObject")}, kJobContentDoc);
    job.def(spec_job_content_init).def(spec_job_content_serialize);
    job.finish();

    pyclass::ClassBuilder program(m, "ExternalProgram", {m.attr("ABC")}, kProgramDoc);
    // The class attribute `_multipart_job_content` defaults to False, and a subclass sets it to
    // True to use the file form of the job content.
    program.attr("_multipart_job_content", nb::bool_(false))
        .def(spec_program_init)
        .def_property("_job_content", job_content_property, kJobContentPropertyDoc)
        .def(spec_generate_job_content)
        .def(spec_write_job_content)
        .def(spec_get_job_content)
        .def_staticmethod(spec_upload_job_content)
        .def(spec_handle_execution_error)
        .def(spec_handle_generic_error)
        .def(spec_execute)
        .def(spec_get_result_content)
        .def(spec_get_result)
        .def_staticmethod(spec_write_file_content_to_file);
    // The class is complete only after finish(). Methods added after that call are not part of it.
    program.finish();
}

}  // namespace offload
