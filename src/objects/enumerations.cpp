// The enumerations of the checker input (all enum.Enum subclasses), except the
// two material grades, which stand with the material tables.
#include "objects.hpp"

#include <string>
#include <utility>
#include <vector>

namespace objects {

namespace {

using Members = std::vector<std::pair<const char*, nb::object>>;

// Members with integer values.
Members ints(std::initializer_list<std::pair<const char*, long>> src) {
    // Builds the member list in the given order and wraps each value as a Python int. Only the
    // name pointers are kept, which is fine for string literals because they last for the whole
    // program.
    Members out;
    for (auto& [name, value] : src) out.emplace_back(name, nb::int_(value));
    return out;
}

// Shape codes of the checker, in declaration order.  Values count up from 0 in
// this order; code 9 is unused, and the last two codes stand apart.
const char* const kCrossSectionTypes[] = {
    "ONE_COMPONENT_CSS", "ROLLED_I", "ROLLED_ANGLE", "ROLLED_T", "ROLLED_U", "ROLLED_CHS", "ROLLED_RHS",
    "ROLLED_DOUBLE_UO", "ROLLED_DOUBLE_UC",
    // 9 is unused
    "ROLLED_DOUBLE_LT", "ROLLED_DOUBLE_LU", "ROLLED_TI", "ROLLED_I_PAR", "ROLLED_U_PAR", "ROLLED_L_PAR", "BOX_FL",
    "BOX_WEB", "BOX_2I", "BOX_2U", "BOX_2U_2PI", "BOX_2L", "BOX_4L", "IW", "IWN", "TW", "O", "RECT", "IGN", "IGH",
    "TG", "LG", "LG_MIRRORED", "UG", "CHS_G", "ZG", "RHS_G", "OVAL", "GENERAL", "ROLLED_2I", "TRAPEZOID", "TTFH",
    "TWH", "TGREV", "TTFHREV", "TWHREV", "TCHAMFER_1", "TCHAMFER_2", "TT", "TT1", "SG", "GENERAL_STEEL",
    "GENERAL_CONCRETE", "COMPOSITE_BEAM_BOX", "COMPOSITE_BEAM_BOX_1", "COMPOSITE_BEAM_IGEN_T",
    "COMPOSITE_BEAM_L_LEFT", "COMPOSITE_BEAM_PLATE", "COMPOSITE_BEAM_R_RES_T", "COMPOSITE_BEAM_R_RES_T_1",
    "COMPOSITE_BEAM_R_T", "COMPOSITE_BEAM_SHAPE_CHAMF", "COMPOSITE_BEAM_SHAPE_CHAMF_ASYM",
    "COMPOSITE_BEAM_SHAPE_IGEN", "COMPOSITE_BEAM_SHAPE_I_T", "COMPOSITE_BEAM_SHAPE_I_T_ASYM",
    "COMPOSITE_BEAM_T_LEFT", "COMPOSITE_BEAM_TRAPEZOID", "COMPOSITE_BEAM_TRES_T", "COMPOSITE_BEAM_TREV",
    "COMPOSITE_BEAM_TREV_RES_I", "COMPOSITE_BEAM_TREV_RES_I_1", "COMPOSITE_BEAM_TREV_RES_R",
    "COMPOSITE_BEAM_TREV_RES_R_1", "COMPOSITE_BEAM_TREV_T", "COMPOSITE_BEAM_SHAPE_T_T",
    "BEAM_SHAPE_I_HAUNCH_CHAMFER", "BEAM_SHAPE_I_HAUNCH_CHAMFER_ASYM", "BEAM_SHAPE_REV_U", "BEAM_SHAPE_BOX",
    "BEAM_SHAPE_BOX_1", "BEAM_SHAPE_TREV_CHAMFER_HAUNCH_S", "BEAM_SHAPE_TREV_CHAMFER_HAUNCH_D",
    "BEAM_SHAPE_IREV_DEGEN", "BEAM_SHAPE_IREV_DEGEN_ADD", "BEAM_SHAPE_TREV_DEGEN", "BEAM_SHAPE_TREV_DEGEN_ADD",
    "BEAM_SHAPE_Z_DEGEN", "BEAM_SHAPE_I_Z_DEGEN", "BEAM_SHAPE_L_DEGEN"};

// Numbers the table entries by position but skips 9. The first nine names get 0 to 8. When
// ROLLED_DOUBLE_LT comes up, value is 9, so it is bumped to 10, and every later name is one above
// its table index. The two codes that stand apart are appended afterwards with fixed values.
Members cross_section_types() {
    Members out;
    long value = 0;
    for (const char* name : kCrossSectionTypes) {
        // Tested on every pass but fires only once, since value only grows. Adding or removing a
        // name before ROLLED_DOUBLE_LT changes which name meets the skip, and that renumbers every
        // later code.
        if (value == 9) ++value;
        out.emplace_back(name, nb::int_(value++));
    }
    // Fixed values rather than counted ones, so they stay the same when names are added to the
    // table. The counted codes end well below 101.
    out.emplace_back("CHS_PAR", nb::int_(101));
    out.emplace_back("UNIQUE_NAME", nb::int_(1001));
    return out;
}

}  // namespace

// Registers each input enumeration on the module through pyclass::make_enum, passing name and
// value pairs in declaration order. CrossSectionType is the only one whose values are computed
// rather than written out.
void build_enums(nb::module_& m) {
    // The only enumeration here with string values, and the member name differs from its value:
    // BELGIUM carries "Belgian".
    pyclass::make_enum(m, "NationalAnnex",
                       {{"NO_ANNEX", nb::str("NoAnnex")}, {"DUTCH", nb::str("Dutch")}, {"BELGIUM", nb::str("Belgian")}});
    pyclass::make_enum(m, "EvaluationInteractionDiagram", ints({{"NU_MU_MU", 0}, {"NU_M_M", 1}, {"N_MU_MU", 2}}));
    pyclass::make_enum(m, "NoResistanceConcreteTension1d", ints({{"EXTREME", 0}, {"SECTION", 1}, {"ALWAYS", 2}}));
    pyclass::make_enum(m, "TypeSLSCalculation", ints({{"BOTH", 0}, {"SHORT_TERM", 1}, {"LONG_TERM", 2}}));
    // Values are not consecutive: after CODE at 1, USER jumps to 5.
    pyclass::make_enum(m, "ThermalStateType", ints({{"NONE", 0}, {"CODE", 1}, {"USER", 5}}));
    pyclass::make_enum(m, "ReinfClass", ints({{"A", 0}, {"B", 1}, {"C", 2}}));
    pyclass::make_enum(m, "ReinfType",
                       ints({{"BARS", 0}, {"DECOILED_RODS", 1}, {"WIRE_FABRICS", 2}, {"LATTICE_GIRDERS", 3}}));
    pyclass::make_enum(m, "BarSurface", ints({{"SMOOTH", 0}, {"RIBBED", 1}}));
    pyclass::make_enum(m, "ReinfDiagramType",
                       ints({{"BILINEAR_INCLINED", 0}, {"BILINEAR_NOT_INCLINED", 1}, {"USER", 2}}));
    pyclass::make_enum(m, "ReinfFabrication", ints({{"HOT_ROLLED", 0}, {"COLD_WORKED", 1}}));
    pyclass::make_enum(m, "ConcDiagramType", ints({{"BILINEAR", 0}, {"PARABOLIC", 1}, {"USER", 2}}));
    pyclass::make_enum(m, "ConcAggregateType",
                       ints({{"QUARTZITE", 0}, {"LIMESTONE", 1}, {"SANDSTONE", 2}, {"BASALT", 3}}));
    pyclass::make_enum(m, "ConcCementClass", ints({{"S", 0}, {"R", 1}, {"N", 2}}));
    // Every value except UNDEFINED at 0 is a power of two, so each type has its own bit; for
    // example, BEAM_SLAB at 4 is bit 2.
    pyclass::make_enum(m, "MemberType",
                       ints({{"UNDEFINED", 0},
                             {"BEAM", 1},
                             {"COLUMN", 2},
                             {"BEAM_SLAB", 4},
                             {"HOLLOW_CORE_SLAB", 8},
                             {"TWO_WAY_SLAB", 16},
                             {"PLATE", 32},
                             {"WALL", 64}}));
    pyclass::make_enum(
        m, "TwoWaySlabType",
        ints({{"SLAB", 0}, {"WALL", 1}, {"DEEP_BEAM", 2}, {"SHELL_AS_PLATE", 3}, {"SHELL_AS_WALL", 4}}));
    // Each exposure class starts at 1 and its value matches the digit in its name, so XC3 has
    // value 3 and no member has value 0.
    pyclass::make_enum(m, "ExposureClassEc2Carbonation", ints({{"XC1", 1}, {"XC2", 2}, {"XC3", 3}, {"XC4", 4}}));
    pyclass::make_enum(m, "ExposureClassEc2Chlorides", ints({{"XD1", 1}, {"XD2", 2}, {"XD3", 3}}));
    pyclass::make_enum(m, "ExposureClassEc2ChloridesFromSea", ints({{"XS1", 1}, {"XS2", 2}, {"XS3", 3}}));
    pyclass::make_enum(m, "ExposureClassEc2FreezeAttack", ints({{"XF1", 1}, {"XF2", 2}, {"XF3", 3}, {"XF4", 4}}));
    pyclass::make_enum(m, "ExposureClassEc2ChemicalAttack", ints({{"XA1", 1}, {"XA2", 2}, {"XA3", 3}}));
    // Registered last, from the list that cross_section_types generates.
    pyclass::make_enum(m, "CrossSectionType", cross_section_types());
}

}  // namespace objects
