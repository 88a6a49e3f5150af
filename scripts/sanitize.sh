#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
# (-O0, assertions on) and with the plain paths that targets without SSE2
# take (ZELNAR_SIMD=OFF), and runs the test suite against that build: the
# test command covers the SIMD paths, this one the others. Any sanitizer
# report aborts the run. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test
cd "$ROOT"
source "$ROOT/scripts/sanitized_build.sh"
build=$(sanitized_build plain)
echo "==> running the test suite against the sanitized build (plain paths)"
ZELNAR_PROPERTY_SCALE="${ZELNAR_PROPERTY_SCALE:-0.1}" run_sanitized "$build" "$PY" -m pytest -p no:cacheprovider "$@"
