// Shared declarations of the plinth.external.idea_rcs.objects extension module:
// the checker's input model (project data, settings, materials, cross-sections,
// reinforcement, check members and sections) serialised to nested dicts.
#pragma once

#include "pyclass/pyclass.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace objects {

namespace nb = nanobind;
using pyclass::Args;
using pyclass::Function;
using pyclass::FunctionSpec;

// Interned names used by hand-written bodies (created at init, kept for the process).
#define OBJECTS_NAMES(X)                                                                                             \
    X(__init__) X(_serialize) X(_id) X(id) X(_type_name) X(type_name) X(_name) X(name) X(strftime) X(radians)      \
    X(math) X(_ReferenceElement) X(ReinforcedBar) X(Stirrup) X(_CssComponent) X(StandardCheckSectionExtreme)       \
    X(CalculationSetup) X(ExposureClassesDataEc2) X(_components) X(_bars) X(_stirrups) X(_points) X(_extremes)       \
    X(_description) X(_material) X(_coordinates) X(_diameter) X(_shear_check) X(_torsion_check)                    \
    X(_mandrel_diameter_factor) X(_anchorage_length) X(_calculation_setup) X(_exposure_class_data)                 \
    X(_outline) X(_openings) X(_cross_section) X(_check_member) X(_reinf_section) X(extremes) X(description)       \
    X(accidental) X(fatigue) X(frequent) X(fundamental) X(characteristic) X(quasi_permanent) X(diameter)          \
    X(distance) X(MatConcrete) X(MatReinforcement) X(_parameters) X(_cross_section_type)                          \
    X(_coeff_kx_for_wmax) X(_creep_coefficient) X(_relative_humidity) X(append) X(__class__) X(__name__)

namespace names {
#define OBJECTS_DECLARE_NAME(n) extern PyObject* n;
OBJECTS_NAMES(OBJECTS_DECLARE_NAME)
#undef OBJECTS_DECLARE_NAME
extern PyObject* date_format;  // "%Y-%m-%d"
}  // namespace names

void init_names();

// ---------------------------------------------------------------- attribute lists

// A list of attribute names, interned at module init.
class NameList {
public:
    NameList(std::initializer_list<const char*> src) : src_(src) {}
    void resolve();
    size_t size() const { return names_.size(); }
    PyObject* operator[](size_t i) const { return names_[i]; }

private:
    std::vector<const char*> src_;
    std::vector<PyObject*> names_;
};

// self.<names[i]> = a[first + i] for every name, through normal attribute assignment.
void store(PyObject* self, const NameList& names, Args a, int first);

// ---------------------------------------------------------------- serialisation

// When a field is written into the dictionary.
enum class Presence : std::uint8_t {
    always,   // also when the value is None
    if_set,   // only when the value is not None
    if_truthy // only when the value is truthy
};
// How a held value becomes the dictionary value.
enum class Convert : std::uint8_t {
    as_held,   // unchanged
    date_text, // value.strftime("%Y-%m-%d")
    radians    // math.radians(value)
};

struct FieldSpec {
    const char* attr;  // attribute read from the instance
    const char* key;   // key written into the dictionary
    Presence presence = Presence::always;
    Convert convert = Convert::as_held;
};

// The fields one class appends to its base's dictionary, in key order.
class FieldList {
public:
    FieldList(std::initializer_list<FieldSpec> src) : src_(src) {}
    void resolve();
    // Reads every field of `self` and writes it into `d`.
    void write(Function& fn, PyObject* self, PyObject* d) const;
    size_t size() const { return src_.size(); }

private:
    struct Field {
        PyObject* attr;
        PyObject* key;
        Presence presence;
        Convert convert;
    };
    std::vector<FieldSpec> src_;
    std::vector<Field> fields_;
};

// A new empty dict with room for `keys` keys.
nb::object new_dict(Py_ssize_t keys);

// The new dict that a _serialize starting its own dictionary (not continuing
// its base's) returns, with room for its `own_keys` and for the keys that the
// subclass bodies calling it through base_dict will add.
nb::object root_dict(Py_ssize_t own_keys);

// super(C, self)._serialize() as a fresh dict that the caller may extend, where
// C is the class whose _serialize `fn` is (kept in fn.closure); the caller
// will add `adding` keys.
nb::object base_dict(Function& fn, PyObject* self, Py_ssize_t adding);

// base_dict(fn, self) extended with `fields`; the caller adds `more` keys after.
nb::object serialize_fields(Function& fn, PyObject* self, const FieldList& fields, Py_ssize_t more = 0);

// super(C, self).__init__(*args, **kw) where C is the class whose __init__ `fn`
// is; `args` holds positional then keyword values, as in vectorcall.
void base_init(Function& fn, PyObject* self, PyObject* const* args, size_t nargs, PyObject* kwnames = nullptr);
inline void base_init(Function& fn, PyObject* self, std::initializer_list<PyObject*> args,
                      PyObject* kwnames = nullptr) {
    base_init(fn, self, args.begin(), args.size(), kwnames);
}

// target(*args, **kw), as the interpreter calls it; `args` holds positional
// then keyword values, as in vectorcall.
nb::object construct(PyObject* target, PyObject* const* args, size_t n, PyObject* kwnames);

// Calls the module-level callable `name` (looked up when called).
nb::object call_global(Function& fn, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr);

// _ReferenceElement(material.id, type_name), the class looked up when called.
nb::object material_reference(Function& fn, PyObject* material, PyObject* type_name);

// list(x)
nb::object new_list(PyObject* x);

// Sets the defining class as the closure of every method function in `cls`'s
// namespace, so that base_init/base_dict find the next class in the MRO.
void bind_methods(nb::handle cls);

// ---------------------------------------------------------------- builders

// Each builds its classes on the module, in dependency order.
void build_enums(nb::module_& m);
void build_base(nb::module_& m);
void build_settings_project(nb::module_& m);  // ProjectData, CodeSettings
void build_check_members(nb::module_& m);     // CheckMember, CheckMember1D
void build_settings_thermal(nb::module_& m);  // ThermalState
void build_materials(nb::module_& m);         // grades, tables, material classes
void build_cross_sections(nb::module_& m);    // cross-sections, bars, stirrups
void build_checks(nb::module_& m);            // forces, loadings, extremes, check sections
void build_settings_member(nb::module_& m);   // CalculationSetup, member data, exposure classes

// A read-only property whose getter carries the return annotation `returns`,
// as `@property` over `def name(self) -> returns:` would make it.
inline FunctionSpec typed_getter(const char* name, pyclass::Body getter, const char* doc, const char* returns) {
    return {name, getter, "self", doc, returns};
}

// The class named `name` from the module (built earlier).
inline nb::object cls(nb::module_& m, const char* name) { return m.attr(name); }

}  // namespace objects
