"""The scale-out example: frames searched and reduced on worker processes give the serial results."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "many_frames.py"


@pytest.mark.skipif(os.environ.get("ZELNAR_SANITIZED") == "1",
                    reason="worker processes under the sanitizer runtime test the engine, not the module")
def test_frames_on_worker_processes_equal_the_serial_run():
    pytest.importorskip("distributed")
    child = subprocess.run([sys.executable, str(EXAMPLE), "--frames", "6", "--points", "3000", "--workers", "2"],
                           capture_output=True, text=True, timeout=300, env=os.environ)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1].startswith("frames: 6, workers: 2, same as serial: True, speed-up: ")
