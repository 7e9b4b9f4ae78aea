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


@pytest.mark.parametrize("func, text", [
    ("_OpenElementId.__init__", "(self, id_: int) -> None"),
    ("_ReferenceElement.__init__", "(self, id_: int, type_name: str) -> None"),
    ("_OpenObject._serialize", "(self) -> dict"),
    ("StandardCheckSectionExtreme.__init__",
     "(self, *, description: str, accidental: plinth.external.idea_rcs.objects.LoadingULS = None, "
     "frequent: plinth.external.idea_rcs.objects.LoadingSLS = None, "
     "fundamental: plinth.external.idea_rcs.objects.LoadingULS = None, "
     "characteristic: plinth.external.idea_rcs.objects.LoadingSLS = None, "
     "quasi_permanent: plinth.external.idea_rcs.objects.LoadingSLS = None, "
     "fatigue: plinth.external.idea_rcs.objects.FatigueLoading = None) -> None"),
    ("CrossSectionParameter.__init__",
     "(self, id_: int, name: str, cross_section_type: plinth.external.idea_rcs.objects.CrossSectionType, "
     "material: plinth.external.idea_rcs.objects._ReferenceElement, **parameters) -> None"),
])
def test_signatures_are_visible_to_inspect(rcs, func, text):
    cls_name, attr = func.split(".")
    assert str(inspect.signature(getattr(getattr(rcs, cls_name), attr))) == text


def test_methods_have_python_function_attributes(rcs):
    init = rcs.ReinforcedCrossSection.create_bar_layer
    assert init.__name__ == "create_bar_layer"
    assert init.__qualname__ == "ReinforcedCrossSection.create_bar_layer"
    assert init.__module__ == "plinth.external.idea_rcs.objects"
    assert init.__kwdefaults__ == {"delta_y": None, "delta_z": None}
    assert inspect.getdoc(init).startswith("Add `number_of_bars`")
