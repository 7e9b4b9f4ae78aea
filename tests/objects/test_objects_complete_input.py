"""A complete checker input, built and serialised object by object."""

import datetime
import enum
import math

import pytest


def walk(value, seen):
    """Serialises every model object reachable from `value`, once each; returns them by type name."""
    if isinstance(value, (list, tuple)):
        for v in value:
            walk(v, seen)
    elif isinstance(value, dict):
        for v in value.values():
            walk(v, seen)
    elif hasattr(value, "_serialize") and not isinstance(value, (type, enum.Enum)):
        if id(value) in seen:
            return
        d = value._serialize()
        seen[id(value)] = (value, d)
        walk(d, seen)


@pytest.fixture
def checker_input(rcs, thermal, concrete, steel):
    ref = rcs._ReferenceElement
    project = rcs.ProjectData(name="Bridge", number="B-1", description="Deck", author="QA",
                              date=datetime.date(2024, 3, 1), national_annex=rcs.NationalAnnex.BELGIUM,
                              fatigue_check=True, design_working_life=100)
    code = rcs.CodeSettings(evaluation_interaction_diagram=rcs.EvaluationInteractionDiagram.NU_M_M, theta=40,
                            theta_min=21.8, theta_max=45, n_cycles_fatigue=2e6,
                            no_resistance_concrete_tension_1d=rcs.NoResistanceConcreteTension1d.EXTREME,
                            type_sls_calculation=rcs.TypeSLSCalculation.SHORT_TERM)
    parametric = rcs.CrossSectionParameter(1, "R", rcs.CrossSectionType.RECT, ref(concrete.id, "MatConcrete"),
                                           width=0.4, height=0.8)
    composite = rcs.CrossSectionComponent(2, "Box")
    composite.create_component([(0, 0), (2, 0), (2, 1), (0, 1)], concrete,
                               openings=[[(0.5, 0.25), (1.5, 0.25), (1.5, 0.75), (0.5, 0.75)]])
    composite.create_component([(0, 1), (2, 1), (1, 1.2)], concrete)
    reinforced = rcs.ReinforcedCrossSection(3, "R reinforced", ref(parametric.id, "CrossSectionParameter"))
    reinforced.create_bar((0.0, 0.0), 0.025, steel)
    reinforced.create_bar_layer(origin=(-0.15, -0.35), diameter=0.02, material=steel, number_of_bars=4,
                                delta_y=0.3)
    reinforced.create_stirrup([(-0.17, -0.37), (0.17, -0.37), (0.17, 0.37), (-0.17, 0.37)], 0.01, steel, 0.15,
                              shear_check=True, torsion_check=False)
    member = rcs.CheckMember1D(5, "Girder")
    member_data = rcs.ConcreteMemberDataEc2(ref(member.id, "CheckMember1D"), rcs.MemberType.BEAM,
                                            rcs.TwoWaySlabType.SLAB, rcs.CalculationSetup(uls_shear=True),
                                            creep_coefficient=2.1)
    sections = []
    for i in range(2):
        check = rcs.StandardCheckSection(10 + i, f"CS{i}", ref(member.id, "CheckMember1D"),
                                         ref(reinforced.id, "ReinforcedCrossSection"))
        for e in range(3):
            uls = rcs.LoadingULS(rcs.ResultOfInternalForces(N=-100.0 * e, My=50.0 + i),
                                 internal_forces_imperfection=rcs.ResultOfInternalForces(My=1.0))
            sls = rcs.LoadingSLS(rcs.ResultOfInternalForces(N=-70.0 * e, My=35.0 + i))
            fatigue = rcs.FatigueLoading(uls, rcs.LoadingULS(rcs.ResultOfInternalForces()))
            check.create_extreme(fundamental=uls, characteristic=sls, quasi_permanent=sls, fatigue=fatigue)
        sections.append(check)
    return {"project": project, "code": code, "materials": [concrete, steel],
            "cross_sections": [parametric, composite], "reinforced": [reinforced], "members": [member],
            "member_data": [member_data], "check_sections": sections}


def test_every_object_serialises(rcs, checker_input):
    seen = {}
    walk(checker_input, seen)
    kinds = {}
    for obj, _ in seen.values():
        kinds[type(obj).__name__] = kinds.get(type(obj).__name__, 0) + 1
    assert kinds["StandardCheckSectionExtreme"] == 6
    assert kinds["ReinforcedBar"] == 5 and kinds["Stirrup"] == 1 and kinds["_CssComponent"] == 2
    assert kinds["ResultOfInternalForces"] == 2 * 3 * 4
    assert {"ProjectData", "CodeSettings", "MatConcreteEc2", "MatReinforcementEc2", "ThermalState",
            "CrossSectionParameter", "CrossSectionComponent", "ReinforcedCrossSection", "CheckMember1D",
            "ConcreteMemberDataEc2", "CalculationSetup", "ExposureClassesDataEc2", "LoadingULS", "LoadingSLS",
            "FatigueLoading", "StandardCheckSection", "_ReferenceElement"} <= set(kinds)
    # Serialising changes nothing: a second pass gives equal dictionaries.
    for obj, d in seen.values():
        assert obj._serialize() == d


def test_dictionaries_of_the_complete_input(rcs, checker_input):
    project = checker_input["project"]._serialize()
    assert project["date"] == "2024-03-01" and project["national_annex"] is rcs.NationalAnnex.BELGIUM
    code = checker_input["code"]._serialize()
    assert code["theta"] == pytest.approx(math.radians(40)) and code["n_cycles_fatigue"] == 2e6

    (reinforced,) = checker_input["reinforced"]
    d = reinforced._serialize()
    assert list(d) == ["id", "name", "cross_section", "bars", "stirrups"]
    assert [b.coordinates for b in d["bars"]] == [(0.0, 0.0), (-0.15, -0.35), (-0.05, -0.35),
                                                  (pytest.approx(0.05), -0.35), (pytest.approx(0.15), -0.35)]
    assert d["stirrups"][0]._serialize()["shear_check"] is True

    composite = checker_input["cross_sections"][1]._serialize()
    first, second = composite["components"]
    assert (first.id, second.id) == (1, 2)
    assert len(first._serialize()["openings"]) == 1 and second._serialize()["openings"] is None

    check = checker_input["check_sections"][1]._serialize()
    assert check["reinf_section"]._serialize() == {"type_name": "ReinforcedCrossSection", "id": 3}
    names = [(kind, e.description) for kind, e in check["extremes"]]
    assert names == [("StandardCheckSectionExtreme", f"CS1 - E {n}") for n in (1, 2, 3)]
    extreme = check["extremes"][2][1]._serialize()
    assert extreme["accidental"] is None and extreme["frequent"] is None
    fundamental = extreme["fundamental"]._serialize()
    assert fundamental["internal_forces"]._serialize()["N"] == -200.0
    assert extreme["fatigue"]._serialize()["max_loading"] is extreme["fundamental"]

    member_data = checker_input["member_data"][0]._serialize()
    assert list(member_data) == ["element", "member_type", "two_way_slab_type", "calculation_setup",
                                 "exposure_class_data", "creep_coefficient"]
    assert member_data["calculation_setup"]._serialize() == {"uls_shear": True}
