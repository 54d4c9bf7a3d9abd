"""The set-up's check that pyproject.toml agrees with the pins of requirements.txt."""

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
spec = importlib.util.spec_from_file_location("check_pins", ROOT / "scripts" / "check_pins.py")
check_pins = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_pins)

PYPROJECT = """
[build-system]
requires = ["scikit-build-core==1.2.0", "pybind11==2.13.6"]
[project]
dependencies = [{dependency}]
"""


def test_the_repository_pins_agree():
    assert check_pins.check(ROOT) == []


REQUIREMENTS = "scikit-build-core==1.2.0\npybind11==2.13.6  # headers\npolars==1.44.2\n"


@pytest.mark.parametrize(
    "dependency, requirements, problems",
    [
        # The package's runtime dependency: the pin itself, or a range that admits it.
        ('"polars==1.44.2"', REQUIREMENTS.replace("scikit-build-core", "scikit_build_core"), []),
        ('"polars>=1.44.2,<2"', REQUIREMENTS, []),
        ('"polars>=1.44.2,<2; python_version >= \'3.10\'"', REQUIREMENTS, []),
        ('"polars>=1.45,<2"', REQUIREMENTS,
         ["pyproject.toml requires polars>=1.45,<2, which does not admit requirements.txt's polars==1.44.2"]),
        ('"polars==1.44.1"', REQUIREMENTS,
         ["pyproject.toml requires polars==1.44.1, which does not admit requirements.txt's polars==1.44.2"]),
        ('"polars"', REQUIREMENTS,
         ["pyproject.toml requires polars without a version range; requirements.txt pins polars==1.44.2"]),
        ('"polars>=1.44.2,<2"', "scikit-build-core==1.2.0\npybind11==2.13.6\n",
         ["pyproject.toml requires polars>=1.44.2,<2; requirements.txt does not pin it"]),
        ('"polars>=1.44.2,<2"', "scikit-build-core==1.2.0\npybind11==2.13.6\npolars\n",
         ["requirements.txt: 'polars' is not an exact pin (name==version)",
          "pyproject.toml requires polars>=1.44.2,<2; requirements.txt does not pin it"]),
        ('"polars>=1.44.2,<<2"', REQUIREMENTS, ["pyproject.toml: 'polars>=1.44.2,<<2' is not a requirement"]),
        # A build tool: pinned exactly as requirements.txt pins it, since the set-up builds without isolation.
        ('"polars==1.44.2"', REQUIREMENTS.replace("pybind11==2.13.6", "pybind11==2.13.5"),
         ["pyproject.toml pins pybind11==2.13.6; requirements.txt pins pybind11==2.13.5"]),
        ('"polars==1.44.2"', "pybind11==2.13.6\npolars==1.44.2\n",
         ["pyproject.toml pins scikit-build-core==1.2.0; requirements.txt does not list it"]),
    ],
)
def test_disagreeing_or_loose_pins_are_named(tmp_path, dependency, requirements, problems):
    (tmp_path / "pyproject.toml").write_text(PYPROJECT.format(dependency=dependency))
    (tmp_path / "requirements.txt").write_text(requirements)
    assert check_pins.check(tmp_path) == problems


def test_a_build_tool_must_be_an_exact_pin(tmp_path):
    (tmp_path / "pyproject.toml").write_text(
        PYPROJECT.replace('"pybind11==2.13.6"', '"pybind11>=2.13"').format(dependency='"polars>=1.44.2,<2"'))
    (tmp_path / "requirements.txt").write_text(REQUIREMENTS)
    assert check_pins.check(tmp_path) == ["pyproject.toml: 'pybind11>=2.13' is not an exact pin (name==version)"]
