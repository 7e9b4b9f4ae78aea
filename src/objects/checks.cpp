// Check members, internal forces, loadings of the limit states, check-section
// extremes and check sections with their extreme-creation method.
#include "objects.hpp"

namespace objects {

using pyclass::check;

namespace {

// Defines the Python classes for structural check data: check members, internal-force results,
// ULS, SLS and fatigue loadings, check-section extremes and check sections. build_check_members
// and build_checks create these classes at module setup through pyclass::ClassBuilder. Each
// __init__ parses its arguments through a PYCLASS_PARAMS signature, runs base_init, then stores
// values under attributes, mostly through store with a NameList whose order must match the
// signature from a given slot. The _serialize methods map those attributes to output keys through
// a FieldList. The name tables and kw_extreme are module-level state that the build functions set
// up before any method runs, and the Standard classes only forward their arguments to base_init.
const char* const kSerializeDoc = "Return the dictionary of this object's input keys.";

// Keyword names of the extreme's loadings and description, in the order the
// extreme-creating calls pass them.
PyObject* kw_extreme = nullptr;

// ---------------------------------------------------------------- CheckMember

PYCLASS_PARAMS(MemberInit, "self, id_: int", self, id_);

// Forwards id_ alone to base_init and stores nothing itself; it is registered as the abstract
// __init__ of CheckMember.
nb::object member_init(Function& fn, Args a) {
    const MemberInit p(a);
    base_init(fn, p.self, {p.id_.ptr()});
    return nb::none();
}

// Pairs the attribute set by member_1d_init with its output key; it is the only table
// build_check_members resolves, which has to happen before member_1d_serialize can run.
FieldList member_1d_fields{{"name", "name"}};

PYCLASS_PARAMS(Member1dInit, "self, id_: int, name: str", self, id_, name);

// Unlike most classes here, the name is set on the attribute without an underscore, so that it
// matches the first entry of member_1d_fields.
nb::object member_1d_init(Function& fn, Args a) {
    const Member1dInit p(a);
    base_init(fn, p.self, {p.id_.ptr()});
    pyclass::setattr(p.self, names::name, p.name);
    return nb::none();
}

nb::object member_1d_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self, member_1d_fields);
}

// ---------------------------------------------------------------- ResultOfInternalForces

NameList forces_attrs{"_N", "_Qy", "_Qz", "_Mx", "_My", "_Mz"};
// Lists the same attributes in the same order as forces_attrs, each paired with its output key; a
// renamed attribute has to change in both tables.
FieldList forces_fields{{"_N", "N"},   {"_Qy", "Qy"}, {"_Qz", "Qz"},
                        {"_Mx", "Mx"}, {"_My", "My"}, {"_Mz", "Mz"}};

// All six components default to 0.0, so ResultOfInternalForces() is an all-zero force state, and
// ResultOfInternalForces(N=5.0) leaves the other five at 0.0.
PYCLASS_PARAMS(ForcesInit,
               "self, N: float = 0.0, Qy: float = 0.0, Qz: float = 0.0, Mx: float = 0.0, My: float = 0.0, "
               "Mz: float = 0.0",
               self, N, Qy, Qz, Mx, My, Mz);
// Only internal_forces is required; the other four default to None and are handed to store as
// None, in the order of uls_attrs.
PYCLASS_PARAMS(UlsInit,
               "self, internal_forces: ResultOfInternalForces, "
               "internal_forces_second_order: ResultOfInternalForces = None, "
               "internal_forces_begin: ResultOfInternalForces = None, "
               "internal_forces_end: ResultOfInternalForces = None, "
               "internal_forces_imperfection: ResultOfInternalForces = None",
               self, internal_forces, internal_forces_second_order, internal_forces_begin, internal_forces_end,
               internal_forces_imperfection);
PYCLASS_PARAMS(SlsInit,
               "self, internal_forces: ResultOfInternalForces, "
               "internal_forces_imperfection: ResultOfInternalForces = None",
               self, internal_forces, internal_forces_imperfection);
// Both loadings are required, max before min, which is the order of fatigue_attrs.
PYCLASS_PARAMS(FatigueInit, "self, max_loading: LoadingULS, min_loading: LoadingULS", self, max_loading, min_loading);

// Stores the arguments after self under `attrs`, after the base constructor
// (build_checks checks the tables against the signatures).
template <typename Params, const NameList& attrs>
nb::object plain_init(Function& fn, Args a) {
    const Params p(a);
    base_init(fn, p.self, {});
    // Slot 1 is the first argument after self, and store pairs attrs[i] with argument 1 + i, so
    // each table must list the signature's parameters in order.
    store(p.self, attrs, a, 1);
    return nb::none();
}

// Each FieldList gets its own instantiation, so every class has a distinct function bound to its
// own table at compile time.
template <const FieldList& fields>
nb::object plain_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self, fields);
}

// ---------------------------------------------------------------- loadings

NameList uls_attrs{"_internal_forces", "_internal_forces_second_order", "_internal_forces_begin",
                   "_internal_forces_end", "_internal_forces_imperfection"};
// Same order as uls_attrs; each output key drops the leading underscore, e.g.
// _internal_forces_begin becomes internal_forces_begin.
FieldList uls_fields{{"_internal_forces", "internal_forces"},
                     {"_internal_forces_second_order", "internal_forces_second_order"},
                     {"_internal_forces_begin", "internal_forces_begin"},
                     {"_internal_forces_end", "internal_forces_end"},
                     {"_internal_forces_imperfection", "internal_forces_imperfection"}};

NameList sls_attrs{"_internal_forces", "_internal_forces_imperfection"};
FieldList sls_fields{{"_internal_forces", "internal_forces"},
                     {"_internal_forces_imperfection", "internal_forces_imperfection"}};

NameList fatigue_attrs{"_max_loading", "_min_loading"};
FieldList fatigue_fields{{"_max_loading", "max_loading"}, {"_min_loading", "min_loading"}};

// ---------------------------------------------------------------- extremes

NameList extreme_loading_attrs{"_accidental", "_fatigue", "_frequent", "_fundamental", "_characteristic",
                               "_quasi_permanent"};
// Unlike extreme_loading_attrs, the first entry is description, which extreme_init sets without an
// underscore; the six loadings follow in the order of the signature.
FieldList extreme_fields{{"description", "description"},
                         {"_accidental", "accidental"},
                         {"_fatigue", "fatigue"},
                         {"_frequent", "frequent"},
                         {"_fundamental", "fundamental"},
                         {"_characteristic", "characteristic"},
                         {"_quasi_permanent", "quasi_permanent"}};

// description is keyword-only with no default, so every extreme needs one; any of the six loadings
// may be left out and is then stored as None.
PYCLASS_PARAMS(ExtremeInit,
               "self, accidental: LoadingULS = None, fatigue: FatigueLoading = None, "
               "frequent: LoadingSLS = None, fundamental: LoadingULS = None, "
               "characteristic: LoadingSLS = None, quasi_permanent: LoadingSLS = None, *, description: str",
               self, accidental, fatigue, frequent, fundamental, characteristic, quasi_permanent, description);

nb::object extreme_init(Function& fn, Args a) {
    const ExtremeInit p(a);
    base_init(fn, p.self, {});
    // Only the six loadings go through store; the keyword-only description comes after them in the
    // signature and is not part of extreme_loading_attrs.
    pyclass::setattr(p.self, names::description, p.description);
    store(p.self, extreme_loading_attrs, a, ExtremeInit::slot_of("accidental"));
    return nb::none();
}

// Puts description first and fatigue last, which differs from ExtremeInit; every parameter here is
// keyword-only, and standard_extreme_init forwards by keyword, so the two signatures never have to
// line up by position.
PYCLASS_PARAMS(StandardExtremeInit,
               "self, *, description: str, accidental: LoadingULS = None, frequent: LoadingSLS = None, "
               "fundamental: LoadingULS = None, characteristic: LoadingSLS = None, "
               "quasi_permanent: LoadingSLS = None, fatigue: FatigueLoading = None",
               self, description, accidental, frequent, fundamental, characteristic, quasi_permanent, fatigue);

nb::object standard_extreme_init(Function& fn, Args a) {
    const StandardExtremeInit p(a);
    // Passed on by keyword, in the order of kw_extreme.
    base_init(fn, p.self,
              {p.accidental.ptr(), p.frequent.ptr(), p.fundamental.ptr(), p.characteristic.ptr(),
               p.quasi_permanent.ptr(), p.fatigue.ptr(), p.description.ptr()},
              kw_extreme);
    return nb::none();
}

// ---------------------------------------------------------------- CheckSection

NameList section_attrs{"_check_member", "_reinf_section"};

// extremes defaults to None; section_init turns None or an empty sequence into a new empty list.
PYCLASS_PARAMS(SectionInit,
               "self, id_: int, description: str, check_member: _ReferenceElement, "
               "reinf_section: _ReferenceElement, extremes: List[CheckSectionExtreme] = None",
               self, id_, description, check_member, reinf_section, extremes);

nb::object section_init(Function& fn, Args a) {
    const SectionInit p(a);
    PyObject* self = p.self;
    base_init(fn, self, {p.id_.ptr()});
    pyclass::setattr(self, names::_description, p.description);
    // A given sequence is copied into a new list, so the caller's list is not shared; None or an
    // empty sequence gives a new empty list, and create_extreme then has a list to append to.
    nb::object extremes_ = pyclass::truthy(p.extremes) ? new_list(p.extremes) : check(PyList_New(0));
    pyclass::setattr(self, names::_extremes, extremes_);
    // Only check_member and reinf_section are stored here, because section_attrs has two entries;
    // extremes was set just above.
    store(self, section_attrs, a, SectionInit::slot_of("check_member"));
    return nb::none();
}

// extremes is not in this table because section_serialize adds it separately as a list of pairs.
FieldList section_fields{{"_description", "description"},
                         {"_check_member", "check_member"},
                         {"_reinf_section", "reinf_section"}};

// The extremes as (type(extreme).__name__, extreme) pairs, so that the consumer can tell their kinds.
nb::object section_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    PyObject* self = p.self;
    nb::object d = serialize_fields(fn, self, section_fields, 1);
    nb::object held = pyclass::getattr(self, names::_extremes);
    // When _extremes is empty, the dictionary is returned without an extremes key.
    if (!pyclass::truthy(held)) return d;
    nb::object pairs = check(PyList_New(0));
    nb::object it = check(PyObject_GetIter(held.ptr()));
    // PyIter_Next returns null both at the end and on error, so the loop stops either way; the
    // PyErr_Occurred check after it tells the two cases apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object extreme = nb::steal(item);
        // Uses the runtime class, so a StandardCheckSectionExtreme gives the pair
        // ("StandardCheckSectionExtreme", extreme); the extreme object itself goes in as is,
        // without being serialized.
        nb::object kind = pyclass::getattr(reinterpret_cast<PyObject*>(Py_TYPE(item)), names::__name__);
        nb::object pair = check(PyTuple_Pack(2, kind.ptr(), item));
        check(PyList_Append(pairs.ptr(), pair.ptr()));
    }
    if (PyErr_Occurred()) pyclass::rethrow();
    check(PyDict_SetItem(d.ptr(), names::extremes, pairs.ptr()));
    return d;
}

// Returns a copy, so appending to the result does not add an extreme to the section;
// create_extreme is how one is added.
nb::object section_extremes(Function&, Args a) {
    const pyclass::SelfOnly p(a);
    return new_list(pyclass::getattr(p.self, names::_extremes).ptr());
}

PYCLASS_PARAMS(CreateExtreme,
               "self, *, description: str = None, accidental: LoadingULS = None, fatigue: FatigueLoading = None, "
               "frequent: LoadingSLS = None, fundamental: LoadingULS = None, characteristic: LoadingSLS = None, "
               "quasi_permanent: LoadingSLS = None",
               self, description, accidental, fatigue, frequent, fundamental, characteristic, quasi_permanent);

nb::object create_extreme(Function& fn, Args a) {
    const CreateExtreme p(a);
    PyObject* self = p.self;
    nb::object description_ = nb::borrow(p.description);
    // None and the empty string both count as missing, so description="" also gets a generated
    // name.
    if (!pyclass::truthy(description_)) {
        // "<section description> - E <number of the new extreme>"
        nb::object own = pyclass::getattr(self, names::_description);
        nb::object empty = check(PyUnicode_FromStringAndSize("", 0));
        // Formatting with an empty spec is the same as format(description, ""), so a description
        // that is not a string still becomes text for %U.
        nb::object text = check(PyObject_Format(own.ptr(), empty.ptr()));
        nb::object held = pyclass::getattr(self, names::_extremes);
        // The count is taken before the append below, so for a section described "S1" that holds
        // two extremes, the new one is named "S1 - E 3".
        Py_ssize_t n = PyObject_Size(held.ptr());
        if (n < 0) pyclass::rethrow();
        description_ = pyclass::format("%U - E %zd", text.ptr(), n + 1);
    }
    // The values follow the order of kw_extreme and are passed by keyword, so each one reaches the
    // right parameter of StandardCheckSectionExtreme whatever that class's parameter order is.
    nb::object extreme = call_global(fn, names::StandardCheckSectionExtreme,
                                     {p.accidental.ptr(), p.frequent.ptr(), p.fundamental.ptr(), p.characteristic.ptr(),
                                      p.quasi_permanent.ptr(), p.fatigue.ptr(), description_.ptr()},
                                     kw_extreme);
    // The list is read again after the extreme is built; an exact list is appended to directly,
    // and anything else through its own append method, so an override still runs.
    nb::object held = pyclass::getattr(self, names::_extremes);
    if (PyList_CheckExact(held.ptr()))
        check(PyList_Append(held.ptr(), extreme.ptr()));
    else
        pyclass::call_method(held, names::append, {extreme.ptr()});
    return nb::none();
}

// Same parameters in the same order as SectionInit, which lets standard_section_init forward all
// five by position.
PYCLASS_PARAMS(StandardSectionInit,
               "self, id_: int, description: str, check_member: _ReferenceElement, "
               "reinf_section: _ReferenceElement, extremes: List[CheckSectionExtreme] = None",
               self, id_, description, check_member, reinf_section, extremes);

nb::object standard_section_init(Function& fn, Args a) {
    const StandardSectionInit p(a);
    base_init(fn, p.self,
              {p.id_.ptr(), p.description.ptr(), p.check_member.ptr(), p.reinf_section.ptr(), p.extremes.ptr()});
    return nb::none();
}

}  // namespace

// Resolves the one field table before its serializer can run, then builds the abstract CheckMember
// on _OpenElementId and ABC, and CheckMember1D on top of it; the class object returned by finish()
// has to exist before the subclass builder takes it as its base.
void build_check_members(nb::module_& m) {
    member_1d_fields.resolve();
    pyclass::ClassBuilder member(m, "CheckMember", {cls(m, "_OpenElementId"), m.attr("ABC")},
                                 " Abstract base class of all check members. ");
    member.def_abstract({"__init__", member_init, MemberInit::signature, nullptr});
    nb::object member_cls = member.finish();
    bind_methods(member_cls);

    pyclass::ClassBuilder member_1d(m, "CheckMember1D", {member_cls}, "A one-dimensional check member.");
    member_1d.def({"__init__", member_1d_init, Member1dInit::signature, nullptr})
        .def({"_serialize", member_1d_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(member_1d.finish());
}

// Must run before any loading, extreme or section is created: it sets kw_extreme, resolves every
// name table and checks each stored table against its signature, so a mismatch in order or
// spelling fails when the module is built rather than storing values under the wrong attributes.
void build_checks(nb::module_& m) {
    nb::object property = pyclass::builtin("property");
    kw_extreme = pyclass::kwnames(
        {"accidental", "frequent", "fundamental", "characteristic", "quasi_permanent", "fatigue", "description"});
    for (NameList* l : {&forces_attrs, &uls_attrs, &sls_attrs, &fatigue_attrs, &extreme_loading_attrs, &section_attrs})
        l->resolve();
    for (FieldList* l : {&forces_fields, &uls_fields, &sls_fields, &fatigue_fields, &extreme_fields, &section_fields})
        l->resolve();
    pyclass::check_slot_names("ResultOfInternalForces.__init__", ForcesInit::signature, 1, forces_attrs);
    pyclass::check_slot_names("LoadingULS.__init__", UlsInit::signature, 1, uls_attrs);
    pyclass::check_slot_names("LoadingSLS.__init__", SlsInit::signature, 1, sls_attrs);
    pyclass::check_slot_names("FatigueLoading.__init__", FatigueInit::signature, 1, fatigue_attrs);
    pyclass::check_slot_names("CheckSectionExtreme.__init__", ExtremeInit::signature,
                              ExtremeInit::slot_of("accidental"), extreme_loading_attrs);
    // Checking starts at check_member, after id_ and description, which section_init handles
    // itself.
    pyclass::check_slot_names("CheckSection.__init__", SectionInit::signature, SectionInit::slot_of("check_member"),
                              section_attrs);
    nb::object open_object = cls(m, "_OpenObject");

    pyclass::ClassBuilder forces(m, "ResultOfInternalForces", {open_object},
                                 "Internal forces: normal force N, shear forces Qy and Qz, moments Mx, My and Mz.");
    forces.def({"__init__", plain_init<ForcesInit, forces_attrs>, ForcesInit::signature, nullptr})
        .def({"_serialize", plain_serialize<forces_fields>, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(forces.finish());

    pyclass::ClassBuilder uls(m, "LoadingULS", {open_object}, "Loading of an ultimate limit state combination.");
    uls.def({"__init__", plain_init<UlsInit, uls_attrs>, UlsInit::signature, nullptr})
        .def({"_serialize", plain_serialize<uls_fields>, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(uls.finish());

    pyclass::ClassBuilder sls(m, "LoadingSLS", {open_object}, "Loading of a serviceability limit state combination.");
    sls.def({"__init__", plain_init<SlsInit, sls_attrs>, SlsInit::signature, nullptr})
        .def({"_serialize", plain_serialize<sls_fields>, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(sls.finish());

    pyclass::ClassBuilder fatigue(m, "FatigueLoading", {open_object},
                                  "Fatigue loading: the maximum and minimum loadings.");
    fatigue.def({"__init__", plain_init<FatigueInit, fatigue_attrs>, FatigueInit::signature, nullptr})
        .def({"_serialize", plain_serialize<fatigue_fields>, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(fatigue.finish());

    pyclass::ClassBuilder extreme(m, "CheckSectionExtreme", {open_object},
                                  " Abstract base class of all check section extremes. ");
    // The __init__ is abstract but _serialize is concrete, and StandardCheckSectionExtreme
    // inherits it because it defines only __init__.
    extreme.def_abstract({"__init__", extreme_init, ExtremeInit::signature, nullptr})
        .def({"_serialize", plain_serialize<extreme_fields>, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    nb::object extreme_cls = extreme.finish();
    bind_methods(extreme_cls);

    // Takes extreme_cls as its base, so it has to come after extreme.finish().
    pyclass::ClassBuilder standard_extreme(m, "StandardCheckSectionExtreme", {extreme_cls},
                                           "A set of loadings of the limit-state combinations at a check section.");
    standard_extreme.def({"__init__", standard_extreme_init, StandardExtremeInit::signature, nullptr});
    bind_methods(standard_extreme.finish());

    pyclass::ClassBuilder section(m, "CheckSection", {cls(m, "_OpenElementId"), m.attr("ABC")},
                                  " Abstract base class of all check sections. ");
    // def_decorated wraps the getter in the builtin property fetched at the top, so extremes is
    // read as an attribute and returns a copy each time.
    section.def_abstract({"__init__", section_init, SectionInit::signature, nullptr})
        .def_decorated(typed_getter("extremes", section_extremes, "A new list of the section's extremes.",
                                    "List[CheckSectionExtreme]"),
                       property)
        .def({"create_extreme", create_extreme, CreateExtreme::signature,
              "Add a StandardCheckSectionExtreme with the given loadings. Without a description it is\n"
              "named after the section: \"<description> - E <number of the extreme>\".",
              "None"})
        .def({"_serialize", section_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    nb::object section_cls = section.finish();
    bind_methods(section_cls);

    // Inherits create_extreme, extremes and _serialize from CheckSection and adds only the
    // forwarding __init__.
    pyclass::ClassBuilder standard_section(m, "StandardCheckSection", {section_cls},
                                           "A check section of a member, with its reinforced cross-section.");
    standard_section.def({"__init__", standard_section_init, StandardSectionInit::signature, nullptr});
    bind_methods(standard_section.finish());
}

}  // namespace objects
