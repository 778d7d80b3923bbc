#!/usr/bin/env bash
# How the project upgrades its dependencies: re-resolves every lock to the
# newest releases that the requirements/*.in files allow (scripts/lock.sh
# --upgrade), installs them (scripts/setup.sh) and runs all the tests
# (scripts/test.sh, arguments go to it). Commit the changed locks on their
# own, once the tests pass; `git diff requirements/lock` shows what moved.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
bash scripts/lock.sh --upgrade
exec bash scripts/test.sh "$@"
