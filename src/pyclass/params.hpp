// Named parameters for function bodies.
//
// A body receives its parsed arguments as an array in the order of the
// declared Python parameter list (positional, keyword-only, then *args and
// **kwargs).  Instead of reading that array by index, a body declares its
// signature once, together with a name for every slot:
//
//     PYCLASS_PARAMS(GetThing, "self, thing_id: int, *, privileged=False", self, thing_id, privileged);
//
//     nb::object get_thing(Function& fn, Args a) {
//         const GetThing p(a);
//         ... p.thing_id ...
//     }
//     ...
//     cls.def({"get_thing", get_thing, GetThing::signature, doc});
//
// The struct holds one Arg (a borrowed nb::handle) per parameter and nothing else;
// making it copies the pointers, which the compiler reduces to the loads the
// body would have made anyway.  At compile time the names are checked against
// the signature text: same count, same order, and each C++ name is the Python
// name (or the Python name followed by "_", for a name C++ reserves), with
// "*args" and "**kwargs" named "args" and "kwargs".  So the names cannot drift
// from the signature the function is made with.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace pyclass {

// A borrowed argument: an nb::handle that also goes where the C API takes a
// PyObject*.  Through a C variadic call (PyTuple_Pack, PyUnicode_FromFormat,
// pyclass::format) no conversion happens: pass `.ptr()` there.
class Arg : public nanobind::handle {
public:
    using nanobind::handle::handle;
    operator PyObject*() const noexcept { return m_ptr; }
};

namespace params_detail {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_ident(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Length of the top-level item at the start of `s` (up to the first comma not
// inside brackets or a string literal).
constexpr std::size_t item_length(std::string_view s) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return s.size();
}

// The name of a parameter item ("id_: int = 3" -> "id_", "**kwargs" -> "kwargs"),
// or an empty view for the bare "*" and "/" markers and empty items.
constexpr std::string_view param_name(std::string_view item) {
    item = trim(item);
    while (!item.empty() && item.front() == '*') item.remove_prefix(1);
    std::size_t n = 0;
    while (n < item.size() && is_ident(item[n])) ++n;
    return item.substr(0, n);
}

// Calls f(name) for each parameter of a Python parameter list, in slot order
// (which is the written order: Python requires *args after the positional
// parameters and **kwargs last).  Returns the number of parameters.
template <typename F>
constexpr int for_each_param(std::string_view sig, F f) {
    int count = 0;
    while (true) {
        std::size_t n = item_length(sig);
        std::string_view name = param_name(sig.substr(0, n));
        if (!name.empty()) {
            f(count, name);
            ++count;
        }
        if (n >= sig.size()) break;
        sig.remove_prefix(n + 1);
    }
    return count;
}

constexpr int count_params(std::string_view sig) {
    return for_each_param(sig, [](int, std::string_view) {});
}

// Slot of the parameter `name`; fails constant evaluation when there is none.
constexpr int index_of(std::string_view sig, std::string_view name) {
    int found = -1;
    for_each_param(sig, [&](int i, std::string_view param) {
        if (param == name && found < 0) found = i;
    });
    if (found < 0) throw "no parameter of that name";
    return found;
}

constexpr std::string_view param_at(std::string_view sig, int index) {
    std::string_view found;
    for_each_param(sig, [&](int i, std::string_view name) {
        if (i == index) found = name;
    });
    return found;
}

// Whether the C++ name `cpp` stands for the Python parameter `py`.
constexpr bool same_name(std::string_view cpp, std::string_view py) {
    if (cpp == py) return true;
    return cpp.size() == py.size() + 1 && cpp.back() == '_' && cpp.substr(0, py.size()) == py;
}

// Whether `names` (the C++ names, comma-separated) match the signature's
// parameters one for one.
constexpr bool names_match(std::string_view sig, std::string_view names) {
    if (count_params(sig) != count_params(names)) return false;
    bool ok = true;
    for_each_param(names, [&](int i, std::string_view name) {
        if (!same_name(name, param_at(sig, i))) ok = false;
    });
    return ok;
}

// Copies the argument array into a struct of handles.
template <typename T>
inline void fill(T* view, PyObject* const* a) noexcept {
    static_assert(std::is_trivially_copyable_v<Arg> && sizeof(Arg) == sizeof(PyObject*));
    std::memcpy(static_cast<void*>(view), a, sizeof(T));
}

}  // namespace params_detail

// For a body that stores a run of its arguments through a table of attribute
// names (slot `first + i` into `names[i]`): checks, once at module init, that
// the table follows the signature, each attribute being its parameter's name
// with or without a leading "_" (and without the trailing "_" of a name Python
// reserves).  Raises RuntimeError naming `where` and the
// first difference.  `names` indexes to interned str objects (size(), []).
template <typename NameTable>
void check_slot_names(const char* where, const char* signature, int first, const NameTable& names) {
    const int count = params_detail::count_params(signature);
    if (first < 0 || first + static_cast<long long>(names.size()) > count) {
        PyErr_Format(PyExc_RuntimeError, "%s: %zd attribute names from parameter %d, but the signature has %d", where,
                     static_cast<Py_ssize_t>(names.size()), first, count);
        throw nanobind::python_error();
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(names[i], &size);
        if (!text) throw nanobind::python_error();
        std::string_view attr(text, static_cast<std::size_t>(size));
        std::string_view param = params_detail::param_at(signature, first + static_cast<int>(i));
        // "class_" is stored as "_class".
        std::string_view bare = param;
        if (bare.size() > 1 && bare.back() == '_') bare.remove_suffix(1);
        std::string_view unprefixed = attr;
        if (!unprefixed.empty() && unprefixed.front() == '_') unprefixed.remove_prefix(1);
        if (attr == param || unprefixed == param || unprefixed == bare) continue;
        std::string message = std::string(where) + ": attribute '" + std::string(attr) +
                              "' is filled from parameter '" + std::string(param) + "'";
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        throw nanobind::python_error();
    }
}

}  // namespace pyclass

// Declares `Name`, a struct with `Name::signature` (the Python parameter list,
// for FunctionSpec) and one Arg member per listed name.  `Name p(a)` names the
// arguments a body receives; `Name::slot_of("x")` is the slot of parameter x
// (for a body that hands a run of slots on).  Fails to compile when the names
// do not match the signature's parameters.
#define PYCLASS_PARAMS(Name, signature_text, ...)                                                                     \
    struct Name {                                                                                                     \
        static constexpr const char signature[] = signature_text;                                                     \
        ::pyclass::Arg __VA_ARGS__;                                                                                   \
        explicit Name(PyObject* const* a) noexcept { ::pyclass::params_detail::fill(this, a); }                       \
        /* slot of a parameter, by its Python name (checked at compile time) */                                       \
        static consteval int slot_of(std::string_view n) { return ::pyclass::params_detail::index_of(signature, n); } \
    };                                                                                                                \
    static_assert(sizeof(Name) == sizeof(PyObject*) * ::pyclass::params_detail::count_params(#__VA_ARGS__),           \
                  "PYCLASS_PARAMS(" #Name "): unexpected layout");                                                    \
    static_assert(::pyclass::params_detail::count_params(Name::signature) ==                                          \
                      ::pyclass::params_detail::count_params(#__VA_ARGS__),                                           \
                  "PYCLASS_PARAMS(" #Name "): the number of names differs from the signature's parameters");          \
    static_assert(::pyclass::params_detail::names_match(Name::signature, #__VA_ARGS__),                               \
                  "PYCLASS_PARAMS(" #Name "): the names differ from the signature's parameters")

namespace pyclass {
// The parameters of a property getter, or of a method that takes only self.
PYCLASS_PARAMS(SelfOnly, "self", self);
}  // namespace pyclass

namespace pyclass::params_detail {
// The parser on the signature forms the modules use.
static_assert(count_params("self") == 1);
static_assert(count_params("") == 0);
static_assert(count_params("self, id_: int, *, privileged: bool = False, workspace_id: int = None") == 4);
static_assert(count_params("self, *args, **kwargs") == 3);
static_assert(count_params("a, /, b, *, c") == 3);
static_assert(count_params("self, x: Dict[str, Tuple[int, int]] = {'a, b': (1, 2)}, y=\"q,\\\"r\",") == 3);
static_assert(param_at("self, x: Dict[str, int] = {}, *, y=None, **kw", 3) == "kw");
static_assert(names_match("self, id_: int, *, default=None", "self, id_, default_"));
static_assert(index_of("self, a, *, b=(1, 2), **kw", "kw") == 3);
static_assert(!names_match("self, a, b", "self, b, a"));
static_assert(!names_match("self, a, b", "self, a"));
static_assert(!names_match("self, a", "self, a, b"));
static_assert(!names_match("self, a_", "self, a"));
}  // namespace pyclass::params_detail
