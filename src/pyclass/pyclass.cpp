// Class building, errors, names and calls of the class-building layer.
#include "pyclass/pyclass.hpp"

#include <new>
#include <stdexcept>

namespace pyclass {

void init_function_type();
void init_lazy_iter_type();

// ---------------------------------------------------------------- errors

void rethrow() {
    // Uses the interpreter's own SystemError for a failure reported without an exception, so the
    // throw always carries an error.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }

void raise(nb::handle type, const std::string& message) {
    // Builds the message as a str first, so that any exception class, including one defined in
    // Python, receives it through PyErr_SetObject. The local reference is dropped because setting
    // the error takes its own.
    PyObject* msg = PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t)message.size());
    if (!msg) rethrow();
    PyErr_SetObject(type.ptr(), msg);
    Py_DECREF(msg);
    throw nb::python_error();
}

void raise_with(nb::handle type, nb::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw nb::python_error();
}

void raise_bare(nb::handle type) {
    PyErr_SetNone(type.ptr());
    throw nb::python_error();
}

void translate_exception() {
    // Rethrows the in-flight exception so the clauses below can sort it by type. std::bad_alloc
    // derives from std::exception, so it must be caught before that clause.
    try {
        throw;
    }
    PYCLASS_PASS_FORCED_UNWIND
    catch (nb::python_error& e) {
        // restore() puts the saved Python error back into the indicator unchanged, traceback
        // included.
        e.restore();
    } catch (const nb::cast_error& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const nb::builtin_exception& e) {
        // nanobind's own exceptions; map the few the layer may meet.
        switch (e.type()) {
            // StopIteration is raised bare, without the text from e.what().
            case nb::exception_type::stop_iteration: PyErr_SetNone(PyExc_StopIteration); break;
            case nb::exception_type::index_error: PyErr_SetString(PyExc_IndexError, e.what()); break;
            case nb::exception_type::key_error: PyErr_SetString(PyExc_KeyError, e.what()); break;
            case nb::exception_type::value_error: PyErr_SetString(PyExc_ValueError, e.what()); break;
            case nb::exception_type::type_error: PyErr_SetString(PyExc_TypeError, e.what()); break;
            case nb::exception_type::attribute_error: PyErr_SetString(PyExc_AttributeError, e.what()); break;
            default: PyErr_SetString(PyExc_RuntimeError, e.what()); break;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

nb::object fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 this returns the exception object already normalised, or an invalid object when
    // none is set.
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    // Before 3.12 the error comes in three parts. Normalising turns a raw value into an instance,
    // and the traceback is attached to that instance so dropping tb loses nothing.
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nb::object();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
#endif
}

void restore_error(nb::handle exc) {
#if PY_VERSION_HEX >= 0x030C0000
    // PyErr_SetRaisedException steals its argument, hence the new reference, since the caller
    // keeps exc.
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
#else
    // PyErr_Restore steals all three. Type and value get new references, and
    // PyException_GetTraceback already returns a new one or NULL.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
#endif
}

void unpack(nb::handle value, nb::object* out, int n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyTypeObject* tp = Py_TYPE(value.ptr());
        // The TypeError is rewritten only for a type that has no tp_iter and is not a sequence, so
        // a TypeError raised inside a real __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !tp->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", tp->tp_name);
        }
        rethrow();
    }
    nb::object iter = nb::steal(it);
    // Values are taken in order. For example, n=2 with [1] fails at i=1 with "expected 2, got 1",
    // while an error raised by the iterator itself is passed on as it is.
    for (int i = 0; i < n; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) rethrow();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            rethrow();
        }
        out[i] = nb::steal(x);
    }
    // One more next() is needed to detect surplus values; a NULL with no error here is the normal
    // end.
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
        // From 3.14 the message reports the real length for an exact list, tuple or dict; for
        // example, n=2 with (1, 2, 3) gives "expected 2, got 3".
        if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr())) {
            Py_ssize_t size = PyDict_CheckExact(value.ptr()) ? PyDict_GET_SIZE(value.ptr()) : Py_SIZE(value.ptr());
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", n, size);
            rethrow();
        }
#endif
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        rethrow();
    }
    // The extra probe may have failed rather than ended, and that error must reach the caller.
    if (PyErr_Occurred()) rethrow();
}

// ---------------------------------------------------------------- names

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) rethrow();
    return o;  // one reference kept for the life of the process
}

PyObject* kwnames(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) rethrow();
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference intern returns, so the tuple owns one reference to
    // each name.
    for (const char* n : names) PyTuple_SET_ITEM(t, i++, intern(n));
    return t;
}

// ---------------------------------------------------------------- calls

nb::object call_method(nb::handle self, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    // The C stack holds self plus up to 15 arguments; more than that falls back to the vector.
    PyObject* small[16];
    std::vector<PyObject*> big;
    size_t n = args.size();
    PyObject** stack = small;
    if (n + 1 > 16) {
        big.resize(n + 1);
        stack = big.data();
    }
    stack[0] = self.ptr();
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values sit at the end of the same vector, so the positional count includes self and
    // excludes them. For example, self with {a, b, v} and kwnames ("key",) gives n=3 and nkw=1: 3
    // positional (self, a, b) and key=v.
    return check(PyObject_VectorcallMethod(name, stack, (n + 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object call(nb::handle f, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    // Keeps one spare slot in front of up to 16 arguments. The callee receives stack+1 with
    // PY_VECTORCALL_ARGUMENTS_OFFSET, which allows it to overwrite that slot temporarily.
    PyObject* small[17];
    std::vector<PyObject*> big;
    size_t n = args.size();
    PyObject** stack = small;
    if (n > 16) {
        big.resize(n + 1);
        stack = big.data();
    }
    // Filling starts at index 1 in both the array and the vector, so stack[0] is always the spare
    // slot.
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    size_t nkw = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    return check(PyObject_Vectorcall(f.ptr(), stack + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Imports builtins and looks the name up again on each call.
nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

// ---------------------------------------------------------------- classes

ClassBuilder::ClassBuilder(nb::module_& m, const char* name, std::initializer_list<nb::handle> bases, const char* doc,
                           nb::handle metaclass)
    : m_(m), name_(name) {
    nb::list b;
    for (nb::handle h : bases) b.append(h);
    bases_ = nb::tuple(b);
    // An explicit metaclass is used as given, without comparing it to the bases' metaclasses.
    if (metaclass.is_valid()) {
        meta_ = nb::borrow(metaclass);
    } else {
        // As a class statement does: the most derived metaclass of the bases.
        meta_ = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
        // Switches to a base's type whenever that type is a subclass of the current choice; for
        // example, a base deriving from abc.ABC moves the choice from type to abc.ABCMeta.
        for (nb::handle h : bases) {
            nb::handle t = reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()));
            if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t.ptr()),
                                 reinterpret_cast<PyTypeObject*>(meta_.ptr())))
                meta_ = nb::borrow(t);
        }
    }
    // The namespace comes from __prepare__, so a metaclass that needs a special mapping gets it
    // before any entry is written.
    ns_ = meta_.attr("__prepare__")(name_.c_str(), bases_);
    // __module__ and __qualname__ are set as the compiler sets them in a class body, so the class
    // reports the module's name.
    ns_[nb::str("__module__")] = m_.attr("__name__");
    ns_[nb::str("__qualname__")] = nb::str(name);
    if (doc) ns_[nb::str("__doc__")] = nb::str(doc);
}

nb::object ClassBuilder::method(const FunctionSpec& fdef) {
    // Methods get a dotted qualname such as "Thing.get" and the module dict as globals, so their
    // defaults are evaluated there.
    std::string qual = name_ + "." + fdef.name;
    return make_function(fdef, m_.attr("__dict__"), qual.c_str());
}

ClassBuilder& ClassBuilder::def(const FunctionSpec& fdef) {
    // Keys are interned strings, and intern keeps them for the whole process.
    ns_[nb::handle(intern(fdef.name))] = method(fdef);
    return *this;
}

ClassBuilder& ClassBuilder::def_abstract(const FunctionSpec& fdef) {
    nb::object abc = nb::module_::import_("abc");
    // Wrapping in abstractmethod marks the function, so an ABC metaclass counts it among the
    // abstract methods and refuses instances until it is overridden.
    ns_[nb::handle(intern(fdef.name))] = abc.attr("abstractmethod")(method(fdef));
    return *this;
}

ClassBuilder& ClassBuilder::def_decorated(const FunctionSpec& fdef, nb::handle decorator) {
    ns_[nb::handle(intern(fdef.name))] = decorator(method(fdef));
    return *this;
}

ClassBuilder& ClassBuilder::def_classmethod(const FunctionSpec& fdef) {
    ns_[nb::handle(intern(fdef.name))] = builtin("classmethod")(method(fdef));
    return *this;
}

ClassBuilder& ClassBuilder::def_staticmethod(const FunctionSpec& fdef) {
    ns_[nb::handle(intern(fdef.name))] = builtin("staticmethod")(method(fdef));
    return *this;
}

ClassBuilder& ClassBuilder::def_property(const char* name, Body getter, const char* doc) {
    // The getter becomes a method whose signature is just "self", then goes into property with no
    // setter, which makes the attribute read-only.
    nb::object f = method({name, getter, "self", doc});
    ns_[nb::handle(intern(name))] = builtin("property")(f);
    return *this;
}

ClassBuilder& ClassBuilder::def_abstract_property(const char* name, Body getter, const char* doc) {
    nb::object abc = nb::module_::import_("abc");
    nb::object f = abc.attr("abstractmethod")(method({name, getter, "self", doc}));
    ns_[nb::handle(intern(name))] = builtin("property")(f);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
    ns_[nb::handle(intern(name))] = value;
    return *this;
}

ClassBuilder& ClassBuilder::no_hash() {
    ns_[nb::str("__hash__")] = nb::none();
    return *this;
}

nb::object ClassBuilder::finish() {
    // The class is created only here, from the namespace filled so far, and is then bound on the
    // module under its name.
    nb::object cls = meta_(name_.c_str(), bases_, ns_);
    m_.attr(name_.c_str()) = cls;
    return cls;
}

nb::object make_enum(nb::module_& m, const char* name, std::vector<std::pair<const char*, nb::object>> members,
                     const char* doc, nb::handle base) {
    nb::object enum_mod = nb::module_::import_("enum");
    // The default base is enum.Enum. The metaclass is the base's own type, whose __prepare__
    // returns the mapping that records members.
    nb::object b = base.is_valid() ? nb::borrow(base) : enum_mod.attr("Enum");
    nb::object meta = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(b.ptr())));
    nb::object bases = nb::make_tuple(b);
    nb::object ns = meta.attr("__prepare__")(name, bases);
    ns[nb::str("__module__")] = m.attr("__name__");
    ns[nb::str("__qualname__")] = nb::str(name);
    if (doc) ns[nb::str("__doc__")] = nb::str(doc);
    // Members are written in vector order, which becomes the enum's definition order.
    for (auto& [key, value] : members) ns[nb::str(key)] = value;
    nb::object cls = meta(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

void init(nb::module_&) {
    // Both types must exist before make_function or make_lazy_iter runs; the lazy iterator's init
    // returns early if called again.
    init_function_type();
    init_lazy_iter_type();
}

PyObject* mro_lookup(PyTypeObject* start, PyObject* name, PyObject* after) {
    PyObject* mro = start->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    // Skips up to and including `after`. For example, with MRO (C, B, A, object) and after=B the
    // search starts at A; if `after` is absent, i ends at n+1 and the search finds nothing.
    if (after) {
        while (i < n && PyTuple_GET_ITEM(mro, i) != after) ++i;
        ++i;
    }
    for (; i < n; ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // A new reference, on interpreters where a type's dict may not be tp_dict;
        // the value stays owned by the class's dict.
        nb::object dict = check(PyType_GetDict(base));
        PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);
#else
        PyObject* v = base->tp_dict ? PyDict_GetItemWithError(base->tp_dict, name) : nullptr;
#endif
        // The value is borrowed from that class's dict. A NULL with an error set is a failed
        // lookup and is thrown, while a NULL without one moves on to the next class.
        if (v) return v;
        if (PyErr_Occurred()) rethrow();
    }
    return nullptr;
}

}  // namespace pyclass
