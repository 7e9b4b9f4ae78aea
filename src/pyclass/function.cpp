// Our function type: a vectorcall callable modelled on CPython's own function
// objects, with argument parsing from a declared Python signature.
#include "pyclass/pyclass.hpp"

#include <structmember.h>

#include <cstring>

namespace pyclass {

namespace {

PyTypeObject* function_type = nullptr;

// Stands for "no default" in Function::kwdefaults_seq (lives for the process).
PyObject* required_marker = nullptr;
PyObject* wrapped_name = nullptr;  // "__wrapped__", interned
PyObject* python_function_type = nullptr;  // types.FunctionType

// Calls with up to this many parameters parse into an array on the C stack.
constexpr int kStackSlots = 24;

// A tuple with the default of each keyword-only parameter in declared order,
// or required_marker for one without: the layout the call path reads.
// `kwdefaults` is a dict or NULL.
PyObject* kwdefaults_tuple(Function* f, PyObject* kwdefaults) {
    PyObject* t = PyTuple_New(f->kwonlycount);
    if (!t) return nullptr;
    for (int i = 0; i < f->kwonlycount; ++i) {
        PyObject* v = nullptr;
        if (kwdefaults) {
            v = PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(f->varnames, f->argcount + i));
            if (!v && PyErr_Occurred()) {
                Py_DECREF(t);
                return nullptr;
            }
        }
        PyTuple_SET_ITEM(t, i, Py_NewRef(v ? v : required_marker));
    }
    return t;
}

// Argument errors, worded exactly as the interpreter words them.
void too_many_positional(Function* f, Py_ssize_t given, PyObject** slots) {
    Py_ssize_t kwonly_given = 0;
    for (int i = f->argcount; i < f->argcount + f->kwonlycount; ++i)
        if (slots[i]) ++kwonly_given;
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    std::string sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = "from " + std::to_string(f->argcount - defcount) + " to " + std::to_string(f->argcount);
    } else {
        plural = f->argcount != 1;
        sig = std::to_string(f->argcount);
    }
    std::string kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", f->qualname, sig.c_str(),
                 plural ? "s" : "", given, kwonly_sig.c_str(), given == 1 && !kwonly_given ? "was" : "were");
}

void missing_arguments(Function* f, bool positional, PyObject** slots) {
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    int start = positional ? 0 : f->argcount;
    int end = positional ? f->argcount - (int)defcount : f->argcount + f->kwonlycount;
    std::vector<std::string> names;
    for (int i = start; i < end; ++i) {
        if (slots[i]) continue;
        PyObject* r = PyObject_Repr(PyTuple_GET_ITEM(f->varnames, i));
        if (!r) return;
        const char* text = PyUnicode_AsUTF8(r);
        if (!text) {
            Py_DECREF(r);
            return;
        }
        names.emplace_back(text);
        Py_DECREF(r);
    }
    std::string joined;
    size_t n = names.size();
    if (n == 1) {
        joined = names[0];
    } else if (n == 2) {
        joined = names[0] + " and " + names[1];
    } else {
        for (size_t i = 0; i + 2 < n; ++i) {
            if (i) joined += ", ";
            joined += names[i];
        }
        joined += ", " + names[n - 2] + ", and " + names[n - 1];
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %s", f->qualname, (int)n,
                 positional ? "positional" : "keyword-only", n == 1 ? "" : "s", joined.c_str());
}

// Parses a call whose shape is not the plain one into `slots` (positional
// parameters, keyword-only parameters, then *args and **kwargs), the way the
// interpreter fills a frame's locals.  Keyword-only defaults are taken from
// `kwdefs` (see Function::kwdefaults_seq), which the caller keeps alive for the
// whole call.  Returns false with an exception set.
bool parse_arguments(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
                     PyObject* kwdefs) {
    const int n = f->argcount;
    const int total = n + f->kwonlycount;
    const int nslots = total + f->varargs + f->varkw;
    Py_ssize_t npos = nargs < n ? nargs : n;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    for (int i = (int)npos; i < nslots; ++i) slots[i] = nullptr;
    int k = total;
    if (f->varargs) {
        Py_ssize_t extra = nargs > n ? nargs - n : 0;
        PyObject* t = PyTuple_New(extra);
        if (!t) return false;
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[n + i]));
        slots[k++] = t;
    }
    PyObject* kwdict = nullptr;
    if (f->varkw) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        slots[k++] = kwdict;
    }

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        PyObject* const* names = &PyTuple_GET_ITEM(f->varnames, 0);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + j];
            int idx = -1;
            for (int i = 0; i < total; ++i) {
                if (names[i] == key) {
                    idx = i;
                    break;
                }
            }
            // Our names are interned, so an interned key that matched no name by
            // identity matches none by value either.
            if (idx < 0 && PyUnicode_Check(key) && !PyUnicode_CHECK_INTERNED(key)) {
                for (int i = 0; i < total; ++i) {
                    int eq = PyUnicode_Compare(names[i], key);
                    if (eq == -1 && PyErr_Occurred()) return false;
                    if (eq == 0) {
                        idx = i;
                        break;
                    }
                }
            }
            if (idx < 0) {
                if (kwdict) {
                    if (PyDict_SetItem(kwdict, key, value) < 0) return false;
                    continue;
                }
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                return false;
            }
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                return false;
            }
            slots[idx] = value;
        }
    }

    if (nargs > n && !f->varargs) {
        too_many_positional(f, nargs, slots);
        return false;
    }

    if (nargs < n) {
        Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        Py_ssize_t first_default = n - defcount;
        for (Py_ssize_t i = nargs; i < first_default; ++i) {
            if (!slots[i]) {
                missing_arguments(f, true, slots);
                return false;
            }
        }
        for (Py_ssize_t i = first_default > nargs ? first_default : nargs; i < n; ++i)
            if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
    }

    if (f->kwonlycount) {
        bool missing = false;
        for (int i = n; i < total; ++i) {
            if (slots[i]) continue;
            PyObject* def = kwdefs ? PyTuple_GET_ITEM(kwdefs, i - n) : nullptr;
            if (def && def != required_marker) {
                slots[i] = def;
            } else {
                missing = true;
            }
        }
        if (missing) {
            missing_arguments(f, false, slots);
            return false;
        }
    }
    return true;
}

// Runs the body, turning any C++ exception into a Python one.
inline PyObject* run_body(Function* f, PyObject* const* slots) {
    PyObject* result;
    try {
        result = f->body(*f, slots).release().ptr();
    } catch (...) {
        translate_exception();
        return nullptr;
    }
    if (!result && !PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "%U() returned NULL without setting an exception", f->qualname);
    return result;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = reinterpret_cast<Function*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;

    // The plain shape: exactly the positional parameters, nothing else.  The
    // caller's array already is the body's argument array.
    if (!kwnames && nargs == f->argcount && f->plain) return run_body(f, args);

    // Positional arguments only, the missing ones all defaulted: the defaults
    // tuple cannot be replaced, so its items can be passed as they are.
    if (!kwnames && f->plain && nargs < f->argcount && f->defaults && f->argcount <= kStackSlots) {
        Py_ssize_t first_default = f->argcount - PyTuple_GET_SIZE(f->defaults);
        if (nargs >= first_default) {
            PyObject* slots[kStackSlots];
            for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
            for (Py_ssize_t i = nargs; i < f->argcount; ++i)
                slots[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
            return run_body(f, slots);
        }
    }

    const int nslots = f->argcount + f->kwonlycount + f->varargs + f->varkw;
    PyObject* stack_slots[kStackSlots];
    PyObject** slots = stack_slots;
    if (nslots > kStackSlots) {
        slots = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * (size_t)nslots));
        if (!slots) return PyErr_NoMemory();
    }
    // Keyword-only defaults stay alive for the call even if Python code run by
    // the body changes or replaces the function's __kwdefaults__ meanwhile.
    PyObject* kwdefs = nullptr;
    if (f->kwonlycount) {
        kwdefs = f->kwdefaults_exposed ? kwdefaults_tuple(f, f->kwdefaults) : Py_NewRef(f->kwdefaults_seq);
        if (!kwdefs) {
            if (slots != stack_slots) PyMem_Free(slots);
            return nullptr;
        }
    }
    PyObject* result = nullptr;
    if (parse_arguments(f, args, nargs, kwnames, slots, kwdefs)) result = run_body(f, slots);
    int total = f->argcount + f->kwonlycount;
    // *args and **kwargs are ours (parse_arguments stores them as soon as made).
    if (f->varargs && slots[total]) Py_DECREF(slots[total]);
    if (f->varkw && slots[total + f->varargs]) Py_DECREF(slots[total + f->varargs]);
    Py_XDECREF(kwdefs);
    if (slots != stack_slots) PyMem_Free(slots);
    return result;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->varnames);
    Py_VISIT(f->proto);
    Py_VISIT(f->signature);
    Py_VISIT(f->kwdefaults_seq);
    return 0;
}

int function_clear(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->proto);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->kwdefaults_seq);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Function* f = reinterpret_cast<Function*>(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// --- attributes

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->doc); }

int set_str_field(PyObject** field, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*field, value);
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_field(&reinterpret_cast<Function*>(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_field(&reinterpret_cast<Function*>(self)->qualname, v, "__qualname__");
}
int set_any(PyObject** field, PyObject* v) {
    if (!v) v = Py_None;
    Py_INCREF(v);
    Py_SETREF(*field, v);
    return 0;
}
int set_doc(PyObject* self, PyObject* v, void*) { return set_any(&reinterpret_cast<Function*>(self)->doc, v); }

PyObject* get_defaults(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
// __kwdefaults__ is the dict itself, as for a Python function; once Python code
// holds it, calls read it (see Function::kwdefaults_exposed).
PyObject* get_kwdefaults(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    f->kwdefaults_exposed = true;
    Py_CLEAR(f->signature);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    // The prototype shares the dict, so that signatures show the new defaults.
    if (PyObject_SetAttrString(f->proto, "__kwdefaults__", v ? v : Py_None) < 0) return -1;
    f->kwdefaults_exposed = true;
    Py_XINCREF(v);
    Py_XSETREF(f->kwdefaults, v);
    Py_CLEAR(f->signature);
    return 0;
}
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->globals); }

// inspect.signature() reads __signature__ first.  A wrapper made with
// functools.wraps reports the signature of what it wraps, as inspect would.
PyObject* get_signature(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    // Held strongly: the import below may run Python code that changes __dict__.
    PyObject* wrapped = nullptr;
    if (f->dict) {
        wrapped = PyDict_GetItemWithError(f->dict, wrapped_name);
        if (!wrapped && PyErr_Occurred()) return nullptr;
        Py_XINCREF(wrapped);
    }
    nb::object wrapped_ref = nb::steal(wrapped);
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject* signature = PyObject_GetAttrString(inspect, "signature");
    Py_DECREF(inspect);
    if (!signature) return nullptr;
    if (wrapped) {
        PyObject* r = PyObject_CallOneArg(signature, wrapped);
        Py_DECREF(signature);
        return r;
    }
    if (f->signature) {
        Py_DECREF(signature);
        return Py_NewRef(f->signature);
    }
    // Annotations are kept as text until asked for; evaluate them now in the
    // module namespace, and show them as text if a name cannot be resolved.
    PyObject* kw = Py_BuildValue("{s:O}", "eval_str", Py_True);
    PyObject* args = PyTuple_Pack(1, f->proto);
    PyObject* r = (kw && args) ? PyObject_Call(signature, args, kw) : nullptr;
    if (!r && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        r = PyObject_CallOneArg(signature, f->proto);
    }
    Py_XDECREF(kw);
    Py_XDECREF(args);
    Py_DECREF(signature);
    // Defaults that Python code may change in place are read anew each time.
    if (r && !f->kwdefaults_exposed) Py_XSETREF(f->signature, Py_NewRef(r));
    return r;
}

PyObject* get_text_signature(PyObject*, void*) { Py_RETURN_NONE; }

// __annotations__ (texts, evaluated by typing.get_type_hints in __globals__),
// __code__ (the parameter layout, for tools that read flags and names) and
// __closure__ come from the prototype function of the same signature.
PyObject* get_annotations(PyObject* self, void*) {
    return PyObject_GetAttrString(reinterpret_cast<Function*>(self)->proto, "__annotations__");
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    if (PyObject_SetAttrString(f->proto, "__annotations__", v ? v : Py_None) < 0) return -1;
    Py_CLEAR(f->signature);
    return 0;
}
PyObject* get_code(PyObject* self, void*) {
    return PyObject_GetAttrString(reinterpret_cast<Function*>(self)->proto, "__code__");
}
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_builtins(PyObject* self, void*) {
    return PyObject_GetAttrString(reinterpret_cast<Function*>(self)->proto, "__builtins__");
}

// isinstance(f, types.FunctionType) holds, as for a Python function, so that
// tools that special-case functions (unittest.mock's autospec, inspect's
// predicates, pydoc) treat ours as functions; type(f) stays our own type.
PyObject* get_class(PyObject*, void*) { return Py_NewRef(python_function_type); }

// Functions are pickled, copied and deep-copied as Python's are: by reference
// to their qualified name in their module.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(reinterpret_cast<Function*>(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __module__ of the instances is each function's own; __module__ of the type
// (in its dict) is a string, so the two are told apart here.
PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return Py_NewRef(reinterpret_cast<Function*>(self)->module);
    return PyObject_GenericGetAttr(self, name);
}
int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
        Function* f = reinterpret_cast<Function*>(self);
        PyObject* v = value ? value : Py_None;
        Py_SETREF(f->module, Py_NewRef(v));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, (void*)function_dealloc},
    {Py_tp_traverse, (void*)function_traverse},
    {Py_tp_clear, (void*)function_clear},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)function_descr_get},
    {Py_tp_repr, (void*)function_repr},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_getattro, (void*)function_getattro},
    {Py_tp_setattro, (void*)function_setattro},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "plinth.function",
    sizeof(Function),
    0,
    // Immutable, so that the interpreter specialises method calls through it;
    // instances only come from make_function (type(f)() is refused).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Compiles `def NAME(SIGNATURE): pass` under postponed annotations, in the
// module namespace, and returns that Python function: its code object gives
// the parameter layout, its __defaults__/__kwdefaults__ the defaults.
nb::object compile_prototype(const char* name, const char* signature, const char* returns, nb::handle globals) {
    std::string src = std::string("def ") + name + "(" + (signature ? signature : "") + ")" +
                      (returns ? std::string(" -> ") + returns : std::string()) + ": pass\n";
    nb::object builtins = nb::module_::import_("builtins");
    nb::object future = nb::module_::import_("__future__");
    nb::object flag = future.attr("annotations").attr("compiler_flag");
    nb::object code = builtins.attr("compile")(nb::str(src.c_str()), "<plinth>", "exec", flag, true);
    nb::dict locals;
    builtins.attr("exec")(code, globals, locals);
    return locals[name];
}

}  // namespace

bool is_function(PyObject* o) { return function_type && Py_TYPE(o) == function_type; }

nb::object make_function(const FunctionSpec& fdef, nb::handle globals, const char* qualname, nb::handle closure) {
    if (!function_type) raise(PyExc_SystemError, "pyclass::init was not called");
    nb::object proto = compile_prototype(fdef.name, fdef.signature, fdef.returns, globals);
    nb::object code = proto.attr("__code__");
    int argcount = nb::cast<int>(code.attr("co_argcount"));
    int kwonly = nb::cast<int>(code.attr("co_kwonlyargcount"));
    int flags = nb::cast<int>(code.attr("co_flags"));
    bool varargs = flags & CO_VARARGS;
    bool varkw = flags & CO_VARKEYWORDS;
    int nslots = argcount + kwonly + varargs + varkw;
    nb::object allnames = code.attr("co_varnames");
    nb::object varnames = check(PyTuple_GetSlice(allnames.ptr(), 0, nslots));
    // Intern the names so that keyword matching is mostly pointer comparison.
    for (int i = 0; i < nslots; ++i) {
        PyObject* s = PyTuple_GET_ITEM(varnames.ptr(), i);
        Py_INCREF(s);
        PyUnicode_InternInPlace(&s);
        PyObject* old = PyTuple_GET_ITEM(varnames.ptr(), i);
        PyTuple_SET_ITEM(varnames.ptr(), i, s);
        Py_DECREF(old);
    }
    nb::object defaults = proto.attr("__defaults__");
    nb::object kwdefaults = proto.attr("__kwdefaults__");
    nb::object module = nb::borrow(PyDict_GetItemString(globals.ptr(), "__name__"));
    if (!module.is_valid()) module = nb::none();

    Function* f = PyObject_GC_New(Function, function_type);
    if (!f) rethrow();
    f->vectorcall = function_vectorcall;
    f->body = fdef.body;
    f->name = intern(fdef.name);
    Py_INCREF(f->name);
    f->qualname = PyUnicode_FromString(qualname ? qualname : fdef.name);
    f->module = module.release().ptr();
    f->doc = fdef.doc ? PyUnicode_FromString(fdef.doc) : Py_NewRef(Py_None);
    f->dict = nullptr;
    f->globals = Py_NewRef(globals.ptr());
    f->closure = closure.is_valid() && !closure.is_none() ? Py_NewRef(closure.ptr()) : nullptr;
    f->defaults = defaults.is_none() ? nullptr : defaults.release().ptr();
    f->kwdefaults = kwdefaults.is_none() ? nullptr : kwdefaults.release().ptr();
    f->varnames = varnames.release().ptr();
    f->proto = proto.release().ptr();
    f->signature = nullptr;
    f->weakreflist = nullptr;
    f->argcount = argcount;
    f->kwonlycount = kwonly;
    f->varargs = varargs;
    f->varkw = varkw;
    f->kwdefaults_seq = nullptr;
    f->kwdefaults_exposed = false;
    f->plain = !kwonly && !varargs && !varkw;
    PyObject_GC_Track(f);
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));
    if (!f->qualname || !f->doc) rethrow();
    if (kwonly) f->kwdefaults_seq = check(kwdefaults_tuple(f, f->kwdefaults)).release().ptr();
    return result;
}

nb::object global(Function& fn, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(fn.globals, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        rethrow();
    }
    return nb::borrow(v);
}

void set_closure(nb::handle function, nb::handle closure) {
    if (!is_function(function.ptr())) raise(PyExc_TypeError, "set_closure: not a plinth function");
    Function& f = as_function(function.ptr());
    PyObject* old = f.closure;
    f.closure = closure.is_valid() && !closure.is_none() ? Py_NewRef(closure.ptr()) : nullptr;
    Py_XDECREF(old);
}

nb::object def_function(nb::module_& m, const FunctionSpec& fdef, nb::handle closure) {
    nb::object f = make_function(fdef, m.attr("__dict__"), nullptr, closure);
    check(PyObject_SetAttrString(m.ptr(), fdef.name, f.ptr()));
    return f;
}

void init_function_type() {
    if (function_type) return;
    wrapped_name = intern("__wrapped__");
    // The type of any Python function (kept for the life of the process).
    nb::object function_type_object = nb::module_::import_("types").attr("FunctionType");
    python_function_type = function_type_object.release().ptr();
    required_marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!required_marker) rethrow();
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    if (!function_type) rethrow();
    // The type's own __module__, read by pydoc and others.
    nb::object module_name = nb::str("plinth");
    check(PyDict_SetItemString(function_type->tp_dict, "__module__", module_name.ptr()));
    PyType_Modified(function_type);
    // Kept for the life of the process: every function object refers to it.
}

}  // namespace pyclass
