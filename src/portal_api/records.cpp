// Records of the platform's JSON answers: users, labels, apps, app versions,
// entity types, workspaces, fetched entities, revisions and file references.
#include "portal_api.hpp"

namespace portal {

using namespace names;
using pyclass::check;
using pyclass::fstr;
using pyclass::ClassBuilder;
using pyclass::getattr;
using pyclass::setattr;

namespace {

// Class docstring shared by the record classes whose instances the API's factory classmethods
// build from JSON objects.
constexpr const char* kNotDirect = "Do not instantiate this class directly, it is created by the API.";

// Returns a new reference to None; every `__init__` here returns it, because the interpreter
// rejects an `__init__` that returns anything else.
nb::object none() { return nb::none(); }

// ------------------------------------------------------------ factories

// Removes "id" from the caller's dictionary and returns (id, remaining keys as a dict).
std::pair<nb::object, nb::object> pop_id(nb::handle response_json) {
    // Calls `pop` on the caller's object, so "id" is removed from the caller's `response_json`
    // itself. On a dict, a missing "id" raises KeyError here, before anything else is read.
    nb::object id_value = pyclass::call_method(response_json, pop, {nb::str("id").ptr()});
    // An exact dict is copied directly. A subclass or any other mapping goes through `dict(...)`,
    // so the keyword merge below always walks a plain dict that the caller no longer shares.
    nb::object rest = PyDict_CheckExact(response_json.ptr())
                          ? check(PyDict_Copy(response_json.ptr()))
                          : check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), response_json.ptr()));
    return {id_value, rest};
}

// Merges `extra` into `kwargs` as `f(**kwargs, **extra)` would.
void merge_keywords(nb::handle cls, nb::handle kwargs, nb::handle extra) {
    // Borrowed pointers filled by `PyDict_Next`; they are re-owned inside the loop before any call
    // that can run Python code.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // `extra` is the plain copy from `pop_id`, so its entries keep JSON order. Each entry becomes
    // one keyword argument.
    while (PyDict_Next(extra.ptr(), &pos, &key, &value)) {
        // Held: the lookups below may run Python code that changes `extra`.
        nb::object k_ = nb::borrow(key), v_ = nb::borrow(value);
        PyObject *k = k_.ptr(), *v = v_.ptr();
        // Keyword names must be str, as with `**` unpacking. A non-str JSON key stops the build
        // with TypeError.
        if (!PyUnicode_Check(k)) pyclass::raise(PyExc_TypeError, "keywords must be strings");
        // A key already in `kwargs` collides with a fixed argument. For example, `{"id": 3, "id_":
        // 4}` leaves `"id_"` in `rest` after the pop, and it clashes with the popped id.
        int has = PyDict_Contains(kwargs.ptr(), k);
        if (has < 0) pyclass::rethrow();
        if (has) {
            // The class's `__name__` is used so that the message reads like the interpreter's own,
            // e.g. "User() got multiple values for keyword argument 'id_'".
            nb::object n = getattr(cls, __name__);
            pyclass::raise_with(PyExc_TypeError,
                                pyclass::format("%U() got multiple values for keyword argument '%U'", fstr(n).ptr(), k));
        }
        // Later entries never overwrite earlier ones, because any duplicate has already raised
        // above.
        check(PyDict_SetItem(kwargs.ptr(), k, v));
    }
}

// Parses `(cls, api, response_json)` from the classmethod call against the signature string, and
// exposes the three as fields of `p`.
PYCLASS_PARAMS(FromJsonApiPositional, "cls, api, response_json: dict", cls, api, response_json);

// cls(api, id_=<popped id>, **response_json)
nb::object from_json_api_positional(Function&, Args a) {
    // Worked case: `{"id": 7, "name": "a"}` becomes `cls(api, id_=7, name="a")`. Keys that the
    // `__init__` signature does not name end up in its `**kwargs` and are not stored.
    const FromJsonApiPositional p(a);
    auto [id_value, rest] = pop_id(p.response_json);
    nb::dict kwargs;
    kwargs[id_] = id_value;
    merge_keywords(p.cls, kwargs, rest);
    // `api` is the only positional argument. That matches the `__init__` signatures, whose first
    // parameter after `self` is `api`.
    nb::object args = nb::make_tuple(p.api);
    // Goes through the class's full call protocol (metaclass call, `__new__`, `__init__`), so
    // subclasses and overrides take part.
    return check(PyObject_Call(p.cls.ptr(), args.ptr(), kwargs.ptr()));
}

PYCLASS_PARAMS(FromJsonAllKeywords, "cls, api, response_json: dict", cls, api, response_json);

// cls(api=api, id_=<popped id>, **response_json)
nb::object from_json_all_keywords(Function&, Args a) {
    // Variant used only by Workspace: `api` is passed by keyword too. A JSON key "api" therefore
    // collides and raises the TypeError from `merge_keywords`.
    const FromJsonAllKeywords p(a);
    auto [id_value, rest] = pop_id(p.response_json);
    nb::dict kwargs;
    kwargs[api] = p.api;
    kwargs[id_] = id_value;
    merge_keywords(p.cls, kwargs, rest);
    // Empty positional tuple; every argument travels in `kwargs`.
    nb::object args = nb::steal(PyTuple_New(0));
    return check(PyObject_Call(p.cls.ptr(), args.ptr(), kwargs.ptr()));
}

// One spec shared by the `_from_json` classmethod of User, Label, App, AppVersion and EntityType.
// Each call builds whichever class it is bound to.
const FunctionSpec from_json_spec = {"_from_json", from_json_api_positional, FromJsonApiPositional::signature,
                                     "Build the record from one JSON object of the platform. The key \"id\" is "
                                     "removed from `response_json`."};

// Equality over `fields`, in order, stopping at the first unequal pair.
nb::object fields_equal(nb::handle self, nb::handle other, std::initializer_list<PyObject*> fields) {
    // Starts at True, so an empty field list compares equal.
    nb::object result = nb::borrow(Py_True);
    for (PyObject* f : fields) {
        // Each field pair is compared with `==`, which may run the fields' own `__eq__`.
        result = equals(getattr(self, f), getattr(other, f));
        // Returns the first falsy comparison result as it is; otherwise the last result is
        // returned. Testing truthiness can itself raise, for objects that refuse `bool()`.
        if (!pyclass::truthy(result)) return result;
    }
    return result;
}

bool is_instance(nb::handle o, nb::handle cls) {
    // `PyObject_IsInstance` honours `__instancecheck__` and subclasses; -1 signals a Python error,
    // which is rethrown.
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) pyclass::rethrow();
    return r == 1;
}

// Returning NotImplemented lets Python try the other operand's `__eq__` and then fall back to
// identity comparison.
nb::object not_implemented() { return nb::borrow(Py_NotImplemented); }

// ------------------------------------------------------------ _FileResource

PYCLASS_PARAMS(FileResourceInit, "self, *, source_id: int, scope: str, entity_id: Optional[int], filename: str", self,
               source_id, scope, entity_id, filename);

// All four fields are keyword-only and stored unchanged. `entity_id` may be None.
nb::object file_resource_init(Function&, Args a) {
    const FileResourceInit p(a);
    setattr(p.self, source_id, p.source_id);
    setattr(p.self, scope, p.scope);
    setattr(p.self, entity_id, p.entity_id);
    setattr(p.self, filename, p.filename);
    return none();
}

PYCLASS_PARAMS(FileResourceFromJson, "cls, source_id: int, response_json: dict", cls, source_id, response_json);

// `source_id` comes from the caller, not the JSON. The other three are read with `[]`, so a
// missing "scope", "entity_id" or "filename" raises KeyError.
nb::object file_resource_from_json(Function&, Args a) {
    const FileResourceFromJson p(a);
    nb::object scope_ = check(PyObject_GetItem(p.response_json.ptr(), scope));
    nb::object entity_id_ = check(PyObject_GetItem(p.response_json.ptr(), entity_id));
    nb::object filename_ = check(PyObject_GetItem(p.response_json.ptr(), filename));
    // Interned keyword tuple built once per process. It names all four arguments, so every
    // argument in the call below is passed by keyword.
    static PyObject* kw = pyclass::kwnames({"source_id", "scope", "entity_id", "filename"});
    return pyclass::call(p.cls, {p.source_id.ptr(), scope_.ptr(), entity_id_.ptr(), filename_.ptr()}, kw);
}

// ------------------------------------------------------------ User

PYCLASS_PARAMS(UserInit,
               "self, api, *, id_: int, first_name: str, last_name: str, email: str, job_title: str, **kwargs", self,
               api, id_, first_name, last_name, email, job_title, kwargs);

// `id_` is stored as `id` and `api` as `_api`. Extra JSON keys caught by `**kwargs` are dropped.
nb::object user_init(Function&, Args a) {
    const UserInit p(a);
    setattr(p.self, _api, p.api);
    setattr(p.self, id, p.id_);
    setattr(p.self, first_name, p.first_name);
    setattr(p.self, last_name, p.last_name);
    setattr(p.self, email, p.email);
    setattr(p.self, job_title, p.job_title);
    return none();
}

// `%S` takes `str()` of each part, so first "Ada" and last "Lovelace" give "Ada Lovelace". A None
// part prints as "None".
nb::object user_full_name(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object first = getattr(p.self, first_name), last = getattr(p.self, last_name);
    return pyclass::format("%S %S", first.ptr(), last.ptr());
}

PYCLASS_PARAMS(UserEq, "self, other", self, other);

nb::object user_eq(Function& fn, Args a) {
    const UserEq p(a);
    // The check is against the module's User class, so instances of User subclasses compare by the
    // five fields. Any other type gets NotImplemented.
    if (!is_instance(p.other, G(fn, User))) return not_implemented();
    return fields_equal(p.self, p.other, {id, first_name, last_name, email, job_title});
}

// ------------------------------------------------------------ Label

PYCLASS_PARAMS(LabelInit, "self, api, id_: int, name: str, description: str, color: str, **kwargs", self, api, id_,
               name, description, color, kwargs);

// Unlike User, the fields here are not keyword-only, though `_from_json` passes them by keyword
// anyway.
nb::object label_init(Function& fn, Args a) {
    const LabelInit p(a);
    setattr(p.self, _api, p.api);
    setattr(p.self, id, p.id_);
    setattr(p.self, name, p.name);
    setattr(p.self, description, p.description);
    // `str.replace` removes every "#", not just a leading one: "#ff8800" becomes "ff8800" before
    // it reaches `Color.from_hex`.
    nb::object hex = pyclass::call_method(p.color, replace, {nb::str("#").ptr(), nb::str("").ptr()});
    setattr(p.self, color, pyclass::call_method(G(fn, Color), from_hex, {hex.ptr()}));
    return none();
}

// `%S` formats with `str()`, not `repr()`, so a name "x" shows as `name=x` without quotes.
nb::object label_repr(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object i = getattr(p.self, id), n = getattr(p.self, name), c = getattr(p.self, color);
    return pyclass::format("Label(id=%S, name=%S, color=%S)", i.ptr(), n.ptr(), c.ptr());
}

PYCLASS_PARAMS(SameClassEqLabel, "self, other", self, other);

nb::object same_class_eq_label(Function&, Args a) {
    const SameClassEqLabel p(a);
    // The isinstance test is against `type(self)`: a subclass instance passes when compared from a
    // base instance, but a base instance compared from a subclass gets NotImplemented.
    if (!is_instance(p.other, getattr(p.self, __class__))) return not_implemented();
    return fields_equal(p.self, p.other, {id, name, description, color});
}

// ------------------------------------------------------------ App, AppVersion

PYCLASS_PARAMS(AppInit, "self, api, id_: int, name: str, **kwargs", self, api, id_, name, kwargs);

// Only `id_` and `name` are kept; every other key of the JSON object is absorbed by `**kwargs`.
nb::object app_init(Function&, Args a) {
    const AppInit p(a);
    setattr(p.self, _api, p.api);
    setattr(p.self, id, p.id_);
    setattr(p.self, name, p.name);
    return none();
}

nb::object app_repr(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object i = getattr(p.self, id), n = getattr(p.self, name);
    return pyclass::format("App(id=%S, name=%S)", i.ptr(), n.ptr());
}

PYCLASS_PARAMS(AppEq, "self, other", self, other);

nb::object app_eq(Function&, Args a) {
    const AppEq p(a);
    if (!is_instance(p.other, getattr(p.self, __class__))) return not_implemented();
    // Name is compared before id; a name mismatch returns without reading `id`.
    return fields_equal(p.self, p.other, {name, id});
}

PYCLASS_PARAMS(AppVersionInit,
               "self, api, id_: int, tag: str, status: str, app_type: str, sdk_version: str, python_version: str, "
               "created_at: str, **kwargs",
               self, api, id_, tag, status, app_type, sdk_version, python_version, created_at, kwargs);

// All values are stored as given; `created_at` stays the string from the JSON and is not parsed.
nb::object app_version_init(Function&, Args a) {
    const AppVersionInit p(a);
    setattr(p.self, _api, p.api);
    setattr(p.self, id, p.id_);
    setattr(p.self, tag, p.tag);
    setattr(p.self, status, p.status);
    setattr(p.self, app_type, p.app_type);
    setattr(p.self, sdk_version, p.sdk_version);
    setattr(p.self, python_version, p.python_version);
    setattr(p.self, created_at, p.created_at);
    return none();
}

nb::object app_version_repr(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object i = getattr(p.self, id), t = getattr(p.self, tag), s = getattr(p.self, status),
               at = getattr(p.self, app_type);
    return pyclass::format("AppVersion(id=%S, tag=%S, status=%S, app_type=%S)", i.ptr(), t.ptr(), s.ptr(), at.ptr());
}

PYCLASS_PARAMS(AppVersionEq, "self, other", self, other);

nb::object app_version_eq(Function&, Args a) {
    const AppVersionEq p(a);
    if (!is_instance(p.other, getattr(p.self, __class__))) return not_implemented();
    // Two versions are equal when tag and id match, whatever their status or type.
    return fields_equal(p.self, p.other, {tag, id});
}

// ------------------------------------------------------------ EntityType

PYCLASS_PARAMS(EntityTypeInit, "self, api, id_: int, class_name: str, **kwargs", self, api, id_, class_name, kwargs);

// The JSON key "class_name" is stored under the attribute `name`, which `repr` and `__eq__` read.
nb::object entity_type_init(Function&, Args a) {
    const EntityTypeInit p(a);
    setattr(p.self, _api, p.api);
    setattr(p.self, id, p.id_);
    setattr(p.self, name, p.class_name);
    return none();
}

nb::object entity_type_repr(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object i = getattr(p.self, id), n = getattr(p.self, name);
    return pyclass::format("EntityType(id=%S, name=%S)", i.ptr(), n.ptr());
}

PYCLASS_PARAMS(EntityTypeEq, "self, other", self, other);

nb::object entity_type_eq(Function& fn, Args a) {
    const EntityTypeEq p(a);
    // Compared against the module's EntityType class, like User, not `type(self)`.
    if (!is_instance(p.other, G(fn, EntityType))) return not_implemented();
    return fields_equal(p.self, p.other, {name, id});
}

// ------------------------------------------------------------ Workspace

PYCLASS_PARAMS(WorkspaceInit,
               "self, api, id_: int, name: str, description: str, visibility: str, created_at: str, updated_at: str, "
               "is_archived: bool, app: Optional[dict], app_version: Optional[dict], labels: List[dict], **kwargs",
               self, api, id_, name, description, visibility, created_at, updated_at, is_archived, app, app_version,
               labels, kwargs);

// `app`, `app_version` and `labels` arrive as nested JSON objects and are turned into records.
// Their `_from_json` pops "id" out of those nested dicts.
nb::object workspace_init(Function& fn, Args a) {
    const WorkspaceInit p(a);
    setattr(p.self, _api, p.api);
    setattr(p.self, id, p.id_);
    setattr(p.self, name, p.name);
    setattr(p.self, description, p.description);
    setattr(p.self, visibility, p.visibility);
    setattr(p.self, created_at, p.created_at);
    setattr(p.self, updated_at, p.updated_at);
    setattr(p.self, is_archived, p.is_archived);
    // A falsy `app` (None or `{}`) gives None instead of an App record.
    nb::object app_ =
        pyclass::truthy(p.app) ? pyclass::call_method(G(fn, App), _from_json, {p.api.ptr(), p.app.ptr()}) : nb::none();
    setattr(p.self, app, app_);
    nb::object version = pyclass::truthy(p.app_version)
                             ? pyclass::call_method(G(fn, AppVersion), _from_json, {p.api.ptr(), p.app_version.ptr()})
                             : nb::none();
    setattr(p.self, app_version, version);
    nb::list labels_;
    nb::object label_cls = G(fn, Label);
    // `labels` must be iterable. Each item is handed to `Label._from_json`, so each must hold
    // "id", "name", "description" and "color".
    nb::object it = check(PyObject_GetIter(p.labels));
    // `PyIter_Next` returns NULL both at the end and on error. The `PyErr_Occurred` test after the
    // loop tells them apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object label = nb::steal(item);
        labels_.append(pyclass::call_method(label_cls, _from_json, {p.api.ptr(), label.ptr()}));
    }
    if (PyErr_Occurred()) pyclass::rethrow();
    setattr(p.self, labels, labels_);
    return none();
}

// Uses the runtime class name, so a subclass shows its own name. Example: id 5, name "Demo",
// archived gives "Workspace(id=5, name=Demo) [Archived]".
nb::object workspace_repr(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object cls_name = getattr(getattr(p.self, __class__), __name__);
    nb::object i = getattr(p.self, id), n = getattr(p.self, name);
    bool archived = pyclass::truthy(getattr(p.self, is_archived));
    return pyclass::format("%U(id=%U, name=%U)%s", fstr(cls_name).ptr(), fstr(i).ptr(), fstr(n).ptr(),
                           archived ? " [Archived]" : "");
}

PYCLASS_PARAMS(WorkspaceEq, "self, other", self, other);

nb::object workspace_eq(Function& fn, Args a) {
    const WorkspaceEq p(a);
    if (!is_instance(p.other, G(fn, Workspace))) return not_implemented();
    return fields_equal(p.self, p.other, {name, id});
}

// Guard for the `get_*` methods, which raise before any request is made. It reads `is_archived` as
// currently set on the instance, not as first loaded.
void check_not_archived(Function& fn, nb::handle self) {
    if (pyclass::truthy(getattr(self, is_archived)))
        pyclass::raise(G(fn, ResourceNotFoundError),
                       "Workspace is archived. Cannot access resources within an archived workspace.");
}

PYCLASS_PARAMS(WorkspaceGetRootEntities,
               "self, *, include_params: bool = True, entity_type_names: List[str] = None, privileged: bool = False",
               self, include_params, entity_type_names, privileged);

// Forwards to the API with this workspace's id. All four values travel as keywords in the order of
// `kw`, not the order of the signature.
nb::object workspace_get_root_entities(Function& fn, Args a) {
    const WorkspaceGetRootEntities p(a);
    check_not_archived(fn, p.self);
    nb::object ws = getattr(p.self, id);
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_type_names", "include_params", "privileged"});
    return pyclass::call_method(getattr(p.self, _api), get_root_entities,
                                {ws.ptr(), p.entity_type_names.ptr(), p.include_params.ptr(), p.privileged.ptr()}, kw);
}

PYCLASS_PARAMS(WorkspaceGetEntity, "self, id_: int, privileged: bool = False", self, id_, privileged);

// Three arguments but two keyword names: `id_` goes positionally, and the last two (`privileged`,
// then `workspace_id`) are matched to `kw` in that order.
nb::object workspace_get_entity(Function& fn, Args a) {
    const WorkspaceGetEntity p(a);
    check_not_archived(fn, p.self);
    nb::object ws = getattr(p.self, id);
    static PyObject* kw = pyclass::kwnames({"privileged", "workspace_id"});
    return pyclass::call_method(getattr(p.self, _api), get_entity, {p.id_.ptr(), p.privileged.ptr(), ws.ptr()}, kw);
}

// Passes only `workspace_id`, as a keyword.
nb::object workspace_get_entity_types(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    check_not_archived(fn, p.self);
    nb::object ws = getattr(p.self, id);
    static PyObject* kw = pyclass::kwnames({"workspace_id"});
    return pyclass::call_method(getattr(p.self, _api), get_entity_types, {ws.ptr()}, kw);
}

PYCLASS_PARAMS(WorkspaceGetEntityType, "self, id_: int", self, id_);

// `id_` is positional and the workspace id is the single trailing keyword.
nb::object workspace_get_entity_type(Function& fn, Args a) {
    const WorkspaceGetEntityType p(a);
    check_not_archived(fn, p.self);
    nb::object ws = getattr(p.self, id);
    static PyObject* kw = pyclass::kwnames({"workspace_id"});
    return pyclass::call_method(getattr(p.self, _api), get_entity_type, {p.id_.ptr(), ws.ptr()}, kw);
}

PYCLASS_PARAMS(WorkspaceEntityCompute,
               "self, *, entity_id: int, method_name: str, params: Union[dict, Munch], timeout: int = None", self,
               entity_id, method_name, params, timeout);

// Unlike the `get_*` methods, this does not call `check_not_archived`. It forwards all five values
// to the API by keyword.
nb::object workspace_entity_compute(Function&, Args a) {
    const WorkspaceEntityCompute p(a);
    nb::object ws = getattr(p.self, id);
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "method_name", "params", "timeout"});
    return pyclass::call_method(getattr(p.self, _api), w_entity_compute,
                                {ws.ptr(), p.entity_id.ptr(), p.method_name.ptr(), p.params.ptr(), p.timeout.ptr()},
                                kw);
}

// ------------------------------------------------------------ _ResolvedEntity

PYCLASS_PARAMS(ResolvedInit,
               "self, api, name: str, id_: int, entity_type: EntityType, params: Munch = None, summary: Munch = None",
               self, api, name, id_, entity_type, params, summary);

// `params` and `summary` are stored privately and read back through the `last_saved_*` properties.
// None marks "not fetched".
nb::object resolved_init(Function&, Args a) {
    const ResolvedInit p(a);
    setattr(p.self, _api, p.api);
    setattr(p.self, name, p.name);
    setattr(p.self, id, p.id_);
    setattr(p.self, entity_type, p.entity_type);
    setattr(p.self, _last_saved_params, p.params);
    setattr(p.self, _last_saved_summary, p.summary);
    return none();
}

// Raising AttributeError from a property getter makes `hasattr(entity, "last_saved_params")`
// return False when no params were fetched.
nb::object resolved_params(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object params_ = getattr(p.self, _last_saved_params);
    if (params_.is_none())
        pyclass::raise(PyExc_AttributeError,
                       "`params` are not present because the entity type has no parametrization, or "
                       "`include_params` is not set to `True`");
    return params_;
}

nb::object resolved_summary(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object s = getattr(p.self, _last_saved_summary);
    // The same pattern for the summary: None means the JSON had no "summary" or it was null.
    if (s.is_none()) pyclass::raise(PyExc_AttributeError, "`last_saved_summary` is not present");
    return s;
}

nb::object resolved_repr(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object i = getattr(p.self, id);
    // Only the id is shown, under the fixed name "Entity", whatever the subclass.
    return pyclass::format("Entity(id=%S)", i.ptr());
}

// The host's parametrization module, looked up when a record is built: the
// entry of sys.modules once it is imported (what an import statement inside
// the method would find), imported otherwise.
nb::object parametrization() {
    // Interned once so that the later `sys.modules` lookup and the import reuse the same str
    // object.
    static PyObject* module_name = pyclass::intern("plinth.parametrization");
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // Only an exact dict is read directly. Otherwise `mod` stays null and the import below
    // decides.
    PyObject* mod = modules && PyDict_CheckExact(modules) ? PyDict_GetItemWithError(modules, module_name) : nullptr;
    // A None entry is not returned as a module; control falls through to `PyImport_Import`.
    if (mod && mod != Py_None) return nb::borrow(mod);
    // `PyDict_GetItemWithError` returns NULL both for "absent" and on error, so a pending error is
    // rethrown here.
    if (PyErr_Occurred()) pyclass::rethrow();
    // `PyImport_Import` goes through the current `__import__`, so import hooks and a replaced
    // `__import__` apply.
    return check(PyImport_Import(module_name));
}

// The interpreter's tp_init of classes whose __init__ is a class attribute
// (it looks __init__ up and calls it), learnt from the first record class.
initproc attribute_init = nullptr;


// cls(*args, **kw).  For a record class called the plain way (type's call,
// object.__new__ and an __init__ of ours) the interpreter's steps are done
// here without packing the arguments into a tuple and a dict: object.__new__
// (which refuses abstract classes), then __init__(obj, ...), which must
// return None.  Anything else (a patched name, an own __new__ or metaclass
// call, a replaced __init__) is called as it is.
nb::object construct(nb::handle cls, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
    PyObject* c = cls.ptr();
    // Before `build_records` has set `attribute_init`, every call takes the generic path at the
    // end.
    if (PyType_Check(c) && attribute_init) {
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(c);
        // The fast path requires all three: the metaclass call is `type`'s, `__new__` is
        // `object`'s, and `tp_init` is the slot that looks `__init__` up. A patched or subclassed
        // class failing any test is called normally.
        if (Py_TYPE(c)->tp_call == PyType_Type.tp_call && tp->tp_new == PyBaseObject_Type.tp_new &&
            tp->tp_init == attribute_init) {
            // Holds the MRO tuple so that the entry found by the lookup below stays alive until
            // `init` owns it.
            nb::object keep_mro = nb::borrow(tp->tp_mro);
            nb::object init = nb::borrow(pyclass::mro_lookup(tp, names::__init__));
            // Any other `__init__` found, or none, falls to the generic call.
            if (init.is_valid() && pyclass::is_function(init.ptr())) {
                // `object.__new__` gets no arguments, as `type.__call__` would arrange when
                // `__init__` is overridden. It raises for abstract classes.
                nb::object empty = check(PyTuple_New(0));
                nb::object obj = check(tp->tp_new(tp, empty.ptr(), nullptr));
                // Slot 0 is left free for `PY_VECTORCALL_ARGUMENTS_OFFSET`, slot 1 holds the new
                // object, and up to 10 arguments follow.
                PyObject* stack[12];
                const size_t n = args.size();
                if (n + 2 <= 12) {
                    stack[1] = obj.ptr();
                    size_t i = 2;
                    for (PyObject* a : args) stack[i++] = a;
                    // Keyword values are the last `nkw` entries of `args`, named in order by
                    // `kwnames`.
                    const size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
                    // The positional count includes the new object. For `resolved_from_json`'s 6
                    // arguments and no keywords, the count is 7.
                    nb::object r = check(PyObject_Vectorcall(init.ptr(), stack + 1,
                                                             (n + 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
                    // The same TypeError and wording that `type.__call__` uses when `__init__`
                    // returns a value.
                    if (!r.is_none()) {
                        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                                     Py_TYPE(r.ptr())->tp_name);
                        pyclass::rethrow();
                    }
                    return obj;
                }
            }
        }
    }
    // Generic call through the class's full call protocol.
    return pyclass::call(cls, args, kwnames);
}

// mapping.get(key), read directly from an exact dict.
PyObject* get_or_none(nb::handle mapping, PyObject* key, nb::object& holder) {
    // An exact dict is read without calling its `get` method. `holder` owns the value, and the
    // returned pointer is valid only while `holder` lives.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (!v && PyErr_Occurred()) pyclass::rethrow();
        // A missing key yields None, as `dict.get` would.
        holder = nb::borrow(v ? v : Py_None);
        return holder.ptr();
    }
    // Any other mapping is asked through its own `get(key, None)`.
    holder = pyclass::call_method(mapping, get, {key, Py_None});
    return holder.ptr();
}

PYCLASS_PARAMS(ResolvedFromJson, "cls, response_json: dict, *, api, workspace_id: int", cls, response_json, api,
               workspace_id);

// "id", "entity_type", "entity_type_name" and "name" are required (KeyError otherwise).
// "properties", "param_types" and "summary" may be absent.
nb::object resolved_from_json(Function& fn, Args a) {
    const ResolvedFromJson p(a);
    nb::object entity_id_ = check(PyObject_GetItem(p.response_json.ptr(), id));
    nb::object type_id = check(PyObject_GetItem(p.response_json.ptr(), entity_type));
    nb::object type_name = check(PyObject_GetItem(p.response_json.ptr(), entity_type_name));
    // The type record is built positionally as `EntityType(api, id_, class_name)`, with no
    // `_from_json` and no id popping.
    nb::object etype = construct(G(fn, EntityType), {p.api.ptr(), type_id.ptr(), type_name.ptr()});
    nb::object props, types, summary_;
    get_or_none(p.response_json, properties, props);
    get_or_none(p.response_json, param_types, types);
    nb::object params_ = nb::none();
    // Missing, null or empty "properties" leave params as None, so `last_saved_params` will raise.
    // Otherwise `_deserialize_params` gets the types (possibly None), the properties and three
    // keywords.
    if (pyclass::truthy(props)) {
        static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "api"});
        params_ = pyclass::call(getattr(parametrization(), _deserialize_params),
                                {types.ptr(), props.ptr(), p.workspace_id.ptr(), entity_id_.ptr(), p.api.ptr()}, kw);
    }
    get_or_none(p.response_json, summary, summary_);
    // Only a None summary is skipped. An empty summary dict is still deserialised, unlike empty
    // properties.
    if (!summary_.is_none()) summary_ = pyclass::call(getattr(parametrization(), _deserialize_summary), {summary_.ptr()});
    nb::object name_ = check(PyObject_GetItem(p.response_json.ptr(), name));
    // Six positional arguments, matching the `_ResolvedEntity.__init__` signature order: api,
    // name, id, type, params, summary.
    return construct(p.cls, {p.api.ptr(), name_.ptr(), entity_id_.ptr(), etype.ptr(), params_.ptr(), summary_.ptr()});
}

// ------------------------------------------------------------ EntityRevision

PYCLASS_PARAMS(RevisionInit, "self, api, id_: int, params: Munch, created_date: datetime.datetime", self, api, id_,
               params, created_date);

// `params` and `created_date` arrive already deserialised and parsed from `_from_json`.
nb::object revision_init(Function&, Args a) {
    const RevisionInit p(a);
    setattr(p.self, _api, p.api);
    setattr(p.self, id, p.id_);
    setattr(p.self, params, p.params);
    setattr(p.self, created_date, p.created_date);
    return none();
}

// The date is formatted with `str()` of the datetime, and the runtime class name is used.
nb::object revision_repr(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object cls_name = getattr(getattr(p.self, __class__), __name__);
    nb::object d = getattr(p.self, created_date);
    return pyclass::format("%U(created_date=%U)", fstr(cls_name).ptr(), fstr(d).ptr());
}

PYCLASS_PARAMS(RevisionFromJson, "cls, response_json: dict, *, api, workspace_id: int, entity_id: int", cls,
               response_json, api, workspace_id, entity_id);

// Unlike `resolved_from_json`, "properties" is required here and is always deserialised, even when
// empty. "param_types" may still be absent and pass as None.
nb::object revision_from_json(Function& fn, Args a) {
    const RevisionFromJson p(a);
    nb::object types;
    get_or_none(p.response_json, param_types, types);
    nb::object props = check(PyObject_GetItem(p.response_json.ptr(), properties));
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "api"});
    nb::object params_ =
        pyclass::call(getattr(parametrization(), _deserialize_params),
                      {types.ptr(), props.ptr(), p.workspace_id.ptr(), p.entity_id.ptr(), p.api.ptr()}, kw);
    nb::object stamp = check(PyObject_GetItem(p.response_json.ptr(), created_at));
    nb::object dt_class = getattr(G(fn, datetime), datetime);
    // The stamp must have fractional seconds and a literal trailing "Z", or `strptime` raises
    // ValueError. The literal "Z" is not `%z`, so the datetime carries no timezone.
    nb::object created = pyclass::call_method(dt_class, strptime, {stamp.ptr(), nb::str("%Y-%m-%dT%H:%M:%S.%fZ").ptr()});
    nb::object rid = check(PyObject_GetItem(p.response_json.ptr(), id));
    // Built through the class's generic call, with four positional arguments.
    return pyclass::call(p.cls, {p.api.ptr(), rid.ptr(), params_.ptr(), created.ptr()});
}

}  // namespace

// Rich `==` whose result is returned as it is; it need not be a bool.
nb::object equals(nb::handle a, nb::handle b) { return check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

void build_records(nb::module_& m) {
    // `_FileResource` is built first so that its `tp_init` slot is known before `construct` runs
    // on any record class.
    ClassBuilder file_resource(m, "_FileResource", {}, "Reference to a file stored by a file field.");
    file_resource.def({"__init__", file_resource_init, FileResourceInit::signature})
        .def_classmethod({"_from_json", file_resource_from_json, FileResourceFromJson::signature,
                          "Build the reference from the platform's file metadata."})
        .finish();
    // Every record class defines __init__: learn the slot that calls it.
    attribute_init = reinterpret_cast<PyTypeObject*>(m.attr("_FileResource").ptr())->tp_init;

    // User defines `__eq__` and `full_name` but no `__repr__`.
    ClassBuilder user(m, "User", {}, kNotDirect);
    user.def({"__init__", user_init, UserInit::signature})
        .def_property("full_name", user_full_name, "First name and last name, separated by one blank.")
        .def({"__eq__", user_eq, UserEq::signature})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    ClassBuilder label(m, "Label", {}, kNotDirect);
    label.def({"__init__", label_init, LabelInit::signature})
        .def({"__repr__", label_repr, pyclass::SelfOnly::signature})
        .def({"__eq__", same_class_eq_label, SameClassEqLabel::signature})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    // App, AppVersion, EntityType and Label use the shared `_from_json`, which passes `api`
    // positionally and the JSON keys as keywords.
    ClassBuilder app_(m, "App", {}, kNotDirect);
    app_.def({"__init__", app_init, AppInit::signature})
        .def({"__repr__", app_repr, pyclass::SelfOnly::signature})
        .def({"__eq__", app_eq, AppEq::signature})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    ClassBuilder version(m, "AppVersion", {}, kNotDirect);
    version.def({"__init__", app_version_init, AppVersionInit::signature})
        .def({"__repr__", app_version_repr, pyclass::SelfOnly::signature})
        .def({"__eq__", app_version_eq, AppVersionEq::signature})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    ClassBuilder etype(m, "EntityType", {}, kNotDirect);
    etype.def({"__init__", entity_type_init, EntityTypeInit::signature})
        .def({"__repr__", entity_type_repr, pyclass::SelfOnly::signature})
        .def({"__eq__", entity_type_eq, EntityTypeEq::signature})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    // Workspace's `_from_json` passes `api` by keyword, and its `get_*` methods refuse archived
    // workspaces.
    ClassBuilder ws(m, "Workspace", {}, kNotDirect);
    ws.def({"__init__", workspace_init, WorkspaceInit::signature})
        .def({"__repr__", workspace_repr, pyclass::SelfOnly::signature})
        .def({"__eq__", workspace_eq, WorkspaceEq::signature})
        .no_hash()
        .def_classmethod({"_from_json", from_json_all_keywords, FromJsonAllKeywords::signature,
                          "Build the workspace from one JSON object of the platform. The key \"id\" is removed "
                          "from `response_json`."})
        .def({"get_root_entities", workspace_get_root_entities, WorkspaceGetRootEntities::signature,
              PLINTH_PRIVILEGED_DOC("Get the root entities of this workspace.\n\n"
                                    ":param include_params: fetch the params of the entities too.\n"
                                    ":param entity_type_names: only entities of these types (None: all types).")})
        .def({"get_entity", workspace_get_entity, WorkspaceGetEntity::signature,
              PLINTH_PRIVILEGED_DOC("Get the entity with id `id_` of this workspace (no request until used).")})
        .def({"get_entity_types", workspace_get_entity_types, pyclass::SelfOnly::signature,
              "Get the entity types of this workspace."})
        .def({"get_entity_type", workspace_get_entity_type, WorkspaceGetEntityType::signature,
              "Get the entity type with id `id_` of this workspace."})
        .def(
            {"entity_compute", workspace_entity_compute, WorkspaceEntityCompute::signature,
             PLINTH_COMPUTE_DOC(":param entity_id: id of the entity of this workspace whose controller method runs.\n"),
             "dict"})
        .finish();

    // Its factory is public `from_json`, which takes `api` and `workspace_id` as keyword-only
    // arguments and builds through `construct`.
    ClassBuilder resolved(m, "_ResolvedEntity", {}, "The fetched state of one entity.");
    resolved.def({"__init__", resolved_init, ResolvedInit::signature})
        .def_property("last_saved_params", resolved_params, "The params of the entity as last saved.")
        .def_property("last_saved_summary", resolved_summary, "The summary of the entity as last saved.")
        .def({"__repr__", resolved_repr, pyclass::SelfOnly::signature})
        .def_classmethod({"from_json", resolved_from_json, ResolvedFromJson::signature,
                          "Build the record from one entity object of the platform; params and summary are\n"
                          "rebuilt by the host's parametrization."})
        .finish();

    // EntityRevision defines no `__eq__`, so revisions compare by identity.
    ClassBuilder revision(m, "EntityRevision", {}, kNotDirect);
    revision.def({"__init__", revision_init, RevisionInit::signature})
        .def({"__repr__", revision_repr, pyclass::SelfOnly::signature})
        .def_classmethod({"_from_json", revision_from_json, RevisionFromJson::signature,
                          "Build the revision from one revision object of the platform."})
        .finish();
}

}  // namespace portal
