// The response cache: the cache key of a call (`_serialize_target`) and the
// `_memoize` decorator.
//
// The key is the MD5 of what json.dumps(..., sort_keys=True) writes for
// {"name", "api_instance", "args", "kwargs"}.  A C++ writer produces the same
// text for exact dicts with str keys, lists, tuples, str, int, float, bool and
// None; anything else (subclasses, other types, huge ints, deep nesting) is
// handed to json.dumps itself, which also raises the TypeError for values it
// cannot serialise.
#include "common/json_text.hpp"
#include "common/md5.hpp"
#include "portal_api.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace portal {

using namespace names;
using pyclass::check;

namespace {

constexpr int kMaxDepth = 64;
constexpr Py_ssize_t kCacheCapacity = 10;

bool write_value(std::string& out, PyObject* o, int depth);

bool write_str(std::string& out, PyObject* o) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) {
        PyErr_Clear();  // lone surrogates: let json.dumps write them
        return false;
    }
    return jsontext::append_string(out, s, (size_t)n);
}

bool write_dict(std::string& out, PyObject* d, int depth) {
    Py_ssize_t n = PyDict_GET_SIZE(d);
    if (n == 0) {
        out.append("{}");
        return true;
    }
    struct Item {
        std::string_view key;
        PyObject* value;
    };
    std::vector<Item> items;
    items.reserve((size_t)n);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return false;
        Py_ssize_t len;
        const char* s = PyUnicode_AsUTF8AndSize(k, &len);
        if (!s) {
            PyErr_Clear();
            return false;
        }
        items.push_back({std::string_view(s, (size_t)len), v});
    }
    // UTF-8 byte order is code point order, which is how Python sorts str.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    out.push_back('{');
    bool first = true;
    for (const Item& it : items) {
        if (!first) out.append(", ");
        first = false;
        if (!jsontext::append_string(out, it.key.data(), it.key.size())) return false;
        out.append(": ");
        if (!write_value(out, it.value, depth + 1)) return false;
    }
    out.push_back('}');
    return true;
}

bool write_sequence(std::string& out, PyObject* const* items, Py_ssize_t n, int depth) {
    out.push_back('[');
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.append(", ");
        if (!write_value(out, items[i], depth + 1)) return false;
    }
    out.push_back(']');
    return true;
}

bool write_value(std::string& out, PyObject* o, int depth) {
    if (depth > kMaxDepth) return false;
    if (o == Py_None) {
        out.append("null");
    } else if (o == Py_True) {
        out.append("true");
    } else if (o == Py_False) {
        out.append("false");
    } else if (PyUnicode_CheckExact(o)) {
        return write_str(out, o);
    } else if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return false;
        jsontext::append_int(out, v);
    } else if (PyFloat_CheckExact(o)) {
        jsontext::append_float(out, PyFloat_AS_DOUBLE(o));
    } else if (PyDict_CheckExact(o)) {
        return write_dict(out, o, depth);
    } else if (PyList_CheckExact(o)) {
        // Borrowed items are safe: writing the key runs no Python code that could change the list.
        return write_sequence(out, &PyList_GET_ITEM(o, 0), PyList_GET_SIZE(o), depth);
    } else if (PyTuple_CheckExact(o)) {
        return write_sequence(out, &PyTuple_GET_ITEM(o, 0), PyTuple_GET_SIZE(o), depth);
    } else {
        return false;
    }
    return true;
}

nb::object key_from_text(const char* data, size_t n) {
    std::string key = "api-memoize-" + md5::hexdigest(data, n);
    return check(PyUnicode_FromStringAndSize(key.data(), (Py_ssize_t)key.size()));
}

}  // namespace

nb::object serialize_target(Function& fn, nb::handle fun, nb::handle args, nb::handle kwargs) {
    nb::object name = pyclass::getattr(fun, __name__);
    nb::object instance_dict, rest;
    if (PyTuple_Check(args.ptr())) {
        if (PyTuple_GET_SIZE(args.ptr()) == 0) pyclass::raise(PyExc_IndexError, "tuple index out of range");
        instance_dict = pyclass::getattr(nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)), __dict__);
        rest = check(PyTuple_GetSlice(args.ptr(), 1, PyTuple_GET_SIZE(args.ptr())));
    } else {
        // Any other sequence (a list, say) as `args[0]` and `args[1:]` take it.
        nb::object zero = nb::int_(0), one = nb::int_(1);
        nb::object first = check(PyObject_GetItem(args.ptr(), zero.ptr()));
        instance_dict = pyclass::getattr(first, __dict__);
        nb::object tail = check(PySlice_New(one.ptr(), nullptr, nullptr));
        rest = check(PyObject_GetItem(args.ptr(), tail.ptr()));
    }

    // Keys in sorted order: api_instance, args, kwargs, name.
    std::string text;
    text.reserve(512);
    text.append("{\"api_instance\": ");
    bool ok = write_value(text, instance_dict.ptr(), 1);
    if (ok) {
        text.append(", \"args\": ");
        ok = write_value(text, rest.ptr(), 1);
    }
    if (ok) {
        text.append(", \"kwargs\": ");
        ok = write_value(text, kwargs.ptr(), 1);
    }
    if (ok) {
        text.append(", \"name\": ");
        ok = write_value(text, name.ptr(), 1);
    }
    if (ok) {
        text.push_back('}');
        return key_from_text(text.data(), text.size());
    }
    // json.dumps decides (and raises TypeError where it cannot serialise).
    nb::dict target;
    target["name"] = name;
    target["api_instance"] = instance_dict;
    target["args"] = rest;
    target["kwargs"] = kwargs;
    nb::object dumps_fn = pyclass::getattr(G(fn, json), names::dumps);
    static PyObject* kw_sort = pyclass::kwnames({"sort_keys"});
    nb::object dumped = pyclass::call(dumps_fn, {target.ptr(), Py_True}, kw_sort);
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(dumped.ptr(), &n);
    if (!s) pyclass::rethrow();
    return key_from_text(s, (size_t)n);
}

namespace {

nb::object serialize_target_body(Function& fn, Args a) { return serialize_target(fn, a[0], a[1], a[2]); }

// True when the cache is a dict (or a subclass such as OrderedDict) that reads
// items the way dict does, so one hash lookup answers "in" and "[]" together.
bool reads_like_dict(PyObject* cache) {
    return PyDict_Check(cache) && Py_TYPE(cache)->tp_as_mapping &&
           Py_TYPE(cache)->tp_as_mapping->mp_subscript == PyDict_Type.tp_as_mapping->mp_subscript &&
           Py_TYPE(cache)->tp_as_sequence &&
           Py_TYPE(cache)->tp_as_sequence->sq_contains == PyDict_Type.tp_as_sequence->sq_contains;
}

// Returns a new reference to cache[key], or NULL (no error) when absent.
PyObject* cache_get(PyObject* cache, PyObject* key) {
    if (reads_like_dict(cache)) {
        PyObject* v = PyDict_GetItemWithError(cache, key);
        if (!v && PyErr_Occurred()) pyclass::rethrow();
        return Py_XNewRef(v);
    }
    int has = PySequence_Contains(cache, key);
    if (has < 0) pyclass::rethrow();
    if (!has) return nullptr;
    return check(PyObject_GetItem(cache, key)).release().ptr();
}

// closure = (fun, cache); a = (args tuple, kwargs dict)
nb::object wrapped_fun_body(Function& fn, Args a) {
    PyObject* fun = PyTuple_GET_ITEM(fn.closure, 0);
    PyObject* cache = PyTuple_GET_ITEM(fn.closure, 1);
    PyObject* args = a[0];
    PyObject* kwargs = a[1];

    nb::object key;
    bool serialisable = true;
    try {
        key = serialize_target(fn, fun, args, kwargs);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        serialisable = false;
    }
    // Not serialisable: call through without touching the cache (outside the
    // handler: the error object must not live across a call into Python).
    if (!serialisable) return check(PyObject_Call(fun, args, PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));

    if (PyObject* hit = cache_get(cache, key.ptr())) return nb::steal(hit);

    PyObject* include = PyDict_GetItemWithError(kwargs, include_params);
    if (include == Py_False) {
        // A result fetched with parameters also answers the same call without.
        nb::object variant = check(PyDict_Copy(kwargs));
        check(PyDict_SetItem(variant.ptr(), include_params, Py_True));
        nb::object key2 = serialize_target(fn, fun, args, variant);
        if (PyObject* hit = cache_get(cache, key2.ptr())) return nb::steal(hit);
    } else if (!include && PyErr_Occurred()) {
        pyclass::rethrow();
    }

    nb::object result = check(PyObject_Call(fun, args, PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
    check(PyObject_SetItem(cache, key.ptr(), result.ptr()));
    Py_ssize_t size = PyObject_Size(cache);
    if (size < 0) pyclass::rethrow();
    if (size > kCacheCapacity) {
        static PyObject* kw_last = pyclass::kwnames({"last"});
        pyclass::call_method(nb::handle(cache), popitem, {Py_False}, kw_last);
    }
    return result;
}

nb::object memoize_body(Function& fn, Args a) {
    nb::handle fun = a[0];
    // The cache is read once, when the decorated class body runs.
    nb::object cache = pyclass::getattr(context(fn), api_local_cache);
    nb::object closure = nb::make_tuple(fun, cache);
    nb::object wrapper = pyclass::make_function({"wrapped_fun", wrapped_fun_body, "*args, **kwargs"},
                                                nb::handle(fn.globals), "_memoize.<locals>.wrapped_fun", closure);
    nb::object functools = G(fn, nb::str("functools").ptr());
    functools.attr("update_wrapper")(wrapper, fun);
    return wrapper;
}

}  // namespace

const FunctionSpec spec_serialize_target = {
    "_serialize_target", serialize_target_body, "fun: Callable, args: tuple, kwargs: dict",
    "Return the response-cache key of one call of `fun`.\n\n"
    "The key is \"api-memoize-\" followed by the MD5 hex digest of the JSON text (keys sorted) of the\n"
    "function name, the instance dictionary of the API object (first positional argument), the\n"
    "remaining positional arguments and the keyword arguments. Raises TypeError when a value cannot\n"
    "be serialised to JSON."};

const FunctionSpec spec_memoize = {
    "_memoize", memoize_body, "fun: Callable",
    "Decorate an API request method with the process-wide response cache.\n\n"
    "Results are stored in `_Context.api_local_cache` (at most 10 entries, oldest evicted first) under\n"
    "the key of `_serialize_target`. A call whose arguments cannot be serialised bypasses the cache;\n"
    "exceptions are never cached. A call with include_params=False is also answered by a cached\n"
    "result of the same call with include_params=True."};

}  // namespace portal
