// Materials: the grade enumerations with their name and property tables, the
// abstract material bases, the Eurocode 2 reinforcement and concrete materials
// and the grade-dependent concrete parameters.
#include "objects.hpp"

namespace objects {

using pyclass::check;

namespace {

// ---------------------------------------------------------------- grades and tables

struct ConcreteGrade {
    // Identifier of the ConcreteMaterial member. The display name in name cannot serve here
    // because of its slash.
    const char* member;
    // Written out explicitly rather than counted, so the enum value does not depend on the
    // position in the table.
    long value;
    const char* name;
    // Equals the first number of the grade name, so C25/30 gives 25.0. It is published as a float
    // under the key fck.
    double fck;
};

const ConcreteGrade kConcreteGrades[] = {
    {"C12_15", 1, "C12/15", 12.0},      {"C16_20", 2, "C16/20", 16.0},    {"C20_25", 3, "C20/25", 20.0},
    {"C25_30", 4, "C25/30", 25.0},      {"C30_37", 5, "C30/37", 30.0},    {"C35_45", 6, "C35/45", 35.0},
    {"C40_50", 7, "C40/50", 40.0},      {"C45_55", 8, "C45/55", 45.0},    {"C50_60", 9, "C50/60", 50.0},
    {"C55_67", 10, "C55/67", 55.0},     {"C60_75", 11, "C60/75", 60.0},   {"C70_85", 12, "C70/85", 70.0},
    {"C80_95", 13, "C80/95", 80.0},     {"C90_105", 14, "C90/105", 90.0}, {"C100_115", 15, "C100/115", 100.0},
};

// Ductility classes of reinforcement: minimum ratio ftk/fyk and minimum strain
// at maximum force (in hundredths of a percent).
struct Ductility {
    // Published as a float; class B, for example, gives 1.08.
    double ftk_by_fyk;
    // An integer in hundredths of a percent, so class B's 500 stands for 5.00 %. It is published
    // as an int.
    long epsuk;
};
// The three classes are copied into the grade table by value, so all grades of one class carry
// identical ductility numbers.
constexpr Ductility kClassA{1.05, 250};
constexpr Ductility kClassB{1.08, 500};
constexpr Ductility kClassC{1.15, 750};

struct ReinforcementGrade {
    const char* member;
    long value;
    const char* name;
    // Taken from the grade name, so B 500B gives 500. It is published as an int, while concrete
    // fck is a float.
    long fyk;
    Ductility ductility;
};

// The 550 grades carry values 10 and 11 and sit after B_600C. Member order and values therefore
// follow this table, not strength.
const ReinforcementGrade kReinforcementGrades[] = {
    {"B_400A", 1, "B 400A", 400, kClassA}, {"B_500A", 2, "B 500A", 500, kClassA},
    {"B_600A", 3, "B 600A", 600, kClassA}, {"B_400B", 4, "B 400B", 400, kClassB},
    {"B_500B", 5, "B 500B", 500, kClassB}, {"B_600B", 6, "B 600B", 600, kClassB},
    {"B_400C", 7, "B 400C", 400, kClassC}, {"B_500C", 8, "B 500C", 500, kClassC},
    {"B_600C", 9, "B 600C", 600, kClassC}, {"B_550A", 10, "B 550A", 550, kClassA},
    {"B_550B", 11, "B 550B", 550, kClassB},
};

// Creates the two grade enums from the tables. It then fills two module attributes,
// _MATERIAL_NAMES and _MATERIAL_PROPERTIES, keyed by the enum member objects. Both grade families
// share these two dicts. Each value is a fresh small dict: fck for concrete, and fyk, ftk_by_fyk
// and epsuk for reinforcement.
void build_grades(nb::module_& m) {
    std::vector<std::pair<const char*, nb::object>> concrete, reinforcement;
    // Members are created in table order, each with its explicit value.
    for (const ConcreteGrade& g : kConcreteGrades) concrete.emplace_back(g.member, nb::int_(g.value));
    for (const ReinforcementGrade& g : kReinforcementGrades) reinforcement.emplace_back(g.member, nb::int_(g.value));
    nb::object concrete_enum = pyclass::make_enum(m, "ConcreteMaterial", concrete);
    nb::object reinforcement_enum = pyclass::make_enum(m, "ReinforcementMaterial", reinforcement);

    nb::dict material_names, material_properties;
    for (const ConcreteGrade& g : kConcreteGrades) {
        // Fetched back from the enum just created, so the dict key is the member object rather
        // than the raw integer.
        nb::object member = concrete_enum.attr(g.member);
        nb::dict name;
        name["name"] = nb::str(g.name);
        material_names[member] = name;
        nb::dict props;
        props["fck"] = nb::float_(g.fck);
        material_properties[member] = props;
    }
    for (const ReinforcementGrade& g : kReinforcementGrades) {
        nb::object member = reinforcement_enum.attr(g.member);
        nb::dict name;
        name["name"] = nb::str(g.name);
        material_names[member] = name;
        nb::dict props;
        // fyk and epsuk go out as ints and ftk_by_fyk as a float, following the field types of the
        // table.
        props["fyk"] = nb::int_(g.fyk);
        props["ftk_by_fyk"] = nb::float_(g.ductility.ftk_by_fyk);
        props["epsuk"] = nb::int_(g.ductility.epsuk);
        material_properties[member] = props;
    }
    m.attr("_MATERIAL_NAMES") = material_names;
    m.attr("_MATERIAL_PROPERTIES") = material_properties;
}

// ---------------------------------------------------------------- material classes

// The twelve arguments every material takes, after self.
#define OBJECTS_COMMON_MATERIAL_PARAMS                                                                              \
    "id_: int, name: str, e_modulus: float, g_modulus: float, poisson: float, unit_mass: float, "                   \
    "specific_heat: float, thermal_expansion: float, thermal_conductivity: float, is_default: bool, "               \
    "order_in_code: int, thermal_state: ThermalState"
// Must equal the number of parameters in the macro string. The static_assert counts them at
// compile time, so editing the macro without this count fails the build. The init functions use
// this count to size the slice they forward to base_init.
constexpr size_t kCommonCount = 12;
static_assert(pyclass::params_detail::count_params(OBJECTS_COMMON_MATERIAL_PARAMS) == kCommonCount);

// Eleven names, one for each common parameter after id_, in parameter order. id_ is not stored
// here; material_init hands it to base_init instead.
NameList material_attrs{"_name",         "_e_modulus",         "_g_modulus",            "_poisson",
                        "_unit_mass",    "_specific_heat",     "_thermal_expansion",    "_thermal_conductivity",
                        "_is_default",   "_order_in_code",     "_thermal_state"};

// Pairs each stored attribute with the key _serialize writes. Here the key is the attribute name
// without its leading underscore.
FieldList material_fields{{"_name", "name"},
                          {"_e_modulus", "e_modulus"},
                          {"_g_modulus", "g_modulus"},
                          {"_poisson", "poisson"},
                          {"_unit_mass", "unit_mass"},
                          {"_specific_heat", "specific_heat"},
                          {"_thermal_expansion", "thermal_expansion"},
                          {"_thermal_conductivity", "thermal_conductivity"},
                          {"_is_default", "is_default"},
                          {"_order_in_code", "order_in_code"},
                          {"_thermal_state", "thermal_state"}};

// MaterialInit gives material_init named access such as p.self and p.id_, and gives slot positions
// through slot_of. build_materials passes its signature to check_slot_names alongside
// material_attrs.
PYCLASS_PARAMS(MaterialInit, "self, " OBJECTS_COMMON_MATERIAL_PARAMS, self, id_, name, e_modulus, g_modulus, poisson,
               unit_mass, specific_heat, thermal_expansion, thermal_conductivity, is_default, order_in_code,
               thermal_state);

// Passes only id_ to base_init, then stores the remaining eleven arguments into material_attrs,
// starting at the slot of name. It returns None, as a Python __init__ must.
nb::object material_init(Function& fn, Args a) {
    const MaterialInit p(a);
    base_init(fn, p.self, {p.id_});
    store(p.self, material_attrs, a, MaterialInit::slot_of("name"));
    return nb::none();
}

// Writes only the keys listed in material_fields.
nb::object material_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), material_fields);
}

// MatReinforcement
NameList reinforcement_attrs{"_bar_surface"};
FieldList reinforcement_fields{{"_bar_surface", "bar_surface"}};

PYCLASS_PARAMS(ReinforcementInit, "self, " OBJECTS_COMMON_MATERIAL_PARAMS ", bar_surface: BarSurface", self, id_, name,
               e_modulus, g_modulus, poisson, unit_mass, specific_heat, thermal_expansion, thermal_conductivity,
               is_default, order_in_code, thermal_state, bar_surface);

// Forwards the twelve common arguments to base_init, then stores bar_surface, the one argument
// after them.
nb::object reinforcement_init(Function& fn, Args a) {
    const ReinforcementInit p(a);
    // a + slot_of("id_") points at the first common argument. kCommonCount ends the forwarded
    // slice just before bar_surface.
    base_init(fn, p.self, a + ReinforcementInit::slot_of("id_"), kCommonCount);
    store(p.self, reinforcement_attrs, a, ReinforcementInit::slot_of("bar_surface"));
    return nb::none();
}

nb::object reinforcement_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), reinforcement_fields);
}

// MatReinforcementEc2
NameList reinforcement_ec2_attrs{"_fyk",   "_ftk_by_fyk", "_epsuk",       "_ftk",
                                 "_class", "_type",       "_fabrication", "_diagram_type"};
// The attribute _class is written under the key class, while the parameter is named class_,
// because class is a Python keyword.
FieldList reinforcement_ec2_fields{{"_fyk", "fyk"},     {"_ftk_by_fyk", "ftk_by_fyk"},
                                   {"_epsuk", "epsuk"}, {"_ftk", "ftk"},
                                   {"_class", "class"}, {"_type", "type"},
                                   {"_fabrication", "fabrication"}, {"_diagram_type", "diagram_type"}};

PYCLASS_PARAMS(ReinforcementEc2Init,
               "self, " OBJECTS_COMMON_MATERIAL_PARAMS
               ", bar_surface: BarSurface, fyk: float, ftk_by_fyk: float, epsuk: float, ftk: float, "
               "class_: ReinfClass, type_: ReinfType, fabrication: ReinfFabrication, diagram_type: ReinfDiagramType",
               self, id_, name, e_modulus, g_modulus, poisson, unit_mass, specific_heat, thermal_expansion,
               thermal_conductivity, is_default, order_in_code, thermal_state, bar_surface, fyk, ftk_by_fyk, epsuk, ftk,
               class_, type_, fabrication, diagram_type);

// Forwards thirteen arguments and stores the eight Eurocode fields into reinforcement_ec2_attrs,
// whose order matches the parameters from fyk onwards.
nb::object reinforcement_ec2_init(Function& fn, Args a) {
    const ReinforcementEc2Init p(a);
    // The common parameters and bar_surface go to MatReinforcement.
    base_init(fn, p.self, a + ReinforcementEc2Init::slot_of("id_"), kCommonCount + 1);
    // fyk is the first argument after bar_surface, so this run ends at diagram_type, the last
    // parameter.
    store(p.self, reinforcement_ec2_attrs, a, ReinforcementEc2Init::slot_of("fyk"));
    return nb::none();
}

nb::object reinforcement_ec2_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), reinforcement_ec2_fields);
}

// Exactly the common parameters: MatConcrete adds none of its own.
PYCLASS_PARAMS(ConcreteInit, "self, " OBJECTS_COMMON_MATERIAL_PARAMS, self, id_, name, e_modulus, g_modulus, poisson,
               unit_mass, specific_heat, thermal_expansion, thermal_conductivity, is_default, order_in_code,
               thermal_state);

// MatConcrete
nb::object concrete_init(Function& fn, Args a) {
    // Forwards all twelve common arguments to base_init and stores nothing itself. For that reason
    // build_materials runs no check_slot_names for it.
    const ConcreteInit p(a);
    base_init(fn, p.self, a + ConcreteInit::slot_of("id_"), kCommonCount);
    return nb::none();
}

// MatConcreteEc2
NameList concrete_ec2_attrs{"_fck",          "_stone_diameter", "_cement_class",           "_aggregate_type",
                            "_diagram_type", "_silica_fume",    "_plain_concrete_diagram", "_dep_params"};
FieldList concrete_ec2_fields{{"_fck", "fck"},
                              {"_stone_diameter", "stone_diameter"},
                              {"_cement_class", "cement_class"},
                              {"_aggregate_type", "aggregate_type"},
                              {"_diagram_type", "diagram_type"},
                              {"_silica_fume", "silica_fume"},
                              {"_plain_concrete_diagram", "plain_concrete_diagram"},
                              {"_dep_params", "dep_params"}};

// dep_params is the only parameter with a default, so when a caller omits it, _dep_params may hold
// None.
PYCLASS_PARAMS(ConcreteEc2Init,
               "self, " OBJECTS_COMMON_MATERIAL_PARAMS
               ", fck: float, stone_diameter: float, cement_class: ConcCementClass, "
               "aggregate_type: ConcAggregateType, diagram_type: ConcDiagramType, silica_fume: bool, "
               "plain_concrete_diagram: bool, dep_params: ConcDependentParams = None",
               self, id_, name, e_modulus, g_modulus, poisson, unit_mass, specific_heat, thermal_expansion,
               thermal_conductivity, is_default, order_in_code, thermal_state, fck, stone_diameter, cement_class,
               aggregate_type, diagram_type, silica_fume, plain_concrete_diagram, dep_params);

// Forwards the twelve common arguments to base_init, then stores the eight concrete fields, from
// fck through dep_params.
nb::object concrete_ec2_init(Function& fn, Args a) {
    const ConcreteEc2Init p(a);
    base_init(fn, p.self, a + ConcreteEc2Init::slot_of("id_"), kCommonCount);
    store(p.self, concrete_ec2_attrs, a, ConcreteEc2Init::slot_of("fck"));
    return nb::none();
}

nb::object concrete_ec2_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), concrete_ec2_fields);
}

// ConcDependentParams: the checker's names are capitalised.
NameList dep_params_attrs{"_E_cm",    "_eps_c1",  "_eps_c2",     "_eps_c3",     "_eps_cu1",   "_eps_cu2",
                          "_eps_cu3", "_F_ctm",   "_F_ctk_0_05", "_F_ctk_0_95", "_n_factor",  "_F_cm"};
// Output keys drop the underscores and are capitalised, so _eps_cu1 becomes Epscu1 and _n_factor
// becomes NFactor. Key and attribute cannot be derived from each other, which is why each pair is
// spelled out.
FieldList dep_params_fields{{"_E_cm", "Ecm"},           {"_eps_c1", "Epsc1"},         {"_eps_c2", "Epsc2"},
                            {"_eps_c3", "Epsc3"},       {"_eps_cu1", "Epscu1"},       {"_eps_cu2", "Epscu2"},
                            {"_eps_cu3", "Epscu3"},     {"_F_ctm", "Fctm"},           {"_F_ctk_0_05", "Fctk_0_05"},
                            {"_F_ctk_0_95", "Fctk_0_95"}, {"_n_factor", "NFactor"},   {"_F_cm", "Fcm"}};

PYCLASS_PARAMS(DepParamsInit,
               "self, E_cm: float, eps_c1: float, eps_c2: float, eps_c3: float, eps_cu1: float, eps_cu2: float, "
               "eps_cu3: float, F_ctm: float, F_ctk_0_05: float, F_ctk_0_95: float, n_factor: float, F_cm: float",
               self, E_cm, eps_c1, eps_c2, eps_c3, eps_cu1, eps_cu2, eps_cu3, F_ctm, F_ctk_0_05, F_ctk_0_95, n_factor,
               F_cm);

// Hands no arguments to base_init, since this object has no id, then stores all twelve parameters
// starting at E_cm.
nb::object dep_params_init(Function& fn, Args a) {
    const DepParamsInit p(a);
    base_init(fn, p.self, {});
    store(p.self, dep_params_attrs, a, DepParamsInit::slot_of("E_cm"));
    return nb::none();
}

nb::object dep_params_serialize(Function& fn, Args a) {
    const pyclass::SelfOnly p(a);
    return serialize_fields(fn, p.self.ptr(), dep_params_fields);
}

// One docstring shared by every _serialize registered below.
const char* const kSerializeDoc = "Return the dictionary of this object's input keys.";

}  // namespace

// Resolves the attribute and field lists, checks each stored attribute list against its __init__
// signature, and builds the grade enums. It then creates the classes parents first, because each
// child receives its parent's finished class object as a base.
void build_materials(nb::module_& m) {
    // Resolved before check_slot_names reads the lists and before any class exists that could call
    // the init or serialize functions.
    for (NameList* l : {&material_attrs, &reinforcement_attrs, &reinforcement_ec2_attrs, &concrete_ec2_attrs,
                        &dep_params_attrs})
        l->resolve();
    for (FieldList* l : {&material_fields, &reinforcement_fields, &reinforcement_ec2_fields, &concrete_ec2_fields,
                         &dep_params_fields})
        l->resolve();
    // Each check pairs a signature with the slot where its stored run begins and the attribute
    // list filled from it. A list out of step with the parameter order is therefore caught here,
    // when the module is built.
    pyclass::check_slot_names("_Material.__init__", MaterialInit::signature, MaterialInit::slot_of("name"),
                              material_attrs);
    pyclass::check_slot_names("MatReinforcement.__init__", ReinforcementInit::signature,
                              ReinforcementInit::slot_of("bar_surface"), reinforcement_attrs);
    pyclass::check_slot_names("MatReinforcementEc2.__init__", ReinforcementEc2Init::signature,
                              ReinforcementEc2Init::slot_of("fyk"), reinforcement_ec2_attrs);
    pyclass::check_slot_names("MatConcreteEc2.__init__", ConcreteEc2Init::signature, ConcreteEc2Init::slot_of("fck"),
                              concrete_ec2_attrs);
    pyclass::check_slot_names("ConcDependentParams.__init__", DepParamsInit::signature, DepParamsInit::slot_of("E_cm"),
                              dep_params_attrs);

    build_grades(m);
    // ABC must already be an attribute of the module. It is added as an explicit base only for
    // _Material, MatReinforcement and MatConcrete.
    nb::object abc_base = m.attr("ABC");

    pyclass::ClassBuilder material(m, "_Material", {cls(m, "_OpenElementId"), abc_base},
                                  " Abstract base class of all materials. ");
    // __init__ is registered as abstract here and on MatReinforcement and MatConcrete. Among these
    // classes, only MatReinforcementEc2, MatConcreteEc2 and ConcDependentParams register a plain
    // __init__.
    material.def_abstract({"__init__", material_init, MaterialInit::signature, nullptr, "None"})
        .def({"_serialize", material_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    nb::object material_cls = material.finish();
    // Applied to each class right after finish, before that class is used as a base for the next
    // one.
    bind_methods(material_cls);

    pyclass::ClassBuilder reinforcement(m, "MatReinforcement", {material_cls, abc_base},
                                        " Abstract base class of all material reinforcements. ");
    reinforcement.def_abstract({"__init__", reinforcement_init, ReinforcementInit::signature, nullptr})
        .def({"_serialize", reinforcement_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    nb::object reinforcement_cls = reinforcement.finish();
    bind_methods(reinforcement_cls);

    pyclass::ClassBuilder reinforcement_ec2(m, "MatReinforcementEc2", {reinforcement_cls},
                                            "Reinforcement material of Eurocode 2.");
    reinforcement_ec2.def({"__init__", reinforcement_ec2_init, ReinforcementEc2Init::signature, nullptr})
        .def({"_serialize", reinforcement_ec2_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(reinforcement_ec2.finish());

    pyclass::ClassBuilder concrete(m, "MatConcrete", {material_cls, abc_base},
                                   " Abstract base class of all concrete materials. ");
    // MatConcrete registers no _serialize of its own, so Python attribute lookup on it falls
    // through to _Material's.
    concrete.def_abstract({"__init__", concrete_init, ConcreteInit::signature, nullptr});
    nb::object concrete_cls = concrete.finish();
    bind_methods(concrete_cls);

    // Built before MatConcreteEc2, whose dep_params parameter is annotated with this class. Its
    // base is _OpenObject rather than _OpenElementId, and dep_params_init passes no id to
    // base_init.
    pyclass::ClassBuilder dep_params(m, "ConcDependentParams", {cls(m, "_OpenObject")},
                                     "Grade-dependent parameters of a concrete material.");
    dep_params.def({"__init__", dep_params_init, DepParamsInit::signature, nullptr})
        .def({"_serialize", dep_params_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(dep_params.finish());

    // MatConcrete is its only listed base; ABC reaches it through MatConcrete's bases.
    pyclass::ClassBuilder concrete_ec2(m, "MatConcreteEc2", {concrete_cls}, "Concrete material of Eurocode 2.");
    concrete_ec2.def({"__init__", concrete_ec2_init, ConcreteEc2Init::signature, nullptr})
        .def({"_serialize", concrete_ec2_serialize, pyclass::SelfOnly::signature, kSerializeDoc, "dict"});
    bind_methods(concrete_ec2.finish());
}

}  // namespace objects
