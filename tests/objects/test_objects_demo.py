"""The demo shows a small checker input: a summary by default, the whole input on request."""

import json
import os
import re
import subprocess
import sys

import pytest

import plinth
from plinth.local import demo_objects

HEADER = "== A checker input built with plinth.external.idea_rcs.objects"


def test_full_demo_prints_the_rendered_input(capsys):
    returned = demo_objects.main(full=True)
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


def test_default_demo_summarises_and_shows_a_few_serialised_lines(capsys):
    returned = demo_objects.main()
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert len(lines) < len(json.dumps(returned, indent=2).splitlines()) // 5
    summary = {line.split()[0]: " ".join(line.split()[1:]) for line in lines if re.match(r"   [a-z_]+ +\d", line)}
    assert list(summary) == list(returned)
    assert summary["materials"] == "2: C30/37; B 500B"
    assert summary["reinforced_cross_sections"] == "1: R 300x600 reinforced (5 bars, 1 stirrup)"
    assert summary["check_sections"] == "2: x = 5.0 m (2 extremes); x = 10.0 m (2 extremes)"
    assert '"internal_forces": {"N": -50.0, "Qy": 0.0, "Qz": 95.0, "Mx": 0.0, "My": 180.0, "Mz": 0.0}' in out
    assert re.search(r"\.\.\. \(\d+ more lines\)", out)
    assert lines[-1].strip() == "the whole input: python -m plinth.local demo --full"


@pytest.mark.parametrize(
    "value, expected",
    [
        ({}, ["{}"]),
        ([], ["[]"]),
        ({"a": {"x": 1, "y": None}}, ["{", '  "a": {"x": 1, "y": null}', "}"]),
        ([["T", {"b": [1.5, "é"]}], []], ["[", "  [", '    "T",', "    {", '      "b": [1.5, "\\u00e9"]', "    }",
                                          "  ],", "  []", "]"]),
    ],
)
def test_json_lines_keeps_plain_containers_on_one_line(value, expected):
    assert demo_objects.json_lines(value) == expected
    assert json.loads("\n".join(expected)) == value


def test_json_lines_round_trips_the_whole_input():
    rendered = demo_objects.render(demo_objects.build_input())
    assert json.loads("\n".join(demo_objects.json_lines(rendered))) == rendered


def test_command_line_flag_prints_the_whole_input():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(plinth.__file__)))
    env.pop("PLINTH_API_ENDPOINT", None)
    done = subprocess.run([sys.executable, "-m", "plinth.local", "demo", "--full"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    section = done.stdout.split(HEADER, 1)[1].split("\n", 1)[1]
    dump = section.rsplit("\ndemo finished", 1)[0]
    assert json.loads(dump) == demo_objects.render(demo_objects.build_input())
