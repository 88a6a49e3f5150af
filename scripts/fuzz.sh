#!/usr/bin/env bash
# Fuzzes every function with generated arguments (fuzz/fuzz_module.py)
# against the AddressSanitizer and UndefinedBehaviorSanitizer build.
#
#   ./scripts/fuzz.sh [--seconds N] [--seed N]
#
# CI runs it for a minute; give it --seconds 3600 for a long run. A failing
# case is printed with the seed that found it, for fuzz_module.py --seed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test fuzz
cd "$ROOT"
source "$ROOT/scripts/sanitized_build.sh"
echo "==> fuzzing the sanitized build"
run_sanitized "$PY" fuzz/fuzz_module.py "$@"
