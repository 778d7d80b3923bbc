#!/usr/bin/env bash
# Sets up everything and runs every check and test, in order:
#   1. the locked requirements (scripts/setup.sh --no-build), then the lint,
#      format and type checks (scripts/lint.sh), before anything is built;
#   2. the package and the C++ tests, built in one tree (build/package, the
#      core compiled once for both), and the C++ tests (GoogleTest under
#      CTest);
#   3. the Python tests (pytest), all of them, slow ones included;
#   4. both again against a build with AddressSanitizer and
#      UndefinedBehaviorSanitizer (scripts/test_sanitized.sh).
# Builds and CTest use every core. Extra arguments go to pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="$(nproc)"

bash scripts/setup.sh --no-build
bash scripts/lint.sh
TESSAFORM_BUILD_TESTS=ON bash scripts/setup.sh
export PATH="$ROOT/.venv/bin:$PATH"

echo "[test] C++ tests"
ctest --test-dir build/package --output-on-failure -j "$JOBS"

echo "[test] Python tests"
python -m pytest tests/python "$@"

echo "[test] sanitized build"
bash scripts/test_sanitized.sh "$@"
