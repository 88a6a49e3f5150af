#!/usr/bin/env bash
# Measures which lines of src/ the test suite runs: builds the module with
# gcov instrumentation (-O0) twice, with the SIMD paths and with the plain
# ones that targets without SSE2 take (ZELNAR_SIMD=OFF), runs the whole
# suite against each, merges the two with gcovr, and prints a table per file
# and, last, "src/ lines covered: X% (A of B)". Lines that no input can
# reach are marked in the source (GCOVR_EXCL_LINE, with the reason beside
# it) and not counted. Takes a few minutes. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test coverage
cd "$ROOT"
out="$ROOT/build/coverage"
mkdir -p "$out"
tracefiles=()
status=0
for variant in simd plain; do
    build="$ROOT/build/coverage-$variant"
    simd=ON
    [ "$variant" = plain ] && simd=OFF
    echo "==> building _zelnar_core with coverage instrumentation ($variant paths)"
    "$VENV/bin/cmake" -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Coverage -DZELNAR_SIMD=$simd \
        -DCMAKE_CXX_FLAGS_COVERAGE="-O0 -g --coverage" -DCMAKE_MODULE_LINKER_FLAGS_COVERAGE="--coverage" \
        -DCMAKE_SHARED_LINKER_FLAGS_COVERAGE="--coverage" \
        -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
    "$VENV/bin/cmake" --build "$build" --target _zelnar_core >/dev/null
    cp "$ROOT/src/bindings/_zelnar_core.pyi" "$build/"
    find "$build" -name '*.gcda' -delete
    echo "==> running the test suite against it"
    PYTHONPATH="$build" "$PY" -m pytest -p no:cacheprovider -q "$@" >"$out/$variant-tests.log" 2>&1 ||
        status=1
    grep -E '^(FAILED|ERROR) ' "$out/$variant-tests.log" || true
    tail -n 1 "$out/$variant-tests.log"
    # A line that holds only a closing brace has no statement of ours: gcov
    # counts there the compiler's clean-up for when an exception (an
    # interrupt) leaves the function, which no test can time.
    "$VENV/bin/gcovr" --root "$ROOT" --filter "$ROOT/src/" --object-directory "$build" \
        --exclude-lines-by-pattern '^\s*\}\s*$' --json "$out/$variant.json" "$build" >/dev/null
    tracefiles+=(--add-tracefile "$out/$variant.json")
done
echo "==> lines of src/ run by the suite, both builds merged"
# A line counts as run where any of its template instances ran.
"$VENV/bin/gcovr" --root "$ROOT" --merge-lines "${tracefiles[@]}" --txt - --json-summary "$out/summary.json"
"$PY" - "$out/summary.json" <<'PYEOF'
import json, sys
s = json.load(open(sys.argv[1]))
print(f"src/ lines covered: {s['line_percent']:.1f}% ({s['line_covered']} of {s['line_total']})")
PYEOF
exit $status
