#!/usr/bin/env bash
# Builds the wheels for the other platforms from this machine, with zig's
# clang and its own libc++ (linked in): Linux aarch64 (manylinux2014, glibc
# 2.17), macOS arm64 (11.0 and later) and macOS x86_64 (10.15 and later,
# where the C library first has aligned_alloc, which the C++ runtime calls).
# Each module is built from the same sources and build description as the
# x86-64 wheel (CMake, with scripts/zig/toolchain.cmake, warnings as errors);
# each wheel is the x86-64 wheel of dist/ with that module in place of its
# own and its platform tags changed (scripts/wheel_tools.py make). Each
# wheel holds two modules: _zelnar_core and the package's zelnar._arrays. Then every
# wheel of dist/ is checked statically (scripts/wheel_tools.py check).
# Nothing is run for these platforms here. Called by package.sh, after the
# x86-64 wheel is built.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups package
cd "$ROOT"

# llvm's objdump, readobj and nm read every target's object files.
if ! command -v llvm-objdump >/dev/null || ! command -v llvm-nm >/dev/null ||
    ! command -v llvm-readobj >/dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "==> installing llvm's binary tools (Debian's llvm package)"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq llvm >/dev/null
    else
        echo "error: llvm-objdump, llvm-readobj and llvm-nm are needed (Debian and Ubuntu: apt-get install llvm)." >&2
        exit 1
    fi
fi

base=$(ls "$ROOT"/dist/zelnar_core-*-manylinux2014_x86_64*.whl)
python_include=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
export ZELNAR_ZIG_PYTHON="$PY"
# target in zig's naming, CMake's system name, module suffix, wheel tags
targets=(
    "aarch64-linux-gnu.2.17 Linux .cpython-313-aarch64-linux-gnu.so cp313-cp313-manylinux_2_17_aarch64 cp313-cp313-manylinux2014_aarch64"
    "aarch64-macos.11.0 Darwin .cpython-313-darwin.so cp313-cp313-macosx_11_0_arm64"
    "x86_64-macos.10.15 Darwin .cpython-313-darwin.so cp313-cp313-macosx_10_15_x86_64"
)
for line in "${targets[@]}"; do
    read -r target system suffix tags <<<"$line"
    build="$ROOT/build/cross-wheel/$target"
    mkdir -p "$build"
    echo "==> building _zelnar_core for $target (zig's clang; its first build of the C++ runtime takes a minute)"
    ZELNAR_ZIG_TARGET=$target ZELNAR_CMAKE_SYSTEM=$system "$VENV/bin/cmake" -S "$ROOT" -B "$build" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/scripts/zig/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DZELNAR_WERROR=ON -DPython_EXECUTABLE="$PY" -DPython_INCLUDE_DIR="$python_include" \
        -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
        -DPYTHON_MODULE_EXTENSION="$suffix" -DPYTHON_MODULE_DEBUG_POSTFIX= >"$build.log" 2>&1 ||
        { tail -n 30 "$build.log"; exit 1; }
    ZELNAR_ZIG_TARGET=$target ZELNAR_CMAKE_SYSTEM=$system "$VENV/bin/cmake" --build "$build" >>"$build.log" 2>&1 ||
        { tail -n 30 "$build.log"; exit 1; }
    # shellcheck disable=SC2086
    "$PY" "$ROOT/scripts/wheel_tools.py" make "$base" $tags --module "$build/_zelnar_core$suffix" \
        --module "$build/_arrays$suffix" --out "$ROOT/dist"
done
echo "==> checking every wheel"
"$PY" "$ROOT/scripts/wheel_tools.py" check "$ROOT"/dist/*.whl
