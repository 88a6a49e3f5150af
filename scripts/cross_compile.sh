#!/usr/bin/env bash
# Compiles every C++ source for the other platforms the wheel settings name,
# with zig's clang, the release flags and warnings as errors: Linux aarch64
# against glibc 2.17 (manylinux2014) and macOS on arm64. Compiling is
# enough: errors that only another target's headers or types show (an
# intrinsic header, long against long long, a missing include) surface here.
# Where llvm-objdump is installed, the objects are also checked for fused
# multiply-add instructions. Called by package.sh; runs on its own too.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups package
cd "$ROOT"
python_include=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
pybind11_include=$("$PY" -c 'import pybind11; print(pybind11.get_include())')
status=0
for target in aarch64-linux-gnu.2.17 aarch64-macos; do
    out="$ROOT/build/cross/$target"
    mkdir -p "$out"
    for source in src/core/*.cpp src/bindings/module.cpp; do
        object="$out/$(basename "$source" .cpp).o"
        if ! "$PY" -m ziglang c++ -target "$target" -std=c++20 -O2 -DNDEBUG -ffp-contract=off \
            -fno-fast-math -Wall -Wextra -Wpedantic -Werror -I src -I "$python_include" \
            -I "$pybind11_include" -c "$source" -o "$object"; then
            echo "error: $source does not compile for $target" >&2
            status=1
        fi
    done
    if command -v llvm-objdump >/dev/null; then
        fused=$(llvm-objdump -d --no-show-raw-insn "$out"/*.o | grep -c -E '\bf(n?)m(add|sub)' || true)
        [ "$fused" = 0 ] || { echo "error: $fused fused multiply-add instructions for $target" >&2; status=1; }
    fi
    echo "==> compiled every source for $target$([ "$status" = 0 ] && echo ", no errors or warnings")"
done
exit $status
