"""Benchmark of plinth.external.idea_rcs.objects.

Builds a large checker input (2,000 check sections with 10 extremes each, every
extreme with ULS and SLS loadings of force records, plus reinforced sections with
bars and stirrups), then serialises every object; prints objects per second for
construction and for serialisation.

Beside it, in the same run, the hot classes (force record, loadings, extreme,
check section) written as plain Python classes with the same behaviour build and
serialise the same check sections; the ratios compiled / Python are printed.

Run: PYTHONPATH=python .venv/bin/python bench/bench_objects.py
"""

from __future__ import annotations

import gc
import sys
import time
from abc import ABC, abstractmethod
from types import SimpleNamespace
from typing import List

from plinth.external.idea_rcs import objects as compiled

SECTIONS = 2000
EXTREMES = 10
REINFORCED_SECTIONS = 200
REPEATS = 7


# ---------------------------------------------------------------- plain Python baseline
# The same behaviour as the compiled classes: instance state in __dict__, a subclass's
# dictionary starts as a copy of its base's (so a base that hands out a dictionary it keeps
# is never changed), and keys in the model's order.

class _OpenObject(ABC):
    @abstractmethod
    def __init__(self) -> None:
        pass

    @abstractmethod
    def _serialize(self) -> dict:
        return {}


class _OpenElementId(ABC):
    def __init__(self, id_: int) -> None:
        self._id = id_

    @property
    def id(self) -> int:
        return self._id

    def _serialize(self) -> dict:
        return {"id": self._id}


class _ReferenceElement:
    def __init__(self, id_: int, type_name: str) -> None:
        self._id = id_
        self._type_name = type_name

    @property
    def id(self) -> int:
        return self._id

    def _serialize(self) -> dict:
        return {"type_name": self._type_name, "id": self._id}


class ResultOfInternalForces(_OpenObject):
    def __init__(self, N=0.0, Qy=0.0, Qz=0.0, Mx=0.0, My=0.0, Mz=0.0) -> None:
        super().__init__()
        self._N = N
        self._Qy = Qy
        self._Qz = Qz
        self._Mx = Mx
        self._My = My
        self._Mz = Mz

    def _serialize(self) -> dict:
        d = dict(super()._serialize())
        d["N"] = self._N
        d["Qy"] = self._Qy
        d["Qz"] = self._Qz
        d["Mx"] = self._Mx
        d["My"] = self._My
        d["Mz"] = self._Mz
        return d


class LoadingULS(_OpenObject):
    def __init__(self, internal_forces, internal_forces_second_order=None, internal_forces_begin=None,
                 internal_forces_end=None, internal_forces_imperfection=None) -> None:
        super().__init__()
        self._internal_forces = internal_forces
        self._internal_forces_second_order = internal_forces_second_order
        self._internal_forces_begin = internal_forces_begin
        self._internal_forces_end = internal_forces_end
        self._internal_forces_imperfection = internal_forces_imperfection

    def _serialize(self) -> dict:
        d = dict(super()._serialize())
        d["internal_forces"] = self._internal_forces
        d["internal_forces_second_order"] = self._internal_forces_second_order
        d["internal_forces_begin"] = self._internal_forces_begin
        d["internal_forces_end"] = self._internal_forces_end
        d["internal_forces_imperfection"] = self._internal_forces_imperfection
        return d


class LoadingSLS(_OpenObject):
    def __init__(self, internal_forces, internal_forces_imperfection=None) -> None:
        super().__init__()
        self._internal_forces = internal_forces
        self._internal_forces_imperfection = internal_forces_imperfection

    def _serialize(self) -> dict:
        d = dict(super()._serialize())
        d["internal_forces"] = self._internal_forces
        d["internal_forces_imperfection"] = self._internal_forces_imperfection
        return d


class CheckSectionExtreme(_OpenObject):
    @abstractmethod
    def __init__(self, accidental=None, fatigue=None, frequent=None, fundamental=None, characteristic=None,
                 quasi_permanent=None, *, description) -> None:
        super().__init__()
        self.description = description
        self._accidental = accidental
        self._fatigue = fatigue
        self._frequent = frequent
        self._fundamental = fundamental
        self._characteristic = characteristic
        self._quasi_permanent = quasi_permanent

    def _serialize(self) -> dict:
        d = dict(super()._serialize())
        d["description"] = self.description
        d["accidental"] = self._accidental
        d["fatigue"] = self._fatigue
        d["frequent"] = self._frequent
        d["fundamental"] = self._fundamental
        d["characteristic"] = self._characteristic
        d["quasi_permanent"] = self._quasi_permanent
        return d


class StandardCheckSectionExtreme(CheckSectionExtreme):
    def __init__(self, *, description, accidental=None, frequent=None, fundamental=None, characteristic=None,
                 quasi_permanent=None, fatigue=None) -> None:
        super().__init__(accidental=accidental, frequent=frequent, fundamental=fundamental,
                         characteristic=characteristic, quasi_permanent=quasi_permanent, fatigue=fatigue,
                         description=description)


class CheckSection(_OpenElementId, ABC):
    @abstractmethod
    def __init__(self, id_, description, check_member, reinf_section, extremes=None) -> None:
        super().__init__(id_)
        self._description = description
        self._extremes = list(extremes) if extremes else []
        self._check_member = check_member
        self._reinf_section = reinf_section

    @property
    def extremes(self) -> List[CheckSectionExtreme]:
        return list(self._extremes)

    def create_extreme(self, *, description=None, accidental=None, fatigue=None, frequent=None, fundamental=None,
                       characteristic=None, quasi_permanent=None) -> None:
        if not description:
            description = f"{self._description} - E {len(self._extremes) + 1}"
        extreme = StandardCheckSectionExtreme(accidental=accidental, frequent=frequent, fundamental=fundamental,
                                              characteristic=characteristic, quasi_permanent=quasi_permanent,
                                              fatigue=fatigue, description=description)
        self._extremes.append(extreme)

    def _serialize(self) -> dict:
        d = dict(super()._serialize())
        d["description"] = self._description
        d["check_member"] = self._check_member
        d["reinf_section"] = self._reinf_section
        if self._extremes:
            d["extremes"] = [(type(e).__name__, e) for e in self._extremes]
        return d


class StandardCheckSection(CheckSection):
    def __init__(self, id_, description, check_member, reinf_section, extremes=None) -> None:
        super().__init__(id_, description, check_member, reinf_section, extremes)


baseline = SimpleNamespace(
    _ReferenceElement=_ReferenceElement, ResultOfInternalForces=ResultOfInternalForces, LoadingULS=LoadingULS,
    LoadingSLS=LoadingSLS, StandardCheckSection=StandardCheckSection)


# ---------------------------------------------------------------- workloads

def build_check_sections(ns) -> list:
    """Check sections with their extremes; returns every object made."""
    made = []
    add = made.append
    member = ns._ReferenceElement(1, "CheckMember1D")
    add(member)
    for s in range(SECTIONS):
        reinf = ns._ReferenceElement(s, "ReinforcedCrossSection")
        section = ns.StandardCheckSection(s, f"Section {s}", member, reinf)
        add(reinf)
        add(section)
        for e in range(EXTREMES):
            f1 = ns.ResultOfInternalForces(N=-100.0 - e, My=25.0 + s, Mz=3.0)
            f2 = ns.ResultOfInternalForces(-80.0, 0.0, 1.0, 0.0, 18.0, 2.0)
            uls = ns.LoadingULS(f1)
            sls = ns.LoadingSLS(f2)
            section.create_extreme(fundamental=uls, characteristic=sls, quasi_permanent=sls)
            add(f1)
            add(f2)
            add(uls)
            add(sls)
        made.extend(section.extremes)
    return made


def build_reinforced_sections(ns) -> list:
    made = []
    add = made.append
    thermal = ns.ThermalState()
    concrete = ns.MatConcreteEc2(1, "C30/37", 33000.0, 13750.0, 0.2, 2500.0, 0.9, 1e-5, 45.0, True, 5, thermal,
                                 30.0, 16.0, ns.ConcCementClass.R, ns.ConcAggregateType.QUARTZITE,
                                 ns.ConcDiagramType.PARABOLIC, False, False)
    steel = ns.MatReinforcementEc2(2, "B 500B", 200000.0, 80000.0, 0.3, 7850.0, 0.6, 1.2e-5, 45.0, True, 1,
                                   thermal, ns.BarSurface.RIBBED, 500.0, 1.08, 50.0, 540.0, ns.ReinfClass.B,
                                   ns.ReinfType.BARS, ns.ReinfFabrication.HOT_ROLLED,
                                   ns.ReinfDiagramType.BILINEAR_INCLINED)
    made += [thermal, concrete, steel]
    for s in range(REINFORCED_SECTIONS):
        material = ns._ReferenceElement(1, "MatConcrete")
        css = ns.CrossSectionParameter(s, "R", ns.CrossSectionType.RECT, material, width=0.3, height=0.6)
        section = ns.ReinforcedCrossSection(s, f"RCS {s}", ns._ReferenceElement(s, "CrossSectionParameter"))
        section.create_bar_layer(origin=(-0.1, -0.25), diameter=0.02, material=steel, number_of_bars=5, delta_y=0.2)
        section.create_bar_layer(origin=(-0.1, 0.25), diameter=0.016, material=steel, number_of_bars=3, delta_y=0.2)
        section.create_bar((0.0, 0.0), 0.012, steel)
        section.create_stirrup([(-0.12, -0.27), (0.12, -0.27), (0.12, 0.27), (-0.12, 0.27)], 0.008, steel, 0.2)
        made += [material, css, section]
        made += section.bars
        made += section.stirrups
    return made


def timed(fn):
    """Time of one run of fn() and its result; the garbage collector is paused while timing, as
    timeit does, so that its passes over the live objects do not dominate the figures of both sides."""
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        result = fn()
        return time.perf_counter() - t0, result
    finally:
        gc.enable()


def serialize_all(made):
    return [o._serialize() for o in made]


def main() -> int:
    print(f"Python {sys.version.split()[0]}; best of {REPEATS} alternating runs, garbage collector paused while "
          "timing")

    # The two sides take turns, so that a slow spell of the machine hits both alike; the best of
    # the runs of each side is kept.
    c_build = p_build = c_ser = p_ser = r_build = r_ser = float("inf")
    for _ in range(REPEATS):
        c_made = p_made = r_made = None
        t, c_made = timed(lambda: build_check_sections(compiled))
        c_build = min(c_build, t)
        t, p_made = timed(lambda: build_check_sections(baseline))
        p_build = min(p_build, t)
        c_ser = min(c_ser, timed(lambda: serialize_all(c_made))[0])
        p_ser = min(p_ser, timed(lambda: serialize_all(p_made))[0])
        t, r_made = timed(lambda: build_reinforced_sections(compiled))
        r_build = min(r_build, t)
        r_ser = min(r_ser, timed(lambda: serialize_all(r_made))[0])
    assert len(c_made) == len(p_made)
    # Same dictionaries apart from the object identities inside them.
    assert [list(d) for d in serialize_all(c_made[:50])] == [list(d) for d in serialize_all(p_made[:50])]

    n = len(c_made)
    print(f"check sections: {SECTIONS} sections x {EXTREMES} extremes, {n} objects")
    print(f"  compiled  construction {n / c_build:12,.0f} objects/s   serialisation {n / c_ser:12,.0f} objects/s")
    print(f"  Python    construction {n / p_build:12,.0f} objects/s   serialisation {n / p_ser:12,.0f} objects/s")
    print(f"  ratio compiled/Python: construction {p_build / c_build:.2f}x   serialisation {p_ser / c_ser:.2f}x")
    m = len(r_made)
    print(f"reinforced sections (compiled): {REINFORCED_SECTIONS} sections, {m} objects")
    print(f"  construction {m / r_build:12,.0f} objects/s   serialisation {m / r_ser:12,.0f} objects/s")
    total = n + m
    print(f"whole input (compiled): {total} objects, construction {total / (c_build + r_build):,.0f} objects/s, "
          f"serialisation {total / (c_ser + r_ser):,.0f} objects/s")
    faster = c_build < p_build and c_ser < p_ser
    print("compiled module faster at both:", "yes" if faster else "NO")
    return 0 if faster else 1


if __name__ == "__main__":
    sys.exit(main())
