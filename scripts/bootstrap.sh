#!/usr/bin/env bash
# Sourced by the other scripts: makes .venv with CPython 3.13, installs the
# pinned build and test tools when they changed, and builds and installs the
# extension module. A second run reuses all of it; the build is incremental.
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

# The pins live in pyproject.toml: the build requirements and the
# dependency groups. Prints one requirement per line.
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

requirements=$(pinned build test)
stamp="$VENV/.requirements"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$requirements" ]; then
    echo "==> installing build and test dependencies"
    mapfile -t reqs <<<"$requirements"
    "$PY" -m pip install --quiet --disable-pip-version-check "${reqs[@]}"
    printf '%s' "$requirements" >"$stamp"
fi

echo "==> building and installing _zelnar_core"
"$PY" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
    -Ccmake.define.ZELNAR_WERROR=ON "$ROOT"
