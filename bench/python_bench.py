#!/usr/bin/env python3
"""import octobass against the command: songs per CPU-second of octobass.generate(render=True)
beside `octobass generate --outdir DIR --render --jobs 1` on the same 64 songs, and the speed-up
of two threads of a ThreadPoolExecutor over one. Ratios of medians within one run.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_bench.py build-bench/bin/octobass

bench/run runs it after the other benchmarks. Python's start and the import of NumPy and
octobass (once a process) are left out of its CPU time; the command's whole process is in."""

import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import octobass

SONGS = 64
OPTIONS = dict(bars=4, style="any", key="any", scale="any")  # seeds 1 to 64, as the command's set
REPETITIONS = int(os.environ.get("BATCH_REPETITIONS", "3"))


def command_cpu(cli, folder):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([cli, "generate", "--outdir", folder, "--count", str(SONGS), "--bars", "4", "--style", "any",
                    "--key", "any", "--scale", "any", "--render", "--jobs", "1"], check=True,
                   stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def one_song(seed):
    song, samples = octobass.generate(seed, render=True, **OPTIONS)
    return samples.size


def python_cpu(make=one_song):
    start = time.process_time()
    for seed in range(1, SONGS + 1):
        make(seed)
    return time.process_time() - start


def two_calls(seed):
    return octobass.render(octobass.generate(seed, **OPTIONS)).size


def threaded_wall(threads):
    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(one_song, range(1, SONGS + 1)))
    return time.perf_counter() - start


def main(cli):
    # The same songs: the command's set texts are generate()'s texts.
    with tempfile.TemporaryDirectory() as folder:
        command = [command_cpu(cli, folder) for _ in range(REPETITIONS)]
        for seed in (1, SONGS):
            with open(os.path.join(folder, f"song-{seed - 1:06d}.txt"), encoding="utf-8") as text:
                assert text.read() == octobass.generate(seed, **OPTIONS).to_text()
    python = [python_cpu() for _ in range(REPETITIONS)]
    separate = [python_cpu(two_calls) for _ in range(REPETITIONS)]
    one = [threaded_wall(1) for _ in range(REPETITIONS)]
    two = [threaded_wall(2) for _ in range(REPETITIONS)]
    c, p, s = statistics.median(command), statistics.median(python), statistics.median(separate)
    t1, t2 = statistics.median(one), statistics.median(two)
    print(f"\n{'import octobass, ' + str(SONGS) + ' songs of 4 bars':<36}{'CPU s':>8}{'songs/CPU-s':>13}{'ratio':>8}")
    print(f"{'octobass generate --render -j1':<36}{c:>8.3f}{SONGS / c:>13.1f}{1:>8.2f}")
    print(f"{'octobass.generate(render=True)':<36}{p:>8.3f}{SONGS / p:>13.1f}{p / c:>8.2f}  (goal <= 1.05)")
    print(f"{'octobass.render(octobass.generate())':<36}{s:>8.3f}{SONGS / s:>13.1f}{s / c:>8.2f}")
    print(f"\n{'ThreadPoolExecutor':<36}{'wall s':>8}{'songs/s':>13}{'speed-up':>9}")
    print(f"{'1 thread':<36}{t1:>8.3f}{SONGS / t1:>13.1f}{1:>9.2f}")
    print(f"{'2 threads':<36}{t2:>8.3f}{SONGS / t2:>13.1f}{t1 / t2:>9.2f}  (goal >= 1.8 on 2 idle cores)")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bin/octobass")
