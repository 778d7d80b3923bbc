#!/usr/bin/env bash
# Sets up everything (scripts/setup.sh) with the benchmark's peer libraries
# and data sets (requirements/bench.in, locked in
# requirements/lock/bench-py3.13.txt), then runs the real-data benchmark
# (bench/real_data.py) and the table of what each Tessaform default does
# (bench/real_data_levers.py). Results go to bench/results/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh bench
"$ROOT/.venv/bin/python" bench/real_data.py "$@"
"$ROOT/.venv/bin/python" bench/real_data_levers.py
