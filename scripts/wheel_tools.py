"""Wheels for other platforms, made and checked on this machine.

    python scripts/wheel_tools.py make BASE_WHEEL TAG [TAG ...] --module MODULE [--module MODULE ...] --out DIR
    python scripts/wheel_tools.py check WHEEL

make: the base wheel (the x86-64 Linux one, built from the sdist) with each
of its extension modules replaced by the MODULE of the same name (the part
before the first dot: _zelnar_core, _arrays) and its platform tags by TAG
...; the RECORD is written anew. Everything else (metadata, the package's
Python files, stubs, licence) is the base wheel's.

check: the static checks of every extension module of a wheel built for
another platform, read from its tag, with llvm's objdump and nm:
- Linux (manylinux2014): an ELF shared object of the tag's machine that
  needs no C++ runtime (libstdc++, libc++) and no glibc symbol newer than
  2.17; auditwheel finds it consistent with the tag;
- macOS: a Mach-O of the tag's architecture whose minimum macOS version is
  the tag's, linked against libSystem alone (the C++ runtime is linked in),
  every other undefined symbol one of Python's C API, looked up in the
  interpreter when the module loads; arm64 code carries its signature;
- both: no fused multiply-add instruction.
Prints one line per check and exits 1 if any fails.
"""

import argparse
import base64
import hashlib
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _modules(names):
    return [name for name in names if name.endswith(".so")]


def make(base, modules, tags, out):
    with zipfile.ZipFile(base) as source:
        entries = {info.filename: source.read(info) for info in source.infolist() if not info.is_dir()}
    dist_info = next(name.split("/")[0] for name in entries if name.endswith(".dist-info/WHEEL"))
    old_modules = _modules(entries)
    given = {Path(module).name.split(".")[0]: Path(module) for module in modules}
    for old in old_modules:
        folder, _, name = old.rpartition("/")
        module = given.pop(name.split(".")[0])
        del entries[old]
        entries[f"{folder}/{module.name}" if folder else module.name] = module.read_bytes()
    if given:
        sys.exit(f"no module of the base wheel is named like {', '.join(map(str, given.values()))}")
    wheel = entries[f"{dist_info}/WHEEL"].decode()
    wheel = "".join(line for line in wheel.splitlines(keepends=True) if not line.startswith("Tag:"))
    wheel = wheel.rstrip("\n") + "\n" + "".join(f"Tag: {tag}\n" for tag in tags)
    entries[f"{dist_info}/WHEEL"] = wheel.encode()
    record = f"{dist_info}/RECORD"
    entries.pop(record, None)
    lines = [_record_line(name, data) for name, data in entries.items()] + [f"{record},,"]
    entries[record] = ("\n".join(lines) + "\n").encode()
    name, version = dist_info[: -len(".dist-info")].rsplit("-", 1)
    python_tag = tags[0].split("-")[0]
    abi_tag = tags[0].split("-")[1]
    platforms = ".".join(tag.split("-", 2)[2] for tag in tags)
    target = Path(out) / f"{name}-{version}-{python_tag}-{abi_tag}-{platforms}.whl"
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as wheel_file:
        for entry, data in entries.items():
            info = zipfile.ZipInfo(entry, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if entry.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel_file.writestr(info, data)
    print(target)
    return target


def _run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class Checks:
    def __init__(self):
        self.failed = False

    def __call__(self, ok, text):
        print(f"  {'ok  ' if ok else 'FAIL'} {text}")
        self.failed = self.failed or not ok


def _fused(module):
    disassembly = _run("llvm-objdump", "-d", "--no-show-raw-insn", str(module))
    return len(re.findall(r"\bv?f(?:n?)m(?:add|sub)", disassembly, flags=re.IGNORECASE))


def check_linux(wheel, module, platform, check):
    arch = platform.split("_", 3)[-1] if platform.startswith("manylinux_") else platform.split("_", 1)[1]
    header = _run("llvm-readobj", "--file-headers", "--needed-libs", str(module))
    machine = re.search(r"Machine: EM_(\w+)", header)
    check(machine is not None and machine.group(1).lower() == arch, f"ELF shared object for {arch}")
    needed = re.findall(r"^\s+(\S+\.so[.\d]*)\s*$", header, flags=re.MULTILINE)
    check(not any("stdc++" in lib or "c++" in lib for lib in needed), f"needs {', '.join(needed)}: no C++ runtime")
    versions = set(re.findall(r"GLIBC_(\d+)\.(\d+)", _run("llvm-objdump", "-T", str(module))))
    newest = max((int(a), int(b)) for a, b in versions)
    check(newest <= (2, 17), f"newest glibc symbol version {newest[0]}.{newest[1]} (at most 2.17)")
    shown = _run(sys.executable, "-m", "auditwheel", "show", str(wheel))
    expected = platform.replace("manylinux2014", "manylinux_2_17")
    check(expected in shown.replace("\n", " "), f"auditwheel: consistent with {expected}")


def check_macos(module, platform, check):
    _, major, minor, arch = re.fullmatch(r"(macosx)_(\d+)_(\d+)_(\w+)", platform).groups()
    headers = _run("llvm-objdump", "--macho", "--private-headers", str(module))
    cpu = {"arm64": "ARM64", "x86_64": "X86_64"}[arch]
    check(re.search(rf"MH_MAGIC_64\s+{cpu}\b", headers) is not None, f"Mach-O 64-bit {arch}")
    minos = re.search(r"minos (\d+)\.(\d+)", headers)
    check(minos is not None and minos.groups() == (major, minor), f"minimum macOS {major}.{minor}")
    dylibs = [line.split(" (")[0].strip() for line in
              _run("llvm-objdump", "--macho", "--dylibs-used", str(module)).splitlines()[1:]]
    linked = [lib for lib in dylibs if not lib.endswith(module.name)]
    check(linked == ["/usr/lib/libSystem.B.dylib"], f"links {', '.join(linked)} alone")
    undefined = [line.split()[-1] if "(from" not in line else None
                 for line in _run("llvm-nm", "-m", "-u", str(module)).splitlines()]
    looked_up = [name for name in undefined if name is not None]
    outside = [name for name in looked_up if not re.match(r"_+Py", name)]
    check(not outside and looked_up, f"{len(looked_up)} symbols looked up at load, all Python's C API"
          + (f" (not: {', '.join(outside[:5])})" if outside else ""))
    if arch == "arm64":
        check("LC_CODE_SIGNATURE" in headers, "signed (arm64 code must be)")


def check(wheel):
    wheel = Path(wheel)
    checks = Checks()
    with tempfile.TemporaryDirectory() as scratch:
        with zipfile.ZipFile(wheel) as source:
            module_names = _modules(source.namelist())
            for name in module_names:
                source.extract(name, scratch)
            tags = [line.split(": ")[1] for line in
                    source.read(next(n for n in source.namelist() if n.endswith(".dist-info/WHEEL")))
                    .decode().splitlines() if line.startswith("Tag: ")]
        platform = tags[-1].split("-", 2)[2]
        print(f"{wheel.name}:")
        checks(len(module_names) == 2, f"extension modules: {', '.join(module_names)}")
        for name in module_names:
            module = Path(scratch) / name
            print(f" {name}:")
            if platform.startswith("macosx"):
                check_macos(module, platform, checks)
            else:
                check_linux(wheel, module, platform, checks)
            fused = _fused(module)
            checks(fused == 0, f"{fused} fused multiply-add instructions")
    return not checks.failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    making = commands.add_parser("make")
    making.add_argument("base")
    making.add_argument("tags", nargs="+")
    making.add_argument("--module", action="append", required=True)
    making.add_argument("--out", required=True)
    checking = commands.add_parser("check")
    checking.add_argument("wheels", nargs="+")
    args = parser.parse_args()
    if args.command == "make":
        make(args.base, args.module, args.tags, args.out)
    else:
        results = [check(wheel) for wheel in args.wheels]
        sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
