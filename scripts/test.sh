#!/usr/bin/env bash
# Sets up everything (see bootstrap.sh) and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test
cd "$ROOT"
echo "==> running the test suite"
"$PY" -m pytest "$@"
