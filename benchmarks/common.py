"""Shared benchmark plumbing: timing, peak memory, the floor helper, tables."""

import gc
import importlib
import json
import os
import platform
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HELPER_BUILD = ROOT / "build" / "benchmark-helper"


def load_floor_helper():
    """Builds (incrementally) and imports the benchmark-only _zelnar_floor module."""
    return load_helper("_zelnar_floor")


def load_helper(name):
    """Builds (incrementally) and imports a benchmark-only helper module (ZELNAR_BENCHMARK_HELPER)."""
    import pybind11

    if not (HELPER_BUILD / "CMakeCache.txt").exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(HELPER_BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DZELNAR_BENCHMARK_HELPER=ON", f"-DPython_EXECUTABLE={sys.executable}",
             f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
            check=True, stdout=subprocess.DEVNULL,
        )
    subprocess.run(["cmake", "--build", str(HELPER_BUILD), "--target", name], check=True,
                   stdout=subprocess.DEVNULL)
    if str(HELPER_BUILD) not in sys.path:
        sys.path.insert(0, str(HELPER_BUILD))
    return importlib.import_module(name)


def best_times(calls, repeats, batch=1):
    """Smallest wall time of each call over `repeats` rounds.

    Each round runs every call once (`batch` times in a row for calls too
    short to time one by one, the time then divided by `batch`), in turn, so
    that a slow spell of a shared machine falls on all of them alike rather
    than on whichever ran then.
    """
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(repeats):
        for name, call in calls.items():
            gc.collect()
            start = time.perf_counter()
            for _ in range(batch):
                result = call()
                del result
            best[name] = min(best[name], (time.perf_counter() - start) / batch)
    return best


def best_time(call, repeats):
    """Smallest wall time of `repeats` runs of call(); the result is dropped inside the timing."""
    return best_times({"call": call}, repeats)["call"]


PEAK_TEMPLATE = """
import sys
sys.path[:0] = {paths!r}
import common
{setup}
common.reset_peak_rss()
before = common.peak_rss_kib()
{statement}
print((common.peak_rss_kib() - before) / 1024)
"""


def peak_of(setup, statement):
    """Peak RSS growth (MiB) of one run of `statement` after `setup`, in a child."""
    paths = [str(Path(__file__).resolve().parent), str(HELPER_BUILD)]
    return peak_rss_mib(PEAK_TEMPLATE.format(paths=paths, setup=setup, statement=statement))


def peak_and_time_of(setup, statement):
    """(peak RSS growth in MiB, seconds) of one run of `statement` after `setup`, in a child."""
    timed = f"import time\nstart = time.perf_counter()\n{statement}\nprint(time.perf_counter() - start)"
    paths = [str(Path(__file__).resolve().parent), str(HELPER_BUILD)]
    out = subprocess.run([sys.executable, "-c", PEAK_TEMPLATE.format(paths=paths, setup=setup, statement=timed)],
                         check=True, capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout.split()
    return float(out[-1]), float(out[-2])


def peak_rss_mib(script, *args):
    """Peak resident memory added by one run, measured in a child process.

    The child builds its inputs, resets and records its peak RSS, runs the
    method once and prints the growth of the peak.
    """
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], check=True, capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return float(out.stdout.strip().splitlines()[-1])


def reset_peak_rss():
    """Resets the kernel's peak-RSS mark of this process (Linux); ru_maxrss
    cannot be used, since a child inherits its parent's high-water mark."""
    Path("/proc/self/clear_refs").write_text("5")


def peak_rss_kib():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def machine_description():
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    import numpy
    import scipy

    return (f"{cpu}, {os.cpu_count()} cores; {platform.system()} {platform.release()}; "
            f"CPython {platform.python_version()} ({sysconfig.get_platform()}); "
            f"numpy {numpy.__version__}, scipy {scipy.__version__}")


METHOD = ("Times are the best of several runs, the result freed inside the timing; the methods "
          "compared on one input run in turn within each round, so that a slow spell of this shared machine "
          "falls on all of them. For neighbor_pairs the BLAS thread pools of numpy and scipy are held to one "
          "thread: none of its methods uses BLAS, and idle pool threads would only compete for the machine's "
          "cores. Single figures still "
          "vary by about 15% from one run of the suite to the next. Peak memory is the growth of a child "
          "process's peak RSS over one run.")


def ms(seconds):
    # Small calls keep three significant digits.
    value = seconds * 1e3
    return f"{value:.2f}" if value >= 0.1 else f"{value:.3g}"


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def dump_json(path, data):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(json.dumps(data, indent=2))
