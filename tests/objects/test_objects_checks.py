"""Check members, internal forces, loadings, extremes and check sections."""

from unittest import mock

import pytest

from plinth.external.idea_rcs import objects as rcs_module

LOADING_ARGS = ["accidental", "fatigue", "frequent", "fundamental", "characteristic", "quasi_permanent"]


@pytest.fixture
def section(rcs, ref):
    return rcs.StandardCheckSection(9, "S1", ref(1, "CheckMember1D"), ref(2, "ReinforcedCrossSection"))


def test_member(rcs):
    member = rcs.CheckMember1D(4, "Beam")
    assert list(member._serialize().items()) == [("id", 4), ("name", "Beam")]
    member.name = "Column"
    assert member._serialize()["name"] == "Column"
    assert vars(member) == {"_id": 4, "name": "Column"}


def test_forces_defaults(rcs):
    d = rcs.ResultOfInternalForces()._serialize()
    assert list(d.items()) == [("N", 0.0), ("Qy", 0.0), ("Qz", 0.0), ("Mx", 0.0), ("My", 0.0), ("Mz", 0.0)]
    assert all(type(v) is float for v in d.values())


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1, 2, 3, 4, 5, 6), {}, [1, 2, 3, 4, 5, 6]),
    ((), {"Mz": 6, "N": 1}, [1, 0.0, 0.0, 0.0, 0.0, 6]),
    ((-10.5,), {"My": 2.5}, [-10.5, 0.0, 0.0, 0.0, 2.5, 0.0]),
])
def test_forces_values(rcs, args, kwargs, expected):
    forces = rcs.ResultOfInternalForces(*args, **kwargs)
    assert list(forces._serialize().values()) == expected
    assert list(vars(forces).values()) == expected


def test_uls_loading_writes_every_key(rcs):
    forces = rcs.ResultOfInternalForces(1.0)
    d = rcs.LoadingULS(forces)._serialize()
    assert list(d.items()) == [("internal_forces", forces), ("internal_forces_second_order", None),
                               ("internal_forces_begin", None), ("internal_forces_end", None),
                               ("internal_forces_imperfection", None)]


def test_uls_loading_by_keyword(rcs):
    f = [rcs.ResultOfInternalForces(float(i)) for i in range(5)]
    loading = rcs.LoadingULS(f[0], internal_forces_imperfection=f[4], internal_forces_end=f[3],
                             internal_forces_begin=f[2], internal_forces_second_order=f[1])
    assert list(loading._serialize().values()) == f


def test_sls_and_fatigue_loadings(rcs):
    f1, f2 = rcs.ResultOfInternalForces(1.0), rcs.ResultOfInternalForces(2.0)
    assert list(rcs.LoadingSLS(f1)._serialize().items()) == [("internal_forces", f1),
                                                             ("internal_forces_imperfection", None)]
    assert rcs.LoadingSLS(f1, f2)._serialize()["internal_forces_imperfection"] is f2
    high, low = rcs.LoadingULS(f1), rcs.LoadingULS(f2)
    assert list(rcs.FatigueLoading(high, low)._serialize().items()) == [("max_loading", high), ("min_loading", low)]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'min_loading'"):
        rcs.FatigueLoading(high)


def test_extreme_serialises_description_then_loadings(rcs):
    values = {name: object() for name in LOADING_ARGS}
    extreme = rcs.StandardCheckSectionExtreme(description="E", **values)
    d = extreme._serialize()
    assert list(d) == ["description"] + LOADING_ARGS
    assert d["description"] == "E" and all(d[k] is values[k] for k in LOADING_ARGS)
    assert list(vars(extreme)) == ["description"] + ["_" + k for k in LOADING_ARGS]
    extreme.description = "renamed"
    assert extreme._serialize()["description"] == "renamed"


def test_extreme_requires_a_keyword_description(rcs):
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'description'"):
        rcs.StandardCheckSectionExtreme()
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 positional arguments \(and 1 "
                                        r"keyword-only argument\) were given"):
        rcs.StandardCheckSectionExtreme(rcs.LoadingULS(None), description="E")


def test_section_without_extremes(rcs, section):
    d = section._serialize()
    assert list(d) == ["id", "description", "check_member", "reinf_section"]
    assert d["check_member"]._serialize() == {"type_name": "CheckMember1D", "id": 1}
    assert list(vars(section)) == ["_id", "_description", "_extremes", "_check_member", "_reinf_section"]


def test_create_extreme_numbers_missing_descriptions(rcs, section):
    section.create_extreme()
    section.create_extreme(description="Given")
    section.create_extreme(description="")
    section.create_extreme(description=None)
    assert [e.description for e in section.extremes] == ["S1 - E 1", "Given", "S1 - E 3", "S1 - E 4"]


def test_create_extreme_formats_a_non_text_description(rcs, ref):
    section = rcs.StandardCheckSection(1, 12.5, ref(1, "M"), ref(2, "R"))
    section.create_extreme()
    assert section.extremes[0].description == "12.5 - E 1"


def test_create_extreme_passes_the_loadings(rcs, section):
    values = {name: object() for name in LOADING_ARGS}
    section.create_extreme(**values)
    (extreme,) = section.extremes
    assert type(extreme) is rcs.StandardCheckSectionExtreme
    assert all(extreme._serialize()[k] is values[k] for k in LOADING_ARGS)
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        section.create_extreme("E")


def test_section_extremes_are_pairs_of_class_name_and_object(rcs, section):
    class Custom(rcs.CheckSectionExtreme):
        def __init__(self):
            super().__init__(description="custom")

    custom = Custom()
    section.create_extreme()
    section._extremes.append(custom)
    d = section._serialize()
    assert list(d) == ["id", "description", "check_member", "reinf_section", "extremes"]
    assert [(name, type(e)) for name, e in d["extremes"]] == [
        ("StandardCheckSectionExtreme", rcs.StandardCheckSectionExtreme), ("Custom", Custom)]
    assert d["extremes"][1][1] is custom
    assert all(type(pair) is tuple for pair in d["extremes"])
    d["extremes"].clear()
    assert len(section.extremes) == 2


class _NamedByMeta(type(rcs_module.CheckSectionExtreme)):
    """A metaclass that reports a name that is not text."""

    __name__ = property(lambda cls: 42)


def _stand_in(rcs):
    # A mock made from the class claims that class through __class__; its type is a Mock class.
    return mock.Mock(spec=rcs.StandardCheckSectionExtreme)


def _odd_metaclass(rcs):
    class Odd(rcs.StandardCheckSectionExtreme, metaclass=_NamedByMeta):
        pass

    return Odd(description="odd")


@pytest.mark.parametrize("make, kind", [(_stand_in, "Mock"), (_odd_metaclass, 42)], ids=["mock", "metaclass-name"])
def test_section_extreme_kind_is_the_name_of_its_type(rcs, ref, make, kind):
    extreme = make(rcs)
    section = rcs.StandardCheckSection(1, "S", ref(1, "M"), ref(2, "R"), [extreme])
    assert section._serialize()["extremes"] == [(kind, extreme)]
    assert type(extreme).__name__ == kind


def test_section_extremes_list_is_copied(rcs, ref):
    given = [rcs.StandardCheckSectionExtreme(description="a")]
    section = rcs.StandardCheckSection(1, "S", ref(1, "M"), ref(2, "R"), given)
    given.append("not kept")
    got = section.extremes
    got.append("not kept either")
    assert section.extremes == given[:1] and section._extremes is not given
    assert rcs.StandardCheckSection(1, "S", None, None, [])._extremes == []


def test_create_extreme_uses_the_module_class(rcs, section, monkeypatch):
    calls = []
    monkeypatch.setattr(rcs, "StandardCheckSectionExtreme", lambda **kw: calls.append(kw) or "made")
    section.create_extreme(fundamental="F")
    assert section.extremes == ["made"]
    assert calls == [{"accidental": None, "frequent": None, "fundamental": "F", "characteristic": None,
                      "quasi_permanent": None, "fatigue": None, "description": "S1 - E 1"}]


def test_create_extreme_constructs_like_a_class_call(rcs, section, monkeypatch):
    seen = []

    class Plain(rcs.StandardCheckSectionExtreme):
        pass

    class WithNew(rcs.StandardCheckSectionExtreme):
        def __new__(cls, **kwargs):
            seen.append(("new", sorted(kwargs)))
            return super().__new__(cls)

    class Meta(type(rcs.StandardCheckSectionExtreme)):
        def __call__(cls, **kwargs):
            seen.append(("call", kwargs["description"]))
            return super().__call__(**kwargs)

    class WithMeta(rcs.StandardCheckSectionExtreme, metaclass=Meta):
        pass

    class Abstract(rcs.CheckSectionExtreme):
        pass

    for cls in (Plain, WithNew, WithMeta):
        monkeypatch.setattr(rcs, "StandardCheckSectionExtreme", cls)
        section.create_extreme(frequent="F")
    assert [type(e) for e in section.extremes] == [Plain, WithNew, WithMeta]
    assert [e._serialize()["frequent"] for e in section.extremes] == ["F"] * 3
    assert seen == [("new", ["accidental", "characteristic", "description", "fatigue", "frequent", "fundamental",
                             "quasi_permanent"]), ("call", "S1 - E 3")]
    monkeypatch.setattr(rcs, "StandardCheckSectionExtreme", Abstract)
    with pytest.raises(TypeError, match="Can't instantiate abstract class Abstract"):
        section.create_extreme()
    assert len(section.extremes) == 3
