#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then builds and runs the C++ tests
# (GoogleTest under CTest) and the Python tests (pytest), and finally both
# again against a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/test_sanitized.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
export PATH="$ROOT/.venv/bin:$PATH"

echo "[test] C++ tests"
cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTESSAFORM_BUILD_PYTHON=OFF -DTESSAFORM_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure -j 2

echo "[test] Python tests"
python -m pytest tests/python "$@"

echo "[test] sanitized build"
bash scripts/test_sanitized.sh
