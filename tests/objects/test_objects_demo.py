"""The demo prints a small checker input as plain data."""

import json

from plinth.local import demo_objects


def test_demo_prints_the_rendered_input(capsys):
    returned = demo_objects.main()
    printed = json.loads(capsys.readouterr().out)
    assert printed == returned
    assert printed["project_data"]["date"] == "2024-03-01"
    assert printed["materials"][0]["thermal_state"]["expansion"] == "ThermalStateType.NONE"
    (reinforced,) = printed["reinforced_cross_sections"]
    assert len(reinforced["bars"]) == 5
    assert reinforced["bars"][0]["material"] == {"type_name": "MatReinforcement", "id": 2}
    first = printed["check_sections"][0]
    assert [pair[0] for pair in first["extremes"]] == ["StandardCheckSectionExtreme"] * 2
    assert first["extremes"][0][1]["description"] == "x = 5.0 m - E 1"
    assert printed["member_data"][0]["exposure_class_data"] == {"carbonation": "ExposureClassEc2Carbonation.XC3"}
