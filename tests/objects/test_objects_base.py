"""Identities, references and the serialisation convention of the base classes."""

import inspect

import pytest


def test_element_identity_comes_first(rcs):
    # Identity 0 is kept and written first, before any key of the subclass.
    member = rcs.CheckMember1D(0, "M")
    assert list(member._serialize().items()) == [("id", 0), ("name", "M")]
    assert member.id == 0


def test_reference_writes_type_name_before_id(rcs):
    ref = rcs._ReferenceElement(3, "MatConcrete")
    assert list(ref._serialize().items()) == [("type_name", "MatConcrete"), ("id", 3)]
    assert ref.id == 3
    assert vars(ref) == {"_id": 3, "_type_name": "MatConcrete"}


@pytest.mark.parametrize("id_", [0, -1, "text", None, 2**70])
def test_identities_are_not_checked(rcs, id_):
    element = rcs._OpenElementId(id_)
    assert vars(element) == {"_id": id_}
    assert element._serialize() == {"id": id_}


def test_identity_is_read_only(rcs):
    element = rcs._OpenElementId(1)
    with pytest.raises(AttributeError):
        element.id = 2
    with pytest.raises(AttributeError):
        rcs._ReferenceElement(1, "X").id = 2


def test_serialize_returns_a_new_dictionary_each_time(rcs):
    forces = rcs.ResultOfInternalForces(1.0)
    first = forces._serialize()
    first["N"] = 99
    second = forces._serialize()
    assert second == {"N": 1.0, "Qy": 0.0, "Qz": 0.0, "Mx": 0.0, "My": 0.0, "Mz": 0.0}
    assert first is not second
    assert forces._serialize() == second


def test_private_attributes_are_read_when_serialising(rcs):
    # The dictionary reflects the held values at the time of the call.
    ref = rcs._ReferenceElement(1, "A")
    ref._id = 5
    assert ref._serialize() == {"type_name": "A", "id": 5}


@pytest.mark.parametrize("call, message", [
    (lambda rcs: rcs._OpenElementId(), "__init__() missing 1 required positional argument: 'id_'"),
    (lambda rcs: rcs._OpenElementId(1, 2), "__init__() takes 2 positional arguments but 3 were given"),
    (lambda rcs: rcs._ReferenceElement(1), "missing 1 required positional argument: 'type_name'"),
    (lambda rcs: rcs._ReferenceElement(1, "A")._serialize(1), "takes 1 positional argument but 2 were given"),
    (lambda rcs: rcs._OpenElementId(id=1), "got an unexpected keyword argument 'id'"),
])
def test_wrong_arguments_raise_type_error(rcs, call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(rcs)


M = "plinth.external.idea_rcs.objects."


# Only the signatures written with a return annotation carry one.
@pytest.mark.parametrize("func, text", [
    ("_OpenElementId.__init__", "(self, id_: int)"),
    ("_ReferenceElement.__init__", "(self, id_: int, type_name: str)"),
    ("_OpenObject.__init__", "(self)"),
    ("_OpenObject._serialize", "(self) -> dict"),
    ("_Material.__init__",
     "(self, id_: int, name: str, e_modulus: float, g_modulus: float, poisson: float, unit_mass: float, "
     "specific_heat: float, thermal_expansion: float, thermal_conductivity: float, is_default: bool, "
     f"order_in_code: int, thermal_state: {M}ThermalState) -> None"),
    ("StandardCheckSectionExtreme.__init__",
     f"(self, *, description: str, accidental: {M}LoadingULS = None, frequent: {M}LoadingSLS = None, "
     f"fundamental: {M}LoadingULS = None, characteristic: {M}LoadingSLS = None, "
     f"quasi_permanent: {M}LoadingSLS = None, fatigue: {M}FatigueLoading = None)"),
    ("CrossSectionParameter.__init__",
     f"(self, id_: int, name: str, cross_section_type: {M}CrossSectionType, material: {M}_ReferenceElement, "
     "**parameters)"),
    ("CrossSectionComponent.create_component",
     f"(self, outline: Sequence[Tuple[float, float]], material: {M}MatConcrete, *, "
     "openings: Sequence[Sequence[Tuple[float, float]]] = None) -> None"),
    ("ReinforcedCrossSection.create_bar",
     f"(self, coordinates: Tuple[float, float], diameter: float, material: {M}MatReinforcement)"),
    ("ReinforcedCrossSection.create_bar_layer",
     f"(self, *, origin: Tuple[float, float], diameter: float, material: {M}MatReinforcement, "
     "number_of_bars: int, delta_y: float = None, delta_z: float = None)"),
    ("ReinforcedCrossSection.create_stirrup",
     f"(self, points, diameter: float, material: {M}MatReinforcement, distance: float, shear_check: bool = None, "
     "torsion_check: bool = None, mandrel_diameter_factor: float = None, anchorage_length: float = None)"),
    ("CheckSection.create_extreme",
     f"(self, *, description: str = None, accidental: {M}LoadingULS = None, fatigue: {M}FatigueLoading = None, "
     f"frequent: {M}LoadingSLS = None, fundamental: {M}LoadingULS = None, characteristic: {M}LoadingSLS = None, "
     f"quasi_permanent: {M}LoadingSLS = None) -> None"),
])
def test_signatures_are_visible_to_inspect(rcs, func, text):
    cls_name, attr = func.split(".")
    assert str(inspect.signature(getattr(getattr(rcs, cls_name), attr))) == text


@pytest.mark.parametrize("prop, annotation", [
    ("_OpenElementId.id", "<class 'int'>"),
    ("_ReferenceElement.id", "<class 'int'>"),
    ("ReinforcedBar.coordinates", "typing.Tuple[float, float]"),
    ("ReinforcedBar.diameter", "<class 'float'>"),
    ("ReinforcedBar.material_id", "<class 'int'>"),
    ("ReinforcedCrossSection.bars", f"typing.List[{M}ReinforcedBar]"),
    ("ReinforcedCrossSection.stirrups", f"typing.List[{M}Stirrup]"),
    ("CheckSection.extremes", f"typing.List[{M}CheckSectionExtreme]"),
])
def test_read_only_properties_declare_their_types(rcs, prop, annotation):
    cls_name, attr = prop.split(".")
    descriptor = vars(getattr(rcs, cls_name))[attr]
    assert isinstance(descriptor, property) and descriptor.fset is None
    assert str(inspect.signature(descriptor.fget).return_annotation) == annotation
    assert descriptor.fget.__qualname__ == prop


def test_methods_have_python_function_attributes(rcs):
    init = rcs.ReinforcedCrossSection.create_bar_layer
    assert init.__name__ == "create_bar_layer"
    assert init.__qualname__ == "ReinforcedCrossSection.create_bar_layer"
    assert init.__module__ == "plinth.external.idea_rcs.objects"
    assert init.__kwdefaults__ == {"delta_y": None, "delta_z": None}
    assert inspect.getdoc(init).startswith("Add `number_of_bars`")
