"""Demo of the checker input model: builds a small reinforced cross-section check and shows it.

``main()`` builds the input (project data, code settings, materials, a parametric cross-section
with its reinforcement, a member with its member data and two check sections with their
extremes) and prints a summary of it, section by section, with a few lines of its serialised
form; ``main(full=True)`` prints the whole serialised input as JSON instead. Nested model
objects are rendered through their own ``_serialize()`` and enumeration members by name, so
that the input reads as plain data.
"""

from __future__ import annotations

import datetime
import enum
import json
from typing import Any, Dict, List

from plinth.external.idea_rcs import objects as rcs


def build_input() -> Dict[str, Any]:
    """The objects of a small checker input, by section of the input file."""
    project = rcs.ProjectData(name="Footbridge", number="FB-01", author="Demo", description="Main girder",
                              date=datetime.date(2024, 3, 1), national_annex=rcs.NationalAnnex.NO_ANNEX,
                              design_working_life=50)
    code = rcs.CodeSettings(theta=45.0, theta_min=21.8, theta_max=45.0,
                            type_sls_calculation=rcs.TypeSLSCalculation.BOTH)
    thermal = rcs.ThermalState()
    concrete = rcs.MatConcreteEc2(1, "C30/37", 33000.0, 13750.0, 0.2, 2500.0, 0.9, 1e-5, 45.0, True, 5, thermal,
                                  30.0, 16.0, rcs.ConcCementClass.R, rcs.ConcAggregateType.QUARTZITE,
                                  rcs.ConcDiagramType.PARABOLIC, False, False)
    steel = rcs.MatReinforcementEc2(2, "B 500B", 200000.0, 80000.0, 0.3, 7850.0, 0.6, 1.2e-5, 45.0, True, 5,
                                    thermal, rcs.BarSurface.RIBBED, 500.0, 1.08, 50.0, 540.0, rcs.ReinfClass.B,
                                    rcs.ReinfType.BARS, rcs.ReinfFabrication.HOT_ROLLED,
                                    rcs.ReinfDiagramType.BILINEAR_INCLINED)
    section = rcs.CrossSectionParameter(1, "R 300x600", rcs.CrossSectionType.RECT,
                                        rcs._ReferenceElement(concrete.id, "MatConcrete"), width=0.3, height=0.6)
    reinforced = rcs.ReinforcedCrossSection(1, "R 300x600 reinforced",
                                            rcs._ReferenceElement(section.id, "CrossSectionParameter"))
    reinforced.create_bar_layer(origin=(-0.11, -0.26), diameter=0.02, material=steel, number_of_bars=3, delta_y=0.22)
    reinforced.create_bar_layer(origin=(-0.11, 0.26), diameter=0.012, material=steel, number_of_bars=2, delta_y=0.22)
    reinforced.create_stirrup([(-0.12, -0.27), (0.12, -0.27), (0.12, 0.27), (-0.12, 0.27)], 0.008, steel, 0.2,
                              shear_check=True)
    member = rcs.CheckMember1D(1, "Girder")
    member_data = rcs.ConcreteMemberDataEc2(
        rcs._ReferenceElement(member.id, "CheckMember1D"), rcs.MemberType.BEAM, rcs.TwoWaySlabType.SLAB,
        rcs.CalculationSetup(uls_response=True, uls_shear=True, sls_crack=True),
        exposure_class_data=rcs.ExposureClassesDataEc2(carbonation=rcs.ExposureClassEc2Carbonation.XC3),
        relative_humidity=65.0)
    checks = []
    for number, (moment, shear) in enumerate([(180.0, 95.0), (240.0, 20.0)], start=1):
        check = rcs.StandardCheckSection(number, f"x = {number * 5.0} m",
                                         rcs._ReferenceElement(member.id, "CheckMember1D"),
                                         rcs._ReferenceElement(reinforced.id, "ReinforcedCrossSection"))
        check.create_extreme(
            fundamental=rcs.LoadingULS(rcs.ResultOfInternalForces(N=-50.0, Qz=shear, My=moment)),
            characteristic=rcs.LoadingSLS(rcs.ResultOfInternalForces(N=-35.0, Qz=shear / 1.4, My=moment / 1.4)))
        check.create_extreme(
            description="Quasi-permanent only",
            quasi_permanent=rcs.LoadingSLS(rcs.ResultOfInternalForces(N=-30.0, My=moment / 2)))
        checks.append(check)
    return {
        "project_data": project,
        "code_settings": code,
        "materials": [concrete, steel],
        "cross_sections": [section],
        "reinforced_cross_sections": [reinforced],
        "members": [member],
        "member_data": [member_data],
        "check_sections": checks,
    }


def render(value: Any) -> Any:
    """Plain data for display: model objects as their dictionaries, enumeration members by name."""
    if isinstance(value, enum.Enum):
        return f"{type(value).__name__}.{value.name}"
    if hasattr(value, "_serialize"):
        return render(value._serialize())
    if isinstance(value, dict):
        return {str(k): render(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [render(v) for v in value]
    return value


#: How many lines of the serialised input the summary shows.
EXCERPT_LINES = 16
FULL_FLAG = "python -m plinth.local demo --full"


def _scalar(value: Any) -> bool:
    return not isinstance(value, (dict, list))


def json_lines(value: Any, indent: str = "") -> List[str]:
    """``value`` as indented JSON, with every object or array of plain values on one line."""
    if _scalar(value) or all(_scalar(v) for v in (value.values() if isinstance(value, dict) else value)):
        return [indent + json.dumps(value)]
    inner = indent + "  "
    if isinstance(value, dict):
        opening, closing = "{", "}"
        items = [(f"{json.dumps(k)}: ", v) for k, v in value.items()]
    else:
        opening, closing = "[", "]"
        items = [("", v) for v in value]
    lines = [indent + opening]
    for position, (key, item) in enumerate(items):
        rendered = json_lines(item, inner)
        rendered[0] = inner + key + rendered[0][len(inner):]
        if position < len(items) - 1:
            rendered[-1] += ","
        lines.extend(rendered)
    lines.append(indent + closing)
    return lines


def _label(item: Any) -> str:
    """How an object of the input is named in the summary: its name, else its description."""
    if isinstance(item, dict):
        for key in ("name", "description"):
            if isinstance(item.get(key), str):
                return item[key]
    return ""


def summary(rendered: Dict[str, Any]) -> List[str]:
    """One line per section of the rendered input: how many objects it holds and their names."""
    width = max(map(len, rendered))
    lines = []
    for section, content in rendered.items():
        items = content if isinstance(content, list) else [content]
        details = []
        for item in items:
            label = _label(item)
            counts = [f"{len(item[key])} {key if len(item[key]) > 1 else key[:-1]}"
                      for key in ("bars", "stirrups", "extremes") if isinstance(item, dict) and item.get(key)]
            if counts:
                label = f"{label} ({', '.join(counts)})"
            if label:
                details.append(label)
        lines.append(f"{section:<{width}}  {len(items)}" + (": " + "; ".join(details) if details else ""))
    return lines


def main(full: bool = False) -> Dict[str, Any]:
    """Builds the demo input, prints it and returns its rendered form.

    By default the printout is a summary and the first lines of the first check section's
    serialised form; with ``full`` it is the whole input as JSON and nothing else.
    """
    rendered = render(build_input())
    if full:
        print(json.dumps(rendered, indent=2))
        return rendered
    for line in summary(rendered):
        print("   " + line)
    excerpt = json_lines(rendered["check_sections"][0])
    whole = len(json.dumps(rendered, indent=2).splitlines())
    print(f"   serialised, {whole} lines of JSON in all; the first check section begins:")
    for line in excerpt[:EXCERPT_LINES]:
        print("     " + line)
    if len(excerpt) > EXCERPT_LINES:
        print(f"     ... ({len(excerpt) - EXCERPT_LINES} more lines)")
    print(f"   the whole input: {FULL_FLAG}")
    return rendered


if __name__ == "__main__":
    import sys

    main(full="--full" in sys.argv[1:])
