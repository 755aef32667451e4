"""cmake --install into a temporary prefix: the installed package imports and renders with no
engine file outside itself, and refers to nothing in the build tree."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import octobass

SCRIPT = """
import sys, numpy, octobass
song = octobass.generate(7, style="walking")
samples = octobass.render(song)
sys.stdout.write(octobass.MODULE_PATH + "\\n")
numpy.save(sys.argv[1], samples)
"""


def test_the_installed_package_stands_alone(tmp_path):
    build = os.environ.get("OCTOBASS_BUILD_DIR")
    site = os.environ.get("OCTOBASS_PYTHON_INSTALL_DIR")
    if not build or not site:
        pytest.skip("run through ctest, which names the build tree")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True)
    package = prefix / site / "octobass"
    # Nothing outside the package: the command, the module and the library
    # of PREFIX/lib are gone.
    for other in ("bin", "lib/octobass.so", "lib/libtonekit.so"):
        path = prefix / other
        if path.is_dir():
            shutil.rmtree(path)
        elif path.exists():
            path.unlink()
    for binary in package.glob("**/*.so"):
        dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
        assert build not in dynamic, f"{binary} refers to the build tree"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONPATH"] = str(prefix / site)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    done = subprocess.run([sys.executable, "-c", SCRIPT, tmp_path / "samples.npy"], cwd=elsewhere, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(package / "lib" / "octobass.so")
    installed = np.load(tmp_path / "samples.npy")
    built = octobass.render(octobass.generate(7, style="walking"))
    assert np.array_equal(installed.view(np.uint32), built.view(np.uint32))
