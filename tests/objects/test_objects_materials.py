"""Material tables, material classes and the grade-dependent concrete parameters."""

import pytest

CONCRETE_NAMES = ["C12/15", "C16/20", "C20/25", "C25/30", "C30/37", "C35/45", "C40/50", "C45/55", "C50/60",
                  "C55/67", "C60/75", "C70/85", "C80/95", "C90/105", "C100/115"]
CONCRETE_FCK = [12.0, 16.0, 20.0, 25.0, 30.0, 35.0, 40.0, 45.0, 50.0, 55.0, 60.0, 70.0, 80.0, 90.0, 100.0]
REINFORCEMENT = [  # member, display name, fyk, ftk_by_fyk, epsuk
    ("B_400A", "B 400A", 400, 1.05, 250), ("B_500A", "B 500A", 500, 1.05, 250), ("B_600A", "B 600A", 600, 1.05, 250),
    ("B_400B", "B 400B", 400, 1.08, 500), ("B_500B", "B 500B", 500, 1.08, 500), ("B_600B", "B 600B", 600, 1.08, 500),
    ("B_400C", "B 400C", 400, 1.15, 750), ("B_500C", "B 500C", 500, 1.15, 750), ("B_600C", "B 600C", 600, 1.15, 750),
    ("B_550A", "B 550A", 550, 1.05, 250), ("B_550B", "B 550B", 550, 1.08, 500),
]

COMMON_KEYS = ["id", "name", "e_modulus", "g_modulus", "poisson", "unit_mass", "specific_heat", "thermal_expansion",
               "thermal_conductivity", "is_default", "order_in_code", "thermal_state"]


def test_material_tables_have_both_grades_in_member_order(rcs):
    expected = list(rcs.ConcreteMaterial) + list(rcs.ReinforcementMaterial)
    assert list(rcs._MATERIAL_NAMES) == expected
    assert list(rcs._MATERIAL_PROPERTIES) == expected


@pytest.mark.parametrize("index", range(15))
def test_concrete_grade_tables(rcs, index):
    member = list(rcs.ConcreteMaterial)[index]
    assert rcs._MATERIAL_NAMES[member] == {"name": CONCRETE_NAMES[index]}
    props = rcs._MATERIAL_PROPERTIES[member]
    assert props == {"fck": CONCRETE_FCK[index]} and type(props["fck"]) is float


@pytest.mark.parametrize("member, name, fyk, ratio, epsuk", REINFORCEMENT)
def test_reinforcement_grade_tables(rcs, member, name, fyk, ratio, epsuk):
    grade = rcs.ReinforcementMaterial[member]
    assert rcs._MATERIAL_NAMES[grade] == {"name": name}
    props = rcs._MATERIAL_PROPERTIES[grade]
    assert list(props.items()) == [("fyk", fyk), ("ftk_by_fyk", ratio), ("epsuk", epsuk)]
    assert [type(v) for v in props.values()] == [int, float, int]


def test_reinforcement_material_serialises_class_and_type_after_ftk(rcs, steel, thermal):
    d = steel._serialize()
    assert list(d) == COMMON_KEYS + ["bar_surface", "fyk", "ftk_by_fyk", "epsuk", "ftk", "class", "type",
                                     "fabrication", "diagram_type"]
    assert d["id"] == 22 and d["name"] == "B 500B" and d["thermal_state"] is thermal
    assert d["class"] is rcs.ReinfClass.B and d["type"] is rcs.ReinfType.BARS
    assert d["bar_surface"] is rcs.BarSurface.RIBBED and d["ftk"] == 540.0
    assert vars(steel)["_class"] is rcs.ReinfClass.B and vars(steel)["_type"] is rcs.ReinfType.BARS


def test_concrete_material_key_order_and_missing_dependent_parameters(rcs, concrete):
    d = concrete._serialize()
    assert list(d) == COMMON_KEYS + ["fck", "stone_diameter", "cement_class", "aggregate_type", "diagram_type",
                                     "silica_fume", "plain_concrete_diagram", "dep_params"]
    assert d["dep_params"] is None
    assert d["cement_class"] is rcs.ConcCementClass.R


def test_concrete_material_holds_its_dependent_parameters(rcs, thermal, material_args):
    params = rcs.ConcDependentParams(33000.0, 2.2, 2.0, 1.75, 3.5, 3.5, 3.5, 2.9, 2.0, 3.8, 2.0, 38.0)
    mat = rcs.MatConcreteEc2(*material_args(1, "C", thermal), 30.0, 16.0, rcs.ConcCementClass.N,
                             rcs.ConcAggregateType.BASALT, rcs.ConcDiagramType.BILINEAR, True, True,
                             dep_params=params)
    assert mat._serialize()["dep_params"] is params


def test_dependent_parameters_use_the_checkers_names(rcs):
    values = [float(i) for i in range(1, 13)]
    d = rcs.ConcDependentParams(*values)._serialize()
    assert list(d.items()) == list(zip(["Ecm", "Epsc1", "Epsc2", "Epsc3", "Epscu1", "Epscu2", "Epscu3", "Fctm",
                                        "Fctk_0_05", "Fctk_0_95", "NFactor", "Fcm"], values))


def test_material_stores_private_attributes_in_constructor_order(rcs, steel):
    assert list(vars(steel)) == ["_id", "_name", "_e_modulus", "_g_modulus", "_poisson", "_unit_mass",
                                 "_specific_heat", "_thermal_expansion", "_thermal_conductivity", "_is_default",
                                 "_order_in_code", "_thermal_state", "_bar_surface", "_fyk", "_ftk_by_fyk",
                                 "_epsuk", "_ftk", "_class", "_type", "_fabrication", "_diagram_type"]
    assert steel.id == 22


def test_values_are_serialised_exactly_as_given(rcs, material_args):
    # No checks and no unit conversion: odd values pass through unchanged.
    marker = object()
    mat = rcs.MatConcreteEc2(*material_args("x", marker, None), "30", None, 1, 2, 3, "no", 0)
    d = mat._serialize()
    assert d["id"] == "x" and d["name"] is marker and d["thermal_state"] is None
    assert d["fck"] == "30" and d["stone_diameter"] is None and d["silica_fume"] == "no"


@pytest.mark.parametrize("count", [19, 21])
def test_concrete_material_argument_count(rcs, thermal, count):
    args = [None] * count
    with pytest.raises(TypeError, match=r"MatConcreteEc2.__init__\(\) (missing|takes)"):
        rcs.MatConcreteEc2(*args[:18]) if count == 19 else rcs.MatConcreteEc2(*args)


def test_reinforcement_material_accepts_keywords(rcs, thermal):
    kwargs = dict(zip(["id_", "name", "e_modulus", "g_modulus", "poisson", "unit_mass", "specific_heat",
                       "thermal_expansion", "thermal_conductivity", "is_default", "order_in_code", "thermal_state",
                       "bar_surface", "fyk", "ftk_by_fyk", "epsuk", "ftk", "class_", "type_", "fabrication",
                       "diagram_type"], range(21)))
    d = rcs.MatReinforcementEc2(**kwargs)._serialize()
    assert list(d.values()) == list(range(21))
