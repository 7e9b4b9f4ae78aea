// Module initialisation of plinth.external.idea_rcs.objects: standard-library
// imports, the enumerations, then the classes in the order a Python module
// would define them, and the exported names.
#include "objects.hpp"

namespace objects {

namespace {

// Becomes the module's __doc__; NB_MODULE assigns it before build() runs.
const char* const kModuleDoc =
    "Object model of the input of the reinforced cross-section checker.\n\n"
    "Build project data, code settings, materials, cross-sections with their reinforcement, check\n"
    "members and check sections with their loading; every object turns itself into a nested\n"
    "dictionary with ``_serialize()``, from which the checker's input file is written.";

// Published, in this order, as __all__. build() checks that each name exists on the module after
// all builders have run, so a name listed here but never defined makes the import fail.
const char* const kExported[] = {
    "BarSurface", "CalculationSetup", "CheckMember", "CheckMember1D", "CheckSection", "CheckSectionExtreme",
    "CodeSettings", "ConcAggregateType", "ConcCementClass", "ConcDependentParams", "ConcDiagramType",
    "ConcreteMaterial", "ConcreteMemberDataEc2", "CrossSection", "CrossSectionComponent", "CrossSectionParameter",
    "CrossSectionType", "EvaluationInteractionDiagram", "ExposureClassEc2Carbonation",
    "ExposureClassEc2ChemicalAttack", "ExposureClassEc2Chlorides", "ExposureClassEc2ChloridesFromSea",
    "ExposureClassEc2FreezeAttack", "ExposureClassesDataEc2", "FatigueLoading", "LoadingSLS", "LoadingULS",
    "MatConcrete", "MatConcreteEc2", "MatReinforcement", "MatReinforcementEc2", "MemberType", "NationalAnnex",
    "NoResistanceConcreteTension1d", "ProjectData", "ReinfClass", "ReinfDiagramType", "ReinfFabrication",
    "ReinfType", "ReinforcedBar", "ReinforcedCrossSection", "ReinforcementMaterial", "ResultOfInternalForces",
    "StandardCheckSection", "StandardCheckSectionExtreme", "Stirrup", "ThermalState", "ThermalStateType",
    "TwoWaySlabType", "TypeSLSCalculation"};

// Copies each named attribute of the imported module onto m under the same name. A name the module
// lacks fails at mod.attr(n) and aborts the import.
void import_into(nb::module_& m, const char* module, std::initializer_list<const char*> names_) {
    nb::object mod = nb::module_::import_(module);
    for (const char* n : names_) m.attr(n) = mod.attr(n);
}

void build(nb::module_& m) {
    // pyclass and the interned names in names:: are set up before any builder runs, because the
    // builders and the bodies they install rely on them.
    pyclass::init(m);
    init_names();

    // Only the standard library; these names also serve the annotations.
    import_into(m, "abc", {"ABC", "abstractmethod"});
    // datetime and math go in as whole modules because the signature strings write dotted names
    // such as datetime.date.
    m.attr("datetime") = nb::module_::import_("datetime");
    import_into(m, "enum", {"Enum"});
    m.attr("math") = nb::module_::import_("math");
    import_into(m, "typing", {"List", "Literal", "Optional", "Sequence", "Tuple", "Union"});

    // Builders run in dependency order. Each later builder fetches classes made by earlier ones
    // from m, for example _OpenObject through cls(m, ...), so reordering these calls can break the
    // build.
    build_enums(m);
    build_base(m);
    build_settings_project(m);
    build_check_members(m);
    build_settings_thermal(m);
    build_materials(m);
    build_cross_sections(m);
    build_checks(m);
    build_settings_member(m);

    // The exports are checked before __all__ is set, so a missing class raises SystemError and
    // never yields a partial __all__.
    nb::list exported;
    for (const char* n : kExported) {
        if (!nb::hasattr(m, n)) pyclass::raise(PyExc_SystemError, std::string("missing export: ") + n);
        exported.append(nb::str(n));
    }
    m.attr("__all__") = exported;
}

}  // namespace

}  // namespace objects

// NB_MODULE defines the extension's init function for the module named objects.
NB_MODULE(objects, m) {
    m.doc() = objects::kModuleDoc;
    objects::build(m);
}
