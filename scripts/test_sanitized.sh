#!/usr/bin/env bash
# Builds the C++ tests and the _tessaform_cpp extension with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs every test against them:
#   1. the C++ tests, built with plain CMake in build/asan, under CTest;
#   2. the extensions, built in the same directory, imported by the venv's
#      Python with the sanitizer runtimes preloaded, under all the Python
#      tests (the property tests with their "sanitized" profile). The
#      package is staged in build/asan/package: links to the source tree's
#      modules beside the sanitized engine.
# Any error a sanitizer reports ends the run with a non-zero exit status.
# Needs the environment scripts/setup.sh prepares (.venv with the build and
# test requirements); scripts/test.sh runs this last. Extra arguments go to
# pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PY="$ROOT/.venv/bin/python"
[ -x "$PY" ] || { echo "[sanitized] error: no .venv; run scripts/setup.sh first" >&2; exit 1; }
export PATH="$ROOT/.venv/bin:$PATH"

# -O1: the instrumentation makes -O3 compile twice as slowly, and -O1 runs
# fast enough. -g1 gives the reports file and line. Assertions stay on (no
# NDEBUG), so Eigen checks its indices as well. Conversions of floating-point
# values to integers are checked too (GCC leaves them out of
# -fsanitize=undefined).
SANITIZED=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=Sanitize
  "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g1"
  "-DCMAKE_CXX_FLAGS=-fsanitize=float-cast-overflow -fno-sanitize-recover=all"
  -DTESSAFORM_SANITIZE=ON
)
# A failed allocation returns null to the code that asked for it (which then
# throws std::bad_alloc), as without the sanitizer, instead of ending the run.
ASAN_COMMON=halt_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One build directory for both: the numerics library is compiled once.
echo "[sanitized] build"
cmake -S . -B build/asan "${SANITIZED[@]}" -DTESSAFORM_BUILD_PYTHON=ON -DTESSAFORM_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/asan -j "$(nproc)"
MODULE="$(ls "$ROOT"/build/asan/_tessaform_cpp*.so)"
ENGINE="$(ls "$ROOT"/build/asan/_engine*.so)"
STAGE="$ROOT/build/asan/package/tessaform"
rm -rf "$STAGE"
mkdir -p "$STAGE"
for f in "$ROOT"/python/tessaform/*; do
  case "$f" in *.so) ;; *) ln -s "$f" "$STAGE/" ;; esac
done
ln -s "$ENGINE" "$STAGE/"

echo "[sanitized] C++ tests"
ASAN_OPTIONS="detect_leaks=1:$ASAN_COMMON" ctest --test-dir build/asan --output-on-failure -j "$(nproc)"

echo "[sanitized] Python tests"
# The runtimes must be loaded before anything else in the process. CPython's
# own allocations confuse LeakSanitizer, so leaks are not checked here.
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# The sanitized modules and the staged package come first on the path;
# tests/python/test_sanitized_build.py checks that they are the ones imported.
TESSAFORM_SANITIZED_MODULE="$MODULE" TESSAFORM_SANITIZED_ENGINE="$ENGINE" TESSAFORM_HYPOTHESIS_PROFILE=sanitized \
  ASAN_OPTIONS="detect_leaks=0:$ASAN_COMMON" \
  PYTHONPATH="$ROOT/build/asan:$ROOT/build/asan/package" LD_PRELOAD="$PRELOAD" \
  "$PY" -m pytest -p no:cacheprovider tests/python "$@"
