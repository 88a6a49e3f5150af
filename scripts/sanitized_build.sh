#!/usr/bin/env bash
# Sourced after bootstrap.sh by the sanitizer and fuzz stages: builds the
# module with AddressSanitizer and UndefinedBehaviorSanitizer (-O0,
# assertions on) into build/sanitize, and defines run_sanitized, which runs
# a command against that build with the sanitizer runtime preloaded. Any
# sanitizer report aborts the command.

BUILD="$ROOT/build/sanitize"
SANITIZE="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
echo "==> building _zelnar_core with AddressSanitizer and UndefinedBehaviorSanitizer"
"$VENV/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O0 -g -fno-omit-frame-pointer $SANITIZE" \
    -DCMAKE_MODULE_LINKER_FLAGS_SANITIZE="$SANITIZE" \
    -DCMAKE_SHARED_LINKER_FLAGS_SANITIZE="$SANITIZE" \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
"$VENV/bin/cmake" --build "$BUILD" --target _zelnar_core >/dev/null

run_sanitized() {
    local preload
    preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
    env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$BUILD" \
        ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ZELNAR_SANITIZED=1 "$@"
}
