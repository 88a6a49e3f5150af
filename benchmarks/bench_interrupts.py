"""How soon each function answers Ctrl-C, at 10^7 points.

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

The other functions, on the uniform cloud as an array (and centroid on a
list of tuples too), and neighbor_pairs on a cloud with about ten pairs per
point, are timed whole first; SIGINT is then sent at fractions of that time.
Where a search is interrupted after building much of its result, the delay
includes freeing the pairs built so far: the last table gives that cost per
pair beside the cost of building them.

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


# The other calls: name -> (setup, call), Python source run in the child.
CALLS = {
    "centroid, array": ("points, _ = bench_interrupts.cloud('uniform, no pair', {n})", "zc.centroid(points)"),
    "centroid, list of tuples": ("points = list(map(tuple, bench_interrupts.cloud('uniform, no pair', {n})[0].tolist()))",
                                 "zc.centroid(points)"),
    "plane_fit, array": ("points, _ = bench_interrupts.cloud('uniform, no pair', {n})", "zc.plane_fit(points)"),
    "is_occluded, ignore list of every index": (
        "points, _ = bench_interrupts.cloud('uniform, no pair', {n}); ignored = list(range({n}))",
        "zc.is_occluded((0, 0, 0), (1, 1, 1), points, ignored, 1e-9)"),
    "neighbor_pairs, ten pairs per point": ("points, cutoff = bench_interrupts.dense_cloud({n} // 4)",
                                            "zc.neighbor_pairs(points, cutoff)"),
}

# The child installs the handler that raises KeyboardInterrupt itself: a
# shell starts background jobs with SIGINT ignored.
CALL_CHILD = textwrap.dedent(
    """
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = {paths!r}
    import bench_interrupts
    import _zelnar_core as zc

    {setup}
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    try:
        {call}
        print("finished", time.monotonic() - start, flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    """
)


def dense_cloud(n):
    """About ten pairs per point."""
    rng = np.random.default_rng(n)
    return rng.uniform(0.0, 1.0, size=(n, 3)), (20.0 / n * 3.0 / (4.0 * np.pi)) ** (1.0 / 3.0)


def interrupted_at(script, delay):
    """(seconds from the call's start to SIGINT, seconds from SIGINT to KeyboardInterrupt, or None
    where the call finished first) for a child running `script` (CALL_CHILD); delay None runs the
    call whole and returns (its duration, None)."""
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, env=os.environ)
    assert child.stdout.readline() == "ready\n"
    child.stdin.write("go\n")
    child.stdin.flush()
    start = time.monotonic()
    if delay is None:
        outcome, duration = child.stdout.readline().split()
        child.wait()
        return float(duration), None
    time.sleep(delay)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    outcome, when = child.stdout.readline().split()
    child.wait()
    return sent - start, (float(when) - sent if outcome == "interrupted" else None)


FREEING_CHILD = textwrap.dedent(
    """
    import signal, sys, time
    sys.path[:0] = {paths!r}
    import bench_interrupts, common
    import _zelnar_core as zc

    # Pairs built by the time of the interrupt: two objects each (a tuple and a float) among the
    # interpreter's allocated blocks.
    points, cutoff = bench_interrupts.dense_cloud({n} // 4)
    marks = {{}}
    def handler(signum, frame):
        marks["blocks"], marks["at"] = sys.getallocatedblocks(), time.monotonic()
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, handler)
    base = sys.getallocatedblocks()
    start = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, {delay})
    try:
        zc.neighbor_pairs(points, cutoff)
    except KeyboardInterrupt:
        freed = time.monotonic() - marks["at"]
    pairs = (marks["blocks"] - base) / 2
    built = marks["at"] - start
    helper = common.load_floor_helper()
    read = common.best_time(lambda: helper.read_points(points), 3)
    print(int(pairs), built, read, freed)
    """
)


def run(n, write, command="python benchmarks/bench_interrupts.py --write"):
    helper = common.load_floor_helper()
    paths = [str(Path(__file__).resolve().parent)]
    rows = []
    for name in CLOUDS:
        points, cutoff = cloud(name, n)
        cloud_script = CALL_CHILD.format(paths=paths, setup=f"points, cutoff = bench_interrupts.cloud({name!r}, {n})",
                                         call="zc.neighbor_pairs(points, cutoff)")
        read = common.best_time(lambda: helper.read_points(points), 3)
        search, polls, pairs = helper.poll_times(points, cutoff)
        gaps = np.diff([0.0, *polls, search])
        print(f"{name}: read {read * 1e3:.0f} ms, search {search * 1e3:.0f} ms, {pairs} pairs, "
              f"{len(polls)} polls, largest gap {gaps.max() * 1e3:.1f} ms", flush=True)
        for fraction in (0.3, 0.6, 1.05, 1.3, 1.6, 1.9):
            # Fractions of the reading time, then of the search after it.
            at = read * fraction if fraction < 1 else read + search * (fraction - 1)
            sent, delay = interrupted_at(cloud_script, at)
            phase = "reading" if sent < read else "search" if sent < read + search else "result"
            rows.append([name, phase, f"{sent * 1e3:.0f}", "finished first" if delay is None else
                         f"{delay * 1e3:.1f}", f"{gaps.max() * 1e3:.1f}"])
            print(" | ".join(rows[-1]), flush=True)
    header = ["cloud", "phase", "SIGINT sent at ms", "delay to KeyboardInterrupt ms",
              "largest gap between polls in the search ms"]
    table = common.markdown_table(header, rows)
    print(table)

    call_rows = []
    for name, (setup, call) in CALLS.items():
        script = CALL_CHILD.format(paths=paths, setup=setup.format(n=n), call=call)
        whole, _ = interrupted_at(script, None)
        delays = []
        for fraction in (0.1, 0.3, 0.5, 0.7, 0.9):
            sent, delay = interrupted_at(script, whole * fraction)
            delays.append("finished first" if delay is None else f"{delay * 1e3:.1f}")
        call_rows.append([name, f"{whole * 1e3:.0f}", " / ".join(delays)])
        print(" | ".join(call_rows[-1]), flush=True)
    call_table = common.markdown_table(
        ["call on 10^7 points" if n == 10**7 else f"call on {n} points", "whole call ms",
         "delay to KeyboardInterrupt ms, SIGINT at 10 / 30 / 50 / 70 / 90 % of it"], call_rows)
    print(call_table)

    free_rows = []
    for delay in (1.0, 3.0):
        out = subprocess.run([sys.executable, "-c", FREEING_CHILD.format(paths=paths, n=n, delay=delay)],
                             capture_output=True, text=True, check=True, env=os.environ).stdout.split()
        pairs, built, read, freed = int(out[0]), *map(float, out[1:])
        free_rows.append([f"{pairs}", f"{built * 1e3:.0f}", f"{(built - read) / pairs * 1e9:.0f}",
                          f"{freed * 1e3:.0f}", f"{freed / pairs * 1e9:.0f}"])
        print(" | ".join(free_rows[-1]), flush=True)
    free_table = common.markdown_table(
        ["pairs built when interrupted", "ms into the call", "ns per pair to find and build them",
         "ms to free them", "ns per pair to free"], free_rows)
    print(free_table)
    if write:
        out = common.ROOT / "benchmarks" / "results" / "interrupts.md"
        out.write_text("# How soon each function answers Ctrl-C\n\nMachine: " + common.machine_description()
                       + "\n\nCommand: `" + command + "`\n\n" + " ".join(__doc__.split("\n\n")[1].split())
                       + f" Points: {n}.\n\n" + table + "\n\n" + " ".join(__doc__.split("\n\n")[2].split())
                       + "\n\n" + call_table + "\n\n" + free_table + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--write", action="store_true", help="write benchmarks/results/interrupts.md")
    args = parser.parse_args()
    run(args.points, args.write)


if __name__ == "__main__":
    main()
