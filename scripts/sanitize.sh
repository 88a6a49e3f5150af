#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
# (-O0, assertions on) and runs the test suite against that build. Any
# sanitizer report aborts the run. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
cd "$ROOT"

BUILD="$ROOT/build/sanitize"
SANITIZE="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
echo "==> building _zelnar_core with AddressSanitizer and UndefinedBehaviorSanitizer"
"$VENV/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O0 -g -fno-omit-frame-pointer $SANITIZE" \
    -DCMAKE_MODULE_LINKER_FLAGS_SANITIZE="$SANITIZE" \
    -DCMAKE_SHARED_LINKER_FLAGS_SANITIZE="$SANITIZE" \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
"$VENV/bin/cmake" --build "$BUILD" --target _zelnar_core >/dev/null

preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
echo "==> running the test suite against the sanitized build"
env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$BUILD" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ZELNAR_SANITIZED=1 ZELNAR_PROPERTY_SCALE="${ZELNAR_PROPERTY_SCALE:-0.1}" \
    "$PY" -m pytest -p no:cacheprovider "$@"
