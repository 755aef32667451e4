"""What the Python tests share: the built command beside the package, and files it writes."""

import os
import subprocess

import numpy as np
import pytest
import soundfile

SOURCE_DIR = os.environ.get("OCTOBASS_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE_DIR, "examples")


def command(*args, cwd=None):
    """Runs the built octobass command; its standard output, or a failure with its errors."""
    cli = os.environ.get("OCTOBASS_CLI")
    if not cli:
        pytest.skip("OCTOBASS_CLI names no built command (run through ctest)")
    done = subprocess.run([cli, *map(str, args)], cwd=cwd, capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


def float_render(path, out, *options):
    """The samples of `octobass render PATH --format float`, as float32."""
    command("render", path, "-o", out, "--format", "float", *options)
    samples, _ = soundfile.read(out, dtype="float32", always_2d=False)
    return samples


def assert_same_bits(got, want):
    assert got.dtype == np.float32 and want.dtype == np.float32
    assert got.shape == want.shape
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


def example(name):
    return os.path.join(EXAMPLES, name)


def read_example(name):
    with open(example(name), encoding="utf-8") as text:
        return text.read()
