#!/usr/bin/env bash
# Sourced by the other scripts: makes .venv with CPython 3.13, installs the
# build tools when they changed, and builds and installs the extension
# module. A second run reuses all of it; the build is incremental. The
# scripts that need more (test tools, benchmark tools) call install_groups.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
PY="$VENV/bin/python"

find_python313() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
            [ -x "$candidate" ] && { echo "$candidate"; return 0; }
        done
    fi
    for candidate in python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
        if command -v "$candidate" >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

if [ ! -x "$PY" ]; then
    if ! base=$(find_python313); then
        echo "error: no CPython 3.13 found (looked under \$(pyenv root)/versions/3.13* and for python3.13 on PATH)." >&2
        echo "Install one, e.g. 'pyenv install 3.13', and run this again." >&2
        exit 1
    fi
    echo "==> creating .venv with $base"
    "$base" -m venv "$VENV"
fi

if ! "$PY" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
    echo "error: $VENV is not a CPython 3.13 environment; remove it and run again." >&2
    exit 1
fi

# Every pip call, build environments included, takes the exact versions
# from constraints.txt; pyproject.toml holds the ranges.
export PIP_CONSTRAINT="$ROOT/constraints.txt"
export PIP_DISABLE_PIP_VERSION_CHECK=1

# Requirements of the named groups: "build" (the build-system requirements
# and the build tools) or a dependency group of pyproject.toml. Prints one
# requirement per line.
pinned() {
    "$PY" - "$ROOT/pyproject.toml" "$@" <<'PYEOF'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
for name in sys.argv[2:]:
    if name == "build":
        reqs = project["build-system"]["requires"] + ["cmake>=3.24,<5", "ninja>=1.11,<2"]
    else:
        reqs = project["dependency-groups"][name]
    print("\n".join(reqs))
PYEOF
}

# Installs the named groups into .venv unless they (and the constraints)
# are unchanged since the last run.
install_groups() {
    local requirements stamp
    requirements="$(pinned "$@")"$'\n'"$(cat "$ROOT/constraints.txt")"
    stamp="$VENV/.requirements-$(echo "$*" | tr ' ' '-')"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$requirements" ]; then
        echo "==> installing $* dependencies into .venv (first run: downloads, up to a minute)"
        mapfile -t reqs < <(pinned "$@")
        "$PY" -m pip install "${reqs[@]}" 2>&1 | { grep --line-buffered -E "^(Collecting|Successfully|ERROR)" || true; }
        printf '%s' "$requirements" >"$stamp"
    fi
}

find_cxx() {
    local candidate
    for candidate in ${CXX:-} c++ g++ clang++; do
        if command -v "$candidate" >/dev/null 2>&1; then
            return 0
        fi
    done
    return 1
}

if ! find_cxx; then
    echo "error: no C++ compiler found (looked for \$CXX, c++, g++ and clang++)." >&2
    echo "Install a C++20 compiler, e.g. 'apt-get install g++' on Debian or Ubuntu, or set CXX, and run this again." >&2
    exit 1
fi

install_groups build

# A build directory of its own, so that a plain `pip install .` (which uses
# build/<wheel tag>) and these scripts do not rebuild each other's build
# from scratch.
echo "==> building _zelnar_core and installing it into .venv (first build: about half a minute)"
"$PY" -m pip install --quiet --no-build-isolation --no-deps \
    -Cbuild-dir="build/scripts/{wheel_tag}" -Ccmake.define.ZELNAR_WERROR=ON "$ROOT"
