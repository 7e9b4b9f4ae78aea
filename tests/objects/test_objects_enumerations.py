"""The enumerations: real enum.Enum subclasses with exactly the listed members and values."""

import enum
import pickle

import pytest

ENUMERATIONS = {
    "NationalAnnex": [("NO_ANNEX", "NoAnnex"), ("DUTCH", "Dutch"), ("BELGIUM", "Belgian")],
    "EvaluationInteractionDiagram": [("NU_MU_MU", 0), ("NU_M_M", 1), ("N_MU_MU", 2)],
    "NoResistanceConcreteTension1d": [("EXTREME", 0), ("SECTION", 1), ("ALWAYS", 2)],
    "TypeSLSCalculation": [("BOTH", 0), ("SHORT_TERM", 1), ("LONG_TERM", 2)],
    "ThermalStateType": [("NONE", 0), ("CODE", 1), ("USER", 5)],
    "ReinfClass": [("A", 0), ("B", 1), ("C", 2)],
    "ReinfType": [("BARS", 0), ("DECOILED_RODS", 1), ("WIRE_FABRICS", 2), ("LATTICE_GIRDERS", 3)],
    "BarSurface": [("SMOOTH", 0), ("RIBBED", 1)],
    "ReinfDiagramType": [("BILINEAR_INCLINED", 0), ("BILINEAR_NOT_INCLINED", 1), ("USER", 2)],
    "ReinfFabrication": [("HOT_ROLLED", 0), ("COLD_WORKED", 1)],
    "ConcDiagramType": [("BILINEAR", 0), ("PARABOLIC", 1), ("USER", 2)],
    "ConcAggregateType": [("QUARTZITE", 0), ("LIMESTONE", 1), ("SANDSTONE", 2), ("BASALT", 3)],
    "ConcCementClass": [("S", 0), ("R", 1), ("N", 2)],
    "MemberType": [("UNDEFINED", 0), ("BEAM", 1), ("COLUMN", 2), ("BEAM_SLAB", 4), ("HOLLOW_CORE_SLAB", 8),
                   ("TWO_WAY_SLAB", 16), ("PLATE", 32), ("WALL", 64)],
    "TwoWaySlabType": [("SLAB", 0), ("WALL", 1), ("DEEP_BEAM", 2), ("SHELL_AS_PLATE", 3), ("SHELL_AS_WALL", 4)],
    "ExposureClassEc2Carbonation": [("XC1", 1), ("XC2", 2), ("XC3", 3), ("XC4", 4)],
    "ExposureClassEc2Chlorides": [("XD1", 1), ("XD2", 2), ("XD3", 3)],
    "ExposureClassEc2ChloridesFromSea": [("XS1", 1), ("XS2", 2), ("XS3", 3)],
    "ExposureClassEc2FreezeAttack": [("XF1", 1), ("XF2", 2), ("XF3", 3), ("XF4", 4)],
    "ExposureClassEc2ChemicalAttack": [("XA1", 1), ("XA2", 2), ("XA3", 3)],
    "ConcreteMaterial": [("C12_15", 1), ("C16_20", 2), ("C20_25", 3), ("C25_30", 4), ("C30_37", 5), ("C35_45", 6),
                         ("C40_50", 7), ("C45_55", 8), ("C50_60", 9), ("C55_67", 10), ("C60_75", 11),
                         ("C70_85", 12), ("C80_95", 13), ("C90_105", 14), ("C100_115", 15)],
    "ReinforcementMaterial": [("B_400A", 1), ("B_500A", 2), ("B_600A", 3), ("B_400B", 4), ("B_500B", 5),
                              ("B_600B", 6), ("B_400C", 7), ("B_500C", 8), ("B_600C", 9), ("B_550A", 10),
                              ("B_550B", 11)],
}


@pytest.mark.parametrize("name, members", sorted(ENUMERATIONS.items()))
def test_enumeration_members_and_values(rcs, name, members):
    cls = getattr(rcs, name)
    assert issubclass(cls, enum.Enum) and type(cls) is type(enum.Enum)
    assert [(m.name, m.value) for m in cls] == members
    for member_name, value in members:
        member = cls[member_name]
        assert cls(value) is member
        assert member == member and hash(member) == hash(cls(value))
        assert member != value  # members are not their plain values
        assert pickle.loads(pickle.dumps(member)) is member


# Anchors of the shape codes: the places where the numbering is fixed.
CROSS_SECTION_ANCHORS = [
    ("ONE_COMPONENT_CSS", 0), ("ROLLED_I", 1), ("ROLLED_DOUBLE_UC", 8), ("ROLLED_DOUBLE_LT", 10),
    ("ROLLED_DOUBLE_LU", 11), ("BOX_FL", 16), ("IW", 23), ("RECT", 27), ("GENERAL", 38), ("SG", 50),
    ("GENERAL_STEEL", 51), ("GENERAL_CONCRETE", 52), ("COMPOSITE_BEAM_BOX", 53), ("COMPOSITE_BEAM_T_LEFT", 66),
    ("COMPOSITE_BEAM_SHAPE_T_T", 75), ("BEAM_SHAPE_I_HAUNCH_CHAMFER", 76), ("BEAM_SHAPE_L_DEGEN", 89),
    ("CHS_PAR", 101), ("UNIQUE_NAME", 1001),
]


@pytest.mark.parametrize("name, value", CROSS_SECTION_ANCHORS)
def test_cross_section_type_anchors(rcs, name, value):
    assert rcs.CrossSectionType[name].value == value


def test_cross_section_type_numbering(rcs):
    members = list(rcs.CrossSectionType)
    values = [m.value for m in members]
    assert len(members) == 91
    # 0 to 89 in declaration order without 9, then the two outliers.
    assert values == [v for v in range(90) if v != 9] + [101, 1001]
    assert 9 not in {m.value for m in members}
    with pytest.raises(ValueError):
        rcs.CrossSectionType(9)


def test_cross_section_type_members_in_declaration_order(rcs):
    names = [m.name for m in rcs.CrossSectionType]
    assert names[:10] == ["ONE_COMPONENT_CSS", "ROLLED_I", "ROLLED_ANGLE", "ROLLED_T", "ROLLED_U", "ROLLED_CHS",
                          "ROLLED_RHS", "ROLLED_DOUBLE_UO", "ROLLED_DOUBLE_UC", "ROLLED_DOUBLE_LT"]
    assert names[names.index("IW"):names.index("IW") + 5] == ["IW", "IWN", "TW", "O", "RECT"]
    assert names[-4:] == ["BEAM_SHAPE_I_Z_DEGEN", "BEAM_SHAPE_L_DEGEN", "CHS_PAR", "UNIQUE_NAME"]
