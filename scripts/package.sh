#!/usr/bin/env bash
# Builds the source distribution and, from it, the wheel (into dist/), then
# installs the wheel into a fresh CPython 3.13 environment and runs the test
# suite against that installation.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
cd "$ROOT"

"$PY" -m pip install --quiet --disable-pip-version-check $(pinned package)

echo "==> building the sdist and, from it, the wheel"
rm -rf "$ROOT/dist"
"$PY" -m build --outdir "$ROOT/dist" "$ROOT" >/dev/null
ls -l "$ROOT/dist"

check="$ROOT/build/wheel-check"
rm -rf "$check"
echo "==> installing the wheel into a fresh environment"
"$(find_python313)" -m venv "$check"
"$check/bin/python" -m pip install --quiet --disable-pip-version-check "$ROOT"/dist/*.whl $(pinned test)
"$check/bin/python" -c 'import _zelnar_core; print("testing", _zelnar_core.__file__)'
echo "==> running the test suite against the installed wheel"
"$check/bin/python" -m pytest -p no:cacheprovider "$@"
