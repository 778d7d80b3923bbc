#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh), then runs the main example.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
exec "$ROOT/.venv/bin/python" examples/main.py "$@"
