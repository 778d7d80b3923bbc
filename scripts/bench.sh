#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh) with the benchmark's peer libraries
# (requirements/bench.in, locked in requirements/lock/bench-py3.13.txt), then
# runs the benchmark suite. Arguments go to bench/run_bench.py (--quick,
# --cases, --systems, --out; see --help).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh bench
exec "$ROOT/.venv/bin/python" bench/run_bench.py "$@"
