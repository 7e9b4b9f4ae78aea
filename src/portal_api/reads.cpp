// The read side of the client: public read methods (handles and lazy lists,
// no request of their own) and the `_request_*` methods that send the GETs.
#include "portal_api.hpp"

namespace portal {

using namespace names;
using pyclass::check;
using pyclass::getattr;

// ------------------------------------------------------------ shared helpers

nb::object http_get(Function& fn, nb::handle self, nb::handle path, nb::handle params) {
    // Forms the URL with Python `+` on self.host and the path. Every path in this file starts
    // without a slash and ends with one, e.g. host + "users/current/", so host must supply the
    // joining slash itself.
    nb::object url = check(PyNumber_Add(getattr(self, host).ptr(), path.ptr()));
    // The session is read from `_Context` at call time, like the timeout below, so a replaced
    // `_Context`, session or `_REQUEST_TIMEOUT` takes effect on the next request without reloading
    // the module.
    nb::object session_ = getattr(context(fn), session_with_retries);
    nb::object headers_ = getattr(self, _headers);
    nb::object timeout_ = G(fn, _REQUEST_TIMEOUT);
    // An empty handle (the default) means "no params": the `params` keyword is left out of the
    // call entirely rather than sent as None. Request methods that pass a dict, even an empty one,
    // always take this branch.
    if (params.is_valid()) {
        // Each keyword tuple is built once, on the first call, and kept for the process. The
        // branches need separate statics because their names differ. The url goes positionally,
        // and the trailing values pair with these names in order.
        static PyObject* kw = pyclass::kwnames({"params", "headers", "timeout"});
        return pyclass::call_method(session_, get, {url.ptr(), params.ptr(), headers_.ptr(), timeout_.ptr()}, kw);
    }
    static PyObject* kw = pyclass::kwnames({"headers", "timeout"});
    return pyclass::call_method(session_, get, {url.ptr(), headers_.ptr(), timeout_.ptr()}, kw);
}

// Truthiness decides, so 0, None or "" all fall back to the app's workspace. Example:
// workspace_id=0 inside an app whose `_Context.workspace_id` is 12 resolves to 12; outside an app
// it raises ValueError.
nb::object effective_workspace(Function& fn, nb::handle workspace_id) {
    if (pyclass::truthy(workspace_id)) return nb::borrow(workspace_id);
    // Qualified with `names::` because the parameter `workspace_id` shadows the interned name.
    nb::object ws = getattr(context(fn), names::workspace_id);
    if (!pyclass::truthy(ws))
        pyclass::raise(PyExc_ValueError, "`workspace_id` is required if API is initiated outside of a PLINTH app.");
    return ws;
}

// A falsy `privileged` returns at once without reading `_token_type`, so unprivileged calls work
// with any token kind.
void check_privileged(nb::handle self, nb::handle privileged_) {
    if (!pyclass::truthy(privileged_)) return;
    nb::object kind = getattr(self, _token_type);
    // RichCompareBool returns -1 when `__eq__` raises, 0 or 1 otherwise. The -1 case must be
    // rethrown before the value is used as a flag.
    int is_app = PyObject_RichCompareBool(kind.ptr(), app_token, Py_EQ);
    if (is_app < 0) pyclass::rethrow();
    if (!is_app) pyclass::raise(PyExc_ValueError, "Can only use `privileged=True` within the context of the app.");
}

// Booleans are matched by identity, so only True and False map to the interned "true"/"false".
// Other values go through str().lower(): "Yes" becomes "yes", and the integer 1 becomes "1", not
// "true".
nb::object lower_text(nb::handle value) {
    if (value.ptr() == Py_True) return nb::borrow(true_);
    if (value.ptr() == Py_False) return nb::borrow(false_);
    return pyclass::str(value).attr("lower")();
}

namespace {

// Passes only when `_token_type` equals the interned personal-access-token kind. Any other kind,
// including an app token, raises the module's PermissionDeniedError with the caller's message.
void check_personal_token(Function& fn, nb::handle self, const char* message) {
    nb::object kind = getattr(self, _token_type);
    int ok = PyObject_RichCompareBool(kind.ptr(), plnth_access_token, Py_EQ);
    if (ok < 0) pyclass::rethrow();
    if (!ok) pyclass::raise(G(fn, PermissionDeniedError), message);
}

// The error class is looked up by name at raise time, and `message` may be a formatted Python
// string.
[[noreturn]] void raise_msg(Function& fn, PyObject* error_name, nb::handle message) {
    pyclass::raise_with(G(fn, error_name), message);
}

// Raised without a message. Every request method uses it for a status code that it does not map to
// a specific error.
[[noreturn]] void internal_error(Function& fn) { pyclass::raise_bare(G(fn, InternalError)); }

// Calls response.json() with no arguments; a body that is not JSON raises whatever that method
// raises.
nb::object body_of(nb::handle response) { return pyclass::call_method(response, json, {}); }

// (body["count"], [build(item) for item in body["results"]])
template <typename Build>
nb::object page_pair(nb::handle body, Build build) {
    // Both keys are read with `[]`, so a body without "count" or "results" raises KeyError.
    // "count" is passed through as sent and is not compared with the number of items built.
    nb::object total = check(PyObject_GetItem(body.ptr(), count));
    nb::object items = check(PyObject_GetItem(body.ptr(), results));
    nb::list built;
    nb::object it = check(PyObject_GetIter(items.ptr()));
    // PyIter_Next returns null both at exhaustion and on error. The two are told apart only after
    // the loop by PyErr_Occurred.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        // PyIter_Next hands over a new reference, which steal adopts so it is released each
        // iteration.
        nb::object item = nb::steal(raw);
        // The whole page is converted eagerly. Example: {"count": 42, "results": [a, b]} yields
        // (42, [build(a), build(b)]).
        built.append(build(item));
    }
    if (PyErr_Occurred()) pyclass::rethrow();
    return nb::make_tuple(total, built);
}

// Calls `_ResolvedEntity.from_json(item, api=self, workspace_id=ws)`. The workspace comes from the
// request, not from the item.
nb::object resolved_from_json(Function& fn, nb::handle self, nb::handle item, nb::handle ws) {
    static PyObject* kw = pyclass::kwnames({"api", "workspace_id"});
    return pyclass::call(getattr(G(fn, _ResolvedEntity), from_json), {item.ptr(), self.ptr(), ws.ptr()}, kw);
}

// The record class is found by name at call time and called as cls._from_json(api, item), with
// both arguments positional.
nb::object call_record_factory(Function& fn, PyObject* cls_name, nb::handle self, nb::handle item) {
    return pyclass::call_method(G(fn, cls_name), _from_json, {self.ptr(), item.ptr()});
}

// ------------------------------------------------------------ public reads

nb::object get_current_user_(Function&, Args a) {
    // Only forwards to the memoize-decorated `_get_current_user`, so the request and its status
    // check live in one place.
    const pyclass::SelfOnly p(a);
    return pyclass::call_method(p.self, _get_current_user, {});
}

PYCLASS_PARAMS(GetWorkspaces, "self, *, app_name: Optional[str] = None, include_archived: bool = False", self, app_name,
               include_archived);

// Makes no request: it only constructs a WorkspaceList holding the api and the two filters, which
// does its own fetching.
nb::object get_workspaces_(Function& fn, Args a) {
    const GetWorkspaces p(a);
    static PyObject* kw = pyclass::kwnames({"api", "app_name", "include_archived"});
    return pyclass::call(G(fn, WorkspaceList), {p.self.ptr(), p.app_name.ptr(), p.include_archived.ptr()}, kw);
}

PYCLASS_PARAMS(GetWorkspace, "self, id_: int", self, id_);

// Unlike the other getters, this sends the request at once, through `_request_workspace`, and so
// needs a personal access token now.
nb::object get_workspace_(Function&, Args a) {
    const GetWorkspace p(a);
    static PyObject* kw = pyclass::kwnames({"workspace_id"});
    return pyclass::call_method(p.self, _request_workspace, {p.id_.ptr()}, kw);
}

PYCLASS_PARAMS(GetEntity, "self, id_: int, *, privileged: bool = False, workspace_id: int = None", self, id_,
               privileged, workspace_id);

// Builds a lazy Entity handle. The workspace is still resolved here, so a missing workspace raises
// ValueError before any request.
nb::object get_entity_(Function& fn, Args a) {
    const GetEntity p(a);
    nb::object ws = effective_workspace(fn, p.workspace_id);
    nb::list ops;
    // The handle's operation list begins with a single ("origin", privileged) step, which is how
    // the privileged flag reaches the handle.
    ops.append(nb::make_tuple("origin", nb::borrow(p.privileged)));
    static PyObject* kw = pyclass::kwnames({"api", "workspace_id", "origin_id", "operations"});
    // The entity id is handed over as `origin_id`; any later navigation on the handle appends to
    // `operations`.
    return pyclass::call(G(fn, Entity), {p.self.ptr(), ws.ptr(), p.id_.ptr(), ops.ptr()}, kw);
}

PYCLASS_PARAMS(GetEntityType, "self, id_: int, *, workspace_id: int = None", self, id_, workspace_id);

// Requests the entity type immediately, after the workspace rule has chosen the workspace.
nb::object get_entity_type_(Function& fn, Args a) {
    const GetEntityType p(a);
    nb::object ws = effective_workspace(fn, p.workspace_id);
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_type_id"});
    return pyclass::call_method(p.self, _request_entity_type, {ws.ptr(), p.id_.ptr()}, kw);
}

PYCLASS_PARAMS(GetEntityTypes, "self, *, workspace_id: int = None", self, workspace_id);

// Lazy, like get_workspaces: the EntityTypeList receives only the api and the resolved workspace.
nb::object get_entity_types_(Function& fn, Args a) {
    const GetEntityTypes p(a);
    nb::object ws = effective_workspace(fn, p.workspace_id);
    static PyObject* kw = pyclass::kwnames({"api", "workspace_id"});
    return pyclass::call(G(fn, EntityTypeList), {p.self.ptr(), ws.ptr()}, kw);
}

PYCLASS_PARAMS(GetRootEntities,
               "self, *, include_params: bool = True, entity_type_names: List[str] = None, privileged: bool = False, "
               "workspace_id: int = None",
               self, include_params, entity_type_names, privileged, workspace_id);

// The EntityList gets relation "root" and origin None. The privileged flag is not checked here;
// `_request_root_entities` checks it when a page is fetched.
nb::object get_root_entities_(Function& fn, Args a) {
    const GetRootEntities p(a);
    nb::object ws = effective_workspace(fn, p.workspace_id);
    static PyObject* kw = pyclass::kwnames(
        {"api", "workspace_id", "relation", "origin", "entity_type_names", "include_params", "privileged"});
    return pyclass::call(G(fn, EntityList),
                         {p.self.ptr(), ws.ptr(), nb::str("root").ptr(), Py_None, p.entity_type_names.ptr(),
                          p.include_params.ptr(), p.privileged.ptr()},
                         kw);
}

// self.get_entity(entity_id, privileged=..., workspace_id=...)
nb::object handle_of(nb::handle self, nb::handle entity_id_, nb::handle privileged_, nb::handle workspace_id_) {
    // Calls self.get_entity, looked up on the instance, with privileged and workspace_id as
    // keywords. This applies the workspace rule and yields a lazy handle for the relation methods
    // below.
    static PyObject* kw = pyclass::kwnames({"privileged", "workspace_id"});
    return pyclass::call_method(self, get_entity, {entity_id_.ptr(), privileged_.ptr(), workspace_id_.ptr()}, kw);
}

PYCLASS_PARAMS(GetEntityParent, "self, entity_id: int, *, privileged: bool = False, workspace_id: int = None", self,
               entity_id, privileged, workspace_id);

// `privileged` goes both into the handle's origin step and into parent(), so the flag applies to
// both the entity and its parent.
nb::object get_entity_parent_(Function&, Args a) {
    const GetEntityParent p(a);
    nb::object handle = handle_of(p.self, p.entity_id, p.privileged, p.workspace_id);
    static PyObject* kw = pyclass::kwnames({"privileged"});
    return pyclass::call_method(handle, parent, {p.privileged.ptr()}, kw);
}

// get_entity_children and get_entity_siblings.
PYCLASS_PARAMS(GetRelatedEntities,
               "self, entity_id: int, *, include_params: bool = True, entity_type_names: List[str] = None, "
               "privileged: bool = False, workspace_id: int = None",
               self, entity_id, include_params, entity_type_names, privileged, workspace_id);

// `relation_method` is an interned method name, children or siblings, called on the handle with
// the same three keyword arguments.
nb::object related(const GetRelatedEntities& p, PyObject* relation_method) {
    nb::object handle = handle_of(p.self, p.entity_id, p.privileged, p.workspace_id);
    static PyObject* kw = pyclass::kwnames({"include_params", "entity_type_names", "privileged"});
    return pyclass::call_method(handle, relation_method,
                                {p.include_params.ptr(), p.entity_type_names.ptr(), p.privileged.ptr()}, kw);
}

// Each call parses the arguments afresh into a temporary GetRelatedEntities, which lives for the
// duration of related().
nb::object get_entity_children_(Function&, Args a) { return related(GetRelatedEntities(a), children); }
nb::object get_entity_siblings_(Function&, Args a) { return related(GetRelatedEntities(a), siblings); }

PYCLASS_PARAMS(GetEntityRevisions, "self, entity_id: int, *, privileged: bool = False, workspace_id: int = None", self,
               entity_id, privileged, workspace_id);

// revisions() gets no arguments; privileged and workspace reach it only through the handle built
// by handle_of.
nb::object get_entity_revisions_(Function&, Args a) {
    const GetEntityRevisions p(a);
    nb::object handle = handle_of(p.self, p.entity_id, p.privileged, p.workspace_id);
    return pyclass::call_method(handle, revisions, {});
}

PYCLASS_PARAMS(GetEntitiesByType,
               "self, entity_type_name: str, *, include_params: bool = True, privileged: bool = False, "
               "workspace_id: int = None",
               self, entity_type_name, include_params, privileged, workspace_id);

// Unlike the other lazy getters, this checks `privileged` against the token before building the
// list, so a non-app token fails here instead of at the first page.
nb::object get_entities_by_type_(Function& fn, Args a) {
    const GetEntitiesByType p(a);
    nb::object ws = effective_workspace(fn, p.workspace_id);
    check_privileged(p.self, p.privileged);
    nb::list names_;
    // The single type name is wrapped in a one-element list to fit the list's `entity_type_names`
    // filter.
    names_.append(nb::borrow(p.entity_type_name));
    static PyObject* kw =
        pyclass::kwnames({"workspace_id", "relation", "origin", "entity_type_names", "include_params", "privileged"});
    // Seven values are paired with six keyword names, so self is the only positional argument; the
    // relation is "types" and the origin is None.
    return pyclass::call(G(fn, EntityList),
                         {p.self.ptr(), ws.ptr(), nb::str("types").ptr(), Py_None, names_.ptr(), p.include_params.ptr(),
                          p.privileged.ptr()},
                         kw);
}

// ------------------------------------------------------------ request methods

PYCLASS_PARAMS(RequestCurrentUser, "self", self);

// Any non-200 status becomes ValueError, not the InternalError that the other request methods
// raise.
nb::object request_current_user(Function& fn, Args a) {
    const RequestCurrentUser p(a);
    // No params: the empty-handle branch of http_get is used.
    nb::object response = http_get(fn, p.self, nb::str("users/current/"));
    if (status_of(response) != 200) pyclass::raise(PyExc_ValueError, "Could not retrieve current user.");
    return call_record_factory(fn, User, p.self, body_of(response));
}

PYCLASS_PARAMS(RequestApps, "self, *, limit: int, offset: int, search: str = None", self, limit, offset, search);

// `search` is omitted only when it is None; an empty string is still sent as a filter. Each page
// is returned as (count, [App, ...]).
nb::object request_apps(Function& fn, Args a) {
    const RequestApps p(a);
    nb::dict params_;
    params_[limit] = p.limit;
    params_[offset] = p.offset;
    if (!p.search.is_none()) params_[search] = p.search;
    nb::object response = http_get(fn, p.self, nb::str("apps/"), params_);
    if (status_of(response) != 200) internal_error(fn);
    return page_pair(body_of(response), [&](nb::handle item) { return call_record_factory(fn, App, p.self, item); });
}

PYCLASS_PARAMS(RequestWorkspace, "self, *, workspace_id: int", self, workspace_id);

// The token kind is checked before any request, so an app token fails with PermissionDeniedError
// and sends nothing.
nb::object request_workspace(Function& fn, Args a) {
    const RequestWorkspace p(a);
    check_personal_token(fn, p.self,
                         "Cannot retrieve workspace(s) without a token. Please initialize the API class with a "
                         "`token` argument.");
    nb::object response = http_get(fn, p.self, pyclass::format("workspaces/%S/", p.workspace_id.ptr()));
    long status = status_of(response);
    // 403 and 404 share one error, so the caller cannot tell a missing workspace from a forbidden
    // one.
    if (status == 403 || status == 404)
        raise_msg(fn, ResourceNotFoundError,
                  pyclass::format("Could not find workspace with id %S, or you do not have permission to access",
                                  p.workspace_id.ptr()));
    if (status != 200) internal_error(fn);
    return call_record_factory(fn, Workspace, p.self, body_of(response));
}

PYCLASS_PARAMS(RequestWorkspaces, "self, *, limit: int, offset: int, include_archived: bool, app_name: Optional[str]",
               self, limit, offset, include_archived, app_name);

// Order matters here: the token check comes first, then the app-name lookup (which may page
// through apps and raise ValueError), and only then the workspaces GET.
nb::object request_workspaces(Function& fn, Args a) {
    const RequestWorkspaces p(a);
    check_personal_token(fn, p.self,
                         "Cannot retrieve workspace(s) without a token. Please initialize the API class with a token "
                         "argument.");
    nb::dict params_;
    params_[limit] = p.limit;
    params_[offset] = p.offset;
    // Booleans go over the wire as "true"/"false", like every other flag of the client.
    params_[include_archived] = lower_text(p.include_archived);
    // A truthy app_name is replaced by the app's id under the key "app". An empty name sends no
    // app filter at all.
    if (pyclass::truthy(p.app_name)) params_[app] = pyclass::call_method(p.self, _request_app_id, {p.app_name.ptr()});
    nb::object response = http_get(fn, p.self, nb::str("workspaces/"), params_);
    long status = status_of(response);
    // Only 403 has its own error here; 404 and any other non-200 fall through to InternalError.
    if (status == 403)
        pyclass::raise(G(fn, PermissionDeniedError),
                       "You do not have permission to access this resource (with the specified parameters).");
    if (status != 200) internal_error(fn);
    return page_pair(body_of(response),
                     [&](nb::handle item) { return call_record_factory(fn, Workspace, p.self, item); });
}

// Walks a paged listing for the first record whose name equals `wanted`.
nb::object find_id_by_name(Function& fn, nb::handle page_function, nb::handle fixed, nb::handle wanted) {
    // Calls _iter_paginated_response(page_function, **fixed), so `fixed` must be a dict of keyword
    // arguments that every page request repeats.
    nb::object args = nb::make_tuple(page_function);
    nb::object iter = check(PyObject_Call(G(fn, _iter_paginated_response).ptr(), args.ptr(), fixed.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object record = nb::steal(raw);
        // The comparison is exact, on each record's `name`. Example: a server search for "demo"
        // that returns "demo-2" and then "demo" matches only the second.
        int same = PyObject_RichCompareBool(getattr(record, name).ptr(), wanted.ptr(), Py_EQ);
        if (same < 0) pyclass::rethrow();
        if (same) {
            nb::object found = getattr(record, id);
            // Closes the iterator on a match, so no further pages are pulled; this assumes the
            // iterator has a close() method, as generators do.
            pyclass::call_method(iter, nb::str("close").ptr(), {});
            return found;
        }
    }
    // Loop ended on null: with an error set, it was a failure and is rethrown; without one, the
    // listing was exhausted.
    if (PyErr_Occurred()) pyclass::rethrow();
    // An empty (invalid) object means "no match". Callers test it with is_valid(); it is never
    // returned to Python.
    return nb::object();
}

// ValueError(message) with the context suppressed, as `raise ... from None`.
[[noreturn]] void raise_from_none(nb::handle message) {
    // Builds the ValueError instance first, so its cause can be cleared before it is set as the
    // current error.
    nb::object exc = check(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
    PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
    // Sets the finished instance as the pending error, which rethrow then converts into a C++
    // exception for the binding layer.
    PyErr_SetObject(PyExc_ValueError, exc.ptr());
    pyclass::rethrow();
}

PYCLASS_PARAMS(RequestAppId, "self, app_name: str", self, app_name);

// The server-side search narrows the pages to fetch, and find_id_by_name then applies the
// exact-name test.
nb::object request_app_id(Function& fn, Args a) {
    const RequestAppId p(a);
    nb::dict fixed;
    fixed[search] = p.app_name;
    nb::object found = find_id_by_name(fn, getattr(p.self, _request_apps), fixed, p.app_name);
    if (found.is_valid()) return found;
    // Reached only when no record matched. raise_from_none never returns, so no return statement
    // follows.
    raise_from_none(pyclass::format("App '%S' does not exist", p.app_name.ptr()));
}

PYCLASS_PARAMS(RequestEntityTypeId, "self, workspace_id: int, entity_type_name: str", self, workspace_id,
               entity_type_name);

// Pages through `_request_entity_types` with the workspace fixed, returning the id of the first
// type whose name is exactly `entity_type_name`.
nb::object request_entity_type_id(Function& fn, Args a) {
    const RequestEntityTypeId p(a);
    nb::dict fixed;
    fixed[names::workspace_id] = p.workspace_id;
    nb::object found = find_id_by_name(fn, getattr(p.self, _request_entity_types), fixed, p.entity_type_name);
    if (found.is_valid()) return found;
    raise_from_none(pyclass::format("Entity type '%S' does not exist", p.entity_type_name.ptr()));
}

// Delegates query building to self._entity_query_params, so this file does not fix the parameter
// names sent for include_params and privileged.
nb::object entity_params(nb::handle self, nb::handle include, nb::handle priv) {
    static PyObject* kw = pyclass::kwnames({"include_params", "privileged"});
    return pyclass::call_method(self, _entity_query_params, {include.ptr(), priv.ptr()}, kw);
}

// An empty `type_names` handle leaves the keyword out, so the method's own default applies; None,
// by contrast, is a valid handle and is passed through as a value.
nb::object entity_list_params(nb::handle self, nb::handle include, nb::handle priv, nb::handle type_names,
                              nb::handle limit_, nb::handle offset_) {
    if (type_names.is_valid()) {
        static PyObject* kw =
            pyclass::kwnames({"include_params", "privileged", "entity_type_names", "limit", "offset"});
        return pyclass::call_method(self, _entity_query_params,
                                    {include.ptr(), priv.ptr(), type_names.ptr(), limit_.ptr(), offset_.ptr()}, kw);
    }
    static PyObject* kw = pyclass::kwnames({"include_params", "privileged", "limit", "offset"});
    return pyclass::call_method(self, _entity_query_params, {include.ptr(), priv.ptr(), limit_.ptr(), offset_.ptr()},
                                kw);
}

PYCLASS_PARAMS(RequestEntity, "self, *, workspace_id: int, entity_id: int, include_params: bool, privileged: bool",
               self, workspace_id, entity_id, include_params, privileged);

// The privileged check runs before anything is built or sent, so a non-app token with
// privileged=True raises ValueError without a request.
nb::object request_entity(Function& fn, Args a) {
    const RequestEntity p(a);
    check_privileged(p.self, p.privileged);
    nb::object params_ = entity_params(p.self, p.include_params, p.privileged);
    nb::object response = http_get(
        fn, p.self, pyclass::format("workspaces/%S/entities/%S/", p.workspace_id.ptr(), p.entity_id.ptr()), params_);
    long status = status_of(response);
    if (status == 403 || status == 404)
        raise_msg(fn, EntityNotFoundError,
                  pyclass::format("Could not find entity with id %S, or you do not have permission to access",
                                  p.entity_id.ptr()));
    if (status != 200) internal_error(fn);
    // Successful bodies become `_ResolvedEntity` objects tied to the workspace of this request.
    return resolved_from_json(fn, p.self, body_of(response), p.workspace_id);
}

PYCLASS_PARAMS(RequestEntityType, "self, *, workspace_id: int, entity_type_id: int", self, workspace_id,
               entity_type_id);

// Sends no query params. 403 and 404 become ResourceNotFoundError, and any other non-200 becomes
// InternalError.
nb::object request_entity_type(Function& fn, Args a) {
    const RequestEntityType p(a);
    nb::object response = http_get(
        fn, p.self, pyclass::format("workspaces/%S/entity_types/%S/", p.workspace_id.ptr(), p.entity_type_id.ptr()));
    long status = status_of(response);
    if (status == 403 || status == 404)
        raise_msg(fn, ResourceNotFoundError,
                  pyclass::format("Could not find entity type with id %S, or you do not have permission to access",
                                  p.entity_type_id.ptr()));
    if (status != 200) internal_error(fn);
    return call_record_factory(fn, EntityType, p.self, body_of(response));
}

PYCLASS_PARAMS(RequestParentEntity,
               "self, *, workspace_id: int, entity_id: int, include_params: bool, privileged: bool", self, workspace_id,
               entity_id, include_params, privileged);

// Each status gets its own outcome: 200 returns the parent, and 204 means the entity has no
// parent. 403 and 404 raise EntityNotFoundError with different messages, and anything else raises
// InternalError.
nb::object request_parent_entity(Function& fn, Args a) {
    const RequestParentEntity p(a);
    check_privileged(p.self, p.privileged);
    nb::object params_ = entity_params(p.self, p.include_params, p.privileged);
    nb::object response = http_get(
        fn, p.self, pyclass::format("workspaces/%S/entities/%S/parent/", p.workspace_id.ptr(), p.entity_id.ptr()),
        params_);
    long status = status_of(response);
    if (status == 200) return resolved_from_json(fn, p.self, body_of(response), p.workspace_id);
    if (status == 204)
        raise_msg(fn, EntityNotFoundError, pyclass::format("Entity %S has no parent", p.entity_id.ptr()));
    if (status == 403)
        raise_msg(fn, EntityNotFoundError,
                  pyclass::format("Not permitted to access parent of entity with id %S", p.entity_id.ptr()));
    if (status == 404) raise_msg(fn, EntityNotFoundError, pyclass::format("Entity %S not found", p.entity_id.ptr()));
    // internal_error never returns, which ends the function on every unlisted status.
    internal_error(fn);
}

// None means "no filter" and returns false. A sized but empty collection means "match nothing" and
// returns true. An object without a length makes PyObject_Size return -1 and raise.
bool empty_filter(nb::handle type_names) {
    if (type_names.is_none()) return false;
    Py_ssize_t n = PyObject_Size(type_names.ptr());
    if (n < 0) pyclass::rethrow();
    return n == 0;
}

// Has the same (count, list) shape as page_pair, so callers cannot tell a skipped request from an
// empty reply.
nb::object empty_page() { return nb::make_tuple(0, nb::list()); }

// _request_children_entities and _request_siblings_entities.
PYCLASS_PARAMS(RequestRelated,
               "self, *, workspace_id: int, entity_id: int, entity_type_names: Optional[List[str]], "
               "include_params: bool, privileged: bool, limit: int, offset: int",
               self, workspace_id, entity_id, entity_type_names, include_params, privileged, limit, offset);

// `segment` is the last path piece and `what` is used in the message. Example: children of entity
// 7 in workspace 3 requests "workspaces/3/entities/7/entities/", while siblings requests
// ".../7/siblings/".
nb::object request_related(Function& fn, Args a, const char* segment, const char* what) {
    const RequestRelated p(a);
    check_privileged(p.self, p.privileged);
    // An empty type filter returns (0, []) without a request, but only after the privileged check
    // has run.
    if (empty_filter(p.entity_type_names)) return empty_page();
    nb::object params_ =
        entity_list_params(p.self, p.include_params, p.privileged, p.entity_type_names, p.limit, p.offset);
    nb::object response = http_get(
        fn, p.self, pyclass::format("workspaces/%S/entities/%S/%s/", p.workspace_id.ptr(), p.entity_id.ptr(), segment),
        params_);
    long status = status_of(response);
    // Forbidden and missing share one EntityNotFoundError, with `what` naming the relation that
    // could not be read.
    if (status == 403 || status == 404)
        raise_msg(fn, EntityNotFoundError,
                  pyclass::format("Could not find %s of entity with id %S, or you do not have permission to access",
                                  what, p.entity_id.ptr()));
    if (status != 200) internal_error(fn);
    return page_pair(body_of(response),
                     [&](nb::handle item) { return resolved_from_json(fn, p.self, item, p.workspace_id); });
}

nb::object request_children(Function& fn, Args a) { return request_related(fn, a, "entities", "children"); }
nb::object request_siblings(Function& fn, Args a) { return request_related(fn, a, "siblings", "siblings"); }

PYCLASS_PARAMS(RequestRootEntities,
               "self, *, workspace_id: int, entity_type_names: Optional[List[str]], include_params: bool, "
               "privileged: bool, limit: int, offset: int",
               self, workspace_id, entity_type_names, include_params, privileged, limit, offset);

// a = self, workspace_id, entity_type_names, include_params, privileged, limit, offset
nb::object request_root_entities(Function& fn, Args a) {
    // Follows the same guards as request_related: first the privileged check, then the
    // empty-filter short cut, then the GET.
    const RequestRootEntities p(a);
    check_privileged(p.self, p.privileged);
    if (empty_filter(p.entity_type_names)) return empty_page();
    nb::object params_ =
        entity_list_params(p.self, p.include_params, p.privileged, p.entity_type_names, p.limit, p.offset);
    nb::object response =
        http_get(fn, p.self, pyclass::format("workspaces/%S/entities/", p.workspace_id.ptr()), params_);
    long status = status_of(response);
    // Only 403 gets a specific error here; 404 goes to the generic branch below.
    if (status == 403)
        pyclass::raise(G(fn, EntityNotFoundError),
                       "Could not find root entities, or you do not have permission to access");
    if (status != 200) {
        nb::object text_ = getattr(response, text);
        // Prints the response object and its text with the builtin print before raising
        // InternalError, which carries no message of its own.
        pyclass::call(pyclass::builtin("print"), {response.ptr(), text_.ptr()});
        internal_error(fn);
    }
    return page_pair(body_of(response),
                     [&](nb::handle item) { return resolved_from_json(fn, p.self, item, p.workspace_id); });
}

PYCLASS_PARAMS(RequestEntityRevisions,
               "self, *, workspace_id: int, entity_id: int, include_params: bool, privileged: bool, "
               "limit: int, offset: int",
               self, workspace_id, entity_id, include_params, privileged, limit, offset);

// a = self, workspace_id, entity_id, include_params, privileged, limit, offset
nb::object request_entity_revisions(Function& fn, Args a) {
    // Builds its own params instead of using _entity_query_params. include_params is sent as
    // "param_types" in lowercase text, e.g. True becomes "true".
    const RequestEntityRevisions p(a);
    check_privileged(p.self, p.privileged);
    nb::dict params_;
    params_[param_types] = lower_text(p.include_params);
    params_[limit] = p.limit;
    params_[offset] = p.offset;
    nb::object extra = pyclass::call_method(p.self, _privileged_query_params, {p.privileged.ptr()});
    // Merges in the privileged params returned by `_privileged_query_params`; on a shared key
    // their value wins. The returned object must be a mapping, or the update raises.
    check(PyDict_Update(params_.ptr(), extra.ptr()));
    nb::object response = http_get(
        fn, p.self, pyclass::format("workspaces/%S/entities/%S/revisions/", p.workspace_id.ptr(), p.entity_id.ptr()),
        params_);
    long status = status_of(response);
    if (status == 403 || status == 404)
        raise_msg(fn, EntityNotFoundError,
                  pyclass::format("Could not obtain revisions of entity with id %S, or you do not have permission "
                                  "to access",
                                  p.entity_id.ptr()));
    if (status != 200) internal_error(fn);
    // The factory is looked up once per page, not once per item. Each revision gets the api, the
    // workspace and the entity id, since the items alone are not enough.
    nb::object factory = getattr(G(fn, EntityRevision), _from_json);
    static PyObject* kw = pyclass::kwnames({"api", "workspace_id", "entity_id"});
    return page_pair(body_of(response), [&](nb::handle item) {
        return pyclass::call(factory, {item.ptr(), p.self.ptr(), p.workspace_id.ptr(), p.entity_id.ptr()}, kw);
    });
}

PYCLASS_PARAMS(RequestEntityTypes, "self, *, workspace_id: int, limit: int, offset: int", self, workspace_id, limit,
               offset);

// Has no token or privileged check. Any non-200, 403 and 404 included, becomes InternalError.
nb::object request_entity_types(Function& fn, Args a) {
    const RequestEntityTypes p(a);
    nb::dict params_;
    params_[limit] = p.limit;
    params_[offset] = p.offset;
    nb::object response =
        http_get(fn, p.self, pyclass::format("workspaces/%S/entity_types/", p.workspace_id.ptr()), params_);
    if (status_of(response) != 200) internal_error(fn);
    return page_pair(body_of(response),
                     [&](nb::handle item) { return call_record_factory(fn, EntityType, p.self, item); });
}

PYCLASS_PARAMS(RequestEntitiesByType,
               "self, *, workspace_id: int, entity_type_id: int, include_params: bool, privileged: bool, "
               "limit: int, offset: int",
               self, workspace_id, entity_type_id, include_params, privileged, limit, offset);

// a = self, workspace_id, entity_type_id, include_params, privileged, limit, offset
nb::object request_entities_by_type(Function& fn, Args a) {
    const RequestEntitiesByType p(a);
    // Passes an empty handle for the type names, so `_entity_query_params` sees no
    // entity_type_names keyword at all.
    nb::object params_ = entity_list_params(p.self, p.include_params, p.privileged, nb::handle(), p.limit, p.offset);
    nb::object response = http_get(
        fn, p.self,
        pyclass::format("workspaces/%S/entity_types/%S/entities/", p.workspace_id.ptr(), p.entity_type_id.ptr()),
        params_);
    // Any non-200 becomes InternalError; items are resolved against the requested workspace like
    // the other entity listings.
    if (status_of(response) != 200) internal_error(fn);
    return page_pair(body_of(response),
                     [&](nb::handle item) { return resolved_from_json(fn, p.self, item, p.workspace_id); });
}

}  // namespace

// Registers the public getters as plain methods and only `_get_current_user` through the memoize
// decorator. Privileged docstrings gain the shared text from PLINTH_PRIVILEGED_DOC.
void add_read_methods_head(pyclass::ClassBuilder& api, nb::handle memoize) {
    api.def({"get_current_user", get_current_user_, pyclass::SelfOnly::signature, "Get the user behind the token."})
        .def_decorated(
            {"_get_current_user", request_current_user, RequestCurrentUser::signature, "Request the current user."},
            memoize)
        .def({"get_workspaces", get_workspaces_, GetWorkspaces::signature,
              "Get the workspaces that the user can access (requires a personal access token).\n\n"
              ":param app_name: only workspaces of the app with exactly this name.\n"
              ":param include_archived: include archived workspaces."})
        .def({"get_workspace", get_workspace_, GetWorkspace::signature,
              "Get the workspace with id `id_` (requires a personal access token)."})
        .def({"get_entity", get_entity_, GetEntity::signature,
              PLINTH_PRIVILEGED_DOC("Get the entity with id `id_`; nothing is requested until it is used.\n\n"
                                    ":param workspace_id: defaults to the workspace of the app.")})
        .def({"get_entity_type", get_entity_type_, GetEntityType::signature,
              "Get the entity type with id `id_`.\n\n:param workspace_id: defaults to the workspace of the app."})
        .def({"get_entity_types", get_entity_types_, GetEntityTypes::signature,
              "Get the entity types of a workspace.\n\n:param workspace_id: defaults to the workspace of the app."})
        .def({"get_root_entities", get_root_entities_, GetRootEntities::signature,
              PLINTH_PRIVILEGED_DOC("Get the root entities of a workspace.\n\n"
                                    ":param include_params: fetch the params of the entities too.\n"
                                    ":param entity_type_names: only entities of these types (None: all types).\n"
                                    ":param workspace_id: defaults to the workspace of the app.")})
        .def({"get_entity_parent", get_entity_parent_, GetEntityParent::signature,
              PLINTH_PRIVILEGED_DOC("Get the parent of the entity with id `entity_id`.")})
        .def({"get_entity_children", get_entity_children_, GetRelatedEntities::signature,
              PLINTH_PRIVILEGED_DOC("Get the children of the entity with id `entity_id`.")})
        .def({"get_entity_siblings", get_entity_siblings_, GetRelatedEntities::signature,
              PLINTH_PRIVILEGED_DOC("Get the siblings of the entity with id `entity_id`.")})
        .def({"get_entity_revisions", get_entity_revisions_, GetEntityRevisions::signature,
              PLINTH_PRIVILEGED_DOC("Get the revisions of the params of the entity with id `entity_id`.")})
        .def({"get_entities_by_type", get_entities_by_type_, GetEntitiesByType::signature,
              PLINTH_PRIVILEGED_DOC("Get all entities of the entity type named `entity_type_name`.")});
}

// Every `_request_*` method that sends a GET is wrapped with memoize. The two id lookups are plain
// methods, and each of their page requests goes through the memoized `_request_apps` or
// `_request_entity_types`.
void add_read_methods_tail(pyclass::ClassBuilder& api, nb::handle memoize) {
    api.def_decorated({"_request_apps", request_apps, RequestApps::signature,
                       "Request one page of apps, optionally filtered by the server's search."},
                      memoize)
        .def_decorated({"_request_workspace", request_workspace, RequestWorkspace::signature, "Request one workspace."},
                       memoize)
        .def_decorated({"_request_workspaces", request_workspaces, RequestWorkspaces::signature,
                        "Request one page of workspaces."},
                       memoize)
        .def({"_request_app_id", request_app_id, RequestAppId::signature,
              "Find the id of the app named exactly `app_name`."})
        .def_decorated({"_request_entity", request_entity, RequestEntity::signature, "Request one entity."}, memoize)
        .def_decorated(
            {"_request_entity_type", request_entity_type, RequestEntityType::signature, "Request one entity type."},
            memoize)
        .def_decorated({"_request_parent_entity", request_parent_entity, RequestParentEntity::signature,
                        "Request the parent of an entity."},
                       memoize)
        .def_decorated({"_request_children_entities", request_children, RequestRelated::signature,
                        "Request one page of the children of an entity."},
                       memoize)
        .def_decorated({"_request_sibling_entities", request_siblings, RequestRelated::signature,
                        "Request one page of the siblings of an entity."},
                       memoize)
        .def_decorated({"_request_root_entities", request_root_entities, RequestRootEntities::signature,
                        "Request one page of the root entities of a workspace."},
                       memoize)
        .def_decorated({"_request_entity_revisions", request_entity_revisions, RequestEntityRevisions::signature,
                        "Request one page of the revisions of an entity."},
                       memoize)
        .def_decorated({"_request_entity_types", request_entity_types, RequestEntityTypes::signature,
                        "Request one page of the entity types of a workspace."},
                       memoize)
        .def({"_request_entity_type_id", request_entity_type_id, RequestEntityTypeId::signature,
              "Find the id of the entity type named exactly `entity_type_name`."})
        .def_decorated({"_request_entities_by_type", request_entities_by_type, RequestEntitiesByType::signature,
                        "Request one page of the entities of an entity type."},
                       memoize);
}

}  // namespace portal
