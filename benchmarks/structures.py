"""Atom coordinates of real structures, read by a small reader of our own.

The structures come from the PyPI test-data package mdanalysistests (installed by
./scripts/bench.sh without its dependencies): a protein in water, adenylate kinase
(adk_oplsaa.gro, 47,681 atoms), and a large water box (bigbox.gro.bz2, 132,303 atoms).
Only coordinates are read: GRO's fixed columns (nm, turned into Å) and PDB's ATOM/HETATM
records (Å).
"""

import bz2
import gzip
import importlib.util
from pathlib import Path

STRUCTURES = {"adk_oplsaa": "adk_oplsaa.gro", "bigbox": "bigbox.gro.bz2"}


def data_dir():
    spec = importlib.util.find_spec("MDAnalysisTests")
    if spec is None or spec.origin is None:
        raise SystemExit("mdanalysistests is not installed: run ./scripts/bench.sh, which installs it")
    return Path(spec.origin).parent / "data"


def _open_text(path):
    if path.suffix == ".bz2":
        return bz2.open(path, "rt")
    if path.suffix == ".gz":
        return gzip.open(path, "rt")
    return open(path)


def read_gro(path):
    """Coordinates in Å: GRO gives them in nm in columns 21-28, 29-36 and 37-44 of each atom line."""
    with _open_text(path) as f:
        f.readline()
        count = int(f.readline())
        points = []
        for _ in range(count):
            line = f.readline()
            points.append((float(line[20:28]) * 10.0, float(line[28:36]) * 10.0, float(line[36:44]) * 10.0))
    return points


def read_pdb(path):
    """Coordinates in Å of the ATOM and HETATM records (columns 31-38, 39-46, 47-54)."""
    with _open_text(path) as f:
        return [(float(line[30:38]), float(line[38:46]), float(line[46:54]))
                for line in f if line.startswith(("ATOM  ", "HETATM"))]


def load(name):
    path = data_dir() / STRUCTURES[name]
    return read_gro(path) if ".gro" in path.suffixes else read_pdb(path)
