// The client core: `_API` (connection state, token type, query parameters,
// cache clearing) and `API` (finds host and token).
#include "portal_api.hpp"

namespace portal {

using namespace names;
using pyclass::check;

// PyLong_AsLong returns -1 both for a real -1 and on failure, so PyErr_Occurred tells them apart.
// A status_code that is not an integer ends up as a Python exception here instead of a wrong
// number.
long status_of(nb::handle response) {
    nb::object code = pyclass::getattr(response, status_code);
    long v = PyLong_AsLong(code.ptr());
    if (v == -1 && PyErr_Occurred()) pyclass::rethrow();
    return v;
}

namespace {

// _API.__init__(self, token, host)
nb::object api_init(Function& fn, Args a) {
    // Arguments arrive in signature order: self, token, host.
    nb::handle self = a[0], token = a[1], host_ = a[2];
    // The headers are built from the token first. If the module's _get_requests_headers raises,
    // none of the three attributes is set on the instance.
    nb::object headers_ = pyclass::call(G(fn, _get_requests_headers), {token.ptr()});
    pyclass::setattr(self, _headers, headers_);
    pyclass::setattr(self, host, host_);
    pyclass::setattr(self, _token, token);
    return nb::none();
}

// The cache is cleared only when the context's job_token is falsy, e.g. None or an empty string.
// With a job token, every client of the job keeps sharing the same cache.
nb::object api_del(Function& fn, Args) {
    // The module may already be torn down at interpreter exit: then there is
    // nothing left to clear.
    PyObject* found = PyDict_GetItemWithError(fn.globals, _Context);
    if (!found) {
        // GetItemWithError returns NULL both for a missing key and for a failed lookup. Clearing
        // handles both cases, so this finalizer never raises from the lookup.
        PyErr_Clear();
        return nb::none();
    }
    nb::object ctx = nb::borrow(found);  // held: the attribute reads below may run Python code
    nb::object job_token_ = pyclass::getattr(ctx, job_token);
    if (!pyclass::truthy(job_token_)) {
        nb::object cache = pyclass::getattr(ctx, api_local_cache);
        pyclass::call_method(cache, clear, {});
    }
    return nb::none();
}

// Builds a dict with one key whose value is the flag as lowered text. Per its spec, True gives
// {"privileged": "true"}.
nb::object privileged_query_params(Function&, Args a) {
    nb::dict d;
    d[privileged] = lower_text(a[0]);
    return d;
}

// _entity_query_params(self, *, include_params, privileged, entity_type_names=None, limit=None, offset=None)
nb::object entity_query_params(Function&, Args a) {
    // Arguments are in signature order. The keyword-only ones are passed positionally here.
    nb::handle self = a[0], include = a[1], priv = a[2], type_names = a[3], limit_ = a[4], offset_ = a[5];
    // This check runs before anything is built. offset=20 with limit=None raises TypeError.
    // limit=10 with offset=None is accepted.
    if (!offset_.is_none() && limit_.is_none())
        pyclass::raise(PyExc_TypeError, "Not possible to use offset is not None together with limit is None");
    nb::dict d;
    // The same lowered text is used for both keys. include_params=True sends "properties" and
    // "param_types" with the same value.
    nb::object text = lower_text(include);
    d[properties] = text;
    d[param_types] = text;
    // The optional keys are tested with is_none, not truthiness, so limit=0 or offset=0 is still
    // sent.
    if (!type_names.is_none()) d[entity_type] = type_names;
    if (!limit_.is_none()) d[limit] = limit_;
    if (!offset_.is_none()) d[offset] = offset_;
    // The privileged part is fetched through a method call on self, so an override of
    // _privileged_query_params takes part. Merging it last puts "privileged" after the other keys,
    // matching the documented order.
    nb::object extra = pyclass::call_method(self, _privileged_query_params, {priv.ptr()});
    check(PyDict_Update(d.ptr(), extra.ptr()));
    return d;
}

// Builds an OSError instance without raising it; callers choose how to raise it. In Python 3,
// EnvironmentError is the same class as OSError.
nb::object environment_error(const char* message) {
    return check(PyObject_CallFunction(PyExc_OSError, "s", message));
}

// API.__init__(self, environment=None, token=None)
nb::object public_api_init(Function& fn, Args a) {
    nb::handle self = a[0], environment = a[1], token = a[2];
    nb::object host_;
    // Both None and "" fall through to the environment variables.
    if (pyclass::truthy(environment)) {
        nb::object cleaned = environment.attr("replace")("/", "");
        // As an f-string would: whatever replace() returned, formatted.
        host_ = pyclass::format("https://%U/api/", pyclass::fstr(cleaned).ptr());
    } else {
        nb::object env = pyclass::getattr(G(fn, os), environ);
        nb::object url_slash = G(fn, _url_slash);
        // PLINTH_API_ENDPOINT is tried first, and API_HOST only when the first lookup raised
        // KeyError.
        PyObject* value = PyObject_GetItem(env.ptr(), nb::str("PLINTH_API_ENDPOINT").ptr());
        if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) {
            // Plain objects, not nb::python_error: they are held across a call into Python.
            nb::object first = pyclass::fetch_error();
            value = PyObject_GetItem(env.ptr(), nb::str("API_HOST").ptr());
            if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) {
                nb::object key_error = pyclass::fetch_error();
                // The second KeyError gets the first one as its context, as a nested except block
                // would set it.
                PyException_SetContext(key_error.ptr(), first.release().ptr());
                nb::object exc = environment_error("Environment is not set");
                // `raise ... from key_error` inside its except block: both cause and context.
                PyException_SetCause(exc.ptr(), key_error.inc_ref().ptr());
                PyException_SetContext(exc.ptr(), key_error.inc_ref().ptr());
                pyclass::restore_error(exc);
                pyclass::rethrow();
            }
        }
        // This reaches any failure of either lookup other than a KeyError already turned into the
        // OSError above.
        if (!value) pyclass::rethrow();
        nb::object raw = nb::steal(value);
        // The raw environment value is passed through the module's _url_slash; only its result
        // becomes the host.
        host_ = pyclass::call(url_slash, {raw.ptr()});
    }
    nb::object tok = nb::borrow(token);
    // A falsy token (None or "") is replaced by the running job's token from the context.
    if (!pyclass::truthy(tok)) tok = pyclass::getattr(context(fn), job_token);
    // Only None is rejected here; any other job_token value is passed on to the base constructor.
    if (tok.is_none()) {
        nb::object exc = environment_error("Token is not set");
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        pyclass::rethrow();
    }
    // _API.__init__ is looked up through the module global rather than through super().
    nb::object base_init = pyclass::getattr(G(fn, _API), __init__);
    pyclass::call(base_init, {self.ptr(), tok.ptr(), host_.ptr()});
    return nb::none();
}

}  // namespace

// Strings take a fast path: PyUnicode_Tailmatch with direction -1 tests for a prefix over the
// whole string. Other objects get their own startswith method called. "plnth..." gives
// "plnth_access_token"; anything else gives "app_token".
nb::object token_type_getter(Function&, Args a) {
    nb::object tok = pyclass::getattr(a[0], _token);
    bool personal;
    if (PyUnicode_Check(tok.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(tok.ptr(), plnth, 0, PY_SSIZE_T_MAX, -1);
        // A negative result means the comparison itself failed.
        if (r < 0) pyclass::rethrow();
        personal = r == 1;
    } else {
        personal = pyclass::truthy(pyclass::call_method(tok, startswith, {plnth}));
    }
    return nb::str(personal ? "plnth_access_token" : "app_token");
}

const char* const token_type_doc =
    "The kind of token: \"plnth_access_token\" for a personal access token (it starts with \"plnth\"),\n"
    "otherwise \"app_token\" (the token of an app's job).";

const FunctionSpec spec_api_init = {"__init__", api_init, "self, token: str, host: str",
                                    "Store the headers for `token`, the API `host` and the token itself."};

const FunctionSpec spec_api_del = {
    "__del__", api_del, "self",
    "Outside a platform job, empty the process-wide response cache; inside a job it lives for the whole job."};

const FunctionSpec spec_entity_query_params = {
    "_entity_query_params", entity_query_params,
    "self, *, include_params: bool, privileged: bool, entity_type_names: List[str] = None, limit: int = None, "
    "offset: int = None",
    "Build the query parameters of an entity request: \"properties\" and \"param_types\", then\n"
    "\"entity_type\", \"limit\" and \"offset\" when given, then \"privileged\"."};

const FunctionSpec spec_privileged_query_params = {
    "_privileged_query_params", privileged_query_params, "privileged: bool",
    "Return {\"privileged\": \"true\"} or {\"privileged\": \"false\"}."};

const FunctionSpec spec_public_api_init = {
    "__init__", public_api_init, "self, environment: Optional[str] = None, token: Optional[str] = None",
    "Connect to the platform.\n\n"
    "1. Inside an app, without arguments: the token of the running job is used and requests reach the\n"
    "   data of the app's own workspace (the default of every `workspace_id` argument).\n"
    "2. Inside an app, with `token` (a personal access token): requests may reach any data of the\n"
    "   environment, across workspaces.\n"
    "3. Outside any app, with `token` and `environment` (the host name of the platform environment,\n"
    "   e.g. \"example.plinth.app\"): requests reach the data of that environment. Without\n"
    "   `environment`, the address is read from PLINTH_API_ENDPOINT, or else API_HOST.\n\n"
    "The permissions of the user behind the token apply to every call: a user with only navigate or\n"
    "basic read permission cannot read an object's params through this client.\n\n"
    ":param environment: host name of the platform environment.\n"
    ":param token: personal access token; defaults to the token of the running job.\n"
    ":raises EnvironmentError: \"Environment is not set\" or \"Token is not set\"."};

}  // namespace portal
