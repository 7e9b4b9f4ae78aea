"""The compiled classes hold and release references as Python classes do."""

import gc
import sys
import weakref

import pytest


def exercise(rcs, steel):
    """Every kind of call once, the failing ones included."""
    section = rcs.ReinforcedCrossSection(1, "RCS", rcs._ReferenceElement(1, "X"))
    section.create_bar_layer(origin=(0, 0), diameter=0.02, material=steel, number_of_bars=3, delta_y=1.0)
    section.create_stirrup([(0, 0), (1, 1)], 0.01, steel, 0.2, True)
    for kwargs in ({"number_of_bars": 1, "delta_y": 1.0}, {"number_of_bars": 3}, {"number_of_bars": 2.5,
                                                                                   "delta_y": 1.0}):
        with pytest.raises((ValueError, TypeError)):
            section.create_bar_layer(origin=(0, 0), diameter=0.02, material=steel, **kwargs)
    for points in ([], [((0, 0), (1, 1))]):
        with pytest.raises((ValueError, IndexError)):
            section.create_stirrup(points, 0.01, steel, 0.2)
    css = rcs.CrossSectionComponent(2, "C")
    css.create_component([(0, 0), (1, 0), (1, 1)], steel, openings=[[(0, 0), (1, 0), (1, 1)]])
    with pytest.raises(ValueError):
        css.create_component([(0, 0)], steel)
    check = rcs.StandardCheckSection(3, "S", None, None)
    forces = rcs.ResultOfInternalForces(N=1.0)
    check.create_extreme(fundamental=rcs.LoadingULS(forces), characteristic=rcs.LoadingSLS(forces))
    with pytest.raises(TypeError):
        rcs.LoadingSLS._serialize(forces)
    with pytest.raises(AttributeError):
        rcs.ProjectData(date="not a date")._serialize()

    class Loading(rcs.LoadingSLS):
        def _serialize(self):
            return {**super()._serialize(), "extra": 1}

    for obj in (section, css, check, forces, Loading(forces), rcs.CodeSettings(theta=30), steel,
                rcs.ConcreteMemberDataEc2(None, rcs.MemberType.BEAM, rcs.TwoWaySlabType.SLAB)):
        obj._serialize()
    for extreme in check.extremes:
        extreme._serialize()
    return [section.bars, section.stirrups, check.extremes]


def test_repeated_use_does_not_grow_memory(rcs, steel):
    for _ in range(20):
        exercise(rcs, steel)
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(200):
        exercise(rcs, steel)
    gc.collect()
    # A reference kept by mistake on any path would leave at least 200 blocks behind.
    assert sys.getallocatedblocks() - before < 100


def test_objects_are_released_with_their_references(rcs, steel):
    section = rcs.ReinforcedCrossSection(1, "RCS", None)
    section.create_bar_layer(origin=(0, 0), diameter=0.02, material=steel, number_of_bars=2, delta_y=1.0)
    check = rcs.StandardCheckSection(3, "S", None, None)
    check.create_extreme()
    check.cycle = check  # a reference cycle through the instance dict
    probes = [weakref.ref(o) for o in (section, section.bars[0], check, check.extremes[0])]
    del section, check
    gc.collect()
    assert [p() for p in probes] == [None] * 4


def test_arguments_of_a_refused_call_are_released(rcs):
    class Material:
        id = 1

    material = Material()
    probe = weakref.ref(material)
    section = rcs.ReinforcedCrossSection(1, "RCS", None)
    for _ in range(3):
        with pytest.raises(ValueError):
            rcs._CssComponent(1, material, [(0, 0)], None)
        with pytest.raises(ValueError):
            rcs.Stirrup([((0, 0), (1, 1))], 0.01, material, 0.2)
        with pytest.raises(ValueError):
            section.create_bar_layer(origin=(0, 0), diameter=0.02, material=material, number_of_bars=1)
    del material
    gc.collect()
    assert probe() is None
