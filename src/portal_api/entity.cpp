// The lazy entity handle: a start entity plus a path of navigation steps,
// fetched only when a property needs server data.
#include "portal_api.hpp"

namespace portal {

using namespace names;
using pyclass::check;
using pyclass::fstr;
using pyclass::ClassBuilder;
using pyclass::getattr;
using pyclass::setattr;

namespace {

// Arguments arrive in order: self, api, workspace_id, origin_id, operations, resolved. The exact
// PyLong_Type test also rejects bool and int subclasses: True raises "Incorrect entity id 'True'
// (must be integer)". Nothing is stored before this check passes.
nb::object entity_init(Function&, Args a) {
    nb::handle self = a[0];
    if (Py_TYPE(a[3]) != &PyLong_Type)
        pyclass::raise_with(PyExc_TypeError, pyclass::format("Incorrect entity id '%S' (must be integer)", a[3]));
    setattr(self, _api, a[1]);
    setattr(self, _workspace_id, a[2]);
    setattr(self, _origin_id, a[3]);
    setattr(self, _operations, a[4]);
    setattr(self, _resolved, a[5]);
    return nb::none();
}

// The new handle's path is the single step ("origin", False), so its id is answered without a
// request. Its resolved value is already set, so _resolve returns it unless params are needed and
// missing.
nb::object entity_from_resolved(Function&, Args a) {
    nb::handle cls = a[0], resolved_ = a[1], ws = a[2];
    nb::object api_ = getattr(resolved_, _api);
    nb::object id_value = getattr(resolved_, id);
    nb::list ops;
    ops.append(nb::make_tuple("origin", false));
    // The two names cover the last two values of the call. The API client, workspace id and id go
    // positionally; resolved and operations go as keywords.
    static PyObject* kw = pyclass::kwnames({"resolved", "operations"});
    return pyclass::call(cls, {api_.ptr(), ws.ptr(), id_value.ptr(), resolved_.ptr(), ops.ptr()}, kw);
}

// This is the number of steps in the handle's path. A negative size means the size query raised.
Py_ssize_t path_length(nb::handle self) {
    nb::object ops = getattr(self, _operations);
    Py_ssize_t n = PyObject_Size(ops.ptr());
    if (n < 0) pyclass::rethrow();
    return n;
}

// self._resolve(include_params=<flag>)
nb::object resolve(nb::handle self, bool include) {
    // The keyword-name tuple is built once and reused by every call.
    static PyObject* kw = pyclass::kwnames({"include_params"});
    return pyclass::call_method(self, _resolve, {include ? Py_True : Py_False}, kw);
}

// A cached entity is returned as it stands unless params are wanted and it was fetched without
// them. Example: a name read followed by a last_saved_params read triggers one more fetch, this
// time with params.
nb::object entity_resolve(Function&, Args a) {
    nb::handle self = a[0];
    bool include = pyclass::truthy(a[1]);
    nb::object current = getattr(self, _resolved);
    if (!current.is_none()) {
        if (!(include && getattr(current, _last_saved_params).is_none())) return current;
    }
    nb::object api_ = getattr(self, _api);
    nb::object ws = getattr(self, _workspace_id);
    nb::object entity_id_ = getattr(self, _origin_id);
    nb::object ops = getattr(self, _operations);
    Py_ssize_t n = PyObject_Size(ops.ptr());
    if (n < 0) pyclass::rethrow();
    nb::object result = nb::none();
    // The four keywords apply to the last four values of each request call, so every value is
    // passed by keyword.
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "include_params", "privileged"});
    nb::object it = check(PyObject_GetIter(ops.ptr()));
    Py_ssize_t i = 0;
    // Each step is unpacked as a (relation, privileged) pair. The privileged flag is per step, so
    // each request along the path uses its own flag.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object step = nb::steal(raw);
        auto [relation_, priv] = pyclass::unpack2(step);
        // An equality comparison, not an identity test, so any string equal to "origin" matches.
        int is_origin = PyObject_RichCompareBool(relation_.ptr(), nb::str("origin").ptr(), Py_EQ);
        if (is_origin < 0) pyclass::rethrow();
        int is_parent = is_origin ? 0 : PyObject_RichCompareBool(relation_.ptr(), nb::str("parent").ptr(), Py_EQ);
        if (is_parent < 0) pyclass::rethrow();
        if (is_origin) {
            // With a longer path the start entity itself is never fetched.
            if (n == 1)
                result = pyclass::call_method(api_, _request_entity,
                                              {ws.ptr(), entity_id_.ptr(), include ? Py_True : Py_False, priv.ptr()},
                                              kw);
        } else if (is_parent) {
            // Example with path [origin, parent, parent], so n=3. Step 0 fetches nothing. Step 1
            // fetches the origin's parent without params, and its id becomes the next child. Step
            // 2 is last, so it fetches the grandparent, with params if wanted.
            bool last = i == n - 1;
            // Intermediate ancestors are fetched without parameters.
            PyObject* with_params = last && include ? Py_True : Py_False;
            result = pyclass::call_method(api_, _request_parent_entity,
                                          {ws.ptr(), entity_id_.ptr(), with_params, priv.ptr()}, kw);
            // Only intermediate results feed the next request; the last result is what the method
            // returns.
            if (!last) entity_id_ = getattr(result, id);
        } else {
            // Any other relation stops the walk with an empty-message NotImplementedError, and
            // nothing is cached.
            pyclass::raise(PyExc_NotImplementedError, "");
        }
        ++i;
    }
    // PyIter_Next returns NULL both at the end of the path and on failure; this line separates the
    // two.
    if (PyErr_Occurred()) pyclass::rethrow();
    // The fetched entity is stored, so later property reads reuse it. An empty path stores and
    // returns None.
    setattr(self, _resolved, result);
    return result;
}

// Each property goes through _resolve by method call, so an override of _resolve is honored. Only
// last_saved_params asks for params.
nb::object entity_name(Function&, Args a) { return getattr(resolve(a[0], false), name); }
nb::object entity_entity_type(Function&, Args a) { return getattr(resolve(a[0], false), entity_type); }
nb::object handle_id(Function&, Args a) {
    // A single-step path already holds its id, so no request is made. A longer path must be walked
    // to learn which entity it ends at.
    if (path_length(a[0]) == 1) return getattr(a[0], _origin_id);
    return getattr(resolve(a[0], false), id);
}
nb::object entity_last_saved_params(Function&, Args a) { return getattr(resolve(a[0], true), last_saved_params); }
nb::object entity_last_saved_summary(Function&, Args a) { return getattr(resolve(a[0], false), last_saved_summary); }

// Builds a new handle and sends no request. The steps are copied into a fresh list, so this
// handle's path stays unchanged. The copy ends with ("parent", privileged).
nb::object entity_parent(Function& fn, Args a) {
    nb::handle self = a[0];
    nb::object ops = getattr(self, _operations);
    nb::list extended;
    nb::object it = check(PyObject_GetIter(ops.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) extended.append(nb::steal(raw));
    if (PyErr_Occurred()) pyclass::rethrow();
    extended.append(nb::make_tuple("parent", nb::borrow(a[1])));
    nb::object api_ = getattr(self, _api), ws = getattr(self, _workspace_id), origin_ = getattr(self, _origin_id);
    return pyclass::call(G(fn, Entity), {api_.ptr(), ws.ptr(), origin_.ptr(), extended.ptr()});
}

// Arguments arrive as self, include_params, entity_type_names, privileged. They are reordered for
// EntityList, which takes entity_type_names before include_params. This handle is the origin of
// the list.
nb::object entity_list(Function& fn, Args a, const char* relation_name) {
    nb::handle self = a[0];
    nb::object api_ = getattr(self, _api), ws = getattr(self, _workspace_id);
    static PyObject* kw = pyclass::kwnames(
        {"api", "workspace_id", "relation", "origin", "entity_type_names", "include_params", "privileged"});
    return pyclass::call(G(fn, EntityList),
                         {api_.ptr(), ws.ptr(), nb::str(relation_name).ptr(), self.ptr(), a[2], a[1], a[3]}, kw);
}

nb::object entity_children(Function& fn, Args a) { return entity_list(fn, a, "children"); }
nb::object entity_siblings(Function& fn, Args a) { return entity_list(fn, a, "siblings"); }

// The privileged flag of the last path step.
nb::object last_privileged(nb::handle self) {
    nb::object ops = getattr(self, _operations);
    // The path must not be empty: index -1 on an empty sequence raises IndexError.
    nb::object last_step = check(PySequence_GetItem(ops.ptr(), -1));
    return check(PySequence_GetItem(last_step.ptr(), 1));
}

nb::object entity_revisions(Function& fn, Args a) {
    nb::handle self = a[0];
    nb::object api_ = getattr(self, _api);
    nb::object priv = last_privileged(self);
    static PyObject* kw = pyclass::kwnames({"entity", "privileged"});
    return pyclass::call(G(fn, EntityRevisionList), {api_.ptr(), self.ptr(), priv.ptr()}, kw);
}

// ------------------------------------------------------------ writes and compute

nb::object entity_get_file(Function&, Args a) {
    // Reading id goes through the id property, so a handle with a multi-step path is resolved
    // before the file handle is built.
    nb::handle self = a[0];
    nb::object eid = getattr(self, id);
    nb::object api_ = getattr(self, _api);
    nb::object priv = last_privileged(self);
    nb::object ws = getattr(self, _workspace_id);
    static PyObject* kw = pyclass::kwnames({"privileged", "workspace_id"});
    return pyclass::call_method(api_, w_get_entity_file, {eid.ptr(), priv.ptr(), ws.ptr()}, kw);
}

// create_child(self, entity_type_name, name, *, params=None, privileged=False, **kwargs)
nb::object entity_create_child(Function&, Args a) {
    nb::handle self = a[0];
    nb::object eid = getattr(self, id);
    nb::object api_ = getattr(self, _api);
    // The child goes into the handle's own workspace unless the caller names one.
    nb::object extra = nb::borrow(a[5]);  // a fresh dict of this call
    // A workspace_id given by the caller wins. Otherwise the handle's own workspace is inserted.
    int named = PyDict_Contains(extra.ptr(), names::workspace_id);
    if (named < 0) pyclass::rethrow();
    if (!named) check(PyDict_SetItem(extra.ptr(), names::workspace_id, getattr(self, _workspace_id).ptr()));
    // params and privileged travel as keywords next to whatever else the caller put in kwargs.
    check(PyDict_SetItem(extra.ptr(), params, a[3]));
    check(PyDict_SetItem(extra.ptr(), privileged, a[4]));
    nb::object method = getattr(api_, w_create_child_entity);
    // The child is addressed positionally by this entity's id, the type name and the new name.
    nb::object args = nb::make_tuple(eid, nb::borrow(a[1]), nb::borrow(a[2]));
    return check(PyObject_Call(method.ptr(), args.ptr(), extra.ptr()));
}

nb::object entity_delete(Function&, Args a) {
    nb::handle self = a[0];
    nb::object eid = getattr(self, id);
    nb::object api_ = getattr(self, _api), ws = getattr(self, _workspace_id);
    static PyObject* kw = pyclass::kwnames({"privileged", "workspace_id"});
    // a[1] is the keyword-only privileged flag. It and the handle's workspace are sent as
    // keywords.
    return pyclass::call_method(api_, w_delete_entity, {eid.ptr(), a[1], ws.ptr()}, kw);
}

// set_params(self, params, *, privileged=False) and rename(self, name, *, privileged=False)
nb::object forward_revision(Args a, PyObject* method) {
    nb::handle self = a[0];
    nb::object eid = getattr(self, id);
    nb::object api_ = getattr(self, _api), ws = getattr(self, _workspace_id);
    static PyObject* kw = pyclass::kwnames({"privileged", "workspace_id"});
    return pyclass::call_method(api_, method, {eid.ptr(), a[1], a[2], ws.ptr()}, kw);
}

nb::object entity_set_params(Function&, Args a) { return forward_revision(a, w_set_entity_params); }
nb::object entity_rename(Function&, Args a) { return forward_revision(a, w_rename_entity); }

// compute(self, method_name, *, params, timeout=None)
nb::object entity_compute(Function&, Args a) {
    nb::handle self = a[0];
    nb::object api_ = getattr(self, _api), ws = getattr(self, _workspace_id);
    nb::object eid = getattr(self, id);
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "method_name", "params", "timeout"});
    // All five values go as keywords: the workspace, the id, then method_name, params and timeout
    // from the caller.
    return pyclass::call_method(api_, w_entity_compute, {ws.ptr(), eid.ptr(), a[1], a[2], a[3]}, kw);
}

// Never sends a request. A resolved handle gives e.g. "Entity(id=7, name=Pump)". An unresolved
// one-step handle gives "Entity(id=7)". An unresolved longer path gives "Entity()". The class name
// is read from the instance, so subclasses show their own.
nb::object entity_repr(Function&, Args a) {
    nb::handle self = a[0];
    nb::object cls_name = getattr(getattr(self, __class__), __name__);
    nb::object resolved_ = getattr(self, _resolved);
    if (!resolved_.is_none()) {
        nb::object i = getattr(resolved_, id), n = getattr(resolved_, name);
        return pyclass::format("%U(id=%U, name=%U)", fstr(cls_name).ptr(), fstr(i).ptr(), fstr(n).ptr());
    }
    if (path_length(self) == 1) {
        nb::object i = getattr(self, _origin_id);
        return pyclass::format("%U(id=%U)", fstr(cls_name).ptr(), fstr(i).ptr());
    }
    return pyclass::format("%U()", fstr(cls_name).ptr());
}

const char* const kEntityDoc =
    "Do not instantiate this class directly, it is created by the API.\n\n"
    "A lazy handle of one entity: it records where the entity is (a start entity and a path of steps\n"
    "to its parents) and fetches it only when a property needs server data.";

}  // namespace

// Builds the Entity class and registers each method and property on it. finish() comes after the
// last def.
void build_entity(nb::module_& m) {
    ClassBuilder entity(m, "Entity", {}, kEntityDoc);
    entity
        .def({"__init__", entity_init,
              "self, api: _API, workspace_id: int, origin_id: int, operations: List[Tuple[str, bool]], "
              "resolved: _ResolvedEntity = None"})
        .def_classmethod({"_from_resolved", entity_from_resolved,
                          "cls, resolved: _ResolvedEntity, workspace_id: int",
                          "Wrap an already fetched entity in a handle."})
        .def({"__repr__", entity_repr, "self"})
        .def_property("name", entity_name, "Name of the entity.")
        .def_property("entity_type", entity_entity_type, "Entity type of the entity.")
        .def_property("id", handle_id, "Id of the entity.")
        .def_property("last_saved_params", entity_last_saved_params, "Params of the entity as last saved.")
        .def_property("last_saved_summary", entity_last_saved_summary, "Summary of the entity as last saved.")
        .def({"parent", entity_parent, "self, *, privileged: bool = False",
              PLINTH_PRIVILEGED_DOC("Get the parent of the entity (no request until it is used).")})
        .def({"children", entity_children,
              "self, *, include_params: bool = True, entity_type_names: List[str] = None, privileged: bool = False",
              PLINTH_PRIVILEGED_DOC("Get the children of the entity.\n\n"
                                    ":param include_params: fetch the params of the children too.\n"
                                    ":param entity_type_names: only children of these types (None: all).")})
        .def({"siblings", entity_siblings,
              "self, *, include_params: bool = True, entity_type_names: List[str] = None, privileged: bool = False",
              PLINTH_PRIVILEGED_DOC("Get the siblings of the entity.\n\n"
                                    ":param include_params: fetch the params of the siblings too.\n"
                                    ":param entity_type_names: only siblings of these types (None: all).")})
        .def({"revisions", entity_revisions, "self", "Get the revisions of the entity's params."})
        .def({"get_file", entity_get_file, "self",
              "Get the file of this file entity; nothing is downloaded until the file is opened.", "File"})
        .def({"create_child", entity_create_child,
              "self, entity_type_name: str, name: str, *, params: Union[dict, Munch] = None, privileged: bool = False, "
              "**kwargs",
              PLINTH_PRIVILEGED_DOC(
                  "Create a child entity of this entity, in the workspace of this handle unless `workspace_id`\n"
                  "is given.\n\n"
                  "An entity of a file type cannot be created through this method.\n\n"
                  "Warning: changes made through this method might not be reflected in later calls within the\n"
                  "same job, because reads are memoized (answered from the response cache).\n\n"
                  ":param entity_type_name: name of the entity type of the new entity.\n"
                  ":param name: name of the new entity.\n"
                  ":param params: params of the new entity (None: no params).\n"
                  ":param kwargs: passed on to :meth:`API.create_child_entity` (`workspace_id`, `filename`)."),
              "Entity"})
        .def({"delete", entity_delete, "self, *, privileged: bool = False",
              PLINTH_PRIVILEGED_DOC("Delete this entity. The handle keeps answering with the data it already has."),
              "None"})
        .def({"set_params", entity_set_params, "self, params: Union[dict, Munch], *, privileged: bool = False",
              PLINTH_PRIVILEGED_DOC(
                  "Store `params` as the new params of this entity (a new revision).\n\n"
                  "Warning: changes made through this method might not be reflected in later calls within the\n"
                  "same job, because reads are memoized. This handle keeps its old data: use the returned one.\n\n"
                  ":return: a handle of the entity with its new state."),
              "Entity"})
        .def({"rename", entity_rename, "self, name: str, *, privileged: bool = False",
              PLINTH_PRIVILEGED_DOC(
                  "Rename this entity to `name`; this creates a new revision.\n\n"
                  "Warning: changes made through this method might not be reflected in later calls within the\n"
                  "same job, because reads are memoized. This handle keeps its old data: use the returned one.\n\n"
                  ":return: a handle of the entity with its new state."),
              "Entity"})
        .def({"compute", entity_compute, "self, method_name: str, *, params: Union[dict, Munch], timeout: int = None",
              PLINTH_COMPUTE_DOC(""), "dict"})
        .def({"_resolve", entity_resolve, "self, include_params: bool",
              "Fetch the entity at the end of the path, unless it is already known."})
        .finish();
}

}  // namespace portal
