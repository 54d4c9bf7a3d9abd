import subprocess
import sys
from pathlib import Path


def test_module_sits_in_the_package_libs_directory():
    import orvane
    import orvane.libs.fxlink as fxlink

    assert Path(fxlink.__file__).parent == Path(orvane.__file__).parent / "libs"


def test_package_imports_in_a_fresh_interpreter():
    done = subprocess.run([sys.executable, "-c", "import orvane.libs.fxlink"], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
