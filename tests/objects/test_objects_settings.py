"""Project data, code settings, thermal state, calculation setup and concrete member data."""

import datetime
import math

import pytest


# ---------------------------------------------------------------- ProjectData

def test_project_data_defaults(rcs):
    assert rcs.ProjectData()._serialize() == {"fatigue_check": False}
    assert rcs.ProjectData(fatigue_check=None)._serialize() == {}


def test_project_data_full_key_order_and_date_text(rcs):
    project = rcs.ProjectData(design_working_life=50, date=datetime.date(2024, 3, 1), author="A", description="D",
                              number="7", name="Bridge", fatigue_check=True, national_annex=rcs.NationalAnnex.DUTCH)
    d = project._serialize()
    assert list(d.items()) == [("name", "Bridge"), ("number", "7"), ("description", "D"), ("author", "A"),
                               ("date", "2024-03-01"), ("national_annex", rcs.NationalAnnex.DUTCH),
                               ("fatigue_check", True), ("design_working_life", 50)]
    assert project.date == datetime.date(2024, 3, 1)  # the held value stays a date


def test_project_data_public_attributes_are_reassignable(rcs):
    project = rcs.ProjectData(name="old")
    assert list(vars(project)) == ["national_annex", "fatigue_check", "name", "number", "description", "author",
                                   "date", "design_working_life"]
    project.name = "new"
    project.date = datetime.datetime(2023, 12, 31, 23, 59)
    project.design_working_life = 120  # not checked
    d = project._serialize()
    assert d["name"] == "new" and d["date"] == "2023-12-31" and d["design_working_life"] == 120


def test_project_data_date_without_strftime_fails_when_serialising(rcs):
    project = rcs.ProjectData(date="2024-03-01")
    with pytest.raises(AttributeError, match="strftime"):
        project._serialize()


def test_project_data_is_keyword_only(rcs):
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        rcs.ProjectData(rcs.NationalAnnex.NO_ANNEX)


# ---------------------------------------------------------------- CodeSettings

@pytest.mark.parametrize("kwargs, expected", [
    ({"theta": 45}, {"theta": math.pi / 4}),
    ({"theta_max": 0}, {"theta_max": 0.0}),
    ({"theta_min": 21.8, "theta": 30.0, "theta_max": 45.0},
     {"theta": math.radians(30.0), "theta_min": math.radians(21.8), "theta_max": math.pi / 4}),
    ({"n_cycles_fatigue": 2e6}, {"n_cycles_fatigue": 2e6}),
    ({}, {}),
])
def test_code_settings_angles_in_radians(rcs, kwargs, expected):
    d = rcs.CodeSettings(**kwargs)._serialize()
    assert d == pytest.approx(expected)
    assert list(d) == [k for k in ("theta", "theta_min", "theta_max", "n_cycles_fatigue") if k in expected]


def test_code_settings_key_order_with_everything_set(rcs):
    settings = rcs.CodeSettings(type_sls_calculation=rcs.TypeSLSCalculation.LONG_TERM, theta=45, theta_min=20,
                                theta_max=60, n_cycles_fatigue=1000,
                                no_resistance_concrete_tension_1d=rcs.NoResistanceConcreteTension1d.SECTION,
                                evaluation_interaction_diagram=rcs.EvaluationInteractionDiagram.N_MU_MU)
    d = settings._serialize()
    assert list(d) == ["evaluation_interaction_diagram", "theta", "theta_min", "theta_max", "n_cycles_fatigue",
                       "no_resistance_concrete_tension_1d", "type_sls_calculation"]
    assert d["type_sls_calculation"] is rcs.TypeSLSCalculation.LONG_TERM
    assert settings.theta == 45  # held in degrees


def test_code_settings_radians_through_the_module_math(rcs, monkeypatch):
    # `math` is looked up when serialising, as in a Python module.
    class FakeMath:
        @staticmethod
        def radians(x):
            return ("rad", x)

    monkeypatch.setattr(rcs, "math", FakeMath)
    assert rcs.CodeSettings(theta=10)._serialize() == {"theta": ("rad", 10)}


def test_code_settings_non_numeric_angle(rcs):
    with pytest.raises(TypeError):
        rcs.CodeSettings(theta="45")._serialize()


# ---------------------------------------------------------------- ThermalState

def test_thermal_state_defaults(rcs):
    d = rcs.ThermalState()._serialize()
    assert list(d) == ["expansion", "conductivity", "specific_heat", "stress_strain", "strain"]
    assert all(v is rcs.ThermalStateType.NONE for v in d.values())


def test_thermal_state_positional_and_keyword(rcs):
    T = rcs.ThermalStateType
    state = rcs.ThermalState(T.CODE, T.USER, strain=T.CODE)
    assert list(state._serialize().values()) == [T.CODE, T.USER, T.NONE, T.NONE, T.CODE]
    assert list(vars(state)) == ["_expansion", "_conductivity", "_specific_heat", "_stress_strain", "_strain"]


# ---------------------------------------------------------------- CalculationSetup

SWITCHES = ["uls_response", "uls_diagram", "uls_shear", "uls_torsion", "uls_interaction", "sls_crack",
            "sls_stress_limitation", "sls_stiffnesses", "detailing", "m_n_kappa_diagram", "fatigue",
            "cross_section_characteristics"]


def test_calculation_setup_writes_set_switches_in_order(rcs):
    assert rcs.CalculationSetup()._serialize() == {}
    kwargs = {name: (i % 2 == 0) for i, name in enumerate(reversed(SWITCHES))}
    d = rcs.CalculationSetup(**kwargs)._serialize()
    assert list(d) == SWITCHES
    assert d == kwargs  # False switches are written too


def test_calculation_setup_leaves_out_none(rcs):
    d = rcs.CalculationSetup(uls_shear=False, fatigue=None, detailing=True)._serialize()
    assert list(d.items()) == [("uls_shear", False), ("detailing", True)]


# ---------------------------------------------------------------- member data and exposure

def test_member_data_defaults(rcs, ref):
    element = ref(4, "CheckMember1D")
    data = rcs.ConcreteMemberDataEc2(element, rcs.MemberType.BEAM, rcs.TwoWaySlabType.SLAB)
    d = data._serialize()
    assert list(d) == ["element", "member_type", "two_way_slab_type", "calculation_setup", "exposure_class_data"]
    assert d["element"] is element and d["member_type"] is rcs.MemberType.BEAM
    assert type(d["calculation_setup"]) is rcs.CalculationSetup and d["calculation_setup"]._serialize() == {}
    assert type(d["exposure_class_data"]) is rcs.ExposureClassesDataEc2
    assert d["exposure_class_data"]._serialize() == {}


def test_member_data_default_objects_are_not_shared(rcs, ref):
    a = rcs.ConcreteMemberDataEc2(ref(1, "M"), rcs.MemberType.BEAM, rcs.TwoWaySlabType.SLAB)
    b = rcs.ConcreteMemberDataEc2(ref(2, "M"), rcs.MemberType.BEAM, rcs.TwoWaySlabType.SLAB)
    assert a._calculation_setup is not b._calculation_setup
    assert a._exposure_class_data is not b._exposure_class_data


def test_member_data_uses_module_classes_for_defaults(rcs, ref, monkeypatch):
    made = []

    class Setup:
        def __init__(self):
            made.append(self)

    monkeypatch.setattr(rcs, "CalculationSetup", Setup)
    data = rcs.ConcreteMemberDataEc2(ref(1, "M"), rcs.MemberType.BEAM, rcs.TwoWaySlabType.SLAB)
    assert data._calculation_setup is made[0]


def test_member_data_full(rcs, ref):
    setup = rcs.CalculationSetup(uls_shear=True)
    exposure = rcs.ExposureClassesDataEc2(carbonation=rcs.ExposureClassEc2Carbonation.XC3)
    data = rcs.ConcreteMemberDataEc2(ref(1, "M"), rcs.MemberType.COLUMN, rcs.TwoWaySlabType.WALL, setup, 0.5,
                                     exposure, 2.0, 0.0)
    d = data._serialize()
    assert list(d) == ["element", "member_type", "two_way_slab_type", "calculation_setup", "exposure_class_data",
                       "coeff_kx_for_wmax", "creep_coefficient", "relative_humidity"]
    assert d["calculation_setup"] is setup and d["exposure_class_data"] is exposure
    assert d["relative_humidity"] == 0.0  # 0.0 is set, so it is written
    assert list(vars(data)) == ["_element", "_member_type", "_two_way_slab_type", "_calculation_setup",
                                "_coeff_kx_for_wmax", "_exposure_class_data", "_creep_coefficient",
                                "_relative_humidity"]


def test_member_data_replaces_falsy_setup(rcs, ref):
    class Empty(rcs.CalculationSetup):
        def __bool__(self):
            return False

    given = Empty()
    data = rcs.ConcreteMemberDataEc2(ref(1, "M"), rcs.MemberType.BEAM, rcs.TwoWaySlabType.SLAB, given)
    assert data._calculation_setup is not given and type(data._calculation_setup) is rcs.CalculationSetup


@pytest.mark.parametrize("kwargs, keys", [
    ({"carbonation": "XC3"}, ["carbonation"]),
    ({"chemical_attack": "XA1", "chlorides": "XD2"}, ["chlorides", "chemical_attack"]),
    ({"freeze_attack": "XF1", "chlorides_from_sea": "XS1", "carbonation": "XC1", "chlorides": "XD1",
      "chemical_attack": "XA1"},
     ["carbonation", "chlorides", "chlorides_from_sea", "freeze_attack", "chemical_attack"]),
    ({"carbonation": 0, "chlorides": "", "freeze_attack": None}, []),
])
def test_exposure_classes_written_when_truthy(rcs, kwargs, keys):
    enums = {"carbonation": rcs.ExposureClassEc2Carbonation, "chlorides": rcs.ExposureClassEc2Chlorides,
             "chlorides_from_sea": rcs.ExposureClassEc2ChloridesFromSea,
             "freeze_attack": rcs.ExposureClassEc2FreezeAttack,
             "chemical_attack": rcs.ExposureClassEc2ChemicalAttack}
    kwargs = {k: enums[k][v] if isinstance(v, str) and v else v for k, v in kwargs.items()}
    d = rcs.ExposureClassesDataEc2(**kwargs)._serialize()
    assert list(d) == keys
    assert all(d[k] is kwargs[k] for k in keys)
