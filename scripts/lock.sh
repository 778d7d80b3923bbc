#!/usr/bin/env bash
# Resolves the loose requirement files (requirements/*.in) into the exact,
# hashed locks that scripts/setup.sh installs (requirements/lock/*.txt):
#   tools-py3.13.txt  the resolver and installer (uv) and pip, installed first;
#   ci-py3.13.txt     build + test + lint: what .ci/run needs;
#   bench-py3.13.txt  all of ci-py3.13.txt, at the same versions, and the
#                     benchmark's peers (scripts/bench.sh).
# The locks are made for CPython 3.13 on any platform (uv's universal
# resolution). Without arguments, versions already locked are kept where
# they still satisfy the .in files (run this after editing a .in file);
# with --upgrade, everything is re-resolved to the newest compatible
# release (scripts/upgrade_locks.sh, which then runs the tests).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT/requirements"
PYTHON_VERSION=3.13
UV="$ROOT/.venv/bin/uv"
[ -x "$UV" ] || { echo "[lock] error: no $UV; run scripts/setup.sh first" >&2; exit 1; }

upgrade=()
case "${1:-}" in
  --upgrade) upgrade=(--upgrade) ;;
  "") ;;
  *) echo "usage: scripts/lock.sh [--upgrade]" >&2; exit 2 ;;
esac

compile() {
  local out="$1"; shift
  "$UV" pip compile --quiet --universal --python-version "$PYTHON_VERSION" --generate-hashes \
    --custom-compile-command "bash scripts/lock.sh   (resolved for Python $PYTHON_VERSION, any platform)" "${upgrade[@]}" "$@" -o "lock/$out"
  echo "[lock] requirements/lock/$out"
}
compile "tools-py$PYTHON_VERSION.txt" tools.in
compile "ci-py$PYTHON_VERSION.txt" build.in test.in lint.in
# The benchmark's lock adds to the CI lock without moving any of its pins.
compile "bench-py$PYTHON_VERSION.txt" build.in test.in lint.in bench.in -c "lock/ci-py$PYTHON_VERSION.txt"
