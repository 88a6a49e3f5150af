"""Many structures at once: neighbour searches of many frames on worker processes.

Every call of _zelnar_core holds the interpreter lock and starts no thread of
its own, so one process uses one core. To use more, run the frames on
several processes. Here each frame (a cloud of points, as a frame of a
trajectory would be) is searched for neighbour pairs inside a worker of
dask.distributed, and reduced there to what the analysis needs: the number
of contacts of each point (how many others lie within the cutoff) and a
histogram of the distances. Only those small arrays travel back. The whole
pair list of a frame is a list of about a hundred thousand tuples: sending
it between processes costs more than finding it.

    python examples/many_frames.py [--frames 200] [--points 20000] [--workers 2] [--frames-per-task 10]

The frames are searched once on worker processes of a LocalCluster, ten
frames to a task, and once in this process, one after another; the results
must be equal, and the last line reads "frames: N, workers: W, same as
serial: True, speed-up: X". Before that, a few frames are sent back whole,
to measure what that costs.
"""

import argparse
import pickle
import time

import numpy as np

import _zelnar_core as zc

CUTOFF = 0.05
BINS = np.linspace(0.0, CUTOFF, 26)


def frame_points(seed, frame, points):
    """Frame `frame` of a trajectory: here made up, a cloud that moves a little from frame to
    frame; a real one would be read from a file by the worker itself."""
    rng = np.random.default_rng([seed, frame])
    return rng.uniform(0.0, 1.0, size=(points, 3))


def summary(seed, frames, points):
    """The reduction of a run of frames, computed where the frames are: how many contacts each
    point has, summed over the frames, and a histogram of the pair distances (exact integers,
    which add up the same in any order)."""
    contacts = np.zeros(points, dtype=np.int64)
    histogram = np.zeros(len(BINS) - 1, dtype=np.int64)
    for frame in frames:
        pairs = zc.neighbor_pairs(frame_points(seed, frame, points), CUTOFF)
        i = np.fromiter((p[0] for p in pairs), dtype=np.int64, count=len(pairs))
        j = np.fromiter((p[1] for p in pairs), dtype=np.int64, count=len(pairs))
        d = np.fromiter((p[2] for p in pairs), dtype=np.float64, count=len(pairs))
        contacts += np.bincount(i, minlength=points) + np.bincount(j, minlength=points)
        histogram += np.histogram(d, bins=BINS)[0]
    return contacts, histogram


def whole(seed, frame, points):
    """The whole result of one frame, as the module returns it."""
    return zc.neighbor_pairs(frame_points(seed, frame, points), CUTOFF)


def serial(frames, points, seed):
    return summary(seed, range(frames), points)


def on_workers(client, frames, points, seed, per_task):
    """The frames in runs of `per_task`, one task each: a task costs the scheduler a few
    milliseconds, far less than its frames' work. The runs' summaries are added up here."""
    runs = [range(first, min(frames, first + per_task)) for first in range(0, frames, per_task)]
    futures = client.map(summary, [seed] * len(runs), runs, [points] * len(runs), pure=False)
    results = client.gather(futures)
    return sum(r[0] for r in results), sum(r[1] for r in results)


def same(a, b):
    return np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


def cost_of_sending_whole(client, frames, points, seed):
    """(seconds per frame, bytes per frame) of bringing back from the workers whole pair lists,
    and summaries of one frame each, over `frames` frames."""
    figures = {}
    for name, function, arguments in (("whole pair lists", whole, list(range(frames))),
                                      ("summaries", summary, [range(f, f + 1) for f in range(frames)])):
        start = time.perf_counter()
        results = client.gather(client.map(function, [seed] * frames, arguments, [points] * frames, pure=False))
        seconds = (time.perf_counter() - start) / frames
        size = sum(len(pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)) for result in results) / frames
        figures[name] = (seconds, size)
    return figures


def cost_of_pickling_whole(seed, points):
    """Seconds to pickle one frame's whole pair list and read it back, in this process: what any
    way of moving it between processes pays at least."""
    pairs = whole(seed, 0, points)
    start = time.perf_counter()
    pickle.loads(pickle.dumps(pairs, protocol=pickle.HIGHEST_PROTOCOL))
    return time.perf_counter() - start, len(pairs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--points", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--frames-per-task", type=int, default=10)
    args = parser.parse_args()

    import dask
    from dask.distributed import Client, LocalCluster

    # dask starts its workers with MALLOC_TRIM_THRESHOLD_ set, so that they
    # hand freed memory back at once; that also fixes glibc's threshold for
    # mapping fresh pages at 128 KiB, and every point copy and pair list above
    # it then pays for fresh pages: measured 10 to 15 % slower here. The
    # other settings (one thread for the numerical libraries) are kept.
    environ = {key: value for key, value in dask.config.get("distributed.nanny.pre-spawn-environ").items()
               if key != "MALLOC_TRIM_THRESHOLD_"}
    # One thread per worker process: a call holds its process's interpreter
    # lock, so more threads would only wait for it.
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}), \
            LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                         dashboard_address=None) as cluster, Client(cluster) as client:
        # Each worker imports the module and numpy once, before the timing.
        client.run(lambda: zc.distance((0, 0, 0), (1, 1, 1)))
        sample = min(args.frames, 10)
        for name, (seconds, size) in cost_of_sending_whole(client, sample, args.points, args.seed).items():
            print(f"{name}: {seconds * 1e3:.1f} ms and {size / 1e6:.2f} MB per frame, back from the workers")
        start = time.perf_counter()
        parallel = on_workers(client, args.frames, args.points, args.seed, args.frames_per_task)
        parallel_seconds = time.perf_counter() - start

    seconds, count = cost_of_pickling_whole(args.seed, args.points)
    start = time.perf_counter()
    search = whole(args.seed, 0, args.points)
    search_seconds = time.perf_counter() - start
    del search
    print(f"one frame's {count} pairs: found and built in {search_seconds * 1e3:.1f} ms, "
          f"pickled and read back in {seconds * 1e3:.1f} ms")
    start = time.perf_counter()
    alone = serial(args.frames, args.points, args.seed)
    serial_seconds = time.perf_counter() - start
    contacts = int(alone[0].sum()) // 2
    print(f"serial: {serial_seconds:.2f} s; on {args.workers} workers: {parallel_seconds:.2f} s; "
          f"{contacts} pairs in all")
    print(f"frames: {args.frames}, workers: {args.workers}, same as serial: {same(parallel, alone)}, "
          f"speed-up: {serial_seconds / parallel_seconds:.2f}")


if __name__ == "__main__":
    main()
