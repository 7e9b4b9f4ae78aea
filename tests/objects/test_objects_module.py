"""Exported names, the class tree, abstract classes and what the module imports."""

import abc
import inspect
import subprocess
import sys

import pytest

EXPORTED = [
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
    "TwoWaySlabType", "TypeSLSCalculation",
]

# (class, names of its direct bases, abstract)
CLASS_TREE = [
    ("_OpenObject", ["ABC"], True),
    ("_OpenElementId", ["ABC"], False),
    ("_ReferenceElement", ["object"], False),
    ("ProjectData", ["_OpenObject"], False),
    ("CodeSettings", ["_OpenObject"], False),
    ("CheckMember", ["_OpenElementId", "ABC"], True),
    ("CheckMember1D", ["CheckMember"], False),
    ("ThermalState", ["_OpenObject"], False),
    ("_Material", ["_OpenElementId", "ABC"], True),
    ("MatReinforcement", ["_Material", "ABC"], True),
    ("MatReinforcementEc2", ["MatReinforcement"], False),
    ("MatConcrete", ["_Material", "ABC"], True),
    ("ConcDependentParams", ["_OpenObject"], False),
    ("MatConcreteEc2", ["MatConcrete"], False),
    ("CrossSection", ["_OpenElementId", "ABC"], True),
    ("CrossSectionParameter", ["CrossSection"], False),
    ("CrossSectionComponent", ["CrossSection"], False),
    ("_CssComponent", ["_OpenElementId"], False),
    ("ReinforcedBar", ["_OpenObject"], False),
    ("Stirrup", ["_OpenObject"], False),
    ("ReinforcedCrossSection", ["_OpenElementId"], False),
    ("ResultOfInternalForces", ["_OpenObject"], False),
    ("LoadingULS", ["_OpenObject"], False),
    ("LoadingSLS", ["_OpenObject"], False),
    ("FatigueLoading", ["_OpenObject"], False),
    ("CheckSectionExtreme", ["_OpenObject"], True),
    ("StandardCheckSectionExtreme", ["CheckSectionExtreme"], False),
    ("CheckSection", ["_OpenElementId", "ABC"], True),
    ("StandardCheckSection", ["CheckSection"], False),
    ("CalculationSetup", ["_OpenObject"], False),
    ("ConcreteMemberData", ["_OpenObject", "ABC"], True),
    ("ConcreteMemberDataEc2", ["ConcreteMemberData"], False),
    ("ExposureClassesDataEc2", ["_OpenObject"], False),
]

ABSTRACT_DOCS = {
    "_OpenObject": " Abstract base class of all IDEA OpenModel objects. ",
    "CheckMember": " Abstract base class of all check members. ",
    "_Material": " Abstract base class of all materials. ",
    "MatReinforcement": " Abstract base class of all material reinforcements. ",
    "MatConcrete": " Abstract base class of all concrete materials. ",
    "CrossSection": " Abstract base class of all cross-sections. ",
    "CheckSectionExtreme": " Abstract base class of all check section extremes. ",
    "CheckSection": " Abstract base class of all check sections. ",
    "ConcreteMemberData": " Abstract base class of all concrete member data. ",
}


def test_all_lists_the_exported_names_in_order(rcs):
    assert rcs.__all__ == EXPORTED
    for name in EXPORTED:
        assert getattr(rcs, name).__name__ == name


@pytest.mark.parametrize("name", ["_OpenObject", "_OpenElementId", "_ReferenceElement", "_Material",
                                  "_CssComponent", "ConcreteMemberData", "_MATERIAL_NAMES", "_MATERIAL_PROPERTIES"])
def test_internal_names_are_module_attributes_but_not_exported(rcs, name):
    assert hasattr(rcs, name)
    assert name not in rcs.__all__


@pytest.mark.parametrize("name, bases, abstract", CLASS_TREE)
def test_class_tree(rcs, name, bases, abstract):
    cls = getattr(rcs, name)
    assert [b.__name__ for b in cls.__bases__] == bases
    assert cls.__module__ == "plinth.external.idea_rcs.objects"
    assert inspect.isabstract(cls) == abstract


@pytest.mark.parametrize("name, doc", sorted(ABSTRACT_DOCS.items()))
def test_abstract_class_docstrings(rcs, name, doc):
    assert getattr(rcs, name).__doc__ == doc


@pytest.mark.parametrize("name", [n for n, _, a in CLASS_TREE if a])
def test_abstract_classes_refuse_instantiation(rcs, name):
    cls = getattr(rcs, name)
    params = list(inspect.signature(cls.__init__).parameters.values())[1:]
    args = [None] * sum(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)
    kwargs = {p.name: None for p in params if p.kind is p.KEYWORD_ONLY and p.default is p.empty}
    with pytest.raises(TypeError, match=f"Can't instantiate abstract class {name}"):
        cls(*args, **kwargs)


@pytest.mark.parametrize("name", ["CheckMember", "CheckSectionExtreme", "CheckSection", "CrossSection",
                                  "MatConcrete", "ConcreteMemberData"])
def test_python_subclass_must_override_the_abstract_init(rcs, name):
    base = getattr(rcs, name)
    lazy = type("Lazy", (base,), {})
    with pytest.raises(TypeError, match="Can't instantiate abstract class Lazy"):
        lazy()


def test_python_subclass_that_defines_init_can_be_instantiated(rcs):
    class Member(rcs.CheckMember):
        def __init__(self, id_, tag):
            super().__init__(id_)
            self.tag = tag

    member = Member(7, "t")
    assert vars(member) == {"_id": 7, "tag": "t"}
    assert member._serialize() == {"id": 7}


def test_abstract_methods_of_the_root_class(rcs):
    assert rcs._OpenObject.__abstractmethods__ == frozenset({"__init__", "_serialize"})
    assert rcs._OpenElementId.__abstractmethods__ == frozenset()
    assert isinstance(rcs._OpenObject, abc.ABCMeta)


def test_module_imports_only_the_standard_library():
    code = ("import sys, plinth.external.idea_rcs as pkg; before = set(sys.modules); "
            "import plinth.external.idea_rcs.objects; "
            "print(sorted(set(sys.modules) - before))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    added = eval(out)
    assert "plinth.external.idea_rcs.objects" in added
    stdlib = sys.stdlib_module_names
    assert [m for m in added if m.split(".")[0] not in stdlib and m != "plinth.external.idea_rcs.objects"] == []
