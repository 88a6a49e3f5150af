#!/usr/bin/env bash
# Sets up everything (see bootstrap.sh) and runs the example script.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
"$PY" "$ROOT/examples/demo.py"
