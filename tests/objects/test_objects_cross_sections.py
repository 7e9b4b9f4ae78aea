"""Cross-sections, components, bars, bar layers, stirrups and reinforced cross-sections."""

import pytest

SQUARE = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]


# ---------------------------------------------------------------- cross-sections

def test_parametric_cross_section_collects_dimensions(rcs, ref):
    material = ref(11, "MatConcrete")
    css = rcs.CrossSectionParameter(5, "R 300x600", rcs.CrossSectionType.RECT, material, width=0.3, height=0.6)
    d = css._serialize()
    assert list(d) == ["id", "name", "cross_section_type", "material", "parameters"]
    assert d["cross_section_type"] is rcs.CrossSectionType.RECT and d["material"] is material
    assert d["parameters"] == {"width": 0.3, "height": 0.6}
    assert d["parameters"] is css._parameters  # the keyword dictionary itself


def test_parametric_cross_section_without_dimensions_and_by_keyword(rcs, ref):
    a = rcs.CrossSectionParameter(id_=1, name="A", cross_section_type=rcs.CrossSectionType.O, material=ref(1, "M"))
    b = rcs.CrossSectionParameter(2, "B", rcs.CrossSectionType.O, ref(1, "M"))
    assert a._serialize()["parameters"] == {} and b._parameters == {}
    assert a._parameters is not b._parameters


def test_parametric_cross_section_refuses_extra_positional(rcs, ref):
    with pytest.raises(TypeError, match="takes 5 positional arguments but 6 were given"):
        rcs.CrossSectionParameter(1, "A", rcs.CrossSectionType.O, ref(1, "M"), 0.3)


def test_components_are_numbered_and_reference_their_concrete(rcs, concrete):
    css = rcs.CrossSectionComponent(3, "Composite")
    css.create_component(SQUARE, concrete)
    css.create_component(SQUARE[:3], concrete, openings=[[(0.1, 0.1), (0.2, 0.1), (0.2, 0.2)]])
    d = css._serialize()
    assert list(d) == ["id", "name", "components"]
    first, second = d["components"]
    assert [first.id, second.id] == [1, 2]
    for component in (first, second):
        c = component._serialize()
        assert list(c) == ["id", "material", "outline", "openings"]
        assert c["material"]._serialize() == {"type_name": "MatConcrete", "id": 11}
    assert first._serialize()["openings"] is None
    assert second._serialize()["openings"] == [[(0.1, 0.1), (0.2, 0.1), (0.2, 0.2)]]


def test_component_keeps_outline_and_openings_as_given(rcs, ref):
    outline, openings = list(SQUARE), []
    component = rcs._CssComponent(1, ref(1, "MatConcrete"), outline, openings)
    assert component._outline is outline and component._openings is openings


@pytest.mark.parametrize("outline, openings, message", [
    (SQUARE[:2], None, "'outline' of subcomponent of CrossSectionComponent should have at least three points"),
    ([], None, "'outline' of subcomponent"),
    (SQUARE, [SQUARE, SQUARE[:2]], "'openings' of subcomponent of CrossSectionComponent should have at least three"),
    (SQUARE, [[]], "'openings' of subcomponent"),
])
def test_component_checks_leave_the_section_unchanged(rcs, concrete, outline, openings, message):
    css = rcs.CrossSectionComponent(3, "C")
    css.create_component(SQUARE, concrete)
    with pytest.raises(ValueError, match=message):
        css.create_component(outline, concrete, openings=openings)
    assert len(css._components) == 1
    css.create_component(SQUARE, concrete)
    assert [c.id for c in css._components] == [1, 2]


def test_component_openings_only_by_keyword(rcs, concrete):
    css = rcs.CrossSectionComponent(3, "C")
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        css.create_component(SQUARE, concrete, None)


def test_material_without_id_fails_with_attribute_error(rcs):
    css = rcs.CrossSectionComponent(3, "C")
    with pytest.raises(AttributeError):
        css.create_component(SQUARE, object())
    assert css._components == []


# ---------------------------------------------------------------- bars

def test_bar(rcs, ref):
    material = ref(22, "MatReinforcement")
    bar = rcs.ReinforcedBar((0.1, -0.2), 0.016, material)
    assert list(bar._serialize().items()) == [("coordinates", (0.1, -0.2)), ("diameter", 0.016),
                                              ("material", material)]
    assert (bar.coordinates, bar.diameter, bar.material_id) == ((0.1, -0.2), 0.016, 22)
    assert list(vars(bar)) == ["_coordinates", "_diameter", "_material"]


@pytest.mark.parametrize("kwargs, expected", [
    ({"origin": (0, 0), "number_of_bars": 3, "delta_y": 100}, [(0.0, 0.0), (50.0, 0.0), (100.0, 0.0)]),
    ({"origin": (0, 0), "number_of_bars": 3, "delta_z": 100}, [(0.0, 0.0), (0.0, 50.0), (0.0, 100.0)]),
    ({"origin": (1.0, 2.0), "number_of_bars": 2, "delta_y": -1.0, "delta_z": 4.0}, [(1.0, 2.0), (0.0, 6.0)]),
    ({"origin": (0.0, 0.0), "number_of_bars": 5, "delta_y": 0.2},
     [(0.0, 0.0), (0.05, 0.0), (0.1, 0.0), (0.15000000000000002, 0.0), (0.2, 0.0)]),
])
def test_bar_layer_positions(rcs, steel, kwargs, expected):
    section = rcs.ReinforcedCrossSection(1, "RCS", rcs._ReferenceElement(5, "CrossSectionParameter"))
    section.create_bar_layer(diameter=0.02, material=steel, **kwargs)
    bars = section.bars
    assert [b.coordinates for b in bars] == expected
    assert {b.material_id for b in bars} == {steel.id}
    # One reference shared by the whole layer.
    assert len({id(b._material) for b in bars}) == 1
    assert bars[0]._material._serialize() == {"type_name": "MatReinforcement", "id": 22}


def test_bar_layer_follows_existing_bars(rcs, steel):
    section = rcs.ReinforcedCrossSection(1, "RCS", rcs._ReferenceElement(5, "X"))
    section.create_bar((9.0, 9.0), 0.01, steel)
    section.create_bar_layer(origin=(0.0, 0.0), diameter=0.02, material=steel, number_of_bars=2, delta_z=1.0)
    assert [b.coordinates for b in section.bars] == [(9.0, 9.0), (0.0, 0.0), (0.0, 1.0)]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"number_of_bars": 1, "delta_y": 1.0}, ValueError, "'number_of_bars' should be > 1"),
    ({"number_of_bars": -3, "delta_y": 1.0}, ValueError, "'number_of_bars' should be > 1"),
    ({"number_of_bars": 3}, ValueError, "Either 'delta_y' or 'delta_z' should be defined"),
    ({"number_of_bars": 3, "delta_y": None, "delta_z": None}, ValueError, "Either 'delta_y' or 'delta_z'"),
    ({"number_of_bars": 2.5, "delta_y": 1.0}, TypeError, "cannot be interpreted as an integer"),
    ({"number_of_bars": 3, "delta_y": "1"}, TypeError, "unsupported operand"),
])
def test_bar_layer_failures_leave_the_bars_unchanged(rcs, steel, kwargs, error, message):
    section = rcs.ReinforcedCrossSection(1, "RCS", rcs._ReferenceElement(5, "X"))
    section.create_bar((9.0, 9.0), 0.01, steel)
    with pytest.raises(error, match=message):
        section.create_bar_layer(origin=(0.0, 0.0), diameter=0.02, material=steel, **kwargs)
    assert [b.coordinates for b in section.bars] == [(9.0, 9.0)]


def test_bar_layer_failing_part_way_adds_nothing(rcs, steel):
    # The third bar cannot be placed: none of the layer is kept.
    class Origin:
        def __getitem__(self, i):
            return [0.0, Limited()][i]

    class Limited:
        calls = 0

        def __add__(self, other):
            Limited.calls += 1
            if Limited.calls == 3:
                raise RuntimeError("no room")
            return other

    section = rcs.ReinforcedCrossSection(1, "RCS", rcs._ReferenceElement(5, "X"))
    with pytest.raises(RuntimeError, match="no room"):
        section.create_bar_layer(origin=Origin(), diameter=0.02, material=steel, number_of_bars=4, delta_z=3.0)
    assert section.bars == []


@pytest.mark.parametrize("missing", ["origin", "diameter", "material", "number_of_bars"])
def test_bar_layer_arguments_are_keyword_only(rcs, steel, missing):
    kwargs = {"origin": (0, 0), "diameter": 0.02, "material": steel, "number_of_bars": 2, "delta_y": 1.0}
    del kwargs[missing]
    section = rcs.ReinforcedCrossSection(1, "RCS", None)
    with pytest.raises(TypeError, match=f"missing 1 required keyword-only argument: '{missing}'"):
        section.create_bar_layer(**kwargs)
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        section.create_bar_layer((0, 0), 0.02, steel, 2)


def test_bar_layer_uses_the_module_bar_class(rcs, steel, monkeypatch):
    made = []
    monkeypatch.setattr(rcs, "ReinforcedBar", lambda *args: made.append(args) or args)
    section = rcs.ReinforcedCrossSection(1, "RCS", None)
    section.create_bar_layer(origin=(0, 0), diameter=0.02, material=steel, number_of_bars=2, delta_y=1.0)
    assert [a[0] for a in made] == [(0.0, 0.0), (1.0, 0.0)]
    assert section._bars == made


@pytest.mark.parametrize("create", [
    lambda s, steel: s.create_bar((0.0, 0.0), 0.02, steel),
    lambda s, steel: s.create_bar_layer(origin=(0, 0), diameter=0.02, material=steel, number_of_bars=3, delta_z=2),
    lambda s, steel: s.create_stirrup([(0, 0), (1, 1)], 0.01, steel, 0.2),
])
def test_creation_methods_append_one_item_at_a_time_to_a_replaced_holder(rcs, steel, create):
    # A holder put in place by application code sees every new item through its own append.
    class Recording(list):
        def append(self, item):
            appended.append(item)
            super().append(item)

    appended = []
    section = rcs.ReinforcedCrossSection(1, "RCS", None)
    section._bars, section._stirrups = Recording(), Recording()
    create(section, steel)
    assert appended and appended == section.bars + section.stirrups


# ---------------------------------------------------------------- stirrups

def test_stirrup_serialises_stored_values_not_property_defaults(rcs, ref):
    material = ref(22, "MatReinforcement")
    stirrup = rcs.Stirrup([(0.0, 0.0), ((1.0, 0.0), (1.0, 1.0))], 0.008, material, 0.2)
    d = stirrup._serialize()
    assert list(d) == ["points", "diameter", "material", "distance"]
    assert d["points"] == [(0.0, 0.0), ((1.0, 0.0), (1.0, 1.0))] and d["material"] is material
    assert (stirrup.shear_check, stirrup.torsion_check) == (False, False)
    assert (stirrup.mandrel_diameter_factor, stirrup.anchorage_length) == (1.0, 0.0)
    assert stirrup.material_id == 22


def test_stirrup_optional_values(rcs, ref):
    stirrup = rcs.Stirrup([(0, 0), (1, 0)], 0.008, ref(1, "M"), 0.2, True, False, 4.0, 0.0)
    d = stirrup._serialize()
    assert list(d.items())[4:] == [("shear_check", True), ("torsion_check", False),
                                   ("mandrel_diameter_factor", 4.0), ("anchorage_length", 0.0)]
    assert (stirrup.shear_check, stirrup.torsion_check) == (True, False)
    assert (stirrup.mandrel_diameter_factor, stirrup.anchorage_length) == (4.0, 0.0)


def test_stirrup_points_are_copied(rcs, ref):
    points = [(0.0, 0.0), (1.0, 0.0)]
    stirrup = rcs.Stirrup(points, 0.008, ref(1, "M"), 0.2)
    points.append((5.0, 5.0))
    got = stirrup.points
    got.append((6.0, 6.0))
    assert stirrup.points == [(0.0, 0.0), (1.0, 0.0)] and stirrup.points is not stirrup._points
    # Any indexable sequence is copied into a list.
    assert rcs.Stirrup(tuple(points), 0.008, ref(1, "M"), 0.2)._points == points


def test_stirrup_public_attributes_are_reassignable(rcs, ref):
    stirrup = rcs.Stirrup([(0.0, 0.0)], 0.008, ref(1, "M"), 0.2)
    stirrup.diameter, stirrup.distance = 0.01, 0.15
    d = stirrup._serialize()
    assert (d["diameter"], d["distance"]) == (0.01, 0.15)


@pytest.mark.parametrize("points", [[(0, 0)], [(1.5, 2)], [[True, 0]], [(0.0, 0.0), ((0, 0), (1, 1))]])
def test_stirrup_accepts_a_start_point(rcs, ref, points):
    assert rcs.Stirrup(points, 0.008, ref(1, "M"), 0.2).points == points


@pytest.mark.parametrize("points, error, message", [
    ([((0.0, 0.0), (1.0, 0.0))], ValueError,
     r"First entry of 'points' is the start-point and must be of type Tuple\[float, float\]\."),
    ([("0", "0")], ValueError, "First entry of 'points'"),
    ([], IndexError, "list index out of range"),
    ((), IndexError, "tuple index out of range"),
    # points[0][0] is read from what was given: an iterator cannot be indexed.
    (iter([(0.0, 0.0)]), TypeError, "not subscriptable"),
    ([0.0, 1.0], TypeError, "not subscriptable"),
])
def test_stirrup_refuses_a_wrong_start(rcs, steel, points, error, message):
    with pytest.raises(error, match=message):
        rcs.Stirrup(points, 0.008, rcs._ReferenceElement(1, "M"), 0.2)
    section = rcs.ReinforcedCrossSection(1, "RCS", None)
    with pytest.raises(error, match=message):
        section.create_stirrup(points, 0.008, steel, 0.2)
    assert section.stirrups == []


def test_create_stirrup_passes_every_value(rcs, steel):
    section = rcs.ReinforcedCrossSection(1, "RCS", None)
    section.create_stirrup([(0, 0), (1, 1)], 0.01, steel, 0.3, True, None, 2.5, anchorage_length=0.4)
    (stirrup,) = section.stirrups
    d = stirrup._serialize()
    assert d["material"]._serialize() == {"type_name": "MatReinforcement", "id": 22}
    assert list(d) == ["points", "diameter", "material", "distance", "shear_check", "mandrel_diameter_factor",
                       "anchorage_length"]
    assert [d[k] for k in d if k != "material"] == [[(0, 0), (1, 1)], 0.01, 0.3, True, 2.5, 0.4]


# ---------------------------------------------------------------- reinforced cross-section

def test_reinforced_section_without_reinforcement(rcs, ref):
    css = ref(5, "CrossSectionParameter")
    section = rcs.ReinforcedCrossSection(7, "RCS", css)
    assert list(section._serialize().items()) == [("id", 7), ("name", "RCS"), ("cross_section", css)]
    assert section.bars == [] and section.stirrups == []


def test_reinforced_section_lists(rcs, ref, steel):
    bar = rcs.ReinforcedBar((0, 0), 0.02, ref(22, "MatReinforcement"))
    bars = [bar]
    section = rcs.ReinforcedCrossSection(7, "RCS", ref(5, "X"), bars, [])
    bars.append("not kept")  # the constructor copied the list
    got = section.bars
    got.append("not kept either")
    assert section.bars == [bar]
    section.create_stirrup([(0, 0)], 0.008, steel, 0.2)
    d = section._serialize()
    assert list(d) == ["id", "name", "cross_section", "bars", "stirrups"]
    assert d["bars"] == [bar] and len(d["stirrups"]) == 1


def test_reinforced_section_stirrups_only(rcs, steel):
    section = rcs.ReinforcedCrossSection(7, "RCS", None)
    section.create_stirrup([(0, 0)], 0.008, steel, 0.2)
    assert list(section._serialize()) == ["id", "name", "cross_section", "stirrups"]
