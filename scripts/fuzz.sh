#!/usr/bin/env bash
# Fuzzes every function with generated arguments (fuzz/fuzz_module.py)
# against the AddressSanitizer and UndefinedBehaviorSanitizer builds, half
# the time with the SIMD paths and half with the plain ones
# (ZELNAR_SIMD=OFF), from consecutive seeds.
#
#   ./scripts/fuzz.sh [--seconds N] [--seed N]
#
# CI runs it for a minute; give it --seconds 3600 for a long run. A failing
# case is printed with the seed that found it, for fuzz_module.py --seed
# (run against the build it names).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test fuzz
cd "$ROOT"
seconds=60
seed=$(date +%s)
while [ $# -gt 0 ]; do
    case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--seed N]" >&2; exit 2 ;;
    esac
done
source "$ROOT/scripts/sanitized_build.sh"
simd=$(sanitized_build simd)
plain=$(sanitized_build plain)
half=$(awk "BEGIN { print $seconds / 2 }")
echo "==> fuzzing the sanitized build, SIMD paths ($simd)"
run_sanitized "$simd" "$PY" fuzz/fuzz_module.py --seconds "$half" --seed "$seed"
echo "==> fuzzing the sanitized build, plain paths ($plain)"
run_sanitized "$plain" "$PY" fuzz/fuzz_module.py --seconds "$half" --seed "$((seed + 1000000))"
