#!/usr/bin/env bash
# Brings a fresh machine (Debian, root) to a working Tessaform checkout:
#   1. Debian packages: compiler, Eigen, GoogleTest;
#   2. a Python 3.13 virtual environment in .venv;
#   3. the Python requirements, exactly as the locks in requirements/lock/
#      pin them (hashes checked; skipped when unchanged since the last run);
#   4. the _tessaform_cpp extension and the tessaform package, built into
#      build/ (incrementally on later runs) and installed into .venv.
# Usage: scripts/setup.sh [bench] [--no-build]. Without `bench` the venv
# holds what the build, the tests and the lint checks need
# (lock/ci-py3.13.txt); with it, also the benchmark's peers
# (lock/bench-py3.13.txt). --no-build stops after step 3.
# TESSAFORM_BUILD_TESTS=ON in the environment builds the C++ tests in the
# package's build tree as well (build/package; scripts/test.sh runs them).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
cd "$ROOT"

say() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

# --- 1. Debian packages -----------------------------------------------------
DEB_PACKAGES=(g++ make libeigen3-dev libgtest-dev)
missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
apt_updated=0
apt_update() {
  if [ "$apt_updated" -eq 0 ]; then
    apt-get update -qq
    apt_updated=1
  fi
}
apt_install() {
  command -v apt-get >/dev/null || die "apt-get not found; install $* by hand"
  [ "$(id -u)" -eq 0 ] || die "need root to install Debian packages: $*"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing Debian packages: ${missing[*]}"
  apt_install "${missing[@]}"
fi

# --- 2. Python 3.13 and the virtual environment ------------------------------
is_py313() { "$1" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }
find_python() {
  local candidates=()
  command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/3.13*/bin/python3.13)
  fi
  candidates+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13)
  local c
  for c in "${candidates[@]}"; do
    [ -x "$c" ] && is_py313 "$c" && { echo "$c"; return 0; }
  done
  return 1
}
if [ ! -x "$VENV/bin/python" ] || ! is_py313 "$VENV/bin/python"; then
  PY="$(find_python || true)"
  if [ -z "$PY" ] && command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    apt_update
    if apt-cache show python3.13-dev >/dev/null 2>&1; then
      say "installing Debian's python3.13"
      apt_install python3.13 python3.13-venv python3.13-dev
      PY="$(find_python || true)"
    fi
  fi
  [ -n "$PY" ] || die "Python 3.13 not found: looked for python3.13 on PATH, under \$(pyenv root)/versions/3.13*/bin/, and in Debian's packages (python3.13, python3.13-venv, python3.13-dev)"
  say "creating .venv with $PY"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi
"$VENV/bin/python" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  || die "the Python 3.13 headers (Python.h) are missing; install python3.13-dev"

# --- 3. Python requirements --------------------------------------------------
# The venv is made to hold exactly the locked packages (uv pip sync removes
# anything else). The locks come from requirements/*.in (scripts/lock.sh).
LOCK="$ROOT/requirements/lock/ci-py3.13.txt"
BUILD=1
for arg in "$@"; do
  case "$arg" in
    bench) LOCK="$ROOT/requirements/lock/bench-py3.13.txt" ;;
    --no-build) BUILD=0 ;;
    *) die "usage: scripts/setup.sh [bench] [--no-build]" ;;
  esac
done
TOOLS="$ROOT/requirements/lock/tools-py3.13.txt"
stamp="$VENV/.tessaform-requirements"
want="$(cat "$TOOLS" "$LOCK" | sha256sum | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  say "installing Python requirements: ${TOOLS#"$ROOT/"} ${LOCK#"$ROOT/"}"
  # pip (from the venv's ensurepip) installs the locked pip and uv, and uv
  # the rest: every file's hash is checked against the lock. The modules are
  # compiled to bytecode here, on every core, rather than by the first test
  # run (and by each of its worker processes) on import.
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --require-hashes --no-deps -r "$TOOLS"
  "$VENV/bin/uv" pip sync -q --python "$VENV/bin/python" --require-hashes --compile-bytecode "$TOOLS" "$LOCK"
  echo "$want" > "$stamp"
fi

# --- 4. Build and install the extension --------------------------------------
[ "$BUILD" -eq 1 ] || exit 0
say "building and installing tessaform"
# The build tree (build/package) is kept between runs, so only what changed
# is compiled again; Ninja uses every core.
PATH="$VENV/bin:$PATH" "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall \
  -Ccmake.define.TESSAFORM_BUILD_TESTS="${TESSAFORM_BUILD_TESTS:-OFF}" "$ROOT"
"$VENV/bin/python" -c 'import _tessaform_cpp' || die "the extension was built but does not import"
