// The three base classes of the model (_OpenObject, _OpenElementId,
// _ReferenceElement) and the machinery every class uses to store its
// attributes and to continue its base's dictionary through the MRO.
#include "objects.hpp"

#if defined(__has_include)
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define PLINTH_HAS_FORCED_UNWIND 1
#endif
#endif

namespace objects {

using pyclass::check;

namespace names {
#define OBJECTS_DEFINE_NAME(n) PyObject* n = nullptr;
OBJECTS_NAMES(OBJECTS_DEFINE_NAME)
#undef OBJECTS_DEFINE_NAME
PyObject* date_format = nullptr;
}  // namespace names

void init_names() {
#define OBJECTS_INIT_NAME(n) names::n = pyclass::intern(#n);
    OBJECTS_NAMES(OBJECTS_INIT_NAME)
#undef OBJECTS_INIT_NAME
    names::date_format = pyclass::intern("%Y-%m-%d");
}

// ---------------------------------------------------------------- attribute lists

void NameList::resolve() {
    names_.clear();
    for (const char* s : src_) names_.push_back(pyclass::intern(s));
}

void store(PyObject* self, const NameList& names, Args a, int first) {
    // Instances of the model's classes (and of subclasses without __setattr__)
    // take the generic assignment directly; the names are interned already.
    const bool generic = Py_TYPE(self)->tp_setattro == PyObject_GenericSetAttr;
    for (size_t i = 0; i < names.size(); ++i) {
        int rc = generic ? PyObject_GenericSetAttr(self, names[i], a[first + i])
                         : PyObject_SetAttr(self, names[i], a[first + i]);
        check(rc);
    }
}

void FieldList::resolve() {
    fields_.clear();
    for (const FieldSpec& s : src_)
        fields_.push_back({pyclass::intern(s.attr), pyclass::intern(s.key), s.presence, s.convert});
}

void FieldList::write(Function& fn, PyObject* self, PyObject* d) const {
    // As in store(): the generic lookup directly when the type has no hook of its own.
    const bool generic = Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr;
    for (const Field& f : fields_) {
        nb::object value =
            check(generic ? PyObject_GenericGetAttr(self, f.attr) : PyObject_GetAttr(self, f.attr));
        if (f.presence == Presence::if_set) {
            if (value.is_none()) continue;
        } else if (f.presence == Presence::if_truthy) {
            if (!pyclass::truthy(value)) continue;
        }
        switch (f.convert) {
            case Convert::as_held: break;
            case Convert::date_text:
                value = pyclass::call_method(value, names::strftime, {names::date_format});
                break;
            case Convert::radians: {
                // `math` is a module attribute, looked up now, as Python code would.
                nb::object radians = pyclass::getattr(pyclass::global(fn, names::math), names::radians);
                value = pyclass::call(radians, {value.ptr()});
                break;
            }
        }
        check(PyDict_SetItem(d, f.key, value.ptr()));
    }
}

// ---------------------------------------------------------------- the next class in the MRO

namespace {

// `name` in the own namespace of `type` (not its bases), as a new reference, or
// an empty object when absent.
nb::object own_attribute(PyObject* type, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
    nb::object dict = check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);
#else
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    PyObject* v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
#endif
    if (!v && PyErr_Occurred()) pyclass::rethrow();
    return nb::borrow(v);
}

// The type whose MRO super(cls, obj) walks, as the interpreter's super()
// finds it: obj itself when it is a subclass of cls, else type(obj) when obj
// is an instance of cls, else obj.__class__ when that is a subclass of cls (an
// object standing in for an instance, such as a mock shaped after the class).
// Returns a new reference.
nb::object super_start_type(PyObject* cls, PyObject* obj) {
    if (!cls || !PyType_Check(cls))
        pyclass::raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (PyType_Check(obj) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(obj), type)) return nb::borrow(obj);
    if (PyType_IsSubtype(Py_TYPE(obj), type)) return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    PyObject* class_attr = PyObject_GetAttr(obj, names::__class__);
    if (!class_attr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyclass::rethrow();
        PyErr_Clear();
    }
    nb::object owned = nb::steal(class_attr);
    if (class_attr && PyType_Check(class_attr) && class_attr != reinterpret_cast<PyObject*>(Py_TYPE(obj)) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(class_attr), type))
        return owned;
    pyclass::raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
}

// The attribute `name` of the first class after `cls` in start->__mro__ that
// defines it (borrowed from that class's dict), or NULL when none does; with
// `cls` NULL, of the first class in the MRO (the lookup of type(obj).name).
inline PyObject* find_after(PyObject* cls, PyTypeObject* start, PyObject* name) {
    return pyclass::mro_lookup(start, name, cls);
}

// The results of find_after for the model's own classes, remembered per
// (cls, start type, name) while the start type is unchanged.  The interpreter
// gives a type a new version tag whenever it or any class in its MRO changes
// (an attribute set or deleted, new bases), so an entry whose tag still
// matches still names the attribute held in the dict of a class in that MRO,
// which keeps it alive.  Entries hold no references; the table holds no
// Python state beyond raw pointers checked before use.
struct NextEntry {
    PyObject* cls;
    PyTypeObject* start;
    PyObject* name;
    unsigned int tag;
    PyObject* attr;
};
constexpr size_t kNextSlots = 512;
NextEntry next_cache[kNextSlots];

bool tag_valid(PyTypeObject* t) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
    return t->tp_version_tag != 0;
}

size_t next_slot(PyObject* cls, PyTypeObject* start, PyObject* name) {
    uintptr_t h = reinterpret_cast<uintptr_t>(cls) * 31 + reinterpret_cast<uintptr_t>(start) * 17 +
                  reinterpret_cast<uintptr_t>(name);
    return (size_t)((h >> 4) ^ (h >> 13)) % kNextSlots;
}

// What super(cls, self).<name> finds before binding, and the type that super()
// binds it with.  Raises AttributeError when no class after `cls` defines it.
nb::object next_in_mro(PyObject* cls, PyObject* self, PyObject* name, nb::object* start_out = nullptr) {
    PyTypeObject* tp = Py_TYPE(self);
    // The usual case: self is an instance of a subclass of cls.
    if (cls && tag_valid(tp)) {
        NextEntry& e = next_cache[next_slot(cls, tp, name)];
        if (e.cls == cls && e.start == tp && e.name == name && e.tag == tp->tp_version_tag) {
            if (start_out) *start_out = nb::borrow(reinterpret_cast<PyObject*>(tp));
            return nb::borrow(e.attr);
        }
    }
    nb::object start = super_start_type(cls, self);
    PyTypeObject* st = reinterpret_cast<PyTypeObject*>(start.ptr());
    // Keep the MRO alive while walking it: a class lookup may run Python code.
    nb::object keep = nb::borrow(st->tp_mro);
    PyObject* found = find_after(cls, st, name);
    if (!found) {
        PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
        pyclass::rethrow();
    }
    nb::object result = nb::borrow(found);
    if (st == tp && tag_valid(tp)) next_cache[next_slot(cls, tp, name)] = {cls, tp, name, tp->tp_version_tag, found};
    if (start_out) *start_out = std::move(start);
    return result;
}

// The attribute `name` of type `tp` as the interpreter looks it up on the
// type (first class of the MRO defining it), or an empty object.
nb::object type_lookup(PyTypeObject* tp, PyObject* name) {
    const bool cacheable = tag_valid(tp);
    if (cacheable) {
        NextEntry& e = next_cache[next_slot(nullptr, tp, name)];
        if (!e.cls && e.start == tp && e.name == name && e.tag == tp->tp_version_tag) return nb::borrow(e.attr);
    }
    nb::object keep = nb::borrow(tp->tp_mro);
    PyObject* found = find_after(nullptr, tp, name);
    if (found && cacheable) next_cache[next_slot(nullptr, tp, name)] = {nullptr, tp, name, tp->tp_version_tag, found};
    return nb::borrow(found);
}

// Calls an attribute found by next_in_mro as super() would: bound to `self`
// (with `owner`, the type super() walked, as the descriptor's owner).
nb::object call_bound(nb::handle attr, PyObject* self, PyObject* owner, PyObject* const* args, size_t n,
                      PyObject* kwnames) {
    size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> heap;
    PyObject* small[16];
    PyObject** stack = small;
    if (n + 2 > 16) {
        heap.resize(n + 2);
        stack = heap.data();
    }
    PyTypeObject* at = Py_TYPE(attr.ptr());
    if (PyType_HasFeature(at, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        // A function: call it with self first, as a bound method would.
        stack[1] = self;
        for (size_t i = 0; i < n; ++i) stack[i + 2] = args[i];
        return check(
            PyObject_Vectorcall(attr.ptr(), stack + 1, (n + 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    }
    nb::object target;
    if (at->tp_descr_get) {
        target = check(at->tp_descr_get(attr.ptr(), self, owner));
    } else {
        target = nb::borrow(attr);
    }
    for (size_t i = 0; i < n; ++i) stack[i + 1] = args[i];
    return check(PyObject_Vectorcall(target.ptr(), stack + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace

namespace {

// How many keys the _serialize bodies of this module that are on their way
// down a chain of direct calls (see base_dict) will add to the dictionary the
// chain's root creates, so that the root makes it large enough at once.  Set
// just before each direct call, read and cleared by the root.  A count left
// over by a failed chain only makes one later dictionary larger than needed.
Py_ssize_t pending_keys = 0;

Py_ssize_t take_pending_keys() {
    Py_ssize_t n = pending_keys;
    pending_keys = 0;
    return n;
}

}  // namespace

nb::object new_dict(Py_ssize_t keys) {
#if PY_VERSION_HEX < 0x030F0000
    // An empty dict holds five keys before it grows; size larger ones at once.
    // (The presizing constructor is an interpreter-internal convenience that the
    // headers declare through 3.14; later versions get a plain dict.)
    return check(keys > 5 ? _PyDict_NewPresized(keys) : PyDict_New());
#else
    (void)keys;
    return check(PyDict_New());
#endif
}

nb::object root_dict(Py_ssize_t own_keys) { return new_dict(own_keys + take_pending_keys()); }

nb::object base_dict(Function& fn, PyObject* self, Py_ssize_t adding) {
    nb::object owner;
    nb::object attr = next_in_mro(fn.closure, self, names::_serialize, &owner);
    PyObject* p = attr.ptr();
    if (pyclass::is_function(p)) {
        Function& g = pyclass::as_function(p);
        // One of this module's own _serialize methods: it takes only self and
        // returns a new dictionary nobody else holds, so it needs no copy.
        if (g.globals == fn.globals && g.name == names::_serialize && g.argcount == 1 && !g.kwonlycount &&
            !g.varargs && !g.varkw) {
            pending_keys += adding;
            return g.body(g, &self);
        }
    }
    // Anything else (an override in a Python subclass, a mock): call it and copy
    // what it returns into a fresh dictionary.
    pending_keys = 0;
    nb::object result = call_bound(attr, self, owner.ptr(), nullptr, 0, nullptr);
    return check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), result.ptr()));
}

nb::object serialize_fields(Function& fn, PyObject* self, const FieldList& fields, Py_ssize_t more) {
    nb::object d = base_dict(fn, self, (Py_ssize_t)fields.size() + more);
    fields.write(fn, self, d.ptr());
    return d;
}

namespace {
nb::object nothing(Function&, Args) { return nb::none(); }
}  // namespace

void base_init(Function& fn, PyObject* self, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    nb::object owner;
    nb::object attr = next_in_mro(fn.closure, self, names::__init__, &owner);
    // The abstract root constructor does nothing: with no arguments to check,
    // calling it would change nothing.
    if (nargs == 0 && pyclass::is_function(attr.ptr()) && pyclass::as_function(attr.ptr()).body == nothing) return;
    call_bound(attr, self, owner.ptr(), args, nargs, kwnames);  // what it returns is ignored, as in Python
}

namespace {

// The interpreter's tp_init of classes whose __init__ is a class attribute
// (it looks __init__ up in the MRO and calls it); learnt from our first class.
initproc attribute_init = nullptr;

// Whether cls(*args, **kw) is the plain class call: the metaclass's call is
// type's, __new__ is object's and __init__ a class attribute.
bool plain_construction(PyTypeObject* tp) {
    return Py_TYPE(tp)->tp_call == PyType_Type.tp_call && tp->tp_new == PyBaseObject_Type.tp_new &&
           attribute_init && tp->tp_init == attribute_init && tp->tp_mro && PyTuple_Check(tp->tp_mro);
}

// The plain class call, as the interpreter does it: cls.__new__(cls), then
// cls.__init__(obj, *args, **kw), which must return None.  `args` holds
// positional then keyword values, as in vectorcall.
nb::object instantiate(PyTypeObject* tp, PyObject* const* args, size_t n, PyObject* kwnames) {
    nb::object empty = check(PyTuple_New(0));
    // object.__new__ ignores the arguments when __init__ is overridden, and
    // refuses abstract classes.
    nb::object obj = check(tp->tp_new(tp, empty.ptr(), nullptr));
    nb::object init = type_lookup(tp, names::__init__);
    if (!init.is_valid()) pyclass::raise(PyExc_TypeError, "class has no __init__");
    nb::object r = call_bound(init, obj.ptr(), reinterpret_cast<PyObject*>(tp), args, n, kwnames);
    if (!r.is_none()) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(r.ptr())->tp_name);
        pyclass::rethrow();
    }
    return obj;
}

// The tp_vectorcall of the model's classes (used by interpreters 3.12 on):
// the plain class call without packing the arguments into a tuple and a dict
// and unpacking them again; the class call itself when the class's
// construction was changed (an assigned __new__, for instance).
PyObject* class_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(callable);
    size_t nargs = (size_t)PyVectorcall_NARGS(nargsf);
    size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    try {
        if (plain_construction(tp)) return instantiate(tp, args, nargs + nkw, kwnames).release().ptr();
        nb::object tuple = check(PyTuple_New((Py_ssize_t)nargs));
        for (size_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(args[i]));
        nb::object kwargs;
        if (nkw) {
            kwargs = check(PyDict_New());
            for (size_t i = 0; i < nkw; ++i)
                check(PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
        }
        return Py_TYPE(callable)->tp_call(callable, tuple.ptr(), kwargs.ptr());
    }
#ifdef PLINTH_HAS_FORCED_UNWIND
    catch (abi::__forced_unwind&) {
        throw;  // a thread ended at interpreter exit: let the unwind through
    }
#endif
    catch (...) {
        pyclass::translate_exception();
        return nullptr;
    }
}

}  // namespace

nb::object construct(PyObject* target, PyObject* const* args, size_t n, PyObject* kwnames) {
    // The plain class call done here also serves interpreters that do not use a
    // class's tp_vectorcall (3.11).
    if (PyType_Check(target) && plain_construction(reinterpret_cast<PyTypeObject*>(target)))
        return instantiate(reinterpret_cast<PyTypeObject*>(target), args, n, kwnames);
    // Anything else (a patched name, a class with its own __new__ or metaclass call): call it.
    std::vector<PyObject*> stack(n + 1);
    for (size_t i = 0; i < n; ++i) stack[i + 1] = args[i];
    size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    return check(
        PyObject_Vectorcall(target, stack.data() + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object call_global(Function& fn, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    nb::object target = pyclass::global(fn, name);
    return construct(target.ptr(), args.begin(), args.size(), kwnames);
}

nb::object material_reference(Function& fn, PyObject* material, PyObject* type_name) {
    nb::object id_ = pyclass::getattr(material, names::id);
    return call_global(fn, names::_ReferenceElement, {id_.ptr(), type_name});
}

nb::object new_list(PyObject* x) { return check(PySequence_List(x)); }

void bind_methods(nb::handle cls) {
    nb::object ns = cls.attr("__dict__");
    nb::object values = check(PyMapping_Values(ns.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), i);
        if (pyclass::is_function(v)) pyclass::set_closure(v, cls);
    }
    // Construction through the class's own vectorcall (not inherited by subclasses).
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!attribute_init && own_attribute(cls.ptr(), names::__init__).is_valid()) attribute_init = tp->tp_init;
    if (plain_construction(tp)) tp->tp_vectorcall = class_vectorcall;
}

// ---------------------------------------------------------------- the base classes

namespace {

nb::object empty_dict(Function&, Args) { return root_dict(0); }

nb::object id_getter(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return pyclass::getattr(p.self, names::_id);
}

PYCLASS_PARAMS(ElementInit, "self, id_: int", self, id_);

// _OpenElementId
nb::object element_init(Function&, Args a) {
    const ElementInit p(a);
    pyclass::setattr(p.self, names::_id, p.id_);
    return nb::none();
}

nb::object element_serialize(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object d = root_dict(1);
    nb::object id_ = pyclass::getattr(p.self, names::_id);
    check(PyDict_SetItem(d.ptr(), names::id, id_.ptr()));
    return d;
}

PYCLASS_PARAMS(ReferenceInit, "self, id_: int, type_name: str", self, id_, type_name);

// _ReferenceElement
nb::object reference_init(Function&, Args a) {
    const ReferenceInit p(a);
    pyclass::setattr(p.self, names::_id, p.id_);
    pyclass::setattr(p.self, names::_type_name, p.type_name);
    return nb::none();
}

nb::object reference_serialize(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    nb::object d = check(PyDict_New());
    nb::object type_name_ = pyclass::getattr(p.self, names::_type_name);
    check(PyDict_SetItem(d.ptr(), names::type_name, type_name_.ptr()));
    nb::object id_ = pyclass::getattr(p.self, names::_id);
    check(PyDict_SetItem(d.ptr(), names::id, id_.ptr()));
    return d;
}

}  // namespace

void build_base(nb::module_& m) {
    nb::object property = pyclass::builtin("property");
    nb::object abc_base = m.attr("ABC");

    pyclass::ClassBuilder open_object(m, "_OpenObject", {abc_base}, " Abstract base class of all IDEA OpenModel objects. ");
    open_object.def_abstract({"__init__", nothing, "self", nullptr})
        .def_abstract({"_serialize", empty_dict, "self", "Return the dictionary of this object's input keys.", "dict"});
    bind_methods(open_object.finish());

    pyclass::ClassBuilder element(m, "_OpenElementId", {abc_base},
                                  "Base of every element that the checker addresses by a numeric identity.");
    element.def({"__init__", element_init, ElementInit::signature, nullptr})
        .def_decorated(typed_getter("id", id_getter, "The identity given at construction.", "int"), property)
        .def({"_serialize", element_serialize, pyclass::SelfOnly::signature,
              "Return a new dictionary holding only `id`.", "dict"});
    bind_methods(element.finish());

    pyclass::ClassBuilder reference(m, "_ReferenceElement", {}, "A reference from one element to another, by identity and type name.");
    reference.def({"__init__", reference_init, ReferenceInit::signature, nullptr})
        .def_decorated(typed_getter("id", id_getter, "The identity of the referenced element.", "int"), property)
        .def({"_serialize", reference_serialize, pyclass::SelfOnly::signature,
              "Return a new dictionary with `type_name` and `id`.", "dict"});
    bind_methods(reference.finish());
}

}  // namespace objects
