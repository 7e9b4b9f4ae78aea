// The write side of the client: creating, revising, renaming and deleting
// entities, downloading the file of a file entity and handing out upload URLs.
// None of these is memoised, and none of them touches the response cache.
#include "portal_api.hpp"

namespace portal {

namespace names {
// Each PORTAL_WRITE_NAMES entry pairs a C++ name with its own text. This lets a name such as
// w_delete differ from the string it holds, and it stays nullptr until init_write_names runs.
#define PORTAL_DEFINE_WRITE_NAME(n, text) PyObject* n = nullptr;
PORTAL_WRITE_NAMES(PORTAL_DEFINE_WRITE_NAME)
#undef PORTAL_DEFINE_WRITE_NAME
}  // namespace names

void init_write_names() {
// Interns the given text rather than the identifier's spelling.
#define PORTAL_INIT_WRITE_NAME(n, text) names::n = pyclass::intern(text);
    PORTAL_WRITE_NAMES(PORTAL_INIT_WRITE_NAME)
#undef PORTAL_INIT_WRITE_NAME
}

using namespace names;
using pyclass::check;
using pyclass::getattr;

namespace {

// session.<method>(self.host + path, params=..., [json=...,] headers=self._headers, timeout=_REQUEST_TIMEOUT)
// where session is _Context.<session_name>; `json_body` may be empty (no body).
nb::object send(Function& fn, nb::handle self, PyObject* session_name, PyObject* method, nb::handle path,
                nb::handle query, nb::handle json_body = nb::handle()) {
    // The URL is self.host + path, built by Python addition. Paths passed here start without a
    // slash and are appended directly.
    nb::object url = check(PyNumber_Add(getattr(self, host).ptr(), path.ptr()));
    nb::object session_ = getattr(context(fn), session_name);
    nb::object headers_ = getattr(self, _headers);
    nb::object timeout_ = G(fn, _REQUEST_TIMEOUT);
    // An invalid handle means no body at all. A valid one is sent as the json= keyword, while
    // query always goes as params=.
    if (json_body.is_valid()) {
        // The keyword-name tuples are built once on first use and reused. The positional values
        // after the URL must follow their order exactly.
        static PyObject* kw = pyclass::kwnames({"params", "json", "headers", "timeout"});
        return pyclass::call_method(session_, method,
                                    {url.ptr(), query.ptr(), json_body.ptr(), headers_.ptr(), timeout_.ptr()}, kw);
    }
    static PyObject* kw = pyclass::kwnames({"params", "headers", "timeout"});
    return pyclass::call_method(session_, method, {url.ptr(), query.ptr(), headers_.ptr(), timeout_.ptr()}, kw);
}

// The two checks every write starts with: the workspace rule, then the
// privileged check.  Returns the effective workspace.
nb::object common_checks(Function& fn, nb::handle self, nb::handle workspace_id_, nb::handle privileged_) {
    // The workspace rule is applied before the privileged check, so a workspace error is the one
    // raised when both fail.
    nb::object ws = effective_workspace(fn, workspace_id_);
    check_privileged(self, privileged_);
    return ws;
}

// Calls the staticmethod _privileged_query_params through self and returns what it gives. The
// writes pass that result as params=.
nb::object privileged_params(nb::handle self, nb::handle privileged_) {
    return pyclass::call_method(self, _privileged_query_params, {privileged_.ptr()});
}

// plinth.parametrization, imported when a write runs (not when the module loads).
nb::object parametrization() { return check(PyImport_Import(w_parametrization)); }

// Raises `error` when a name reserved for the entity's own fields is used as a
// param with a truthy value.  `test_params` makes the check apply only when
// `params` itself is truthy (creation allows params=None).
void check_reserved_names(Function& fn, nb::handle params_, nb::handle blacklist, PyObject* error, bool test_params) {
    // Each reserved name is looked up with params.get(name). A reserved key whose value is falsy
    // (0, "", None) is let through.
    nb::object it = check(PyObject_GetIter(blacklist.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object reserved = nb::steal(raw);
        // With test_params and falsy params (None or empty), every iteration skips, so .get is
        // never called on None. The blacklist is still iterated in full.
        if (test_params && !pyclass::truthy(params_)) continue;
        nb::object value = pyclass::call_method(params_, get, {reserved.ptr()});
        if (pyclass::truthy(value))
            pyclass::raise_with(G(fn, error),
                                pyclass::format("Not allowed to use '%S' as param on an entity.", reserved.ptr()));
    }
    // PyIter_Next returns null both at the end and on error. This check tells the two cases apart.
    if (PyErr_Occurred()) pyclass::rethrow();
}

// The handle of an entity object returned by a write: a `_ResolvedEntity`
// wrapped by `Entity._from_resolved`, so its state is already loaded.
nb::object loaded_handle(Function& fn, nb::handle self, nb::handle response, nb::handle ws) {
    // The JSON body becomes _ResolvedEntity.from_json(body, api=self, workspace_id=ws). That
    // result is then wrapped as Entity._from_resolved(resolved, workspace_id=ws).
    nb::object body = pyclass::call_method(response, json, {});
    static PyObject* kw_resolved = pyclass::kwnames({"api", "workspace_id"});
    nb::object resolved_ =
        pyclass::call(getattr(G(fn, _ResolvedEntity), from_json), {body.ptr(), self.ptr(), ws.ptr()}, kw_resolved);
    static PyObject* kw_handle = pyclass::kwnames({"workspace_id"});
    return pyclass::call_method(G(fn, Entity), _from_resolved, {resolved_.ptr(), ws.ptr()}, kw_handle);
}

// Raises InternalError with no message. Every write uses it for a status it does not map.
[[noreturn]] void internal_error(Function& fn) { pyclass::raise_bare(G(fn, InternalError)); }

// ------------------------------------------------------------ methods

// get_entity_file(self, entity_id, *, privileged=False, workspace_id=None)
nb::object get_entity_file_(Function& fn, Args a) {
    nb::handle self = a[0], eid = a[1], priv = a[2];
    nb::object ws = common_checks(fn, self, a[3], priv);
    // The check compares exact types, so True and instances of int subclasses are rejected as
    // well.
    if (Py_TYPE(eid.ptr()) != &PyLong_Type)
        pyclass::raise_with(PyExc_TypeError, pyclass::format("Incorrect entity id '%S' (must be integer)", eid.ptr()));
    nb::object query = privileged_params(self, priv);
    nb::object response = send(fn, self, session_with_retries, get,
                               pyclass::format("workspaces/%S/entities/%S/download/", ws.ptr(), eid.ptr()), query);
    // Any status other than 200, including 403 and 404, raises the same ValueError.
    if (status_of(response) != 200)
        pyclass::raise_with(PyExc_ValueError, pyclass::format("Entity with id %S does not have a file.", eid.ptr()));
    nb::object body = pyclass::call_method(response, json, {});
    // A body without the w_temporary_download_url key raises KeyError.
    nb::object url = check(PyObject_GetItem(body.ptr(), w_temporary_download_url));
    return pyclass::call_method(G(fn, w_File), w_from_url, {url.ptr()});
}

// create_child_entity(self, parent_entity_id, entity_type_name, name, *, params=None, privileged=False,
//                     workspace_id=None, **kwargs)
nb::object create_child_entity_(Function& fn, Args a) {
    // The positions follow the signature: a[6] is workspace_id and a[7] is the **kwargs dict.
    nb::handle self = a[0], parent_id = a[1], type_name = a[2], new_name = a[3], params_ = a[4], priv = a[5];
    nb::handle extra = a[7];
    nb::object ws = common_checks(fn, self, a[6], priv);
    nb::object host_module = parametrization();
    nb::object serialize = getattr(host_module, w_serialize_params);
    nb::object blacklist = getattr(host_module, w_params_blacklist);
    // test_params is true here, so params=None or {} passes the reserved-name check.
    check_reserved_names(fn, params_, blacklist, w_EntityCreateError, /*test_params=*/true);

    nb::dict data;
    data[name] = new_name;
    // The type name is turned into an id before the request is sent.
    data[entity_type] = pyclass::call_method(self, _request_entity_type_id, {ws.ptr(), type_name.ptr()});
    // Falsy params serialize as an empty dict, so properties is always in the body.
    if (pyclass::truthy(params_)) {
        data[properties] = pyclass::call(serialize, {params_.ptr()});
    } else {
        nb::dict empty;
        data[properties] = pyclass::call(serialize, {empty.ptr()});
    }
    // Only the file name of a file entity is taken from the extra keywords.
    PyObject* file_name = PyDict_GetItemWithError(extra.ptr(), filename);  // borrowed from our own fresh dict
    // A null result without a pending error means the key is absent.
    if (!file_name && PyErr_Occurred()) pyclass::rethrow();
    if (file_name) {
        nb::object held = nb::borrow(file_name);
        // A falsy filename ("" or None) is left out. No other keyword ever reaches the body.
        if (pyclass::truthy(held)) data[filename] = held;
    }

    nb::object query = privileged_params(self, priv);
    // Creation posts through the plain session attribute. The other writes in this file use
    // session_with_retries.
    nb::object response = send(fn, self, session, post,
                               pyclass::format("workspaces/%S/entities/%S/entities/", ws.ptr(), parent_id.ptr()),
                               query, data);
    long status = status_of(response);
    // Both 403 and 404 map to EntityCreateError. Any other status except 200 raises InternalError.
    if (status == 403 || status == 404)
        pyclass::raise(G(fn, w_EntityCreateError), "Could not create entity, or you do not have permission");
    if (status != 200) internal_error(fn);
    return loaded_handle(fn, self, response, ws);
}

// delete_entity(self, entity_id, *, privileged=False, workspace_id=None)
nb::object delete_entity_(Function& fn, Args a) {
    nb::handle self = a[0], eid = a[1], priv = a[2];
    nb::object ws = common_checks(fn, self, a[3], priv);
    nb::object query = privileged_params(self, priv);
    nb::object response = send(fn, self, session_with_retries, w_delete,
                               pyclass::format("workspaces/%S/entities/%S/", ws.ptr(), eid.ptr()), query);
    long status = status_of(response);
    // Both 200 and 204 count as success, and the method then returns None.
    if (status == 200 || status == 204) return nb::none();
    if (status == 403 || status == 404)
        pyclass::raise_with(G(fn, w_EntityDeleteError),
                            pyclass::format("Could not delete entity with id %S, or you do not have permission",
                                            eid.ptr()));
    // internal_error never returns, so no return statement follows.
    internal_error(fn);
}

// set_entity_params(self, entity_id, params, *, privileged=False, workspace_id=None)
nb::object set_entity_params_(Function& fn, Args a) {
    nb::handle self = a[0], eid = a[1], params_ = a[2], priv = a[3];
    nb::object ws = common_checks(fn, self, a[4], priv);
    nb::object host_module = parametrization();
    nb::object serialize = getattr(host_module, w_serialize_params);
    nb::object blacklist = getattr(host_module, w_params_blacklist);
    // test_params is false, so every reserved name is looked up on params even when params is
    // empty.
    check_reserved_names(fn, params_, blacklist, w_EntityReviseError, /*test_params=*/false);

    nb::dict body;
    // params is serialized as given. Unlike in creation, no empty dict replaces a falsy value.
    body[properties] = pyclass::call(serialize, {params_.ptr()});
    nb::object query = privileged_params(self, priv);
    nb::object response = send(fn, self, session_with_retries, w_patch,
                               pyclass::format("workspaces/%S/entities/%S/", ws.ptr(), eid.ptr()), query, body);
    long status = status_of(response);
    if (status == 403 || status == 404)
        pyclass::raise_with(G(fn, w_EntityReviseError),
                            pyclass::format("Could not create a new revision for entity with id %S, or you do not "
                                            "have permission",
                                            eid.ptr()));
    if (status != 200) internal_error(fn);
    return loaded_handle(fn, self, response, ws);
}

// rename_entity(self, entity_id, name, *, privileged=False, workspace_id=None)
nb::object rename_entity_(Function& fn, Args a) {
    nb::handle self = a[0], eid = a[1], new_name = a[2], priv = a[3];
    nb::object ws = common_checks(fn, self, a[4], priv);
    // The body holds only the new name. The server creates the revision.
    nb::dict body;
    body[name] = new_name;
    nb::object query = privileged_params(self, priv);
    nb::object response = send(fn, self, session_with_retries, post,
                               pyclass::format("workspaces/%S/entities/%S/rename/", ws.ptr(), eid.ptr()), query, body);
    long status = status_of(response);
    if (status == 403 || status == 404)
        pyclass::raise_with(G(fn, w_EntityReviseError),
                            pyclass::format("Could not rename entity with id %S, or you do not have permission",
                                            eid.ptr()));
    if (status != 200) internal_error(fn);
    return loaded_handle(fn, self, response, ws);
}

// generate_upload_url(self, entity_type_name, *, privileged=False, workspace_id=None)
nb::object generate_upload_url_(Function& fn, Args a) {
    nb::handle self = a[0], type_name = a[1], priv = a[2];
    nb::object ws = common_checks(fn, self, a[3], priv);
    // The upload endpoint takes the type id, so the name is resolved first. A missing type raises
    // there, before any POST.
    nb::object type_id = pyclass::call_method(self, _request_entity_type_id, {ws.ptr(), type_name.ptr()});
    nb::object query = privileged_params(self, priv);
    // No json_body is passed, so the POST carries no body.
    nb::object response = send(fn, self, session_with_retries, post,
                               pyclass::format("workspaces/%S/entity_types/%S/upload/", ws.ptr(), type_id.ptr()),
                               query);
    if (status_of(response) != 200) internal_error(fn);
    // The parsed JSON is returned as it is, with no wrapping.
    return pyclass::call_method(response, json, {});
}

// entity_compute(self, *, workspace_id, entity_id, method_name, params, timeout=None)
nb::object entity_compute_(Function&, Args a) {
    // a[1] to a[4] are workspace_id, entity_id, method_name and params. They are forwarded
    // positionally to create_entity_job together with timeout.
    nb::handle self = a[0], timeout_ = a[5];
    nb::object job = pyclass::call_method(self, w_create_entity_job, {a[1], a[2], a[3], a[4], timeout_.ptr()});
    // A timeout of None or 0 leaves get_result its own default limit.
    if (pyclass::truthy(timeout_)) {
        static PyObject* kw = pyclass::kwnames({"timeout"});
        return pyclass::call_method(job, w_get_result, {timeout_.ptr()}, kw);
    }
    return pyclass::call_method(job, w_get_result, {});
}

}  // namespace

// Attaches the write methods to _API. Each entry gives the Python name, the handler, the signature
// text, the docstring and the return annotation.
void add_write_methods(pyclass::ClassBuilder& api) {
    api.def({"get_entity_file", get_entity_file_,
             "self, entity_id: int, *, privileged: bool = False, workspace_id: int = None",
             PLINTH_PRIVILEGED_DOC(
                 "Get the file of the file entity with id `entity_id`.\n\n"
                 "Nothing is downloaded until the file is opened.\n\n"
                 ":param workspace_id: defaults to the workspace of the app.\n"
                 ":raises TypeError: `entity_id` is not an integer.\n"
                 ":raises ValueError: the entity has no file (or does not exist, or you may not access it)."),
             "File"})
        .def({"entity_compute", entity_compute_,
              "self, *, workspace_id: int, entity_id: int, method_name: str, params: Union[dict, Munch], "
              "timeout: int = None",
              PLINTH_COMPUTE_DOC(":param workspace_id: workspace of the entity.\n"
                                 ":param entity_id: id of the entity whose controller method runs.\n"),
              "dict"})
        .def({"create_child_entity", create_child_entity_,
              "self, parent_entity_id: int, entity_type_name: str, name: str, *, params: Union[dict, Munch] = None, "
              "privileged: bool = False, workspace_id: int = None, **kwargs",
              PLINTH_PRIVILEGED_DOC(
                  "Create a child entity of the entity with id `parent_entity_id`.\n\n"
                  "An entity of a file type cannot be created through this method (see\n"
                  ":meth:`generate_upload_url`).\n\n"
                  "Warning: changes made through this method might not be reflected in later calls within the\n"
                  "same job, because reads are memoized (answered from the response cache).\n\n"
                  ":param entity_type_name: name of the entity type of the new entity.\n"
                  ":param name: name of the new entity.\n"
                  ":param params: params of the new entity (None: no params).\n"
                  ":param workspace_id: defaults to the workspace of the app.\n"
                  ":param kwargs: `filename`, the file name of a new file entity; others are ignored.\n"
                  ":raises EntityCreateError: a param uses a reserved name, or the parent does not exist or you\n"
                  "    do not have permission.\n"
                  ":raises ValueError: there is no entity type named `entity_type_name`."),
              "Entity"})
        .def({"delete_entity", delete_entity_,
              "self, entity_id: int, *, privileged: bool = False, workspace_id: int = None",
              PLINTH_PRIVILEGED_DOC("Delete the entity with id `entity_id`.\n\n"
                                    ":param workspace_id: defaults to the workspace of the app.\n"
                                    ":raises EntityDeleteError: the entity does not exist or you do not have "
                                    "permission."),
              "None"})
        .def({"set_entity_params", set_entity_params_,
              "self, entity_id: int, params: Union[dict, Munch], *, privileged: bool = False, "
              "workspace_id: int = None",
              PLINTH_PRIVILEGED_DOC(
                  "Store `params` as the new params of the entity with id `entity_id` (a new revision).\n\n"
                  "Warning: changes made through this method might not be reflected in later calls within the\n"
                  "same job, because reads are memoized (answered from the response cache).\n\n"
                  ":param workspace_id: defaults to the workspace of the app.\n"
                  ":raises EntityReviseError: a param uses a reserved name, or the entity does not exist or you\n"
                  "    do not have permission."),
              "Entity"})
        .def({"rename_entity", rename_entity_,
              "self, entity_id: int, name: str, *, privileged: bool = False, workspace_id: int = None",
              PLINTH_PRIVILEGED_DOC(
                  "Rename the entity with id `entity_id` to `name`; this creates a new revision.\n\n"
                  "Warning: changes made through this method might not be reflected in later calls within the\n"
                  "same job, because reads are memoized (answered from the response cache).\n\n"
                  ":param workspace_id: defaults to the workspace of the app.\n"
                  ":raises EntityReviseError: the entity does not exist or you do not have permission."),
              "Entity"})
        .def({"generate_upload_url", generate_upload_url_,
              "self, entity_type_name: str, *, privileged: bool = False, workspace_id: int = None",
              PLINTH_PRIVILEGED_DOC(
                  "Generate a URL to upload a file for a new entity of the file type `entity_type_name`.\n\n"
                  "It exists so that app code needs no hard-coded backend endpoints, to upload a file together\n"
                  "with the creation of a child entity (pass the file name to :meth:`create_child_entity` as\n"
                  "`filename`). Any other use is discouraged.\n\n"
                  ":param workspace_id: defaults to the workspace of the app.\n"
                  ":return: the server's answer, a dict.\n"
                  ":raises ValueError: there is no entity type named `entity_type_name`."),
              "dict"});
}

}  // namespace portal
