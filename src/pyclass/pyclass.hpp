// The class-building layer shared by plinth's extension modules.
//
// Classes are made by calling their metaclass with (name, bases, namespace),
// exactly as a `class` statement does, so instances keep their state in
// `__dict__`, Python subclasses override hooks, abc/enum work unchanged.
// Functions and methods are objects of our own callable type (see Function):
// vectorcall, method binding, real __name__/__qualname__/__module__/__doc__,
// a __dict__, and a __signature__ that inspect and help() show.
//
// A function body receives the call's arguments already parsed against the
// declared Python signature, borrowed, in declared order.  *args arrive as a
// tuple and **kwargs as a (fresh) dict.  Bodies return nb::object and report
// errors by throwing nb::python_error (see raise()).
#pragma once

#include <nanobind/nanobind.h>
#include "params.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyclass {

namespace nb = nanobind;

struct Function;
using Args = PyObject* const*;
using Body = nb::object (*)(Function& fn, Args a);

// Python object layout of our function type.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* globals;     // the defining module's namespace
    PyObject* closure;     // any object the body needs (GC-visible), or NULL
    PyObject* defaults;    // tuple of positional defaults, or NULL
    PyObject* kwdefaults;  // dict of keyword-only defaults, or NULL
    PyObject* varnames;    // tuple: positional, keyword-only, *args, **kwargs names
    PyObject* proto;       // a Python function with the same signature (for inspect)
    PyObject* signature;   // cached inspect.Signature
    PyObject* weakreflist;
    int argcount;
    int kwonlycount;
    bool varargs;
    bool varkw;
    // What the call path reads instead of `kwdefaults`: a tuple with the default
    // of each keyword-only parameter in declared order (a private marker for a
    // required one); NULL without keyword-only parameters.
    PyObject* kwdefaults_seq;
    // Set once Python code holds the `kwdefaults` dict (read or assigned
    // __kwdefaults__): from then on each call reads the defaults from it, as the
    // interpreter does.
    bool kwdefaults_exposed;
    // No keyword-only parameters, no *args, no **kwargs: a call with exactly
    // `argcount` positional arguments passes them to the body as they are.
    bool plain;
};

// ---------------------------------------------------------------- errors

// Sets a Python exception and throws nb::python_error.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(nb::handle type, const std::string& message);
// Raises `type` with a message object (any Python object, usually str).
[[noreturn]] void raise_with(nb::handle type, nb::handle message);
// Raises `type` called without arguments (the bare class).
[[noreturn]] void raise_bare(nb::handle type);
// Throws the currently set Python error.
[[noreturn]] void rethrow();
// Returns `o` stolen into an nb::object; throws the pending error when NULL.
inline nb::object check(PyObject* o) {
    if (!o) rethrow();
    return nb::steal(o);
}
// PyUnicode_FromFormat into an nb::object.
template <typename... T>
nb::object format(const char* fmt, T... args) {
    return check(PyUnicode_FromFormat(fmt, args...));
}
inline void check(int rc) {
    if (rc < 0) rethrow();
}

// Turns the C++ exception in flight into a Python exception (call in catch(...)).
// The forced unwind that ends a thread (a daemon thread at interpreter exit) is
// not an error: it is rethrown, so that the thread unwinds as it must.
void translate_exception();

// Put before any catch (...) that does not end in `throw;`: lets the forced
// unwind of an exiting thread through untouched (swallowing it aborts the
// process; handling it may re-take the GIL, which ends the thread again).
#if defined(__GLIBCXX__)
#define PYCLASS_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define PYCLASS_PASS_FORCED_UNWIND
#endif

// ---------------------------------------------------------------- names

// Interned string that lives for the whole process (deliberately never freed).
PyObject* intern(const char* s);
// Tuple of interned keyword names for vectorcall (never freed).
PyObject* kwnames(std::initializer_list<const char*> names);

// ---------------------------------------------------------------- functions

struct FunctionSpec {
    const char* name;
    Body body;
    const char* signature;      // Python parameter list, e.g. "self, id_, *, privileged=False"
    const char* doc = nullptr;  // exact docstring, or nullptr
    const char* returns = nullptr;  // return annotation (Python expression text), or nullptr
};

// Makes a function object.  `globals` is the module dict (defaults are
// evaluated there at creation, annotations lazily when a signature is asked
// for); `qualname` defaults to the name.
nb::object make_function(const FunctionSpec& fdef, nb::handle globals, const char* qualname = nullptr,
                         nb::handle closure = nb::handle());

bool is_function(PyObject* o);
inline Function& as_function(PyObject* o) { return *reinterpret_cast<Function*>(o); }

// Looks a name up in the function's module namespace (NameError if missing).
nb::object global(Function& fn, PyObject* name);

// Gives a function made by make_function the object its body reads from
// `fn.closure` (for a method, typically its defining class, as the implicit
// __class__ cell of a Python method).  Replaces any previous closure.
void set_closure(nb::handle function, nb::handle closure);

// Adds a module-level function.
nb::object def_function(nb::module_& m, const FunctionSpec& fdef, nb::handle closure = nb::handle());

// ---------------------------------------------------------------- classes

class ClassBuilder {
public:
    ClassBuilder(nb::module_& m, const char* name, std::initializer_list<nb::handle> bases = {},
                 const char* doc = nullptr, nb::handle metaclass = nb::handle());

    ClassBuilder& def(const FunctionSpec& fdef);
    ClassBuilder& def_abstract(const FunctionSpec& fdef);
    // Stores decorator(method), as `@decorator` above a def would.
    ClassBuilder& def_decorated(const FunctionSpec& fdef, nb::handle decorator);
    ClassBuilder& def_classmethod(const FunctionSpec& fdef);
    ClassBuilder& def_staticmethod(const FunctionSpec& fdef);
    // Read-only property; the getter's signature is "self".
    ClassBuilder& def_property(const char* name, Body getter, const char* doc = nullptr);
    ClassBuilder& def_abstract_property(const char* name, Body getter, const char* doc = nullptr);
    ClassBuilder& attr(const char* name, nb::handle value);
    // Removes __hash__ (sets it to None), as a class that defines __eq__ does.
    ClassBuilder& no_hash();

    // Calls the metaclass, stores the class on the module, returns it.
    nb::object finish();

    nb::handle ns() const { return ns_; }

private:
    nb::object method(const FunctionSpec& fdef);

    nb::module_& m_;
    std::string name_;
    nb::object bases_;
    nb::object meta_;
    nb::object ns_;
};

// Creates an enum.Enum subclass (or a subclass of `base`) with the members in
// order, through the enum metaclass's __prepare__ and call, like a class statement.
nb::object make_enum(nb::module_& m, const char* name, std::vector<std::pair<const char*, nb::object>> members,
                     const char* doc = nullptr, nb::handle base = nb::handle());

// Result of attaching a callable to a class namespace as `staticmethod` etc.
nb::object builtin(const char* name);

// The attribute `name` of the first class in start->__mro__ that defines it,
// borrowed from that class's dict, or NULL when none does.  With `after`, the
// walk begins after that class (what super(after, obj).name finds before
// binding); NULL as well when `after` is not in the MRO.
PyObject* mro_lookup(PyTypeObject* start, PyObject* name, PyObject* after = nullptr);

// ---------------------------------------------------------------- calls

// self.name(*pos, **{kwnames[i]: kw[i]}) through vectorcall.
nb::object call_method(nb::handle self, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr);
// f(*args, **kw) through vectorcall; `args` holds positional then keyword values.
nb::object call(nb::handle f, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr);

inline nb::object getattr(nb::handle o, PyObject* name) { return check(PyObject_GetAttr(o.ptr(), name)); }
inline void setattr(nb::handle o, PyObject* name, nb::handle value) {
    check(PyObject_SetAttr(o.ptr(), name, value.ptr()));
}
inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) rethrow();
    return r != 0;
}
inline nb::object str(nb::handle o) { return check(PyObject_Str(o.ptr())); }
// What `{o}` in an f-string gives: format(o, ""), always a str.
inline nb::object fstr(nb::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return nb::borrow(o);
    nb::object empty = check(PyUnicode_FromStringAndSize("", 0));
    return check(PyObject_Format(o.ptr(), empty.ptr()));
}

// `a, b, ... = value` with n targets: the same iteration and the same errors
// as the interpreter's unpacking ("cannot unpack non-iterable int object",
// "not enough values to unpack (expected 2, got 1)", "too many values ...").
void unpack(nb::handle value, nb::object* out, int n);
inline std::pair<nb::object, nb::object> unpack2(nb::handle value) {
    nb::object out[2];
    unpack(value, out, 2);
    return {out[0], out[1]};
}

// The current exception (normalised), taken out of the error indicator; an
// invalid object when none is set.  Unlike nb::python_error, holding it across
// calls into Python is safe (its destructor does not take the GIL).
nb::object fetch_error();
// Sets `exc` (an exception instance) as the current exception.
void restore_error(nb::handle exc);

// ---------------------------------------------------------------- lazy iterators

// An iterator object with a generator's contract: no work before the first
// next(); after exhaustion, an error or close(), every next() stops; close()
// releases what it holds.  Python references live in `slots` (GC-visible);
// C++ resources in `cstate` with a deleter.
struct LazyIter;
using IterStep = PyObject* (*)(LazyIter* it);  // new ref; NULL without error = exhausted

// A step may call back into Python; a next() that arrives meanwhile (from the
// step's own callback or another thread) raises ValueError "generator already
// executing", as a generator does, and close() then waits for the step to end.
struct LazyIter {
    PyObject_HEAD
    IterStep step;
    PyObject* slots[8];
    long long ints[4];
    void* cstate;
    void (*cstate_free)(void*);
    bool done;
    bool running;  // inside step()
    PyObject* weakreflist;
};

nb::object make_lazy_iter(IterStep step, std::initializer_list<nb::handle> slots = {});
void lazy_iter_release(LazyIter* it);

// Must be called once from each module's init before anything else here.
void init(nb::module_& m);

}  // namespace pyclass
