"""The API as a table of cases: what each call gives, and the errors it raises, named."""

import os
import re
import warnings

import pytest

import octobass
from conftest import command, example, read_example

TEXT = read_example("resonance.txt")
with open(example("walking-bass.mid"), "rb") as _midi:
    MIDI = _midi.read()


def song():
    return octobass.Song.from_text(TEXT, "resonance.txt")


def test_description_is_what_info_shows():
    info = command("info").decode()
    d = octobass.description()
    assert f"Name: {d['name']} (short: {d['short_name']}), by {d['creator']}" in info
    assert f"Tracks: {d['tracks'][0]} to {d['tracks'][1]}" in info
    for p in d["parameters"]:
        heading = f"  {p['index']}  {p['label']} (column {p['column']}): \"{p['help']}\"\n"
        assert heading in info
        block = re.split(r"\n  \d", info.split(heading)[1])[0]
        assert p["kind"] in ("note", "byte")
        assert f"in a pattern file: {p['pattern_range'][0]} to {p['pattern_range'][1]}" in block
        # info shows a few values' texts; each is the one the description gives.
        shown = block.split("texts: ")[1].split("\n")[0]
        if shown != "none":
            for value, text in (item.split(" ", 1) for item in shown.split(", ")):
                assert p["texts"][int(value)] == text.strip('"')
    for a in d["attributes"]:
        assert f"  {a['index']}  {a['label']}: {a['lowest']} to {a['highest']}, initial {a['initial']}" in info


# Settings as attributes: (song maker, attribute, value).
SETTINGS = [
    (song, "tracks", 2),
    (song, "tempo", 90),
    (song, "sample_rate", 48000),
    (song, "name", "resonance.txt"),
    (lambda: octobass.generate(5, tracks=3, tempo=140, swing=60), "tracks", 3),
    (lambda: octobass.generate(5, tracks=3, tempo=140, swing=60), "tempo", 140),
    (lambda: octobass.generate(5, tracks=3, tempo=140, swing=60), "swing", 60),
    (lambda: octobass.generate(5, bars=3), "order", ["bar1", "bar2", "bar3"]),
    (lambda: octobass.generate(5, ticks_per_beat=3), "ticks_per_beat", 3),
]


@pytest.mark.parametrize("make,name,value", SETTINGS)
def test_settings_are_attributes(make, name, value):
    assert getattr(make(), name) == value


def test_attributes_and_patterns_follow_the_text():
    s = song()
    labels = [a["label"] for a in octobass.description()["attributes"]]
    assert list(s.attributes) == labels
    assert set(s.order) <= set(s.patterns)
    with pytest.raises(AttributeError):
        s.tempo = 100


def test_text_and_midi_round_trip_as_the_command_does(tmp_path):
    midi_song = octobass.Song.from_midi(MIDI, "walking-bass.mid")
    imported = tmp_path / "imported.txt"
    command("import", example("walking-bass.mid"), "-o", imported, cwd=tmp_path)
    # The command names the file as given; so does the song.
    assert midi_song.to_text() == imported.read_text().replace(example("walking-bass.mid"), "walking-bass.mid")
    exported = tmp_path / "exported.mid"
    command("export", example("resonance.txt"), "-o", exported)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert song().to_midi() == exported.read_bytes()
    assert song().to_text() == TEXT


def test_midi_mapping_options_are_the_commands(tmp_path):
    out = tmp_path / "mapped.txt"
    command("import", example("walking-bass.mid"), "-o", out, "--ticks-per-beat", "8", "--channel-map", "1=2",
            "--accent", "100", "--pattern-rows", "16")
    for channel_map in ("1=2", {1: 2}):
        s = octobass.Song.from_midi(MIDI, example("walking-bass.mid"), ticks_per_beat=8, channel_map=channel_map,
                                    accent=100, pattern_rows=16)
        assert s.to_text() == out.read_text()


def test_mapping_losses_are_warnings():
    with pytest.warns(UserWarning, match=r"resonance.txt: warning: 8 slides on track 2 .* left out") as caught:
        song().to_midi()
    assert len(caught) == 2


# A malformed song: (maker, message, file, line, column, offset).
SONG_ERRORS = [
    (lambda: octobass.Song.from_text("tempo 0\n", "bad.txt"), "bad.txt:1:7: ", "bad.txt", 1, 7, None),
    (lambda: octobass.Song.from_text(TEXT.replace("order", "odrer"), "r.txt"), "r.txt:", "r.txt", None, None, None),
    (lambda: octobass.Song.from_text("", "empty.txt"), "empty.txt:", "empty.txt", None, None, None),
    (lambda: octobass.Song.from_midi(b"RIFF....WAVE", "a.mid"), "a.mid: byte 0: not a MIDI file", "a.mid", None, None, 0),
    (lambda: octobass.Song.from_midi(MIDI[:40], "cut.mid"), "cut.mid: byte ", "cut.mid", None, None, None),
    (lambda: octobass.Song.from_text("x" * (5 << 20), "huge.txt"), "huge.txt:", "huge.txt", None, None, None),
]


@pytest.mark.parametrize("make,message,file,line,column,offset", SONG_ERRORS)
def test_song_errors_carry_the_commands_message_and_where(make, message, file, line, column, offset):
    with pytest.raises(octobass.SongError) as raised:
        make()
    error = raised.value
    assert isinstance(error, ValueError)
    assert str(error).startswith(message)
    assert error.file == file
    if line is not None:
        assert (error.line, error.column) == (line, column)
    if error.line is not None:
        assert str(error).startswith(f"{error.file}:{error.line}:{error.column}: ")
    if offset is not None:
        assert error.offset == offset


def test_pattern_errors_match_the_command(tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_text(TEXT.replace("tempo 90", "tempo 90000"))
    done = __import__("subprocess").run([os.environ["OCTOBASS_CLI"], "render", "bad.txt", "-o", "x.wav"],
                                        cwd=tmp_path, capture_output=True)
    with pytest.raises(octobass.SongError) as raised:
        octobass.Song.from_text(bad.read_text(), "bad.txt")
    assert str(raised.value) in done.stderr.decode()


# A bad argument: (call, exception, words its message holds).
BAD_ARGUMENTS = [
    (lambda: octobass.render(song(), tail="never"), ValueError, "tail"),
    (lambda: octobass.render(song(), tail=3601), ValueError, "tail"),
    (lambda: octobass.render(song(), tail=[1]), TypeError, "tail"),
    (lambda: octobass.render(song(), gain=101), ValueError, "gain"),
    (lambda: octobass.render(song(), gain="loud"), TypeError, "gain"),
    (lambda: octobass.render(song(), normalize=1), ValueError, "normalize"),
    (lambda: octobass.render(song(), normalize="-1"), TypeError, "normalize"),
    (lambda: octobass.render(song(), gain=-3, normalize=-1), ValueError, "gain and normalize"),
    (lambda: octobass.render(song(), mute=[3]), ValueError, "mute takes track numbers 1 to 2"),
    (lambda: octobass.render(song(), solo="1"), TypeError, "solo"),
    (lambda: octobass.render(song(), solo=[0]), ValueError, "solo"),
    (lambda: octobass.render("acid.txt"), TypeError, "song"),
    (lambda: octobass.generate(-1), ValueError, "seed"),
    (lambda: octobass.generate(2**64), ValueError, "seed"),
    (lambda: octobass.generate(1.5), TypeError, "seed"),
    (lambda: octobass.generate(1, bars=0), ValueError, "bars"),
    (lambda: octobass.generate(1, tempo=1001), ValueError, "tempo"),
    (lambda: octobass.generate(1, swing=80), ValueError, "swing"),
    (lambda: octobass.generate(1, tracks=9), ValueError, "track"),
    (lambda: octobass.generate(1, style="polka"), ValueError, "polka"),
    (lambda: octobass.generate(1, key="H"), ValueError, "H"),
    (lambda: octobass.Song.from_midi(MIDI, ticks_per_beat=0), ValueError, "ticks_per_beat"),
    (lambda: octobass.Song.from_midi(MIDI, accent=128), ValueError, "accent"),
    (lambda: octobass.Song.from_midi(MIDI, channel_map="17=1"), ValueError, "channel_map"),
    (lambda: octobass.Song.from_midi(MIDI, channel_map=[1]), TypeError, "channel_map"),
    (lambda: octobass.Song.from_midi("MThd"), TypeError, ""),
]


def test_numpy_numbers_are_numbers():
    import numpy as np
    s = octobass.generate(np.uint64(3), bars=np.int32(1))
    assert octobass.render(s, tail=np.float32(0.5), gain=np.float64(-2)).size > 0
    assert octobass.render(octobass.Song.from_text(TEXT), mute=np.array([2])).size > 0


@pytest.mark.parametrize("call,kind,words", BAD_ARGUMENTS)
def test_bad_arguments_raise_naming_them(call, kind, words):
    with pytest.raises(kind, match=words):
        call()


def test_a_song_the_machine_cannot_play_is_a_song_error():
    wide = TEXT.replace("tracks 2", "tracks 9")
    with pytest.raises(octobass.SongError):
        octobass.render(octobass.Song.from_text(wide, "wide.txt"))


def test_garbage_never_crashes_the_interpreter():
    import random
    chooser = random.Random(28)
    for _ in range(200):
        cut = MIDI[: chooser.randrange(len(MIDI))]
        data = bytearray(cut)
        for _ in range(4):
            if data:
                data[chooser.randrange(len(data))] = chooser.randrange(256)
        for make in (lambda: octobass.Song.from_midi(bytes(data)),
                     lambda: octobass.Song.from_text(TEXT[: chooser.randrange(len(TEXT))])):
            try:
                s = make()
            except octobass.SongError:
                continue
            octobass.render(s, tail=0)


def test_help_shows_the_docstrings():
    import pydoc
    text = pydoc.render_doc(octobass, renderer=pydoc.plaintext)
    for words in ("render(song", "generate(", "from_midi", "read_set", "SongError", "description("):
        assert words in text
