#!/usr/bin/env bash
# Runs the test suite on Linux aarch64 under qemu's user-mode emulation,
# against the aarch64 wheel that package.sh builds:
# - where dist/ holds no aarch64 wheel, the wheels are built first
#   (package.sh --wheels);
# - an arm64 root of Debian 13 (which ships CPython 3.13) is made once with
#   debootstrap in build/arm64-root, with binutils (for the test that looks
#   for fused multiply-adds in the module);
# - a virtual environment inside it gets that wheel and the pinned test
#   tools from PyPI;
# - the suite runs with the arm64 interpreter, against the module the wheel
#   installed (extra arguments go to pytest); the type checkers' tests are
#   left out (they type-check Python text, the same on every platform, and
#   are slow under emulation), and so are the address-space limit's (qemu
#   does not apply a guest's limit).
#
# Needs root (apt-get, mount, chroot). The first run downloads the arm64
# root and the tools (a few hundred MB) and takes a long while under
# emulation; later runs install the wheel again and test only.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ARM="$ROOT/build/arm64-root"

if [ "$(id -u)" != 0 ]; then
    echo "error: this script needs root (apt-get, mount, chroot)." >&2
    exit 1
fi
mkdir -p "$ROOT/build"

if ! ls "$ROOT"/dist/zelnar_core-*manylinux2014_aarch64*.whl >/dev/null 2>&1; then
    echo "==> no aarch64 wheel in dist/: building the wheels"
    "$ROOT/scripts/package.sh" --wheels
fi
wheel=$(basename "$(ls "$ROOT"/dist/zelnar_core-*manylinux2014_aarch64*.whl)")

echo "==> qemu user emulation for aarch64"
if ! command -v qemu-aarch64-static >/dev/null || ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user-static binfmt-support debootstrap >/dev/null
fi
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    update-binfmts --enable qemu-aarch64 2>/dev/null || true
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    # The kernel runs aarch64 ELF files through qemu, the interpreter opened
    # now (F), so that it works inside the root too.
    printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F' \
        >/proc/sys/fs/binfmt_misc/register
fi

# A run that was killed (here or inside debootstrap) can leave file systems
# mounted in the root; the project itself among them. They are unmounted
# before the root is removed, and nothing is removed while one stays.
unmount_inside_root() {
    local m
    awk -v root="$ARM/" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done
    if awk -v root="$ARM/" 'index($2, root) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
        echo "error: file systems are still mounted inside $ARM; not removing it." >&2
        exit 1
    fi
}

if [ ! -x "$ARM/usr/bin/python3.13" ]; then
    echo "==> making the arm64 Debian 13 root in $ARM (downloads; a long while under emulation)"
    unmount_inside_root
    rm -rf "$ARM"
    debootstrap --arch=arm64 --variant=minbase \
        --include=python3.13,python3.13-venv,binutils,ca-certificates \
        trixie "$ARM" >"$ROOT/build/arm64-debootstrap.log" 2>&1 ||
        { tail -n 30 "$ROOT/build/arm64-debootstrap.log"; exit 1; }
fi

# The root sees the project at /project, and the host's name resolution and
# trusted certificates (where the host reaches the package index through a
# certificate authority of its own, the root must trust it too).
mkdir -p "$ARM/project"
cp /etc/resolv.conf "$ARM/etc/resolv.conf"
cp "${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}" "$ARM/etc/ssl/certs/host-ca-bundle.crt"
cleanup() {
    umount "$ARM/project" 2>/dev/null || true
    umount "$ARM/proc" 2>/dev/null || true
}
trap cleanup EXIT
mountpoint -q "$ARM/project" || mount --bind "$ROOT" "$ARM/project"
mountpoint -q "$ARM/proc" || mount -t proc proc "$ARM/proc"

inside() {
    chroot "$ARM" /usr/bin/env -i HOME=/root PATH=/venv/bin:/usr/bin:/bin LANG=C.UTF-8 \
        PIP_CERT=/etc/ssl/certs/host-ca-bundle.crt SSL_CERT_FILE=/etc/ssl/certs/host-ca-bundle.crt "$@"
}

echo "==> machine inside the root: $(inside uname -m), $(inside /usr/bin/python3.13 --version)"
if [ ! -x "$ARM/venv/bin/python" ]; then
    inside /usr/bin/python3.13 -m venv /venv
fi
echo "==> installing $wheel and the test tools into the root's environment (pinned by constraints.txt)"
inside env PIP_CONSTRAINT=/project/constraints.txt PIP_DISABLE_PIP_VERSION_CHECK=1 \
    python -m pip install --quiet pytest numpy scipy hypothesis
inside env PIP_DISABLE_PIP_VERSION_CHECK=1 python -m pip install --quiet --force-reinstall --no-deps \
    "/project/dist/$wheel"
inside sh -c 'cd / && python -c "import _zelnar_core, platform; print(\"==> testing\", _zelnar_core.__file__, \"on\", platform.machine())"'
echo "==> running the test suite under emulation"
inside sh -c "cd /project && ZELNAR_EMULATED=1 python -m pytest -p no:cacheprovider -k 'not mypy and not basedpyright and not stubtest and not type_checkers' $*"
