"""Threads: render and generate give up the interpreter's lock, and threads give the serial
results."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

import octobass


def test_eight_songs_rendered_in_threads_equal_the_serial_renders():
    songs = [octobass.generate(seed, style="any", key="any", tracks=1 + seed % 3) for seed in range(8)]
    serial = [octobass.render(song) for song in songs]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(octobass.render, songs))
    for one, other in zip(serial, threaded):
        assert np.array_equal(one.view(np.uint32), other.view(np.uint32))


def test_generate_in_threads_equals_serial():
    options = [dict(seed=seed, style="any", swing=50 + seed) for seed in range(8)]
    serial = [octobass.generate(**o).to_text() for o in options]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda o: octobass.generate(**o).to_text(), options))
    assert threaded == serial


def test_stems_in_threads_equal_serial():
    song = octobass.generate(11, tracks=3)
    serial = octobass.render(song, stems=True)
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda _: octobass.render(song, stems=True), range(3)))
    for result in results:
        assert np.array_equal(result.view(np.uint32), serial.view(np.uint32))
