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

constexpr const char* kNotDirect = "Do not instantiate this class directly, it is created by the API.";

nb::object none() { return nb::none(); }

// ------------------------------------------------------------ factories

// Removes "id" from the caller's dictionary and returns (id, remaining keys as a dict).
std::pair<nb::object, nb::object> pop_id(nb::handle response_json) {
    nb::object id_value = pyclass::call_method(response_json, pop, {nb::str("id").ptr()});
    nb::object rest = PyDict_CheckExact(response_json.ptr())
                          ? check(PyDict_Copy(response_json.ptr()))
                          : check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), response_json.ptr()));
    return {id_value, rest};
}

// Merges `extra` into `kwargs` as `f(**kwargs, **extra)` would.
void merge_keywords(nb::handle cls, nb::handle kwargs, nb::handle extra) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(extra.ptr(), &pos, &key, &value)) {
        // Held: the lookups below may run Python code that changes `extra`.
        nb::object k_ = nb::borrow(key), v_ = nb::borrow(value);
        PyObject *k = k_.ptr(), *v = v_.ptr();
        if (!PyUnicode_Check(k)) pyclass::raise(PyExc_TypeError, "keywords must be strings");
        int has = PyDict_Contains(kwargs.ptr(), k);
        if (has < 0) pyclass::rethrow();
        if (has) {
            nb::object n = getattr(cls, __name__);
            pyclass::raise_with(PyExc_TypeError,
                                pyclass::format("%U() got multiple values for keyword argument '%U'", fstr(n).ptr(), k));
        }
        check(PyDict_SetItem(kwargs.ptr(), k, v));
    }
}

// cls(api, id_=<popped id>, **response_json)
nb::object from_json_api_positional(Function&, Args a) {
    nb::handle cls = a[0], api_ = a[1], response_json = a[2];
    auto [id_value, rest] = pop_id(response_json);
    nb::dict kwargs;
    kwargs[id_] = id_value;
    merge_keywords(cls, kwargs, rest);
    nb::object args = nb::make_tuple(api_);
    return check(PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr()));
}

// cls(api=api, id_=<popped id>, **response_json)
nb::object from_json_all_keywords(Function&, Args a) {
    nb::handle cls = a[0], api_ = a[1], response_json = a[2];
    auto [id_value, rest] = pop_id(response_json);
    nb::dict kwargs;
    kwargs[api] = api_;
    kwargs[id_] = id_value;
    merge_keywords(cls, kwargs, rest);
    nb::object args = nb::steal(PyTuple_New(0));
    return check(PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr()));
}

const FunctionSpec from_json_spec = {"_from_json", from_json_api_positional, "cls, api, response_json: dict",
                                     "Build the record from one JSON object of the platform. The key \"id\" is "
                                     "removed from `response_json`."};

// Equality over `fields`, in order, stopping at the first unequal pair.
nb::object fields_equal(nb::handle self, nb::handle other, std::initializer_list<PyObject*> fields) {
    nb::object result = nb::borrow(Py_True);
    for (PyObject* f : fields) {
        result = equals(getattr(self, f), getattr(other, f));
        if (!pyclass::truthy(result)) return result;
    }
    return result;
}

bool is_instance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) pyclass::rethrow();
    return r == 1;
}

nb::object not_implemented() { return nb::borrow(Py_NotImplemented); }

// ------------------------------------------------------------ _FileResource

nb::object file_resource_init(Function&, Args a) {
    setattr(a[0], source_id, a[1]);
    setattr(a[0], scope, a[2]);
    setattr(a[0], entity_id, a[3]);
    setattr(a[0], filename, a[4]);
    return none();
}

nb::object file_resource_from_json(Function&, Args a) {
    nb::handle cls = a[0], sid = a[1], rj = a[2];
    nb::object scope_ = check(PyObject_GetItem(rj.ptr(), scope));
    nb::object entity_id_ = check(PyObject_GetItem(rj.ptr(), entity_id));
    nb::object filename_ = check(PyObject_GetItem(rj.ptr(), filename));
    static PyObject* kw = pyclass::kwnames({"source_id", "scope", "entity_id", "filename"});
    return pyclass::call(cls, {sid.ptr(), scope_.ptr(), entity_id_.ptr(), filename_.ptr()}, kw);
}

// ------------------------------------------------------------ User

nb::object user_init(Function&, Args a) {
    nb::handle self = a[0];
    setattr(self, _api, a[1]);
    setattr(self, id, a[2]);
    setattr(self, first_name, a[3]);
    setattr(self, last_name, a[4]);
    setattr(self, email, a[5]);
    setattr(self, job_title, a[6]);
    return none();
}

nb::object user_full_name(Function&, Args a) {
    nb::object first = getattr(a[0], first_name), last = getattr(a[0], last_name);
    return pyclass::format("%S %S", first.ptr(), last.ptr());
}

nb::object user_eq(Function& fn, Args a) {
    if (!is_instance(a[1], G(fn, User))) return not_implemented();
    return fields_equal(a[0], a[1], {id, first_name, last_name, email, job_title});
}

// ------------------------------------------------------------ Label

nb::object label_init(Function& fn, Args a) {
    nb::handle self = a[0];
    setattr(self, _api, a[1]);
    setattr(self, id, a[2]);
    setattr(self, name, a[3]);
    setattr(self, description, a[4]);
    nb::object hex = pyclass::call_method(a[5], replace, {nb::str("#").ptr(), nb::str("").ptr()});
    setattr(self, color, pyclass::call_method(G(fn, Color), from_hex, {hex.ptr()}));
    return none();
}

nb::object label_repr(Function&, Args a) {
    nb::object i = getattr(a[0], id), n = getattr(a[0], name), c = getattr(a[0], color);
    return pyclass::format("Label(id=%S, name=%S, color=%S)", i.ptr(), n.ptr(), c.ptr());
}

nb::object same_class_eq_label(Function&, Args a) {
    if (!is_instance(a[1], getattr(a[0], __class__))) return not_implemented();
    return fields_equal(a[0], a[1], {id, name, description, color});
}

// ------------------------------------------------------------ App, AppVersion

nb::object app_init(Function&, Args a) {
    setattr(a[0], _api, a[1]);
    setattr(a[0], id, a[2]);
    setattr(a[0], name, a[3]);
    return none();
}

nb::object app_repr(Function&, Args a) {
    nb::object i = getattr(a[0], id), n = getattr(a[0], name);
    return pyclass::format("App(id=%S, name=%S)", i.ptr(), n.ptr());
}

nb::object app_eq(Function&, Args a) {
    if (!is_instance(a[1], getattr(a[0], __class__))) return not_implemented();
    return fields_equal(a[0], a[1], {name, id});
}

nb::object app_version_init(Function&, Args a) {
    nb::handle self = a[0];
    setattr(self, _api, a[1]);
    setattr(self, id, a[2]);
    setattr(self, tag, a[3]);
    setattr(self, status, a[4]);
    setattr(self, app_type, a[5]);
    setattr(self, sdk_version, a[6]);
    setattr(self, python_version, a[7]);
    setattr(self, created_at, a[8]);
    return none();
}

nb::object app_version_repr(Function&, Args a) {
    nb::object i = getattr(a[0], id), t = getattr(a[0], tag), s = getattr(a[0], status), at = getattr(a[0], app_type);
    return pyclass::format("AppVersion(id=%S, tag=%S, status=%S, app_type=%S)", i.ptr(), t.ptr(), s.ptr(), at.ptr());
}

nb::object app_version_eq(Function&, Args a) {
    if (!is_instance(a[1], getattr(a[0], __class__))) return not_implemented();
    return fields_equal(a[0], a[1], {tag, id});
}

// ------------------------------------------------------------ EntityType

nb::object entity_type_init(Function&, Args a) {
    setattr(a[0], _api, a[1]);
    setattr(a[0], id, a[2]);
    setattr(a[0], name, a[3]);
    return none();
}

nb::object entity_type_repr(Function&, Args a) {
    nb::object i = getattr(a[0], id), n = getattr(a[0], name);
    return pyclass::format("EntityType(id=%S, name=%S)", i.ptr(), n.ptr());
}

nb::object entity_type_eq(Function& fn, Args a) {
    if (!is_instance(a[1], G(fn, EntityType))) return not_implemented();
    return fields_equal(a[0], a[1], {name, id});
}

// ------------------------------------------------------------ Workspace

nb::object workspace_init(Function& fn, Args a) {
    nb::handle self = a[0], api_ = a[1];
    setattr(self, _api, api_);
    setattr(self, id, a[2]);
    setattr(self, name, a[3]);
    setattr(self, description, a[4]);
    setattr(self, visibility, a[5]);
    setattr(self, created_at, a[6]);
    setattr(self, updated_at, a[7]);
    setattr(self, is_archived, a[8]);
    nb::object app_ = pyclass::truthy(a[9]) ? pyclass::call_method(G(fn, App), _from_json, {api_.ptr(), a[9]})
                                            : nb::none();
    setattr(self, app, app_);
    nb::object version = pyclass::truthy(a[10])
                             ? pyclass::call_method(G(fn, AppVersion), _from_json, {api_.ptr(), a[10]})
                             : nb::none();
    setattr(self, app_version, version);
    nb::list labels_;
    nb::object label_cls = G(fn, Label);
    nb::object it = check(PyObject_GetIter(a[11]));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object label = nb::steal(item);
        labels_.append(pyclass::call_method(label_cls, _from_json, {api_.ptr(), label.ptr()}));
    }
    if (PyErr_Occurred()) pyclass::rethrow();
    setattr(self, labels, labels_);
    return none();
}

nb::object workspace_repr(Function&, Args a) {
    nb::object cls_name = getattr(getattr(a[0], __class__), __name__);
    nb::object i = getattr(a[0], id), n = getattr(a[0], name);
    bool archived = pyclass::truthy(getattr(a[0], is_archived));
    return pyclass::format("%U(id=%U, name=%U)%s", fstr(cls_name).ptr(), fstr(i).ptr(), fstr(n).ptr(),
                           archived ? " [Archived]" : "");
}

nb::object workspace_eq(Function& fn, Args a) {
    if (!is_instance(a[1], G(fn, Workspace))) return not_implemented();
    return fields_equal(a[0], a[1], {name, id});
}

void check_not_archived(Function& fn, nb::handle self) {
    if (pyclass::truthy(getattr(self, is_archived)))
        pyclass::raise(G(fn, ResourceNotFoundError),
                       "Workspace is archived. Cannot access resources within an archived workspace.");
}

nb::object workspace_get_root_entities(Function& fn, Args a) {
    check_not_archived(fn, a[0]);
    nb::object ws = getattr(a[0], id);
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_type_names", "include_params", "privileged"});
    return pyclass::call_method(getattr(a[0], _api), get_root_entities, {ws.ptr(), a[2], a[1], a[3]}, kw);
}

nb::object workspace_get_entity(Function& fn, Args a) {
    check_not_archived(fn, a[0]);
    nb::object ws = getattr(a[0], id);
    static PyObject* kw = pyclass::kwnames({"privileged", "workspace_id"});
    return pyclass::call_method(getattr(a[0], _api), get_entity, {a[1], a[2], ws.ptr()}, kw);
}

nb::object workspace_get_entity_types(Function& fn, Args a) {
    check_not_archived(fn, a[0]);
    nb::object ws = getattr(a[0], id);
    static PyObject* kw = pyclass::kwnames({"workspace_id"});
    return pyclass::call_method(getattr(a[0], _api), get_entity_types, {ws.ptr()}, kw);
}

nb::object workspace_get_entity_type(Function& fn, Args a) {
    check_not_archived(fn, a[0]);
    nb::object ws = getattr(a[0], id);
    static PyObject* kw = pyclass::kwnames({"workspace_id"});
    return pyclass::call_method(getattr(a[0], _api), get_entity_type, {a[1], ws.ptr()}, kw);
}

// entity_compute(self, *, entity_id, method_name, params, timeout=None)
nb::object workspace_entity_compute(Function&, Args a) {
    nb::object ws = getattr(a[0], id);
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "method_name", "params", "timeout"});
    return pyclass::call_method(getattr(a[0], _api), w_entity_compute, {ws.ptr(), a[1], a[2], a[3], a[4]}, kw);
}

// ------------------------------------------------------------ _ResolvedEntity

nb::object resolved_init(Function&, Args a) {
    nb::handle self = a[0];
    setattr(self, _api, a[1]);
    setattr(self, name, a[2]);
    setattr(self, id, a[3]);
    setattr(self, entity_type, a[4]);
    setattr(self, _last_saved_params, a[5]);
    setattr(self, _last_saved_summary, a[6]);
    return none();
}

nb::object resolved_params(Function&, Args a) {
    nb::object p = getattr(a[0], _last_saved_params);
    if (p.is_none())
        pyclass::raise(PyExc_AttributeError,
                       "`params` are not present because the entity type has no parametrization, or "
                       "`include_params` is not set to `True`");
    return p;
}

nb::object resolved_summary(Function&, Args a) {
    nb::object s = getattr(a[0], _last_saved_summary);
    if (s.is_none()) pyclass::raise(PyExc_AttributeError, "`last_saved_summary` is not present");
    return s;
}

nb::object resolved_repr(Function&, Args a) {
    nb::object i = getattr(a[0], id);
    return pyclass::format("Entity(id=%S)", i.ptr());
}

// The host's parametrization module, looked up when a record is built.
nb::object parametrization() {
    static PyObject* module_name = pyclass::intern("plinth.parametrization");
    PyObject* mod = PyImport_GetModule(module_name);
    if (mod) return nb::steal(mod);
    if (PyErr_Occurred()) pyclass::rethrow();
    return check(PyImport_Import(module_name));
}

PyObject* get_or_none(nb::handle mapping, PyObject* key, nb::object& holder) {
    holder = pyclass::call_method(mapping, get, {key, Py_None});
    return holder.ptr();
}

nb::object resolved_from_json(Function& fn, Args a) {
    nb::handle cls = a[0], rj = a[1], api_ = a[2], ws = a[3];
    nb::object entity_id_ = check(PyObject_GetItem(rj.ptr(), id));
    nb::object type_id = check(PyObject_GetItem(rj.ptr(), entity_type));
    nb::object type_name = check(PyObject_GetItem(rj.ptr(), entity_type_name));
    nb::object etype = pyclass::call(G(fn, EntityType), {api_.ptr(), type_id.ptr(), type_name.ptr()});
    nb::object props, types, summary_;
    get_or_none(rj, properties, props);
    get_or_none(rj, param_types, types);
    nb::object params_ = nb::none();
    if (pyclass::truthy(props)) {
        static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "api"});
        params_ = pyclass::call(getattr(parametrization(), _deserialize_params),
                                {types.ptr(), props.ptr(), ws.ptr(), entity_id_.ptr(), api_.ptr()}, kw);
    }
    get_or_none(rj, summary, summary_);
    if (!summary_.is_none()) summary_ = pyclass::call(getattr(parametrization(), _deserialize_summary), {summary_.ptr()});
    nb::object name_ = check(PyObject_GetItem(rj.ptr(), name));
    return pyclass::call(cls, {api_.ptr(), name_.ptr(), entity_id_.ptr(), etype.ptr(), params_.ptr(), summary_.ptr()});
}

// ------------------------------------------------------------ EntityRevision

nb::object revision_init(Function&, Args a) {
    setattr(a[0], _api, a[1]);
    setattr(a[0], id, a[2]);
    setattr(a[0], params, a[3]);
    setattr(a[0], created_date, a[4]);
    return none();
}

nb::object revision_repr(Function&, Args a) {
    nb::object cls_name = getattr(getattr(a[0], __class__), __name__);
    nb::object d = getattr(a[0], created_date);
    return pyclass::format("%U(created_date=%U)", fstr(cls_name).ptr(), fstr(d).ptr());
}

nb::object revision_from_json(Function& fn, Args a) {
    nb::handle cls = a[0], rj = a[1], api_ = a[2], ws = a[3], eid = a[4];
    nb::object types;
    get_or_none(rj, param_types, types);
    nb::object props = check(PyObject_GetItem(rj.ptr(), properties));
    static PyObject* kw = pyclass::kwnames({"workspace_id", "entity_id", "api"});
    nb::object params_ = pyclass::call(getattr(parametrization(), _deserialize_params),
                                       {types.ptr(), props.ptr(), ws.ptr(), eid.ptr(), api_.ptr()}, kw);
    nb::object stamp = check(PyObject_GetItem(rj.ptr(), created_at));
    nb::object dt_class = getattr(G(fn, datetime), datetime);
    nb::object created = pyclass::call_method(dt_class, strptime, {stamp.ptr(), nb::str("%Y-%m-%dT%H:%M:%S.%fZ").ptr()});
    nb::object rid = check(PyObject_GetItem(rj.ptr(), id));
    return pyclass::call(cls, {api_.ptr(), rid.ptr(), params_.ptr(), created.ptr()});
}

}  // namespace

nb::object equals(nb::handle a, nb::handle b) { return check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

void build_records(nb::module_& m) {
    ClassBuilder file_resource(m, "_FileResource", {}, "Reference to a file stored by a file field.");
    file_resource
        .def({"__init__", file_resource_init,
              "self, *, source_id: int, scope: str, entity_id: Optional[int], filename: str"})
        .def_classmethod({"_from_json", file_resource_from_json, "cls, source_id: int, response_json: dict",
                          "Build the reference from the platform's file metadata."})
        .finish();

    ClassBuilder user(m, "User", {}, kNotDirect);
    user.def({"__init__", user_init,
              "self, api, *, id_: int, first_name: str, last_name: str, email: str, job_title: str, **kwargs"})
        .def_property("full_name", user_full_name, "First name and last name, separated by one blank.")
        .def({"__eq__", user_eq, "self, other"})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    ClassBuilder label(m, "Label", {}, kNotDirect);
    label
        .def({"__init__", label_init, "self, api, id_: int, name: str, description: str, color: str, **kwargs"})
        .def({"__repr__", label_repr, "self"})
        .def({"__eq__", same_class_eq_label, "self, other"})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    ClassBuilder app_(m, "App", {}, kNotDirect);
    app_.def({"__init__", app_init, "self, api, id_: int, name: str, **kwargs"})
        .def({"__repr__", app_repr, "self"})
        .def({"__eq__", app_eq, "self, other"})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    ClassBuilder version(m, "AppVersion", {}, kNotDirect);
    version
        .def({"__init__", app_version_init,
              "self, api, id_: int, tag: str, status: str, app_type: str, sdk_version: str, python_version: str, "
              "created_at: str, **kwargs"})
        .def({"__repr__", app_version_repr, "self"})
        .def({"__eq__", app_version_eq, "self, other"})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    ClassBuilder etype(m, "EntityType", {}, kNotDirect);
    etype.def({"__init__", entity_type_init, "self, api, id_: int, class_name: str, **kwargs"})
        .def({"__repr__", entity_type_repr, "self"})
        .def({"__eq__", entity_type_eq, "self, other"})
        .no_hash()
        .def_classmethod(from_json_spec)
        .finish();

    ClassBuilder ws(m, "Workspace", {}, kNotDirect);
    ws.def({"__init__", workspace_init,
            "self, api, id_: int, name: str, description: str, visibility: str, created_at: str, updated_at: str, "
            "is_archived: bool, app: Optional[dict], app_version: Optional[dict], labels: List[dict], **kwargs"})
        .def({"__repr__", workspace_repr, "self"})
        .def({"__eq__", workspace_eq, "self, other"})
        .no_hash()
        .def_classmethod({"_from_json", from_json_all_keywords, "cls, api, response_json: dict",
                          "Build the workspace from one JSON object of the platform. The key \"id\" is removed "
                          "from `response_json`."})
        .def({"get_root_entities", workspace_get_root_entities,
              "self, *, include_params: bool = True, entity_type_names: List[str] = None, privileged: bool = False",
              PLINTH_PRIVILEGED_DOC("Get the root entities of this workspace.\n\n"
                                    ":param include_params: fetch the params of the entities too.\n"
                                    ":param entity_type_names: only entities of these types (None: all types).")})
        .def({"get_entity", workspace_get_entity, "self, id_: int, privileged: bool = False",
              PLINTH_PRIVILEGED_DOC("Get the entity with id `id_` of this workspace (no request until used).")})
        .def({"get_entity_types", workspace_get_entity_types, "self", "Get the entity types of this workspace."})
        .def({"get_entity_type", workspace_get_entity_type, "self, id_: int",
              "Get the entity type with id `id_` of this workspace."})
        .def({"entity_compute", workspace_entity_compute,
              "self, *, entity_id: int, method_name: str, params: Union[dict, Munch], timeout: int = None",
              PLINTH_COMPUTE_DOC(":param entity_id: id of the entity of this workspace whose controller method runs.\n"),
              "dict"})
        .finish();

    ClassBuilder resolved(m, "_ResolvedEntity", {}, "The fetched state of one entity.");
    resolved
        .def({"__init__", resolved_init,
              "self, api, name: str, id_: int, entity_type: EntityType, params: Munch = None, summary: Munch = None"})
        .def_property("last_saved_params", resolved_params, "The params of the entity as last saved.")
        .def_property("last_saved_summary", resolved_summary, "The summary of the entity as last saved.")
        .def({"__repr__", resolved_repr, "self"})
        .def_classmethod({"from_json", resolved_from_json, "cls, response_json: dict, *, api, workspace_id: int",
                          "Build the record from one entity object of the platform; params and summary are\n"
                          "rebuilt by the host's parametrization."})
        .finish();

    ClassBuilder revision(m, "EntityRevision", {}, kNotDirect);
    revision
        .def({"__init__", revision_init, "self, api, id_: int, params: Munch, created_date: datetime.datetime"})
        .def({"__repr__", revision_repr, "self"})
        .def_classmethod({"_from_json", revision_from_json,
                          "cls, response_json: dict, *, api, workspace_id: int, entity_id: int",
                          "Build the revision from one revision object of the platform."})
        .finish();
}

}  // namespace portal
