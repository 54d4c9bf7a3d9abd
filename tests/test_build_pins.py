"""The set-up's check that pyproject.toml and requirements.txt pin alike."""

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


@pytest.mark.parametrize(
    "dependency, requirements, problems",
    [
        ('"polars==1.44.2"', "scikit_build_core==1.2.0\npybind11==2.13.6  # headers\npolars==1.44.2\n", []),
        ('"polars==1.44.2"', "scikit-build-core==1.2.0\npybind11==2.13.5\npolars==1.44.2\n",
         ["pyproject.toml pins pybind11==2.13.6; requirements.txt pins pybind11==2.13.5"]),
        ('"polars==1.44.2"', "scikit-build-core==1.2.0\npybind11==2.13.6\n",
         ["pyproject.toml pins polars==1.44.2; requirements.txt does not list it"]),
        ('"polars>=1.0"', "scikit-build-core==1.2.0\npybind11==2.13.6\npolars==1.44.2\n",
         ["pyproject.toml: 'polars>=1.0' is not an exact pin (name==version)"]),
        ('"polars==1.44.2"', "scikit-build-core==1.2.0\npybind11==2.13.6\npolars\n",
         ["requirements.txt: 'polars' is not an exact pin (name==version)",
          "pyproject.toml pins polars==1.44.2; requirements.txt does not list it"]),
    ],
)
def test_disagreeing_or_loose_pins_are_named(tmp_path, dependency, requirements, problems):
    (tmp_path / "pyproject.toml").write_text(PYPROJECT.format(dependency=dependency))
    (tmp_path / "requirements.txt").write_text(requirements)
    assert check_pins.check(tmp_path) == problems
