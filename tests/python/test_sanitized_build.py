"""In the sanitized run (scripts/test_sanitized.sh): the tests drive the
extension built with AddressSanitizer and UndefinedBehaviorSanitizer, not the
one installed in the virtual environment.

The script names the modules it built in TESSAFORM_SANITIZED_MODULE and
TESSAFORM_SANITIZED_ENGINE; outside that run there is nothing to check.
"""

import os
import pathlib

import pytest

import _tessaform_cpp
import tessaform

EXPECTED = os.environ.get("TESSAFORM_SANITIZED_MODULE")
EXPECTED_ENGINE = os.environ.get("TESSAFORM_SANITIZED_ENGINE")
pytestmark = pytest.mark.skipif(not EXPECTED, reason="only in the sanitized run (scripts/test_sanitized.sh)")


def test_the_sanitized_modules_are_the_ones_imported():
    assert pathlib.Path(_tessaform_cpp.__file__).resolve() == pathlib.Path(EXPECTED).resolve()
    assert pathlib.Path(tessaform._engine.__file__).resolve() == pathlib.Path(EXPECTED_ENGINE).resolve()
    # The package under test is the source tree's, driving that engine.
    assert pathlib.Path(tessaform.__file__).resolve().parent.parent.name == "python"


def test_the_module_is_instrumented_and_the_runtimes_are_loaded():
    # Instrumented code calls the sanitizers' report functions.
    for module in (EXPECTED, EXPECTED_ENGINE):
        image = pathlib.Path(module).read_bytes()
        assert b"__asan_report_load8" in image
        assert b"__ubsan_handle_" in image
    maps = pathlib.Path("/proc/self/maps").read_text()
    assert "libasan.so" in maps and "libubsan.so" in maps
