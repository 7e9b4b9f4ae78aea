// plinth._pyclass_probe: functions of the class layer made from Python, for
// tests, fuzzing and benchmarks of the layer itself.  Not part of the SDK's
// public surface.
#include "pyclass/pyclass.hpp"

namespace {

namespace nb = nanobind;
using pyclass::Args;
using pyclass::Function;

int slot_count(const Function& f) { return f.argcount + f.kwonlycount + (f.varargs ? 1 : 0) + (f.varkw ? 1 : 0); }

nb::object echo_args(const Function& f, Args a) {
    int n = slot_count(f);
    nb::object t = pyclass::check(PyTuple_New(n));
    for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(a[i]));
    return t;
}

// Returns None: the pure cost of a call.
nb::object noop_body(Function&, Args) { return nb::none(); }

// Returns the parsed arguments as a tuple in declared order.
nb::object echo_body(Function& f, Args a) { return echo_args(f, a); }

// Calls the function's closure (any Python callable) with no arguments, then
// returns the parsed arguments: what a body does that calls back into Python
// while it still uses its arguments.
nb::object callback_body(Function& f, Args a) {
    if (f.closure) pyclass::call(nb::handle(f.closure), {});
    return echo_args(f, a);
}

std::string text(nb::handle o) {
    nb::object s = pyclass::str(o);
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) pyclass::rethrow();
    return std::string(data, (size_t)size);
}

nb::object make(Function& fn, Args a) {
    nb::handle signature = a[0], mode = a[1], name = a[2], closure = a[3];
    std::string sig = text(signature), m = text(mode), n = text(name);
    pyclass::Body body;
    if (m == "noop")
        body = noop_body;
    else if (m == "echo")
        body = echo_body;
    else if (m == "callback")
        body = callback_body;
    else
        pyclass::raise(PyExc_ValueError, "mode must be 'noop', 'echo' or 'callback'");
    pyclass::FunctionSpec definition{n.c_str(), body, sig.c_str(), "A probe function of the class layer."};
    return pyclass::make_function(definition, nb::handle(fn.globals), nullptr, closure);
}

}  // namespace

NB_MODULE(_pyclass_probe, m) {
    m.doc() = "Functions of the class layer made from Python (for the layer's own tests and benchmarks).";
    pyclass::init(m);
    pyclass::def_function(
        m, {"make", make, "signature: str, mode: str = 'echo', name: str = 'probe', closure=None",
            "Make a function of the layer with the Python parameter list `signature`.\n\n"
            "mode 'noop' returns None; 'echo' returns the parsed arguments as a tuple in\n"
            "declared order (*args as a tuple, **kwargs as a dict); 'callback' calls\n"
            "`closure()` first and then echoes."});
}
