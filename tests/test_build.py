"""Properties of the built extension itself."""

import re
import shutil
import subprocess

import pytest

import _zelnar_core as zc

FUSED = re.compile(r"\bv?f(n?)m(add|sub)\w*", re.IGNORECASE)


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump is not installed")
def test_no_fused_multiply_add_instructions():
    # Results are specified with every product rounded on its own.
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", zc.__file__], capture_output=True, text=True,
                             check=True).stdout
    fused = sorted({m.group(0) for line in listing.splitlines() if "\t" in line
                    for m in [FUSED.search(line.split("\t", 1)[1])] if m})
    assert fused == []
