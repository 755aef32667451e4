"""read_set() over sets the command writes: each song, sidecar and audio checked against the
manifest, and a changed or missing file reported by name."""

import json
import shutil

import numpy as np
import pytest

import octobass
from conftest import assert_same_bits, command


@pytest.fixture(scope="module")
def rendered_set(tmp_path_factory):
    folder = tmp_path_factory.mktemp("set")
    command("generate", "--outdir", folder, "--count", "3", "--render", "--style", "any", "--seed", "40",
            "--jobs", "1")
    return folder


def test_a_set_reads_back_as_songs_metadata_and_samples(rendered_set):
    items = octobass.read_set(rendered_set)
    assert len(items) == 3
    for index, (song, metadata, samples) in enumerate(items):
        assert song.name == f"song-{index:06d}.txt"
        assert song.to_text() == (rendered_set / song.name).read_text()
        assert metadata == json.loads((rendered_set / f"song-{index:06d}.json").read_text())
        assert metadata["seed"] == 40 + index and metadata["render"]["samples"] == samples.size
        # The set's audio is the float render of its song.
        assert_same_bits(samples, octobass.render(song))
    assert items[-1].song.name == "song-000002.txt"


def test_shards_read_as_one_set(tmp_path):
    for shard in ("1/2", "2/2"):
        command("generate", "--outdir", tmp_path, "--count", "3", "--shard", shard, "--seed", "9")
    items = list(octobass.read_set(tmp_path))
    assert [item.metadata["item"] for item in items] == [0, 1, 2]
    assert all(item.samples is None for item in items)


# A damaged set: (how it is damaged, the file the error names).
DAMAGE = [
    ("flip a byte of the audio", "song-000001.wav"),
    ("change the pattern", "song-000002.txt"),
    ("edit the sidecar", "song-000000.json"),
    ("delete the audio", "song-000001.wav"),
]


@pytest.mark.parametrize("damage,file", DAMAGE)
def test_a_damaged_file_is_reported_by_name(rendered_set, tmp_path, damage, file):
    folder = tmp_path / "set"
    shutil.copytree(rendered_set, folder)
    path = folder / file
    if damage.startswith("delete"):
        path.unlink()
    else:
        data = bytearray(path.read_bytes())
        data[len(data) // 2] ^= 0x01
        path.write_bytes(bytes(data))
    items = octobass.read_set(folder)
    with pytest.raises(octobass.SetError, match=file) as raised:
        list(items)
    assert raised.value.path.endswith(file) and isinstance(raised.value, ValueError)
    # The items before it read as ever.
    index = int(file[5:11])
    for good in range(index):
        assert items[good].song.name == f"song-{good:06d}.txt"


def test_a_folder_without_a_manifest_is_refused(tmp_path):
    with pytest.raises(octobass.SetError, match="manifest"):
        octobass.read_set(tmp_path)
    (tmp_path / "manifest.sha256").write_text("not a sum  song.txt\n")
    with pytest.raises(octobass.SetError, match="manifest.sha256:1"):
        octobass.read_set(tmp_path)


def test_a_training_loop_stacks_a_set(rendered_set):
    batch = np.stack([samples[:1000] for _, _, samples in octobass.read_set(rendered_set)])
    assert batch.shape == (3, 1000) and batch.dtype == np.float32
