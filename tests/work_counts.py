"""Builds (incrementally) and imports the test-only _zelnar_work_counts module.

It is the neighbour search compiled with its work counted by kind (points
binned into the fine grid, candidate distance tests, exact decisions); the
shipped modules count nothing.
"""

import importlib
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "work-counts"


def load():
    import pybind11

    # cmake and ninja come with the environment's build tools; a sanitizer
    # preloaded into this process stays out of the compiler's.
    env = dict(os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    env.pop("LD_PRELOAD", None)
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DZELNAR_WORK_COUNTS_MODULE=ON", f"-DPython_EXECUTABLE={sys.executable}",
             f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
            check=True, stdout=subprocess.DEVNULL, env=env,
        )
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "_zelnar_work_counts"], check=True,
                   stdout=subprocess.DEVNULL, env=env)
    if str(BUILD) not in sys.path:
        sys.path.insert(0, str(BUILD))
    return importlib.import_module("_zelnar_work_counts")
