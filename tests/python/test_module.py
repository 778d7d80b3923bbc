"""The extension module's entry: docstring, class registration, version check."""

import glob
import importlib.machinery
import os
import shutil
import subprocess
import sys

import pytest

import _tessaform_cpp

DOC = "Tessaform C++ backend \u2014 boosted partition-local linear models"


def test_docstring_has_em_dash():
    assert _tessaform_cpp.__doc__ == DOC
    assert "\u2014" in _tessaform_cpp.__doc__


def test_classes_are_registered_in_order():
    names = [name for name in vars(_tessaform_cpp) if not name.startswith("__")]
    expected = ["TessaformConfig", "PartitionCoeffs", "CppTessaformRegressor", "CppTessaformClassifier"]
    assert names == expected
    for name in names:
        cls = getattr(_tessaform_cpp, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "_tessaform_cpp"


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run(
        [nm, "-D", "--defined-only", _tessaform_cpp.__file__], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__tessaform_cpp"]


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        failure = interpreters.exec(interp, "import _tessaform_cpp")
    finally:
        interpreters.destroy(interp)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in failure.msg


def _other_python():
    """A Python interpreter that is not 3.13, if this machine has one."""
    roots = [os.path.expanduser("~/.pyenv/versions")]
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        roots.insert(0, os.path.join(root, "versions"))
    candidates = []
    for root in roots:
        candidates += sorted(glob.glob(os.path.join(root, "3.1[0-2]*/bin/python3")), reverse=True)
    candidates += ["/usr/bin/python3"]
    for exe in candidates:
        if not os.access(exe, os.X_OK):
            continue
        probe = subprocess.run(
            [exe, "-c", "import sys; print(sys.version_info[:2] != (3, 13))"], capture_output=True, text=True
        )
        if probe.stdout.strip() == "True":
            return exe
    return None


def test_other_interpreter_version_is_refused_with_message():
    exe = _other_python()
    if exe is None:
        pytest.skip("no Python other than 3.13 on this machine")
    # Load the compiled file directly with the other interpreter's extension
    # loader; lazy binding lets the init function run (and refuse) before any
    # 3.13-only symbol would have to be resolved.
    code = (
        "import os, sys, importlib.machinery, importlib.util\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "path = sys.argv[1]\n"
        "loader = importlib.machinery.ExtensionFileLoader('_tessaform_cpp', path)\n"
        "found = importlib.util.spec_from_file_location('_tessaform_cpp', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(str(e))\n"
        "    print(sys.version)\n"
    )
    out = subprocess.run([exe, "-c", code, _tessaform_cpp.__file__], capture_output=True, text=True)
    lines = out.stdout.splitlines()
    assert len(lines) >= 2, out.stderr
    version = "\n".join(lines[1:])
    assert lines[0] == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_module_is_an_extension_for_this_interpreter():
    assert sys.version_info[:2] == (3, 13)
    assert any(_tessaform_cpp.__file__.endswith(suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES)
