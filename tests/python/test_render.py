"""render() gives the samples of `octobass render --format float`, bit for bit, and generate()
the text of `octobass generate`: the command's own engine and generator, called from Python."""

import _thread
import os
import threading

import numpy as np
import pytest
import soundfile

import octobass
from conftest import assert_same_bits, command, example, float_render, read_example

EXAMPLE_SONGS = ["acid.txt", "groove.txt", "resonance.txt"]

# Ten songs across the generator's options: the text and the render of each
# must match the command's.
GENERATED = [
    dict(seed=1),
    dict(seed=7, style="walking", key="E", scale="dorian"),
    dict(seed=2, style="sub", key="C", scale="major", bars=3),
    dict(seed=3, style="arpeggio", key="F#", scale="minor-pentatonic", swing=62),
    dict(seed=4, style="any", key="any", scale="any"),
    dict(seed=5, tracks=3, tempo=140),
    dict(seed=6, style="acid", scale="phrygian", ticks_per_beat=3, swing=75),
    dict(seed=18446744073709551615, style="any", key="any", scale="chromatic"),
    dict(seed=0, bars=1, tempo=60),
    dict(seed=123456789, style="walking", tracks=2, bars=4, tempo=96, swing=55),
]


def generate_arguments(options):
    args = ["generate"]
    for name, value in options.items():
        args += ["--" + name.replace("_", "-"), value]
    return args


@pytest.mark.parametrize("name", EXAMPLE_SONGS)
def test_examples_render_as_the_command_renders_them(tmp_path, name):
    song = octobass.Song.from_text(read_example(name), name)
    assert_same_bits(octobass.render(song), float_render(example(name), tmp_path / "out.wav"))


def test_a_midi_file_renders_as_the_command_renders_it(tmp_path):
    with open(example("walking-bass.mid"), "rb") as midi:
        song = octobass.Song.from_midi(midi.read(), "walking-bass.mid")
    assert_same_bits(octobass.render(song), float_render(example("walking-bass.mid"), tmp_path / "out.wav"))


@pytest.mark.parametrize("options", GENERATED, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_generated_songs_match_the_command_in_text_and_samples(tmp_path, options):
    song = octobass.generate(**options)
    text = command(*generate_arguments(options)).decode()
    assert song.to_text() == text
    path = tmp_path / "song.txt"
    path.write_text(text)
    want = float_render(path, tmp_path / "out.wav")
    assert_same_bits(octobass.render(song), want)
    # The render that fits the level is the song's render.
    again, samples = octobass.generate(**options, render=True)
    assert again.to_text() == text
    assert_same_bits(samples, want)


# Each keyword beside the command option it stands for, on a song of two tracks.
RENDER_OPTIONS = [
    (dict(tail=0.25), ["--tail", "0.25"]),
    (dict(tail=0), ["--tail", "0"]),
    (dict(gain=-6.5), ["--gain", "-6.5"]),
    (dict(gain=12), ["--gain", "12"]),
    (dict(normalize=-3), ["--normalize=-3"]),
    (dict(normalize=True), ["--normalize"]),
    (dict(mute=[2]), ["--mute", "2"]),
    (dict(solo=(2,)), ["--solo", "2"]),
    (dict(solo=[1], tail=1.5, gain=-1), ["--solo", "1", "--tail", "1.5", "--gain", "-1"]),
]


@pytest.mark.parametrize("keywords,options", RENDER_OPTIONS, ids=lambda v: repr(v))
def test_render_options_match_the_command(tmp_path, keywords, options):
    song = octobass.Song.from_text(read_example("resonance.txt"), "resonance.txt")
    want = float_render(example("resonance.txt"), tmp_path / "out.wav", *options)
    assert_same_bits(octobass.render(song, **keywords), want)


@pytest.mark.parametrize("options", [[], ["--mute", "2"], ["--tail", "0.5", "--normalize"]])
def test_stems_are_the_command_stems_one_column_per_track(tmp_path, options):
    song = octobass.Song.from_text(read_example("groove.txt"), "groove.txt")
    keywords = {"mute": [2]} if "--mute" in options else {}
    if "--tail" in options:
        keywords.update(tail=0.5, normalize=True)
    stems = octobass.render(song, stems=True, **keywords)
    command("render", example("groove.txt"), "--stems", tmp_path, "--format", "float", *options)
    assert stems.shape[1] == song.tracks
    for track in range(1, song.tracks + 1):
        path = tmp_path / f"groove-track{track}.wav"
        if not path.exists():  # a silent track: no file, a column of zeros
            assert not stems[:, track - 1].any()
            continue
        want, _ = soundfile.read(path, dtype="float32")
        assert_same_bits(np.ascontiguousarray(stems[:, track - 1]), want)
    mix, _ = soundfile.read(tmp_path / "groove.wav", dtype="float32")
    assert stems.shape[0] == mix.shape[0]


def test_the_array_is_the_engines_own_buffer():
    samples = octobass.render(octobass.generate(3))
    assert samples.base is None and samples.flags["OWNDATA"] and samples.flags["C_CONTIGUOUS"]
    assert samples.dtype == np.float32 and samples.ndim == 1


def test_ctrl_c_stops_a_long_render_and_the_module_goes_on():
    # Hours at one beat a minute: the render could not end before the interrupt.
    song = octobass.generate(1, bars=8, tempo=1)
    started = threading.Event()

    def interrupt():
        started.wait()
        threading.Event().wait(0.2)
        _thread.interrupt_main()

    threading.Thread(target=interrupt, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        started.set()
        octobass.render(song)
    assert octobass.render(octobass.generate(2)).size > 0
