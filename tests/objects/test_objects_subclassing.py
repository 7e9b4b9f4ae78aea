"""Python subclasses, mixins and patches see the classes as ordinary Python classes."""

import copy
import pickle
from unittest import mock

import pytest


def test_subclass_extends_its_base_dictionary(rcs):
    class Forces(rcs.ResultOfInternalForces):
        def _serialize(self):
            d = super()._serialize()
            d["note"] = "extra"
            return d

    assert list(Forces(N=1.0)._serialize().items()) == [("N", 1.0), ("Qy", 0.0), ("Qz", 0.0), ("Mx", 0.0),
                                                        ("My", 0.0), ("Mz", 0.0), ("note", "extra")]


def test_subclass_of_a_class_that_inherits_serialize(rcs, ref):
    class Section(rcs.StandardCheckSection):
        def _serialize(self):
            return {**super()._serialize(), "kind": "custom"}

    section = Section(1, "S", ref(1, "M"), ref(2, "R"))
    section.create_extreme()
    d = section._serialize()
    assert list(d) == ["id", "description", "check_member", "reinf_section", "extremes", "kind"]
    assert d["extremes"][0][0] == "StandardCheckSectionExtreme"


def test_mixin_between_class_and_base_is_continued_and_copied(rcs):
    shared = {"from_mixin": 1}

    class Mixin(rcs._OpenObject):
        def __init__(self):
            pass

        def _serialize(self):
            return shared  # a dictionary it keeps: callers must not change it

    class Loading(rcs.LoadingSLS, Mixin):
        pass

    forces = rcs.ResultOfInternalForces()
    d = Loading(forces)._serialize()
    assert list(d.items()) == [("from_mixin", 1), ("internal_forces", forces), ("internal_forces_imperfection", None)]
    assert shared == {"from_mixin": 1}


def test_mixin_constructor_runs_in_mro_order(rcs):
    order = []

    class Tracking(rcs._OpenElementId):
        def __init__(self, id_):
            order.append(("tracking", id_))
            self.tracked = True
            super().__init__(id_)

    class Member(rcs.CheckMember1D, Tracking):
        pass

    member = Member(3, "M")
    assert order == [("tracking", 3)]
    assert vars(member) == {"tracked": True, "_id": 3, "name": "M"}
    assert member._serialize() == {"id": 3, "name": "M"}


def test_patching_a_base_method_takes_effect(rcs):
    member = rcs.CheckMember1D(3, "M")
    with mock.patch.object(rcs._OpenElementId, "_serialize", return_value={"id": "patched"}) as patched:
        assert member._serialize() == {"id": "patched", "name": "M"}
    patched.assert_called_once_with()
    assert member._serialize() == {"id": 3, "name": "M"}


def test_patching_a_base_constructor_takes_effect(rcs):
    with mock.patch.object(rcs.CrossSection, "__init__", return_value=None) as patched:
        css = rcs.CrossSectionComponent(1, "C")
    patched.assert_called_once_with(1, "C")
    assert vars(css) == {"_components": []}


def test_attribute_assignment_goes_through_setattr(rcs):
    seen = []

    class Watched(rcs.ResultOfInternalForces):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value * 2)

    forces = Watched(1.0, 2.0)
    assert seen == ["_N", "_Qy", "_Qz", "_Mx", "_My", "_Mz"]
    assert forces._serialize()["Qy"] == 4.0


def test_material_identity_read_through_attribute(rcs):
    class Material:
        @property
        def id(self):
            return 77

    section = rcs.ReinforcedCrossSection(1, "RCS", None)
    section.create_bar((0, 0), 0.01, Material())
    assert section.bars[0].material_id == 77


def test_serialize_of_a_foreign_object_is_refused(rcs):
    with pytest.raises(TypeError, match="super"):
        rcs.LoadingSLS._serialize(rcs.ResultOfInternalForces())


def test_objects_copy_and_pickle_like_python_objects(rcs, ref, steel):
    section = rcs.ReinforcedCrossSection(1, "RCS", ref(5, "X"))
    section.create_bar_layer(origin=(0, 0), diameter=0.02, material=steel, number_of_bars=2, delta_y=1.0)
    clone = copy.deepcopy(section)
    assert [b.coordinates for b in clone.bars] == [(0.0, 0.0), (1.0, 0.0)]
    assert clone.bars[0] is not section.bars[0]
    restored = pickle.loads(pickle.dumps(section))
    assert restored._serialize()["cross_section"]._serialize() == {"type_name": "X", "id": 5}
    assert [b.material_id for b in restored.bars] == [22, 22]


def test_attribute_reads_go_through_getattribute(rcs):
    class Scaled(rcs.ResultOfInternalForces):
        def __getattribute__(self, name):
            value = super().__getattribute__(name)
            return value * 10 if name == "_My" else value

    assert Scaled(My=2.0)._serialize()["My"] == 20.0


def test_class_call_honours_a_replaced_new_and_a_patched_init(rcs, monkeypatch):
    made = []

    def new(cls, *args, **kwargs):
        made.append((args, kwargs))
        return object.__new__(cls)

    monkeypatch.setattr(rcs.ResultOfInternalForces, "__new__", staticmethod(new))
    forces = rcs.ResultOfInternalForces(1.0, Mz=2.0)
    assert made == [((1.0,), {"Mz": 2.0})]
    assert forces._serialize()["Mz"] == 2.0
    monkeypatch.undo()
    with mock.patch.object(rcs.LoadingSLS, "__init__") as patched:
        with pytest.raises(TypeError, match="__init__\\(\\) should return None"):
            rcs.LoadingSLS("forces")
    patched.assert_called_once_with("forces")
    assert rcs.LoadingSLS("forces")._serialize()["internal_forces"] == "forces"


@pytest.mark.parametrize("cls_name, args, attrs, keys", [
    ("ResultOfInternalForces", (1.0,), {"_N": 1.0, "_Mz": 0.0}, ["N", "Qy", "Qz", "Mx", "My", "Mz"]),
    ("LoadingSLS", ("forces",), {"_internal_forces": "forces"}, ["internal_forces", "internal_forces_imperfection"]),
    ("CheckMember1D", (3, "M"), {"_id": 3, "name": "M"}, ["id", "name"]),
    ("StandardCheckSection", (4, "S", None, None), {"_id": 4, "_extremes": []},
     ["id", "description", "check_member", "reinf_section"]),
])
def test_methods_work_on_a_stand_in_that_passes_isinstance(rcs, cls_name, args, attrs, keys):
    # A mock shaped after the class is not an instance, but claims the class through __class__, which is all
    # that super() inside the methods needs.
    cls = getattr(rcs, cls_name)
    stand_in = mock.NonCallableMagicMock(spec=cls)
    assert isinstance(stand_in, cls)
    cls.__init__(stand_in, *args)
    assert {name: getattr(stand_in, name) for name in attrs} == attrs
    assert list(cls._serialize(stand_in)) == keys


def test_a_mixin_after_the_root_is_not_continued(rcs):
    # The root class starts the dictionary and its constructor does nothing: neither calls on,
    # so a mixin placed after it in the MRO is reached by neither.
    reached = []

    class Late:
        def __init__(self, *args, **kwargs):
            reached.append("init")

        def _serialize(self):
            reached.append("serialize")
            return {"late": True}

    class Loading(rcs.LoadingSLS, Late):
        pass

    assert Loading.__mro__.index(Late) > Loading.__mro__.index(rcs._OpenObject)
    assert list(Loading("forces")._serialize()) == ["internal_forces", "internal_forces_imperfection"]
    assert reached == []
