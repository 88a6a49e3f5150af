#!/usr/bin/env bash
# Sets up everything (see bootstrap.sh), then runs the whole benchmark suite
# and writes benchmarks/results/. Pass --quick to skip the 10^6-point clouds.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test bench
cd "$ROOT"
"$PY" benchmarks/run_all.py "$@"
