// Computation jobs: a controller method of an entity runs on the platform as a
// job, created with one POST and then polled until it ends or a time limit
// passes; a successful result is rebuilt into the host's result objects.
#include "portal_api.hpp"

namespace portal {

using namespace names;
using pyclass::check;
using pyclass::ClassBuilder;
using pyclass::getattr;
using pyclass::setattr;

namespace {

// Compares through Python's == so str subclasses and custom objects take part; a failing
// comparison re-raises the pending Python error instead of counting as unequal.
bool text_equals(nb::handle value, PyObject* text) {
    int same = PyObject_RichCompareBool(value.ptr(), text, Py_EQ);
    if (same < 0) pyclass::rethrow();
    return same != 0;
}

// ------------------------------------------------------------ Job

// Job.__init__(self, api, workspace_id, id_)
nb::object job_init(Function&, Args a) {
    nb::handle self = a[0];
    setattr(self, _api, a[1]);
    setattr(self, _workspace_id, a[2]);
    setattr(self, id, a[3]);
    return nb::none();
}

// An object that is not an instance of self's class gets NotImplemented, so Python falls back to
// the reflected comparison or identity; otherwise two jobs are equal exactly when their ids
// compare equal.
nb::object job_eq(Function&, Args a) {
    nb::handle self = a[0], other = a[1];
    nb::object cls = getattr(self, __class__);
    int is = PyObject_IsInstance(other.ptr(), cls.ptr());
    if (is < 0) pyclass::rethrow();
    if (!is) return nb::borrow(Py_NotImplemented);
    return equals(getattr(self, id), getattr(other, id));
}

nb::object job_repr(Function&, Args a) {
    nb::object i = getattr(a[0], id);
    return pyclass::format("Job(id=%S)", i.ptr());
}

// The "message" entry of a running job's "message" member, for the log line.
// A record without that member (or with a null one) logs None rather than
// breaking off the wait for a job that is merely still running.
nb::object progress_message(nb::handle record) {
    // PyObject_GetItem lets any mapping-like record work; a KeyError means no member, while any
    // other lookup error is raised.
    nb::object member = nb::steal(PyObject_GetItem(record.ptr(), w_message));
    if (!member.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) pyclass::rethrow();
        PyErr_Clear();
        return nb::none();
    }
    // A member that is not a dict (for example a plain string) also logs None instead of failing
    // on .get.
    if (!PyDict_Check(member.ptr())) return nb::none();
    return pyclass::call_method(member, get, {w_message});
}

// Job.get_result(self, *, timeout=15)
nb::object job_get_result(Function& fn, Args a) {
    // a[1] is the timeout in seconds; the wait times come from the module's get_wait_times, called
    // with minimum_interval=1.0 and consumed one value per unfinished poll.
    nb::handle self = a[0], limit_ = a[1];
    static PyObject* kw_min = pyclass::kwnames({"minimum_interval"});
    nb::object minimum = nb::float_(1.0);
    nb::object waits = pyclass::call(G(fn, w_get_wait_times), {minimum.ptr()}, kw_min);
    nb::object clock = G(fn, w_time);
    // The start time is taken once, before the first poll, so the limit covers the whole wait
    // including request time and sleeps.
    nb::object start = pyclass::call_method(clock, w_time, {});
    for (;;) {
        // The limit is checked before every poll, with the time module as the
        // module sees it at that moment.
        clock = G(fn, w_time);
        nb::object now = pyclass::call_method(clock, w_time, {});
        // Example: with timeout=15 and 15.2 seconds elapsed, 15.2 < 15 is false and the loop ends
        // with TimeoutError; with timeout=0 no request is ever sent.
        nb::object elapsed = check(PyNumber_Subtract(now.ptr(), start.ptr()));
        int within = PyObject_RichCompareBool(elapsed.ptr(), limit_.ptr(), Py_LT);
        if (within < 0) pyclass::rethrow();
        if (!within) break;

        // The api and id are read from the instance on every poll, so changes made to them between
        // polls are seen.
        nb::object api_ = getattr(self, _api);
        nb::object job_id = getattr(self, id);
        nb::object record = pyclass::call_method(api_, w_get_job, {job_id.ptr()});
        // A record without a "status" member raises the KeyError of the lookup.
        nb::object status_ = check(PyObject_GetItem(record.ptr(), status));
        // A cancelled job ends the wait at once with ComputeError, without looking at any error
        // member.
        if (text_equals(status_, w_cancelled)) pyclass::raise(G(fn, w_ComputeError), "Computation was cancelled");
        if (text_equals(status_, w_failed)) {
            // A failed record must carry an error object with "type" and "message" members; a
            // missing one raises KeyError instead of ComputeError.
            nb::object error = check(PyObject_GetItem(record.ptr(), w_error));
            nb::object kind = check(PyObject_GetItem(error.ptr(), w_type));
            nb::object detail = check(PyObject_GetItem(error.ptr(), w_message));
            pyclass::raise_with(G(fn, w_ComputeError),
                                pyclass::format("Computation failed with an error (type: %S, details: %S)",
                                                kind.ptr(), detail.ptr()));
        }
        if (text_equals(status_, w_success)) {
            nb::object result = check(PyObject_GetItem(record.ptr(), w_result));
            // _parse_result is looked up on self, so an override on a subclass or instance is the
            // one used.
            return pyclass::call_method(self, w_parse_result, {result.ptr()});
        }

        // The wait comes after the status checks, so a finished job never costs a wait value; an
        // exhausted wait iterator ends the loop with StopIteration, or with the error the iterator
        // itself raised.
        PyObject* next = PyIter_Next(waits.ptr());
        if (!next) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            pyclass::rethrow();
        }
        nb::object wait = nb::steal(next);
        nb::object message = progress_message(record);
        nb::object line = pyclass::format("Job not yet finished, waiting %S seconds to retry... (message: %S)",
                                          wait.ptr(), message.ptr());
        pyclass::call_method(G(fn, w_logger), w_info, {line.ptr()});
        // The sleep can carry the total past the limit; the limit is only checked again at the top
        // of the loop, before the next poll.
        pyclass::call_method(G(fn, w_time), w_sleep, {wait.ptr()});
    }
    // Reached only through the break above, after at least the full timeout has passed since the
    // start.
    pyclass::raise(PyExc_TimeoutError, "Computation timed out");
}

// Job._parse_result(self, result)
nb::object job_parse_result(Function& fn, Args a) {
    nb::handle self = a[0], result = a[1];
    // A key registered for both kinds of method takes the button entry.
    nb::dict registry;
    // Update order matters: later entries replace earlier ones with the same key.
    nb::object views = pyclass::call(G(fn, w_get_view_result_types), {});
    check(PyDict_Update(registry.ptr(), views.ptr()));
    nb::object buttons = pyclass::call(G(fn, w_get_button_result_types), {});
    check(PyDict_Update(registry.ptr(), buttons.ptr()));

    nb::object api_ = getattr(self, _api);
    nb::object ws = getattr(self, _workspace_id);
    static PyObject* kw = pyclass::kwnames({"api", "workspace_id"});
    nb::dict parsed;
    // Goes through result.items(), so any object with an items() method that yields pairs works;
    // unpack2 rejects items that are not pairs.
    nb::object items = pyclass::call_method(result, w_items, {});
    nb::object it = check(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(raw);
        auto [key, value] = pyclass::unpack2(pair);
        PyObject* found = PyDict_GetItemWithError(registry.ptr(), key.ptr());
        // A lookup error such as an unhashable key is raised rather than treated as an
        // unregistered key.
        if (!found && PyErr_Occurred()) pyclass::rethrow();
        if (found) {
            nb::object cls = nb::borrow(found);
            // Registered classes are rebuilt with deserialize(value, api=..., workspace_id=...),
            // using the job's own api and workspace.
            nb::object rebuilt = pyclass::call(getattr(cls, w_deserialize), {value.ptr(), api_.ptr(), ws.ptr()}, kw);
            check(PyDict_SetItem(parsed.ptr(), key.ptr(), rebuilt.ptr()));
        } else {
            check(PyDict_SetItem(parsed.ptr(), key.ptr(), value.ptr()));
        }
    }
    // PyIter_Next also returns null on an error, so the loop end is checked here to tell
    // exhaustion from failure.
    if (PyErr_Occurred()) pyclass::rethrow();
    return parsed;
}

// ------------------------------------------------------------ requests

// _API._create_entity_job(self, workspace_id, entity_id, method_name, params, timeout=None)
nb::object create_entity_job(Function& fn, Args a) {
    nb::handle self = a[0], ws = a[1], eid = a[2], method = a[3], params_ = a[4], limit_ = a[5];
    // The import is resolved on every call; Python's module cache makes repeats cheap, and the
    // serializer is read from the module each time.
    nb::object host_module = check(PyImport_Import(w_parametrization));
    nb::object serialize = getattr(host_module, w_serialize_params);

    nb::dict body;
    body[params] = pyclass::call(serialize, {params_.ptr()});
    body[w_method_name] = method;
    // The timeout goes into the body only when truthy, so None and 0 both leave it to the
    // platform's default.
    if (pyclass::truthy(limit_)) body[timeout] = limit_;

    nb::object path = pyclass::format("workspaces/%S/entities/%S/jobs/", ws.ptr(), eid.ptr());
    // Host and path are joined by plain concatenation, so the host value must end with the
    // separator the path needs.
    nb::object url = check(PyNumber_Add(getattr(self, host).ptr(), path.ptr()));
    nb::object session_ = getattr(context(fn), session);
    nb::object headers_ = getattr(self, _headers);
    nb::object timeout_ = G(fn, _REQUEST_TIMEOUT);
    static PyObject* kw = pyclass::kwnames({"json", "headers", "timeout"});
    // The session is read from the module context at call time; the request itself is bounded by
    // the module's _REQUEST_TIMEOUT, which is separate from the job's own timeout.
    nb::object response =
        pyclass::call_method(session_, post, {url.ptr(), body.ptr(), headers_.ptr(), timeout_.ptr()}, kw);

    // Only 201 counts as created; any other code, including 200, is treated as a refusal.
    if (status_of(response) != 201) {
        // The platform explains a refusal in the "detail" member of a JSON
        // object.  A body that is not one (a proxy's error page, an empty
        // body) still means that no job was created: the detail is None.
        nb::object detail = nb::none();
        PyObject* decoded = PyObject_CallMethodNoArgs(response.ptr(), json);
        if (!decoded) {
            // Decoding errors are matched by ValueError; anything else, such as a broken
            // connection while reading, is raised as it is.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) pyclass::rethrow();
            PyErr_Clear();
        } else {
            nb::object answer = nb::steal(decoded);
            if (PyDict_Check(answer.ptr())) detail = pyclass::call_method(answer, get, {w_detail});
        }
        pyclass::raise_with(G(fn, w_ComputeError),
                            pyclass::format("Computation job could not be created (details: %S)", detail.ptr()));
    }
    nb::object answer = pyclass::call_method(response, json, {});
    // A 201 answer must carry "uid"; it becomes the id of the Job, which shares this API object
    // and workspace.
    nb::object uid = check(PyObject_GetItem(answer.ptr(), w_uid));
    return pyclass::call(G(fn, w_Job), {self.ptr(), ws.ptr(), uid.ptr()});
}

// _API._get_job(self, job_id)
nb::object get_job(Function& fn, Args a) {
    nb::handle self = a[0], job_id = a[1];
    nb::object path = pyclass::format("jobs/%S/", job_id.ptr());
    nb::object url = check(PyNumber_Add(getattr(self, host).ptr(), path.ptr()));
    nb::object session_ = getattr(context(fn), session);
    nb::object headers_ = getattr(self, _headers);
    nb::object timeout_ = G(fn, _REQUEST_TIMEOUT);
    static PyObject* kw = pyclass::kwnames({"headers", "timeout"});
    nb::object response = pyclass::call_method(session_, get, {url.ptr(), headers_.ptr(), timeout_.ptr()}, kw);
    // One GET per poll; 403 and 404 are reported alike, so a missing job cannot be told apart from
    // a forbidden one.
    long code = status_of(response);
    if (code == 200) return pyclass::call_method(response, json, {});
    if (code == 403 || code == 404)
        pyclass::raise_with(G(fn, ResourceNotFoundError),
                            pyclass::format("Could not obtain job with id %S, or you do not have permission to access",
                                            job_id.ptr()));
    // Every other status code raises InternalError with no message.
    pyclass::raise_bare(G(fn, InternalError));
}

const char* const kJobDoc = " ::version(v14.12.0)\n\nDo not instantiate this class directly, it is created by the API.";

}  // namespace

void build_jobs(nb::module_& m) {
    // Job defines __eq__, so no_hash makes its instances unhashable, in line with Python's rule
    // for classes that override equality.
    ClassBuilder job(m, "Job", {}, kJobDoc);
    job.def({"__init__", job_init, "self, api: _API, workspace_id: int, id_: int", nullptr, "None"})
        .def({"__eq__", job_eq, "self, other"})
        .no_hash()
        .def({"__repr__", job_repr, "self"})
        .def({"get_result", job_get_result, "self, *, timeout: int = 15",
              "Obtain the job result\n\n"
              "Polls the job with growing waits (at least one second) until it ends.\n\n"
              ":param timeout: seconds after which no further poll is started.\n"
              ":return: the result of the controller method, with views and button results rebuilt.\n"
              ":raises ComputeError: the job failed or was cancelled.\n"
              ":raises TimeoutError: If timeout is exceeded",
              "dict"})
        .def({"_parse_result", job_parse_result, "self, result: dict",
              "Rebuild the registered result types (views, button results) of a job's result; other values\n"
              "are kept as they are, in the same key order.",
              "dict"})
        .finish();
}

// Adds the job requests to the _API class being built by the caller; finish is left to that
// caller.
void add_job_methods(pyclass::ClassBuilder& api) {
    api.def({"_create_entity_job", create_entity_job,
             "self, workspace_id: int, entity_id: int, method_name: str, params: Union[dict, Munch], "
             "timeout: int = None",
             "Create a job that runs the controller method `method_name` of an entity.\n\n"
             ":raises ComputeError: the platform did not create the job.",
             "Job"})
        .def({"_get_job", get_job, "self, job_id: int", "Request the record of the job with id `job_id`.", "dict"});
}

}  // namespace portal
