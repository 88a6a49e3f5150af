"""How soon neighbor_pairs answers Ctrl-C, at 10^7 points.

A child process searches a cloud given as a float64 array; SIGINT is sent
at times spread over the call, and the child notes when KeyboardInterrupt
reaches it. The delay is that time less the time of sending (both on the
system's monotonic clock). The phase of each send time comes from timing the
call's parts alone: reading the array (the module's conversion, through the
benchmark helper) and the search (the kernel through the helper, pairs
counted and dropped), which also gives the largest gap between two of the
search's polls for pending signals: a bound on its share of any delay.

Clouds: uniform with no pair within the cutoff; the same cloud around
(1e9, 1e9, 1e9), whose cells all saturate; half the points NaN.

    python benchmarks/bench_interrupts.py [--points 10000000] [--write]
"""

import argparse
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    sys.path[:0] = {paths!r}
    import bench_interrupts
    import _zelnar_core as zc

    points, cutoff = bench_interrupts.cloud({name!r}, {n})
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        zc.neighbor_pairs(points, cutoff)
        print("finished", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    """
)

CLOUDS = ["uniform, no pair", "around 1e9", "half NaN"]


def cloud(name, n):
    rng = np.random.default_rng(n)
    points = rng.uniform(0.0, 1.0, size=(n, 3))
    # About one pair per hundred points.
    cutoff = 0.3 * (4.0 / 3.0 * np.pi * n / 0.01) ** (-1.0 / 3.0)
    if name == "around 1e9":
        points += 1e9
        cutoff = 1e-3
    elif name == "half NaN":
        points[1::2] = np.nan
    return points, cutoff


def interrupted_at(name, n, delay):
    """(seconds from the call's start to SIGINT, seconds from SIGINT to KeyboardInterrupt, or None
    where the call finished first)."""
    paths = [str(Path(__file__).resolve().parent)]
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(paths=paths, name=name, n=n)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ)
    assert child.stdout.readline() == "ready\n"
    child.stdin.write("go\n")
    child.stdin.flush()
    start = time.monotonic()
    time.sleep(delay)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    outcome, when = child.stdout.readline().split()
    child.wait()
    return sent - start, (float(when) - sent if outcome == "interrupted" else None)


def run(n, write, command="python benchmarks/bench_interrupts.py --write"):
    helper = common.load_floor_helper()
    rows = []
    for name in CLOUDS:
        points, cutoff = cloud(name, n)
        read = common.best_time(lambda: helper.read_points(points), 3)
        search, polls, pairs = helper.poll_times(points, cutoff)
        gaps = np.diff([0.0, *polls, search])
        print(f"{name}: read {read * 1e3:.0f} ms, search {search * 1e3:.0f} ms, {pairs} pairs, "
              f"{len(polls)} polls, largest gap {gaps.max() * 1e3:.1f} ms", flush=True)
        for fraction in (0.3, 0.6, 1.05, 1.3, 1.6, 1.9):
            # Fractions of the reading time, then of the search after it.
            at = read * fraction if fraction < 1 else read + search * (fraction - 1)
            sent, delay = interrupted_at(name, n, at)
            phase = "reading" if sent < read else "search" if sent < read + search else "result"
            rows.append([name, phase, f"{sent * 1e3:.0f}", "finished first" if delay is None else
                         f"{delay * 1e3:.1f}", f"{gaps.max() * 1e3:.1f}"])
            print(" | ".join(rows[-1]), flush=True)
    header = ["cloud", "phase", "SIGINT sent at ms", "delay to KeyboardInterrupt ms",
              "largest gap between polls in the search ms"]
    table = common.markdown_table(header, rows)
    print(table)
    if write:
        out = common.ROOT / "benchmarks" / "results" / "interrupts.md"
        out.write_text("# How soon neighbor_pairs answers Ctrl-C\n\nMachine: " + common.machine_description()
                       + "\n\nCommand: `" + command + "`\n\n" + " ".join(__doc__.split("\n\n")[1].split())
                       + f" Points: {n}.\n\n" + table + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/interrupts.md")
    args = parser.parse_args()
    run(args.points, args.write)


if __name__ == "__main__":
    main()
