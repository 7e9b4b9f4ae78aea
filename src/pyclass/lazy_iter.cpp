// Lazy iterator objects with a generator's contract.
#include "pyclass/pyclass.hpp"

#include <structmember.h>

namespace pyclass {

namespace {

// Created once by init_lazy_iter_type and shared by every make_lazy_iter call; it stays null until
// init has run.
PyTypeObject* lazy_iter_type = nullptr;

// Also visits the heap type, because each instance holds a reference to it that dealloc releases
// last.
int lazy_iter_traverse(PyObject* self, visitproc visit, void* arg) {
    LazyIter* it = reinterpret_cast<LazyIter*>(self);
    Py_VISIT(Py_TYPE(self));
    for (PyObject* s : it->slots) Py_VISIT(s);
    return 0;
}

int lazy_iter_clear(PyObject* self) {
    LazyIter* it = reinterpret_cast<LazyIter*>(self);
    for (PyObject*& s : it->slots) Py_CLEAR(s);
    return 0;
}

// The type is read first because tp_free ends the object, and the instance's reference to the type
// must be dropped after it. Untracking first keeps the collector from seeing a half-freed object.
void lazy_iter_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<LazyIter*>(self)->weakreflist) PyObject_ClearWeakRefs(self);
    lazy_iter_release(reinterpret_cast<LazyIter*>(self));
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* lazy_iter_next(PyObject* self) {
    LazyIter* it = reinterpret_cast<LazyIter*>(self);
    // A done iterator returns NULL with no error set, which the interpreter reads as
    // StopIteration, so every later next() also stops.
    if (it->done) return nullptr;
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // running catches re-entry: a callback inside the step that calls next() again gets ValueError
    // instead of entering the step a second time.
    it->running = true;
    Py_INCREF(self);  // the step may drop the last other reference
    PyObject* r = it->step(it);
    it->running = false;
    // A NULL from step means either exhaustion or an error. In both cases release marks the
    // iterator done and frees its slots and cstate, so it never resumes.
    if (!r) lazy_iter_release(it);  // exhausted or failed: nothing more, ever
    Py_DECREF(self);
    return r;
}

PyObject* lazy_iter_close(PyObject* self, PyObject*) {
    LazyIter* it = reinterpret_cast<LazyIter*>(self);
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // Release can run more than once. A second close, or a close after exhaustion, finds cstate
    // null and the slots already cleared, and simply returns None.
    lazy_iter_release(it);
    Py_RETURN_NONE;
}

PyMethodDef lazy_iter_methods[] = {
    {"close", lazy_iter_close, METH_NOARGS, "Stop the iteration and release what the iterator holds."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef lazy_iter_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(LazyIter, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot lazy_iter_slots[] = {
    {Py_tp_dealloc, (void*)lazy_iter_dealloc},
    {Py_tp_traverse, (void*)lazy_iter_traverse},
    {Py_tp_clear, (void*)lazy_iter_clear},
    {Py_tp_iter, (void*)PyObject_SelfIter},
    {Py_tp_iternext, (void*)lazy_iter_next},
    {Py_tp_methods, lazy_iter_methods},
    {Py_tp_doc, (void*)"A lazy iterator: nothing is fetched before the first next()."},
    {Py_tp_members, lazy_iter_members},
    {0, nullptr},
};

PyType_Spec lazy_iter_spec = {
    "plinth.lazy_iterator",
    sizeof(LazyIter),
    0,
    // Instances only come from make_lazy_iter (type(it)() is refused).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    lazy_iter_slots,
};

}  // namespace

// cstate_free runs at most once, because both pointers are reset right after the call.
void lazy_iter_release(LazyIter* it) {
    it->done = true;
    if (it->cstate && it->cstate_free) it->cstate_free(it->cstate);
    it->cstate = nullptr;
    it->cstate_free = nullptr;
    lazy_iter_clear(reinterpret_cast<PyObject*>(it));
}

void init_lazy_iter_type() {
    if (lazy_iter_type) return;
    lazy_iter_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&lazy_iter_spec));
    if (!lazy_iter_type) rethrow();
}

nb::object make_lazy_iter(IterStep step, std::initializer_list<nb::handle> slots) {
    // Every field is set by hand because PyObject_GC_New leaves the struct body uninitialised.
    // Tracking waits until each slot holds a reference or null.
    LazyIter* it = PyObject_GC_New(LazyIter, lazy_iter_type);
    if (!it) rethrow();
    it->step = step;
    for (PyObject*& s : it->slots) s = nullptr;
    for (long long& v : it->ints) v = 0;
    it->running = false;
    it->weakreflist = nullptr;
    int i = 0;
    for (nb::handle h : slots) {
        // Handles beyond the eighth are ignored, and an invalid handle leaves its slot null.
        if (i >= 8) break;
        it->slots[i++] = h.is_valid() ? Py_NewRef(h.ptr()) : nullptr;
    }
    it->cstate = nullptr;
    it->cstate_free = nullptr;
    it->done = false;
    PyObject_GC_Track(it);
    return nb::steal(reinterpret_cast<PyObject*>(it));
}

}  // namespace pyclass
