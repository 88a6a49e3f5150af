#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
# (-O0, assertions on) and runs the test suite against that build. Any
# sanitizer report aborts the run. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test
cd "$ROOT"
source "$ROOT/scripts/sanitized_build.sh"
echo "==> running the test suite against the sanitized build"
ZELNAR_PROPERTY_SCALE="${ZELNAR_PROPERTY_SCALE:-0.1}" run_sanitized "$PY" -m pytest -p no:cacheprovider "$@"
