#!/usr/bin/env bash
# The lint, format and type checks, with the locked tools of .venv (run
# scripts/setup.sh --no-build first on a fresh checkout). Changes nothing:
# `ruff format`, `ruff check --fix` and `clang-format -i` apply the fixes.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BIN="$ROOT/.venv/bin"
[ -x "$BIN/ruff" ] || { echo "[lint] error: no $BIN/ruff; run scripts/setup.sh first" >&2; exit 1; }
echo "[lint] ruff check"
"$BIN/ruff" check --quiet
echo "[lint] ruff format --check"
"$BIN/ruff" format --check --quiet
echo "[lint] clang-format --dry-run -Werror"
git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' 'bench/*.cpp' \
  | xargs -0 "$BIN/clang-format" --dry-run -Werror
echo "[lint] mypy"
"$BIN/mypy"
