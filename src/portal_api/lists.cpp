// Paged iteration and the lazy lists of entities, revisions, entity types
// and workspaces.  The lists hold no items: every length query, index access
// and iteration asks the server again, page by page.
#include "portal_api.hpp"

namespace portal {

using namespace names;
using pyclass::check;
using pyclass::ClassBuilder;
using pyclass::getattr;
using pyclass::setattr;

namespace {

using pyclass::unpack2;

// f(limit=limit, offset=offset, **extra)
nb::object call_page(nb::handle f, nb::handle limit_, nb::handle offset_, nb::handle extra) {
    // limit and offset are set first, so an extra argument of the same name is reported below as a
    // duplicate, not silently overwritten.
    nb::dict kwargs;
    kwargs[limit] = limit_;
    kwargs[offset] = offset_;
    if (extra.is_valid()) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(extra.ptr(), &pos, &key, &value)) {
            // Held: comparing keys may run Python code that changes `extra`.
            nb::object k_ = nb::borrow(key), v_ = nb::borrow(value);
            PyObject *k = k_.ptr(), *v = v_.ptr();
            int has = PyDict_Contains(kwargs.ptr(), k);
            if (has < 0) pyclass::rethrow();
            if (has) {
                // The message mirrors Python's own wording for a repeated keyword, falling back to
                // "function" when the callable has no __qualname__.
                PyObject* qn = PyObject_GetAttrString(f.ptr(), "__qualname__");
                if (!qn) PyErr_Clear();
                nb::object name_ = qn ? nb::steal(qn) : nb::str("function");
                pyclass::raise_with(PyExc_TypeError,
                                    pyclass::format("%S() got multiple values for keyword argument '%S'",
                                                    name_.ptr(), k));
            }
            check(PyDict_SetItem(kwargs.ptr(), k, v));
        }
    }
    // The page function gets keyword arguments only.
    nb::object args = nb::steal(PyTuple_New(0));
    return check(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

// Iterator state: slots = (page function, its fixed keyword arguments, current
// page, module namespace, limit, offset) with limit and offset Python integers
// (no bound on them); ints = (unused, unused, index in page, obtained all).
PyObject* paginated_step(pyclass::LazyIter* it) {
    try {
        for (;;) {
            // Items of the current page are served first, one per call; the post-increment
            // advances the index after the item is taken.
            if (it->slots[2]) {
                PyObject* page = it->slots[2];
                if (it->ints[2] < PyList_GET_SIZE(page)) return Py_NewRef(PyList_GET_ITEM(page, it->ints[2]++));
                Py_CLEAR(it->slots[2]);
            }
            // The finished flag is checked only once the last fetched page is used up, so the page
            // that set it is still served in full.
            if (it->ints[3]) return nullptr;
            if (!it->slots[4]) {
                // The page size is the module's current value, read when iteration starts.
                PyObject* found = PyDict_GetItemWithError(it->slots[3], _DEFAULT_PAGINATION_LIMIT);
                if (!found) {
                    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "_DEFAULT_PAGINATION_LIMIT");
                    pyclass::rethrow();
                }
                nb::object v = nb::borrow(found);  // held: __index__ may run Python code
                nb::object lim = check(PyNumber_Index(v.ptr()));
                nb::object zero = nb::int_(0);
                int positive = PyObject_RichCompareBool(lim.ptr(), zero.ptr(), Py_GT);
                if (positive < 0) pyclass::rethrow();
                // Zero and negative limits are refused before any request; any object with
                // __index__ is accepted.
                if (!positive) pyclass::raise(PyExc_ValueError, "_DEFAULT_PAGINATION_LIMIT must be positive");
                it->slots[4] = lim.release().ptr();
                it->slots[5] = zero.release().ptr();
            }
            // Held for the call: the page function may run Python code that ends the iteration.
            nb::object limit_ = nb::borrow(it->slots[4]);
            nb::object offset_ = nb::borrow(it->slots[5]);
            nb::object fn = nb::borrow(it->slots[0]), fixed = nb::borrow(it->slots[1]);
            nb::object answer = call_page(fn, limit_, offset_, fixed);
            auto [total_no, results_] = unpack2(answer);
            nb::object page = check(PySequence_List(results_.ptr()));
            // The offset advances by the limit, not by the page's length. Example: limit 100,
            // total 250: offsets 0, 100 and 200 are asked for; after the third, 300 >= 250 sets
            // the finished flag.
            nb::object new_offset = check(PyNumber_Add(offset_.ptr(), limit_.ptr()));
            int done = PyObject_RichCompareBool(new_offset.ptr(), total_no.ptr(), Py_GE);
            if (done < 0) pyclass::rethrow();
            // An empty page also ends the iteration, so a total that is too large cannot keep the
            // loop requesting pages forever.
            if (done || !pyclass::truthy(results_)) it->ints[3] = 1;
            Py_XSETREF(it->slots[5], new_offset.release().ptr());
            Py_XSETREF(it->slots[2], page.release().ptr());
            it->ints[2] = 0;
        }
    }
    // Forced unwinds pass through untouched; any other C++ exception becomes a Python error, and
    // the null return reports it.
    PYCLASS_PASS_FORCED_UNWIND
    catch (...) {
        pyclass::translate_exception();
        return nullptr;
    }
}

nb::object iter_paginated_response(Function& fn, Args a) {
    // No request is made here: the limit, offset and first page are set up on the first next()
    // call.
    nb::object it = pyclass::make_lazy_iter(paginated_step, {a[0], a[1], nb::handle(), nb::handle(fn.globals)});
    return it;
}

// ------------------------------------------------------------ common list operations

nb::object call_resolve(nb::handle self, nb::handle limit_, nb::handle offset_, nb::handle fixed) {
    // _resolve is read from the instance, so each list class supplies its own page function.
    return call_page(getattr(self, _resolve), limit_, offset_, fixed);
}

nb::object list_len(nb::handle self, nb::handle fixed) {
    nb::object one = nb::int_(1), zero = nb::int_(0);
    // Asks for one item at offset 0 only to learn the total; the item is ignored.
    auto [total, items] = unpack2(call_resolve(self, one, zero, fixed));
    (void)items;
    return total;
}

nb::object list_getitem(nb::handle self, nb::handle index, nb::handle fixed) {
    // Only int instances are accepted, so slices are refused and bool is taken as 0 or 1.
    if (!PyLong_Check(index.ptr())) {
        nb::object type_name = getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(index.ptr()))), __name__);
        pyclass::raise_with(PyExc_TypeError, pyclass::format("list indices must be integers, not %S", type_name.ptr()));
    }
    nb::object idx = nb::borrow(index);
    nb::object zero = nb::int_(0);
    int negative = PyObject_RichCompareBool(idx.ptr(), zero.ptr(), Py_LT);
    if (negative < 0) pyclass::rethrow();
    if (negative) {
        // A negative index costs an extra len() request. Example: index -1 with length 5 becomes
        // 4; -6 stays negative and raises IndexError.
        Py_ssize_t n = PyObject_Size(self.ptr());
        if (n < 0) pyclass::rethrow();
        nb::object length = nb::int_(n);
        idx = check(PyNumber_Add(idx.ptr(), length.ptr()));
        negative = PyObject_RichCompareBool(idx.ptr(), zero.ptr(), Py_LT);
        if (negative < 0) pyclass::rethrow();
        if (negative) pyclass::raise(PyExc_IndexError, "list index out of range");
    }
    nb::object one = nb::int_(1);
    // The total of this second request is the one checked, so the index is measured against the
    // server's state at that moment.
    auto [total, items] = unpack2(call_resolve(self, one, idx, fixed));
    int beyond = PyObject_RichCompareBool(idx.ptr(), total.ptr(), Py_GE);
    if (beyond < 0) pyclass::rethrow();
    if (beyond) pyclass::raise(PyExc_IndexError, "list index out of range");
    // If the server returns no items for an index below its total, PySequence_GetItem raises
    // IndexError.
    return check(PySequence_GetItem(items.ptr(), 0));
}

nb::object list_iter(Function& fn, nb::handle self, nb::handle fixed) {
    nb::object resolve_ = getattr(self, _resolve);
    nb::object kwargs = fixed.is_valid() ? nb::borrow(fixed) : nb::dict();
    nb::object args = nb::make_tuple(resolve_);
    // Goes through the module-level _iter_paginated_response looked up at call time, with the
    // fixed arguments passed as keyword arguments to every page call.
    return check(PyObject_Call(G(fn, _iter_paginated_response).ptr(), args.ptr(), kwargs.ptr()));
}

nb::object include_params_dict(nb::handle value) {
    nb::dict d;
    d[include_params] = value;
    return d;
}

// ------------------------------------------------------------ EntityList

bool equals_text(nb::handle value, const char* text) {
    // A failing comparison raises; any result other than 1 counts as unequal.
    int r = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) pyclass::rethrow();
    return r == 1;
}

nb::object entity_list_init(Function&, Args a) {
    // a[1] to a[7] are api, workspace_id, relation, origin, entity_type_names, include_params and
    // privileged, in signature order.
    nb::handle self = a[0], relation_ = a[3], origin_ = a[4], type_names = a[5];
    bool root_or_types = equals_text(relation_, "root") || equals_text(relation_, "types");
    // Example: relation "children" with origin None, or relation "root" with an origin, both raise
    // TypeError.
    if (root_or_types != origin_.is_none())
        pyclass::raise(PyExc_TypeError, "Invalid combination: origin is None if and only if relation == 'root' | 'types'");
    if (equals_text(relation_, "types") && !pyclass::truthy(type_names))
        pyclass::raise(PyExc_TypeError, "Invalid combination: entity_type_names must be set if relation == 'types'");
    setattr(self, _api, a[1]);
    setattr(self, _workspace_id, a[2]);
    setattr(self, _relation, relation_);
    setattr(self, _origin, origin_);
    setattr(self, _entity_type_names, type_names);
    setattr(self, _include_params, a[6]);
    setattr(self, _privileged, a[7]);
    return nb::none();
}

nb::object entity_list_resolve(Function& fn, Args a) {
    nb::handle self = a[0], include = a[1], limit_ = a[2], offset_ = a[3];
    nb::object relation_ = getattr(self, _relation);
    nb::object api_ = getattr(self, _api);
    nb::object ws = getattr(self, _workspace_id);
    nb::object priv = getattr(self, _privileged);
    nb::object type_names = getattr(self, _entity_type_names);
    nb::object answer;
    // The relation is dispatched on every page request; any relation other than children,
    // siblings, root or types raises NotImplementedError here, not in __init__.
    bool children_ = equals_text(relation_, "children");
    if (children_ || equals_text(relation_, "siblings")) {
        nb::object origin_id = getattr(getattr(self, _origin), id);
        static PyObject* kw = pyclass::kwnames(
            {"workspace_id", "entity_id", "entity_type_names", "include_params", "privileged", "limit", "offset"});
        answer = pyclass::call_method(api_, children_ ? _request_children_entities : _request_sibling_entities,
                                      {ws.ptr(), origin_id.ptr(), type_names.ptr(), include.ptr(), priv.ptr(),
                                       limit_.ptr(), offset_.ptr()},
                                      kw);
    } else if (equals_text(relation_, "root")) {
        static PyObject* kw = pyclass::kwnames(
            {"workspace_id", "entity_type_names", "include_params", "privileged", "limit", "offset"});
        answer = pyclass::call_method(
            api_, _request_root_entities,
            {ws.ptr(), type_names.ptr(), include.ptr(), priv.ptr(), limit_.ptr(), offset_.ptr()}, kw);
    } else if (equals_text(relation_, "types")) {
        // Only the first type name is used: its id is requested again on every page, and any
        // further names have no effect on this path.
        nb::object first = check(PySequence_GetItem(type_names.ptr(), 0));
        nb::object type_id = pyclass::call_method(api_, _request_entity_type_id, {ws.ptr(), first.ptr()});
        static PyObject* kw = pyclass::kwnames(
            {"workspace_id", "entity_type_id", "include_params", "privileged", "limit", "offset"});
        answer = pyclass::call_method(api_, _request_entities_by_type,
                                      {ws.ptr(), type_id.ptr(), include.ptr(), priv.ptr(), limit_.ptr(), offset_.ptr()},
                                      kw);
    } else {
        pyclass::raise(PyExc_NotImplementedError, "");
    }
    auto [total, items] = unpack2(answer);
    nb::object entity_cls = G(fn, Entity);
    nb::object from_resolved = getattr(entity_cls, _from_resolved);
    static PyObject* kw_ws = pyclass::kwnames({"workspace_id"});
    nb::list entities;
    nb::object it = check(PyObject_GetIter(items.ptr()));
    // Each raw item becomes an Entity through Entity._from_resolved with the list's workspace id;
    // the returned total is passed through unchanged.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        entities.append(pyclass::call(from_resolved, {item.ptr(), ws.ptr()}, kw_ws));
    }
    if (PyErr_Occurred()) pyclass::rethrow();
    return nb::make_tuple(total, entities);
}

// Length is always asked for without params, whatever the list's include_params setting; indexing
// and iteration use the stored setting.
nb::object entity_list_len(Function&, Args a) { return list_len(a[0], include_params_dict(Py_False)); }
nb::object entity_list_getitem(Function&, Args a) {
    return list_getitem(a[0], a[1], include_params_dict(getattr(a[0], _include_params)));
}
nb::object entity_list_iter(Function& fn, Args a) {
    return list_iter(fn, a[0], include_params_dict(getattr(a[0], _include_params)));
}

// ------------------------------------------------------------ EntityRevisionList

nb::object revision_list_init(Function&, Args a) {
    setattr(a[0], _api, a[1]);
    setattr(a[0], _entity, a[2]);
    setattr(a[0], _privileged, a[3]);
    return nb::none();
}

nb::object revision_list_resolve(Function&, Args a) {
    nb::handle self = a[0], limit_ = a[1], offset_ = a[2], kwargs = a[3];
    // include_params defaults to True when the caller does not pass it.
    PyObject* include = PyDict_GetItemWithError(kwargs.ptr(), include_params);
    if (!include && PyErr_Occurred()) pyclass::rethrow();
    if (!include) include = Py_True;
    nb::object entity_ = getattr(self, _entity);
    nb::object ws = getattr(entity_, _workspace_id);
    nb::object eid = getattr(entity_, id);
    nb::object priv = getattr(self, _privileged);
    static PyObject* kw =
        pyclass::kwnames({"workspace_id", "entity_id", "include_params", "privileged", "limit", "offset"});
    return pyclass::call_method(getattr(self, _api), _request_entity_revisions,
                                {ws.ptr(), eid.ptr(), include, priv.ptr(), limit_.ptr(), offset_.ptr()}, kw);
}

// Length asks without params, while indexing and iteration always include them.
nb::object revision_list_len(Function&, Args a) { return list_len(a[0], include_params_dict(Py_False)); }
nb::object revision_list_getitem(Function&, Args a) {
    return list_getitem(a[0], a[1], include_params_dict(Py_True));
}
nb::object revision_list_iter(Function& fn, Args a) { return list_iter(fn, a[0], include_params_dict(Py_True)); }

// ------------------------------------------------------------ EntityTypeList

nb::object type_list_init(Function&, Args a) {
    setattr(a[0], _api, a[1]);
    setattr(a[0], _workspace_id, a[2]);
    return nb::none();
}

nb::object type_list_resolve(Function&, Args a) {
    nb::object ws = getattr(a[0], _workspace_id);
    static PyObject* kw = pyclass::kwnames({"workspace_id", "limit", "offset"});
    // Entity type pages take no extra arguments; the list's len, index and iteration pass none.
    return pyclass::call_method(getattr(a[0], _api), _request_entity_types, {ws.ptr(), a[1], a[2]}, kw);
}

nb::object type_list_len(Function&, Args a) { return list_len(a[0], nb::handle()); }
nb::object type_list_getitem(Function&, Args a) { return list_getitem(a[0], a[1], nb::handle()); }
nb::object type_list_iter(Function& fn, Args a) { return list_iter(fn, a[0], nb::handle()); }

// ------------------------------------------------------------ WorkspaceList

nb::object workspace_list_init(Function&, Args a) {
    setattr(a[0], _api, a[1]);
    // The filters are stored once and passed as the fixed keyword arguments of every page request.
    nb::dict filters;
    filters[app_name] = nb::handle(a[2]);
    filters[include_archived] = nb::handle(a[3]);
    setattr(a[0], _filters, filters);
    return nb::none();
}

nb::object workspace_list_resolve(Function&, Args a) {
    nb::handle self = a[0], limit_ = a[1], offset_ = a[2], kwargs = a[3];
    PyObject* archived = PyDict_GetItemWithError(kwargs.ptr(), include_archived);
    if (!archived && PyErr_Occurred()) pyclass::rethrow();
    PyObject* app = PyDict_GetItemWithError(kwargs.ptr(), app_name);
    if (!app && PyErr_Occurred()) pyclass::rethrow();
    static PyObject* kw = pyclass::kwnames({"limit", "offset", "include_archived", "app_name"});
    // Missing filters fall back to include_archived=False and app_name=None.
    return pyclass::call_method(getattr(self, _api), _request_workspaces,
                                {limit_.ptr(), offset_.ptr(), archived ? archived : Py_False, app ? app : Py_None},
                                kw);
}

nb::object workspace_list_len(Function&, Args a) { return list_len(a[0], getattr(a[0], _filters)); }
nb::object workspace_list_getitem(Function&, Args a) { return list_getitem(a[0], a[1], getattr(a[0], _filters)); }
nb::object workspace_list_iter(Function& fn, Args a) { return list_iter(fn, a[0], getattr(a[0], _filters)); }

#define LIST_DOC(what)                                                                                              \
    "Do not instantiate this class directly, it is created by the API.\n\n"                                         \
    "Lazy object which resembles a list of " what ". It supports indexing (including -1 for the\n"                  \
    "last item), length and iteration; each of them asks the server anew (nothing is cached in the\n"             \
    "list), iteration 100 items at a time."

}  // namespace

void build_lists(nb::module_& m) {
    // The page function must return a (total, items) pair, as the _resolve methods registered
    // below do.
    pyclass::def_function(m, {"_iter_paginated_response", iter_paginated_response,
                              "f: Callable[..., Tuple[int, Sequence[Any]]], **kwargs",
                              "Create an iterator of a paginated request"});

    ClassBuilder entity_list(m, "EntityList", {}, LIST_DOC("entities"));
    entity_list
        .def({"__init__", entity_list_init,
              "self, api, workspace_id, relation, origin, entity_type_names, include_params, *, privileged=False"})
        .def({"__len__", entity_list_len, "self"})
        .def({"__getitem__", entity_list_getitem, "self, index: int"})
        .def({"__iter__", entity_list_iter, "self"})
        .def({"_resolve", entity_list_resolve, "self, *, include_params, limit, offset",
              "Page function: (total number of entities, the entities of one page)."})
        .finish();

    ClassBuilder revision_list(m, "EntityRevisionList", {}, LIST_DOC("entity revisions"));
    revision_list.def({"__init__", revision_list_init, "self, api, entity: Entity, *, privileged: bool = False"})
        .def({"__len__", revision_list_len, "self"})
        .def({"__getitem__", revision_list_getitem, "self, index: int"})
        .def({"__iter__", revision_list_iter, "self"})
        .def({"_resolve", revision_list_resolve, "self, *, limit, offset, **kwargs",
              "Page function: (total number of revisions, the revisions of one page)."})
        .finish();

    ClassBuilder type_list(m, "EntityTypeList", {}, LIST_DOC("entity types"));
    type_list.def({"__init__", type_list_init, "self, api, workspace_id"})
        .def({"__len__", type_list_len, "self"})
        .def({"__getitem__", type_list_getitem, "self, index: int"})
        .def({"__iter__", type_list_iter, "self"})
        .def({"_resolve", type_list_resolve, "self, *, limit, offset",
              "Page function: (total number of entity types, the entity types of one page)."})
        .finish();

    ClassBuilder workspace_list(m, "WorkspaceList", {}, LIST_DOC("workspaces"));
    workspace_list
        .def({"__init__", workspace_list_init,
              "self, api, app_name: Optional[str] = None, include_archived: bool = False"})
        .def({"__len__", workspace_list_len, "self"})
        .def({"__getitem__", workspace_list_getitem, "self, index: int"})
        .def({"__iter__", workspace_list_iter, "self"})
        .def({"_resolve", workspace_list_resolve, "self, *, limit, offset, **kwargs",
              "Page function: (total number of workspaces, the workspaces of one page)."})
        .finish();
}

}  // namespace portal
