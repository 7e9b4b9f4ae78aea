// The response cache: the cache key of a call (`_serialize_target`) and the
// `_memoize` decorator.
//
// The key is the MD5 of what json.dumps(..., sort_keys=True) writes for
// {"name", "api_instance", "args", "kwargs"}.  A C++ writer produces the same
// text for exact dicts with str keys, lists, tuples, str, int, float, bool and
// None; anything else (subclasses, other types, huge ints, deep nesting) is
// handed to json.dumps itself, which also raises the TypeError for values it
// cannot serialise.  When the module's `json.dumps` or `hashlib.md5` is not the
// one the module imported (a test patched it), the key is made by calling
// them, exactly as the Python code would.
//
// A cache hit is the hot path: the wrapper takes its arguments straight from
// the vectorcall (no tuple and dict of them), writes the key text into one
// reused buffer, and finds the key object of a text it has seen recently in a
// small memo, so that repeated calls skip the digest.  The key is a pure
// function of the text, so the memo can never give a different key.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "common/md5.hpp"
#include "portal_api.hpp"

#if defined(__has_include)
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define PLINTH_HAS_FORCED_UNWIND 1
#endif
#endif

namespace portal {

using namespace names;
using pyclass::check;

namespace {

constexpr int kMaxDepth = 64;
constexpr Py_ssize_t kCacheCapacity = 10;
const char kKeyPrefix[] = "api-memoize-";
constexpr size_t kKeyPrefixLen = sizeof kKeyPrefix - 1;

// ---------------------------------------------------------------- JSON text of the key

bool write_value(jsontext::Out& out, PyObject* o, int depth);

struct Item {
    const char* key;
    size_t len;
    PyObject* value;
};

// UTF-8 byte order is code point order, which is how Python sorts str.
inline bool key_less(const Item& a, const Item& b) {
    int c = std::memcmp(a.key, b.key, a.len < b.len ? a.len : b.len);
    return c < 0 || (c == 0 && a.len < b.len);
}

// The dictionaries of a key hold a handful of keys: insertion sort beats
// std::sort there; larger ones take std::sort.
void sort_items(Item* items, size_t n) {
    if (n > 16) {
        std::sort(items, items + n, key_less);
        return;
    }
    for (size_t i = 1; i < n; ++i) {
        Item x = items[i];
        size_t j = i;
        while (j > 0 && key_less(x, items[j - 1])) {
            items[j] = items[j - 1];
            --j;
        }
        items[j] = x;
    }
}

// Room for the items of one dictionary: on the stack when small.
class ItemBuffer {
public:
    explicit ItemBuffer(size_t n) {
        if (n > kInline) heap_.resize(n);
    }
    Item* data() { return heap_.empty() ? inline_ : heap_.data(); }

private:
    static constexpr size_t kInline = 16;
    Item inline_[kInline];
    std::vector<Item> heap_;
};

// The UTF-8 text of an exact str; false (no error set) for lone surrogates,
// which json.dumps then writes itself.
bool utf8_of(PyObject* s, const char** p, size_t* n) {
    Py_ssize_t len;
    const char* text = PyUnicode_AsUTF8AndSize(s, &len);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    *p = text;
    *n = (size_t)len;
    return true;
}

// Writes {"key": value, ...} with the items sorted in place.
bool write_items(jsontext::Out& out, Item* items, size_t n, int depth) {
    sort_items(items, n);
    out.put('{');
    for (size_t i = 0; i < n; ++i) {
        if (i) out.lit(", ");
        if (!jsontext::append_string(out, items[i].key, items[i].len)) return false;
        out.lit(": ");
        if (!write_value(out, items[i].value, depth + 1)) return false;
    }
    out.put('}');
    return true;
}

bool write_dict(jsontext::Out& out, PyObject* d, int depth) {
    const size_t n = (size_t)PyDict_GET_SIZE(d);
    if (n == 0) {
        out.lit("{}");
        return true;
    }
    ItemBuffer buffer(n);
    Item* items = buffer.data();
    size_t k = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Borrowed keys and values are safe: writing the text runs no Python code.
    while (k < n && PyDict_Next(d, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        if (!utf8_of(key, &items[k].key, &items[k].len)) return false;
        items[k++].value = value;
    }
    return write_items(out, items, k, depth);
}

// The keyword arguments of a vectorcall as a JSON object; `include_true`, when
// set, replaces the value of "include_params" (the variant key of a call with
// include_params=False).
bool write_kwnames(jsontext::Out& out, PyObject* kwnames, PyObject* const* values, PyObject* include_true, int depth) {
    const size_t n = kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0;
    if (n == 0) {
        out.lit("{}");
        return true;
    }
    ItemBuffer buffer(n);
    Item* items = buffer.data();
    for (size_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_CheckExact(key)) return false;
        if (!utf8_of(key, &items[i].key, &items[i].len)) return false;
        items[i].value = values[i];
        if (include_true && items[i].len == 14 && std::memcmp(items[i].key, "include_params", 14) == 0)
            items[i].value = include_true;
    }
    return write_items(out, items, n, depth);
}

bool write_sequence(jsontext::Out& out, PyObject* const* items, Py_ssize_t n, int depth) {
    out.put('[');
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out.lit(", ");
        if (!write_value(out, items[i], depth + 1)) return false;
    }
    out.put(']');
    return true;
}

bool write_value(jsontext::Out& out, PyObject* o, int depth) {
    if (depth > kMaxDepth) return false;
    if (o == Py_None) {
        out.lit("null");
    } else if (o == Py_True) {
        out.lit("true");
    } else if (o == Py_False) {
        out.lit("false");
    } else if (PyUnicode_CheckExact(o)) {
        const char* s;
        size_t n;
        return utf8_of(o, &s, &n) && jsontext::append_string(out, s, n);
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

// ---------------------------------------------------------------- one call's target

// What the key is made of: the target dictionary of the key, given either as
// objects (the `_serialize_target(fun, args, kwargs)` path) or as the
// vectorcall arrays of a wrapped call (no tuple and dict made).
struct Target {
    PyObject* name = nullptr;      // fun.__name__
    PyObject* instance = nullptr;  // args[0].__dict__
    PyObject* rest_obj = nullptr;  // args[1:], or NULL: then rest/nrest
    PyObject* const* rest = nullptr;
    Py_ssize_t nrest = 0;
    PyObject* kwargs = nullptr;  // the kwargs object, or NULL: then kwnames/kwvalues
    PyObject* kwnames = nullptr;
    PyObject* const* kwvalues = nullptr;
    PyObject* include_true = nullptr;  // with kwnames: the value written for "include_params"
};

// Keys sorted: api_instance, args, kwargs, name.
bool write_target(jsontext::Out& out, const Target& t) {
    out.lit("{\"api_instance\": ");
    if (!write_value(out, t.instance, 1)) return false;
    out.lit(", \"args\": ");
    if (!(t.rest_obj ? write_value(out, t.rest_obj, 1) : write_sequence(out, t.rest, t.nrest, 1))) return false;
    out.lit(", \"kwargs\": ");
    if (!(t.kwargs ? write_value(out, t.kwargs, 1) : write_kwnames(out, t.kwnames, t.kwvalues, t.include_true, 1)))
        return false;
    out.lit(", \"name\": ");
    if (!write_value(out, t.name, 1)) return false;
    out.put('}');
    return true;
}

// The target as the dictionary the Python code hands to json.dumps.
nb::object target_dict(const Target& t) {
    nb::dict target;
    target["name"] = nb::handle(t.name);
    target["api_instance"] = nb::handle(t.instance);
    if (t.rest_obj) {
        target["args"] = nb::handle(t.rest_obj);
    } else {
        nb::object rest = check(PyTuple_New(t.nrest));
        for (Py_ssize_t i = 0; i < t.nrest; ++i) PyTuple_SET_ITEM(rest.ptr(), i, Py_NewRef(t.rest[i]));
        target["args"] = rest;
    }
    if (t.kwargs) {
        target["kwargs"] = nb::handle(t.kwargs);
    } else {
        nb::object kwargs = check(PyDict_New());
        Py_ssize_t n = t.kwnames ? PyTuple_GET_SIZE(t.kwnames) : 0;
        for (Py_ssize_t i = 0; i < n; ++i)
            check(PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(t.kwnames, i), t.kwvalues[i]));
        if (t.include_true) check(PyDict_SetItem(kwargs.ptr(), include_params, t.include_true));
        target["kwargs"] = kwargs;
    }
    return target;
}

// ---------------------------------------------------------------- keys

// Recently made keys by their text.  Lives in a capsule in the closures of the
// module's cache functions, so it goes with the module; only touched with the
// GIL held and while no Python code runs.
struct KeyMemo {
    static constexpr size_t kSlots = 16;
    static constexpr size_t kMaxText = 4096;
    std::string text[kSlots];
    PyObject* key[kSlots] = {};
    size_t next = 0;

    PyObject* find(const jsontext::Out& t) const {
        for (size_t i = 0; i < kSlots; ++i)
            if (key[i] && text[i].size() == t.size() && std::memcmp(text[i].data(), t.data(), t.size()) == 0)
                return key[i];
        return nullptr;
    }
    void remember(const jsontext::Out& t, PyObject* k) {
        if (t.size() > kMaxText) return;
        size_t i = next;
        next = (next + 1) % kSlots;
        text[i].assign(t.data(), t.size());
        Py_XSETREF(key[i], Py_NewRef(k));  // an old key is a str: freeing it runs no Python code
    }
    ~KeyMemo() {
        for (PyObject* k : key) Py_XDECREF(k);
    }
};

const char kMemoCapsule[] = "plinth.portal_api.cache_key_memo";

void free_memo(PyObject* capsule) { delete static_cast<KeyMemo*>(PyCapsule_GetPointer(capsule, kMemoCapsule)); }

// The closure shared by _serialize_target and _memoize (and kept by every
// wrapper): what the module imported, to tell a patched json.dumps or
// hashlib.md5 from the originals, and the key memo.
enum StateSlot { kJson, kDumps, kHashlib, kMd5, kMemo, kStateSize };

KeyMemo& memo_of(PyObject* state) {
    return *static_cast<KeyMemo*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(state, kMemo), kMemoCapsule));
}

// True while the module global `module_name` is still `module` and its
// attribute `attr` still `original`.
bool unpatched(Function& fn, PyObject* module_name, PyObject* module, PyObject* attr, PyObject* original) {
    PyObject* current = PyDict_GetItemWithError(fn.globals, module_name);
    if (current != module || !PyModule_Check(current)) {
        PyErr_Clear();
        return false;
    }
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(current), attr);
    if (!v) PyErr_Clear();
    return v == original;
}

PyObject* name_md5() {
    static PyObject* s = pyclass::intern("md5");
    return s;
}
PyObject* name_hashlib() {
    static PyObject* s = pyclass::intern("hashlib");
    return s;
}

nb::object key_from_digits(const char hex[32]) {
    char key[kKeyPrefixLen + 32];
    std::memcpy(key, kKeyPrefix, kKeyPrefixLen);
    std::memcpy(key + kKeyPrefixLen, hex, 32);
    return check(PyUnicode_FromStringAndSize(key, (Py_ssize_t)sizeof key));
}

// "api-memoize-" + hashlib.md5(text.encode(), usedforsecurity=False).hexdigest(),
// through the module's names, as the Python code does it.
nb::object key_through_hashlib(Function& fn, nb::handle text) {
    static PyObject* encode = pyclass::intern("encode");
    static PyObject* hexdigest = pyclass::intern("hexdigest");
    static PyObject* kw_security = pyclass::kwnames({"usedforsecurity"});
    nb::object encoded = pyclass::call_method(text, encode, {});
    nb::object md5_fn = pyclass::getattr(G(fn, name_hashlib()), name_md5());
    nb::object digest = pyclass::call(md5_fn, {encoded.ptr(), Py_False}, kw_security);
    nb::object hex = pyclass::call_method(digest, hexdigest, {});
    nb::object prefix = check(PyUnicode_FromStringAndSize(kKeyPrefix, (Py_ssize_t)kKeyPrefixLen));
    return check(PyNumber_Add(prefix.ptr(), hex.ptr()));
}

// The key of one call.  `state` is the tuple of StateSlot.
nb::object compute_key(Function& fn, PyObject* state, const Target& t) {
    const bool dumps_original =
        unpatched(fn, json, PyTuple_GET_ITEM(state, kJson), dumps, PyTuple_GET_ITEM(state, kDumps));
    const bool md5_original =
        unpatched(fn, name_hashlib(), PyTuple_GET_ITEM(state, kHashlib), name_md5(), PyTuple_GET_ITEM(state, kMd5));

    // One buffer, reused by every key.  Shared without a lock: it is only used
    // with the GIL held and while no Python code runs (writing the text and
    // reading it back); the paths that call into Python are done with it
    // before they do.
    static jsontext::Out text;
    text.clear();
    if (dumps_original && write_target(text, t)) {
        if (md5_original) {
            KeyMemo& memo = memo_of(state);
            if (PyObject* known = memo.find(text)) return nb::borrow(known);
            char hex[32];
            md5::hexdigest_into(text.data(), text.size(), hex);
            nb::object key = key_from_digits(hex);
            memo.remember(text, key.ptr());
            return key;
        }
        // The written text is ASCII (non-ASCII characters are escaped).
        nb::object text_obj = check(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
        return key_through_hashlib(fn, text_obj);
    }

    // json.dumps decides (and raises TypeError where it cannot serialise).
    nb::object target = target_dict(t);
    nb::object dumps_fn = pyclass::getattr(G(fn, json), dumps);
    static PyObject* kw_sort = pyclass::kwnames({"sort_keys"});
    nb::object dumped = pyclass::call(dumps_fn, {target.ptr(), Py_True}, kw_sort);
    if (md5_original && PyUnicode_CheckExact(dumped.ptr())) {
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(dumped.ptr(), &n);
        if (!s) pyclass::rethrow();
        char hex[32];
        md5::hexdigest_into(s, (size_t)n, hex);
        return key_from_digits(hex);
    }
    return key_through_hashlib(fn, dumped);
}

// fun.__name__
nb::object name_of(PyObject* fun) {
    if (pyclass::is_function(fun)) return nb::borrow(pyclass::as_function(fun).name);
    return pyclass::getattr(fun, __name__);
}

// ---------------------------------------------------------------- _serialize_target

PYCLASS_PARAMS(SerializeTargetBody, "fun: Callable, args: tuple, kwargs: dict", fun, args, kwargs);

nb::object serialize_target_body(Function& fn, Args a) {
    const SerializeTargetBody p(a);
    if (!fn.closure) pyclass::raise(PyExc_SystemError, "_serialize_target: module state missing");
    PyObject *fun = p.fun, *args = p.args, *kwargs = p.kwargs;
    Target t;
    nb::object name = name_of(fun);
    // args[0] and args[1:], as the Python code indexes them (a tuple as a rule; a list works too).
    nb::object first, rest;
    if (PyTuple_CheckExact(args) || PyList_CheckExact(args)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(args);
        if (n == 0)
            pyclass::raise(PyExc_IndexError,
                           PyTuple_CheckExact(args) ? "tuple index out of range" : "list index out of range");
        first = nb::borrow(PySequence_Fast_GET_ITEM(args, 0));
        rest = check(PySequence_GetSlice(args, 1, n));
    } else {
        nb::object zero = check(PyLong_FromLong(0));
        first = check(PyObject_GetItem(args, zero.ptr()));
        nb::object one = check(PyLong_FromLong(1));
        nb::object slice = check(PySlice_New(one.ptr(), nullptr, nullptr));
        rest = check(PyObject_GetItem(args, slice.ptr()));
    }
    nb::object instance = pyclass::getattr(first, __dict__);
    t.name = name.ptr();
    t.instance = instance.ptr();
    t.rest_obj = rest.ptr();
    t.kwargs = kwargs;
    return compute_key(fn, fn.closure, t);
}

// ---------------------------------------------------------------- the wrapper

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

// The value of the keyword argument "include_params" of a vectorcall, or NULL.
PyObject* include_params_of(PyObject* kwnames, PyObject* const* kwvalues) {
    Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* k = PyTuple_GET_ITEM(kwnames, i);
        if (k == include_params) return kwvalues[i];
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* k = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(k) && PyUnicode_Compare(k, include_params) == 0) return kwvalues[i];
    }
    return nullptr;
}

// wrapped_fun(*args, **kwargs) with the arguments as a vectorcall passes
// them.  closure = (fun, cache, state).
nb::object cached_call(Function& fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Strong references: the calls into Python below must not free them.
    nb::object closure = nb::borrow(fn.closure);
    PyObject* fun = PyTuple_GET_ITEM(closure.ptr(), 0);
    PyObject* cache = PyTuple_GET_ITEM(closure.ptr(), 1);
    PyObject* state = PyTuple_GET_ITEM(closure.ptr(), 2);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* const* kwvalues = args + nargs;

    Target t;
    nb::object key, name, instance;
    bool unserialisable = false;
    try {
        if (nargs == 0) pyclass::raise(PyExc_IndexError, "tuple index out of range");
        name = name_of(fun);
        instance = pyclass::getattr(args[0], __dict__);
        t.name = name.ptr();
        t.instance = instance.ptr();
        t.rest = args + 1;
        t.nrest = nargs - 1;
        t.kwnames = kwnames;
        t.kwvalues = kwvalues;
        key = compute_key(fn, state, t);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        unserialisable = true;
    }
    // Not serialisable: call through without touching the cache.  The call is
    // made after the error object is gone: an nb::python_error alive across a
    // call into Python re-takes the GIL in its destructor when a daemon thread
    // is unwound at interpreter exit, which aborts the process.
    if (unserialisable) return check(PyObject_Vectorcall(fun, args, nargsf, kwnames));

    if (PyObject* hit = cache_get(cache, key.ptr())) return nb::steal(hit);

    if (include_params_of(kwnames, kwvalues) == Py_False) {
        // A result fetched with parameters also answers the same call without.
        t.include_true = Py_True;
        nb::object key2 = compute_key(fn, state, t);
        if (PyObject* hit = cache_get(cache, key2.ptr())) return nb::steal(hit);
    }

    nb::object result = check(PyObject_Vectorcall(fun, args, nargsf, kwnames));
    check(PyObject_SetItem(cache, key.ptr(), result.ptr()));
    Py_ssize_t size = PyObject_Size(cache);
    if (size < 0) pyclass::rethrow();
    if (size > kCacheCapacity) {
        static PyObject* kw_last = pyclass::kwnames({"last"});
        pyclass::call_method(nb::handle(cache), popitem, {Py_False}, kw_last);
    }
    return result;
}

PyObject* wrapped_fun_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        return cached_call(pyclass::as_function(callable), args, nargsf, kwnames).release().ptr();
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

PYCLASS_PARAMS(WrappedFunBody, "*args, **kwargs", args, kwargs);

// The declared body ("*args, **kwargs"), for callers that go through it rather
// than the wrapper's own vectorcall.
nb::object wrapped_fun_body(Function& fn, Args a) {
    const WrappedFunBody p(a);
    PyObject* args = p.args;
    PyObject* kwargs = p.kwargs;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    std::vector<PyObject*> stack((size_t)(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[(size_t)i] = PyTuple_GET_ITEM(args, i);
    nb::object kwnames;
    if (nkw) {
        kwnames = check(PyTuple_New(nkw));
        Py_ssize_t pos = 0, i = 0;
        PyObject *k, *v;
        while (i < nkw && PyDict_Next(kwargs, &pos, &k, &v)) {
            PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(k));
            stack[(size_t)(nargs + i)] = v;  // kept alive by `kwargs`, which the caller holds
            ++i;
        }
    }
    return cached_call(fn, stack.data(), (size_t)nargs, kwnames.ptr());
}

PYCLASS_PARAMS(MemoizeBody, "fun: Callable", fun);

nb::object memoize_body(Function& fn, Args a) {
    const MemoizeBody p(a);
    if (!fn.closure) pyclass::raise(PyExc_SystemError, "_memoize: module state missing");
    // The cache is read once, when the decorated class body runs.
    nb::object cache = pyclass::getattr(context(fn), api_local_cache);
    nb::object closure = nb::make_tuple(p.fun, cache, nb::handle(fn.closure));
    nb::object wrapper = pyclass::make_function({"wrapped_fun", wrapped_fun_body, WrappedFunBody::signature},
                                                nb::handle(fn.globals), "_memoize.<locals>.wrapped_fun", closure);
    // Calls take the wrapper's own vectorcall: the arguments as the caller passed them.
    pyclass::as_function(wrapper.ptr()).vectorcall = wrapped_fun_vectorcall;
    nb::object functools = G(fn, nb::str("functools").ptr());
    functools.attr("update_wrapper")(wrapper, p.fun);
    return wrapper;
}

}  // namespace

nb::object cache_state(nb::module_& m) {
    nb::object json_module = m.attr("json");
    nb::object hashlib_module = m.attr("hashlib");
    std::unique_ptr<KeyMemo> owned(new KeyMemo());
    nb::object memo = check(PyCapsule_New(owned.get(), kMemoCapsule, free_memo));
    owned.release();  // the capsule frees it
    return nb::make_tuple(json_module, json_module.attr("dumps"), hashlib_module, hashlib_module.attr("md5"), memo);
}

const FunctionSpec spec_serialize_target = {
    "_serialize_target", serialize_target_body, SerializeTargetBody::signature,
    "Return the response-cache key of one call of `fun`.\n\n"
    "The key is \"api-memoize-\" followed by the MD5 hex digest of the JSON text (keys sorted) of the\n"
    "function name, the instance dictionary of the API object (first positional argument), the\n"
    "remaining positional arguments and the keyword arguments. Raises TypeError when a value cannot\n"
    "be serialised to JSON."};

const FunctionSpec spec_memoize = {
    "_memoize", memoize_body, MemoizeBody::signature,
    "Decorate an API request method with the process-wide response cache.\n\n"
    "Results are stored in `_Context.api_local_cache` (at most 10 entries, oldest evicted first) under\n"
    "the key of `_serialize_target`. A call whose arguments cannot be serialised bypasses the cache;\n"
    "exceptions are never cached. A call with include_params=False is also answered by a cached\n"
    "result of the same call with include_params=True."};

}  // namespace portal
