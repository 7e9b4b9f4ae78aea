// Settings of a checker input: project data, design-code settings, thermal
// state of materials, the switches of the checks to run and the concrete
// member data with its exposure classes.
#include "objects.hpp"

namespace objects {

using pyclass::check;

namespace {

// ---------------------------------------------------------------- ProjectData

NameList project_attrs{"national_annex", "fatigue_check", "name", "number",
                       "description",    "author",        "date", "design_working_life"};

// Dictionary keys come out in this order, not in the constructor's order: name comes first
// although national_annex is stored first. Every field is if_set, so an attribute left None gives
// no key. fatigue_check defaults to False rather than None, so it is written as False even when
// the caller never passes it. date is written as its strftime("%Y-%m-%d") text.
FieldList project_fields{{"name", "name", Presence::if_set},
                         {"number", "number", Presence::if_set},
                         {"description", "description", Presence::if_set},
                         {"author", "author", Presence::if_set},
                         {"date", "date", Presence::if_set, Convert::date_text},
                         {"national_annex", "national_annex", Presence::if_set},
                         {"fatigue_check", "fatigue_check", Presence::if_set},
                         {"design_working_life", "design_working_life", Presence::if_set}};

// All parameters after self are keyword-only. From national_annex on, the order here must match
// project_attrs, because store() assigns consecutive argument slots to those names. Both are
// handed to check_slot_names at build time.
PYCLASS_PARAMS(ProjectInit,
               "self, *, national_annex: NationalAnnex = None, fatigue_check: bool = False, name: str = None, "
               "number: str = None, description: str = None, author: str = None, date: datetime.date = None, "
               "design_working_life: Literal[50, 75, 100] = None",
               self, national_annex, fatigue_check, name, number, description, author, date, design_working_life);

nb::object project_init(Function& fn, Args a) {
    const ProjectInit p(a);
    // Calls super(ProjectData, self).__init__() with no arguments. This relies on bind_methods
    // having set ProjectData as fn's closure.
    base_init(fn, p.self, {});
    // Stores all eight arguments under their plain public names through normal attribute
    // assignment, starting at national_annex's slot.
    store(p.self, project_attrs, a, ProjectInit::slot_of("national_annex"));
    return nb::none();
}

nb::object project_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    // Takes the dict from the base class's _serialize and appends project_fields to it.
    return serialize_fields(fn, p.self.ptr(), project_fields);
}

// ---------------------------------------------------------------- CodeSettings

NameList code_attrs{"evaluation_interaction_diagram",    "theta", "theta_min", "theta_max", "n_cycles_fatigue",
                    "no_resistance_concrete_tension_1d", "type_sls_calculation"};

// Each field is written only when not None. The three angles are held in degrees and written as
// math.radians of the value: theta = 45 is written as about 0.785.
FieldList code_fields{
    {"evaluation_interaction_diagram", "evaluation_interaction_diagram", Presence::if_set},
    {"theta", "theta", Presence::if_set, Convert::radians},
    {"theta_min", "theta_min", Presence::if_set, Convert::radians},
    {"theta_max", "theta_max", Presence::if_set, Convert::radians},
    {"n_cycles_fatigue", "n_cycles_fatigue", Presence::if_set},
    {"no_resistance_concrete_tension_1d", "no_resistance_concrete_tension_1d", Presence::if_set},
    {"type_sls_calculation", "type_sls_calculation", Presence::if_set}};

// Keyword-only. From evaluation_interaction_diagram on, the order must match code_attrs for
// store().
PYCLASS_PARAMS(CodeInit,
               "self, *, evaluation_interaction_diagram: EvaluationInteractionDiagram = None, theta: float = None, "
               "theta_min: float = None, theta_max: float = None, n_cycles_fatigue: float = None, "
               "no_resistance_concrete_tension_1d: NoResistanceConcreteTension1d = None, "
               "type_sls_calculation: TypeSLSCalculation = None",
               self, evaluation_interaction_diagram, theta, theta_min, theta_max, n_cycles_fatigue,
               no_resistance_concrete_tension_1d, type_sls_calculation);

nb::object code_init(Function& fn, Args a) {
    const CodeInit p(a);
    // No arguments go up to the base __init__.
    base_init(fn, p.self, {});
    store(p.self, code_attrs, a, CodeInit::slot_of("evaluation_interaction_diagram"));
    return nb::none();
}

nb::object code_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), code_fields);
}

// ---------------------------------------------------------------- ThermalState

NameList thermal_attrs{"_expansion", "_conductivity", "_specific_heat", "_stress_strain", "_strain"};

// Presence::always applies to each field, so all five keys are written even when a value is None.
// Each key is the attribute name without its leading underscore.
FieldList thermal_fields{{"_expansion", "expansion"},
                         {"_conductivity", "conductivity"},
                         {"_specific_heat", "specific_heat"},
                         {"_stress_strain", "stress_strain"},
                         {"_strain", "strain"}};

// Unlike the other settings classes, these parameters are positional-or-keyword. Each defaults to
// ThermalStateType.NONE, so an unset state is written as that member rather than being omitted.
PYCLASS_PARAMS(ThermalInit,
               "self, expansion: ThermalStateType = ThermalStateType.NONE, "
               "conductivity: ThermalStateType = ThermalStateType.NONE, "
               "specific_heat: ThermalStateType = ThermalStateType.NONE, "
               "stress_strain: ThermalStateType = ThermalStateType.NONE, "
               "strain: ThermalStateType = ThermalStateType.NONE",
               self, expansion, conductivity, specific_heat, stress_strain, strain);

nb::object thermal_init(Function& fn, Args a) {
    const ThermalInit p(a);
    base_init(fn, p.self, {});
    // Stores under the underscored names in thermal_attrs, starting at the expansion slot.
    store(p.self, thermal_attrs, a, ThermalInit::slot_of("expansion"));
    return nb::none();
}

nb::object thermal_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), thermal_fields);
}

// ---------------------------------------------------------------- CalculationSetup

#define OBJECTS_SETUP_SWITCHES(X)                                                                                   \
    X(uls_response) X(uls_diagram) X(uls_shear) X(uls_torsion) X(uls_interaction) X(sls_crack)                       \
    X(sls_stress_limitation) X(sls_stiffnesses) X(detailing) X(m_n_kappa_diagram) X(fatigue)                         \
    X(cross_section_characteristics)

// Turns each of the twelve switches into its private attribute name, for example uls_shear into
// "_uls_shear".
#define OBJECTS_PRIVATE_NAME(n) "_" #n,
// Same order as OBJECTS_SETUP_SWITCHES. This must match the signature order for store().
NameList setup_attrs{OBJECTS_SETUP_SWITCHES(OBJECTS_PRIVATE_NAME)};
#undef OBJECTS_PRIVATE_NAME

// Each switch reads "_<switch>" and writes key "<switch>" only when not None, so a switch left
// None is absent from the dictionary.
#define OBJECTS_SETUP_FIELD(n) {"_" #n, #n, Presence::if_set},
FieldList setup_fields{OBJECTS_SETUP_SWITCHES(OBJECTS_SETUP_FIELD)};
#undef OBJECTS_SETUP_FIELD

// Each switch becomes the text "<switch>: bool = None, ", joined by literal concatenation after
// "self, *, ".
#define OBJECTS_SETUP_PARAM(n) #n ": bool = None, "
// The signature text comes from OBJECTS_SETUP_SWITCHES, but the member list after it is written
// out by hand. A new switch must be added both to the macro and to this list, in the same
// position.
PYCLASS_PARAMS(SetupInit, "self, *, " OBJECTS_SETUP_SWITCHES(OBJECTS_SETUP_PARAM), self, uls_response, uls_diagram,
               uls_shear, uls_torsion, uls_interaction, sls_crack, sls_stress_limitation, sls_stiffnesses, detailing,
               m_n_kappa_diagram, fatigue, cross_section_characteristics);
#undef OBJECTS_SETUP_PARAM

nb::object setup_init(Function& fn, Args a) {
    const SetupInit p(a);
    base_init(fn, p.self, {});
    // Assigns the twelve switches in macro order, starting at uls_response's slot.
    store(p.self, setup_attrs, a, SetupInit::slot_of("uls_response"));
    return nb::none();
}

nb::object setup_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), setup_fields);
}

// ---------------------------------------------------------------- ConcreteMemberData

NameList member_data_attrs{"_element", "_member_type", "_two_way_slab_type"};

// Four keys but only three stored names in member_data_attrs. _calculation_setup is set separately
// in member_data_init, because its default is built per instance. The setup is written as the held
// object itself.
FieldList member_data_fields{{"_element", "element"},
                             {"_member_type", "member_type"},
                             {"_two_way_slab_type", "two_way_slab_type"},
                             {"_calculation_setup", "calculation_setup"}};

// element, member_type and two_way_slab_type are required and may be passed positionally.
// ConcreteMemberDataEc2 relies on this by forwarding them positionally.
PYCLASS_PARAMS(MemberDataInit,
               "self, element: _ReferenceElement, member_type: MemberType, "
               "two_way_slab_type: TwoWaySlabType, calculation_setup: CalculationSetup = None",
               self, element, member_type, two_way_slab_type, calculation_setup);

nb::object member_data_init(Function& fn, Args a) {
    const MemberDataInit p(a);
    base_init(fn, p.self, {});
    // Stores only element, member_type and two_way_slab_type; calculation_setup is handled below.
    store(p.self, member_data_attrs, a, MemberDataInit::slot_of("element"));
    // Each member gets its own setup object when none (or a falsy one) is given.
    nb::object setup = nb::borrow(p.calculation_setup);
    // A None or falsy argument is replaced by a fresh CalculationSetup(). The class is looked up
    // in module globals at call time, so it may be defined after this class, and no setup object
    // is shared between members.
    if (!pyclass::truthy(setup)) setup = call_global(fn, names::CalculationSetup, {});
    pyclass::setattr(p.self, names::_calculation_setup, setup);
    return nb::none();
}

// Starts a new dictionary: these keys do not continue the base's.
nb::object member_data_serialize(Function& fn, Args a) {
    // Starts its own dictionary instead of calling super()._serialize. The dict has room for these
    // four keys plus the keys that subclasses add through base_dict.
    const pyclass::SelfOnly p(a);
    nb::object d = root_dict((Py_ssize_t)member_data_fields.size());
    // Writes element, member_type, two_way_slab_type and calculation_setup in that order, always,
    // even when a value is None.
    member_data_fields.write(fn, p.self.ptr(), d.ptr());
    return d;
}

// ---------------------------------------------------------------- ExposureClassesDataEc2

NameList exposure_attrs{"_carbonation", "_chlorides", "_chlorides_from_sea", "_freeze_attack", "_chemical_attack"};

// Each class is written only when truthy, so None and any other falsy value leave its key out.
FieldList exposure_fields{{"_carbonation", "carbonation", Presence::if_truthy},
                          {"_chlorides", "chlorides", Presence::if_truthy},
                          {"_chlorides_from_sea", "chlorides_from_sea", Presence::if_truthy},
                          {"_freeze_attack", "freeze_attack", Presence::if_truthy},
                          {"_chemical_attack", "chemical_attack", Presence::if_truthy}};

// Keyword-only; from carbonation on, the order must match exposure_attrs.
PYCLASS_PARAMS(ExposureInit,
               "self, *, carbonation: ExposureClassEc2Carbonation = None, chlorides: ExposureClassEc2Chlorides = None, "
               "chlorides_from_sea: ExposureClassEc2ChloridesFromSea = None, "
               "freeze_attack: ExposureClassEc2FreezeAttack = None, "
               "chemical_attack: ExposureClassEc2ChemicalAttack = None",
               self, carbonation, chlorides, chlorides_from_sea, freeze_attack, chemical_attack);

nb::object exposure_init(Function& fn, Args a) {
    const ExposureInit p(a);
    base_init(fn, p.self, {});
    store(p.self, exposure_attrs, a, ExposureInit::slot_of("carbonation"));
    return nb::none();
}

nb::object exposure_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), exposure_fields);
}

// ---------------------------------------------------------------- ConcreteMemberDataEc2

FieldList member_data_ec2_fields{{"_exposure_class_data", "exposure_class_data"},
                                 {"_coeff_kx_for_wmax", "coeff_kx_for_wmax", Presence::if_set},
                                 {"_creep_coefficient", "creep_coefficient", Presence::if_set},
                                 {"_relative_humidity", "relative_humidity", Presence::if_set}};

PYCLASS_PARAMS(MemberDataEc2Init,
               "self, element: _ReferenceElement, member_type: MemberType, two_way_slab_type: TwoWaySlabType, "
               "calculation_setup: CalculationSetup = None, coeff_kx_for_wmax: float = None, "
               "exposure_class_data: ExposureClassesDataEc2 = None, creep_coefficient: float = None, "
               "relative_humidity: float = None",
               self, element, member_type, two_way_slab_type, calculation_setup, coeff_kx_for_wmax, exposure_class_data,
               creep_coefficient, relative_humidity);

// Does not use store(). Each attribute is set by name, in the order of the statements below.
nb::object member_data_ec2_init(Function& fn, Args a) {
    const MemberDataEc2Init p(a);
    PyObject* self = p.self.ptr();
    // Forwards the first four arguments positionally to ConcreteMemberData.__init__. That call
    // stores them and creates the default CalculationSetup, so the setup rule is kept in one
    // place.
    base_init(fn, self, {p.element.ptr(), p.member_type.ptr(), p.two_way_slab_type.ptr(), p.calculation_setup.ptr()});
    pyclass::setattr(self, names::_coeff_kx_for_wmax, p.coeff_kx_for_wmax);
    nb::object exposure = nb::borrow(p.exposure_class_data);
    // As with the calculation setup, a None or falsy argument becomes a fresh
    // ExposureClassesDataEc2(), looked up by name when called. That class is built after this one
    // in build_settings_member.
    if (!pyclass::truthy(exposure)) exposure = call_global(fn, names::ExposureClassesDataEc2, {});
    pyclass::setattr(self, names::_exposure_class_data, exposure);
    pyclass::setattr(self, names::_creep_coefficient, p.creep_coefficient);
    pyclass::setattr(self, names::_relative_humidity, p.relative_humidity);
    return nb::none();
}

nb::object member_data_ec2_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    // The base dict holds four keys from ConcreteMemberData. This call appends
    // exposure_class_data, which is always written, then coeff_kx_for_wmax, creep_coefficient and
    // relative_humidity only when each is not None. With only the required arguments given, that
    // makes five keys.
    return serialize_fields(fn, p.self.ptr(), member_data_ec2_fields);
}

// Shared docstring of every _serialize in this file.
const char* const kSerializeDoc = "Return the dictionary of this object's input keys.";

}  // namespace

// Interns the attribute and key names these classes read. This must run before the checks below
// and before any instance is created, since store() and write() read the resolved names.
void build_settings_project(nb::module_& m) {
    project_attrs.resolve();
    project_fields.resolve();
    code_attrs.resolve();
    code_fields.resolve();
    // Passes the signature, the first stored slot and the name list to check_slot_names at build
    // time, so a mismatch surfaces at import.
    pyclass::check_slot_names("ProjectData.__init__", ProjectInit::signature, ProjectInit::slot_of("national_annex"),
                              project_attrs);
    pyclass::check_slot_names("CodeSettings.__init__", CodeInit::signature,
                              CodeInit::slot_of("evaluation_interaction_diagram"), code_attrs);
    // _OpenObject must already be on the module, which build's call order provides.
    nb::object open_object = cls(m, "_OpenObject");

    pyclass::ClassBuilder project(m, "ProjectData", {open_object},
                                  "Project data of a checker input: name, number, description, author, date,\n"
                                  "national annex, fatigue check and design working life.");
    // __init__ gets no docstring. _serialize carries the return annotation dict.
    project.def({"__init__", project_init, ProjectInit::signature, nullptr})
        .def({"_serialize", project_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    // bind_methods runs on the finished class so that each method's closure names ProjectData;
    // base_init and base_dict need this to find the next class in the MRO.
    bind_methods(project.finish());

    pyclass::ClassBuilder code(m, "CodeSettings", {open_object},
                               "Design-code settings of the checks. The angles are given in degrees.");
    code.def({"__init__", code_init, CodeInit::signature, nullptr})
        .def({"_serialize", code_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(code.finish());
}

void build_settings_thermal(nb::module_& m) {
    thermal_attrs.resolve();
    thermal_fields.resolve();
    pyclass::check_slot_names("ThermalState.__init__", ThermalInit::signature, ThermalInit::slot_of("expansion"),
                              thermal_attrs);
    // ThermalState derives directly from _OpenObject like the project settings. It is built in its
    // own builder so that it is defined after CheckMember and CheckMember1D.
    pyclass::ClassBuilder thermal(m, "ThermalState", {cls(m, "_OpenObject")}, "Thermal state of a material.");
    thermal.def({"__init__", thermal_init, ThermalInit::signature, nullptr})
        .def({"_serialize", thermal_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(thermal.finish());
}

void build_settings_member(nb::module_& m) {
    setup_attrs.resolve();
    setup_fields.resolve();
    member_data_attrs.resolve();
    member_data_fields.resolve();
    exposure_attrs.resolve();
    exposure_fields.resolve();
    member_data_ec2_fields.resolve();
    // Checks that the twelve switch slots line up with setup_attrs. member_data_ec2_fields has no
    // NameList to check, because its init sets its attributes by name.
    pyclass::check_slot_names("CalculationSetup.__init__", SetupInit::signature, SetupInit::slot_of("uls_response"),
                              setup_attrs);
    pyclass::check_slot_names("ConcreteMemberData.__init__", MemberDataInit::signature,
                              MemberDataInit::slot_of("element"), member_data_attrs);
    pyclass::check_slot_names("ExposureClassesDataEc2.__init__", ExposureInit::signature,
                              ExposureInit::slot_of("carbonation"), exposure_attrs);
    nb::object open_object = cls(m, "_OpenObject");

    pyclass::ClassBuilder setup(m, "CalculationSetup", {open_object},
                                "Switches of the checks to run; a switch left None is not written.");
    setup.def({"__init__", setup_init, SetupInit::signature, nullptr})
        .def({"_serialize", setup_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(setup.finish());

    // The only class here with a second base, ABC, imported into the module by build().
    pyclass::ClassBuilder member_data(m, "ConcreteMemberData", {open_object, m.attr("ABC")},
                                      " Abstract base class of all concrete member data. ");
    // __init__ is registered through def_abstract. ConcreteMemberDataEc2 overrides it and still
    // reaches this body through base_init.
    member_data.def_abstract({"__init__", member_data_init, MemberDataInit::signature, nullptr})
        .def({"_serialize", member_data_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    // The finished class is kept because it is the base of ConcreteMemberDataEc2.
    nb::object member_data_cls = member_data.finish();
    bind_methods(member_data_cls);

    pyclass::ClassBuilder member_data_ec2(m, "ConcreteMemberDataEc2", {member_data_cls},
                                          "Concrete member data of Eurocode 2, with exposure classes.");
    member_data_ec2.def({"__init__", member_data_ec2_init, MemberDataEc2Init::signature, nullptr})
        .def({"_serialize", member_data_ec2_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(member_data_ec2.finish());

    // Built after ConcreteMemberDataEc2, whose __init__ finds this class by name only when called.
    pyclass::ClassBuilder exposure(m, "ExposureClassesDataEc2", {open_object},
                                   "Exposure classes of Eurocode 2; a class left None is not written.");
    exposure.def({"__init__", exposure_init, ExposureInit::signature, nullptr})
        .def({"_serialize", exposure_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(exposure.finish());
}

}  // namespace objects
