#!/usr/bin/env bash
# Builds the source distribution and, from it, a portable wheel (into dist/):
# compiled with zig's toolchain against glibc 2.17, with the C++ runtime
# linked in, and tagged manylinux2014 by auditwheel, which refuses the tag if
# the module needs anything newer. Then the wheels for the other platforms
# (cross_wheels.sh: Linux aarch64, macOS arm64 and x86_64), built and checked
# statically here. Then installs the x86-64 wheel into a fresh CPython 3.13
# environment and runs the whole test suite against that installation.
#
#   ./scripts/package.sh [--wheels | --after-suite] [pytest arguments]
#
# --wheels stops once the wheels are built and checked. --after-suite (CI,
# which has just run the whole suite on the same sources) runs against the
# wheel only the tests of what its own build can change: the numeric results
# bit for bit (another compiler), the module's and the package's surface and
# the installed files; not again the tests of the argument readers, hostile
# callers, interrupts and memory limits, whose code is the same.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test package
cd "$ROOT"

PLATFORM="manylinux2014_$(uname -m)"
export ZELNAR_ZIG_PYTHON="$PY" ZELNAR_GLIBC=2.17
export CXX="$ROOT/scripts/zig/c++"

echo "==> building the sdist and, from it, the wheel (zig toolchain, glibc 2.17; the first run builds zig's libc++, a minute or two)"
rm -rf "$ROOT/dist" "$ROOT/build/wheel-raw"
# CMake's compiler checks only compile (see scripts/zig/toolchain.cmake).
"$PY" -m build -Ccmake.define.CMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    --outdir "$ROOT/build/wheel-raw" "$ROOT" >"$ROOT/build/wheel-build.log" 2>&1 ||
    { tail -n 40 "$ROOT/build/wheel-build.log"; exit 1; }
mkdir -p "$ROOT/dist"
cp "$ROOT"/build/wheel-raw/*.tar.gz "$ROOT/dist/"

echo "==> tagging the wheel $PLATFORM"
PATH="$VENV/bin:$PATH" "$VENV/bin/auditwheel" repair --plat "$PLATFORM" --wheel-dir "$ROOT/dist" "$ROOT"/build/wheel-raw/*.whl 2>&1 | tail -n 1
"$VENV/bin/auditwheel" show "$ROOT"/dist/*.whl | sed -n '1,4p'
ls -l "$ROOT/dist"

env -u CXX "$ROOT/scripts/cross_wheels.sh"
tests=()
case "${1:-}" in
--wheels) exit 0 ;;
--after-suite)
    shift
    tests=(tests/test_build.py tests/test_module.py tests/test_package.py tests/test_stub.py
        tests/test_properties.py tests/test_point_geometry.py tests/test_plane_fit.py
        tests/test_magnitudes.py tests/test_neighbor_pairs.py tests/test_saturated_cells.py
        tests/test_occlusion.py tests/test_nonfinite_values.py docs)
    ;;
esac

check="$ROOT/build/wheel-check"
rm -rf "$check"
echo "==> installing the wheel into a fresh environment"
"$(find_python313)" -m venv "$check"
"$check/bin/python" -m pip install --quiet "$ROOT"/dist/*"$PLATFORM"*.whl $(pinned test)
"$check/bin/python" -c 'import _zelnar_core; print("testing", _zelnar_core.__file__)'
echo "==> running the test suite against the installed wheel"
"$check/bin/python" -m pytest -p no:cacheprovider "${tests[@]}" "$@"
