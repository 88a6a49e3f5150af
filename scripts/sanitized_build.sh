# Sourced after bootstrap.sh by the sanitizer and fuzz stages. Defines
# sanitized_build, which builds the module with AddressSanitizer and
# UndefinedBehaviorSanitizer (-O0, assertions on), with the package zelnar
# over its own sanitized native part, into build/sanitize-simd
# (SIMD paths, as released) or build/sanitize-plain (ZELNAR_SIMD=OFF: the
# plain paths that targets without SSE2 take), and run_sanitized, which runs
# a command against such a build with the sanitizer runtime preloaded. Any
# sanitizer report aborts the command.

SANITIZE="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"

# sanitized_build simd|plain: builds and prints the build directory.
sanitized_build() {
    local build="$ROOT/build/sanitize-$1" simd=ON
    [ "$1" = plain ] && simd=OFF
    echo "==> building _zelnar_core with AddressSanitizer and UndefinedBehaviorSanitizer ($1 paths)" >&2
    "$VENV/bin/cmake" -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DZELNAR_SIMD=$simd \
        -DCMAKE_CXX_FLAGS_SANITIZE="-O0 -g -fno-omit-frame-pointer $SANITIZE" \
        -DCMAKE_MODULE_LINKER_FLAGS_SANITIZE="$SANITIZE" \
        -DCMAKE_SHARED_LINKER_FLAGS_SANITIZE="$SANITIZE" \
        -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
    "$VENV/bin/cmake" --build "$build" --target _zelnar_core _arrays >/dev/null
    # The package zelnar as installed, over the sanitized build of its
    # native part, found first on PYTHONPATH.
    mkdir -p "$build/zelnar"
    ln -sf "$ROOT"/src/zelnar/* "$build/zelnar/"
    ln -sf "$ROOT/docs/api.md" "$build/zelnar/API.md"
    ln -sf "$build"/_arrays.*.so "$build/zelnar/"
    echo "$build"
}

# run_sanitized BUILD COMMAND...
run_sanitized() {
    local build=$1 preload
    shift
    preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
    env LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$build" \
        ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ZELNAR_SANITIZED=1 "$@"
}
