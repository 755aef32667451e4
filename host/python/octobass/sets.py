"""Rendered sets, as `octobass generate --outdir DIR --render` writes them, read back for training."""

import hashlib
import io
import json
import os
import re
from collections import namedtuple

from ._octobass import Song

SetItem = namedtuple("SetItem", ["song", "metadata", "samples"])
SetItem.__doc__ = """One song of a set: the Song, its JSON sidecar as a dict, and its samples
(a float32 NumPy array at song.sample_rate; None when the set was not rendered)."""


class SetError(ValueError):
    """A set that does not hold what its manifest says: a file missing, or one whose
    SHA-256 sum differs from the manifest's. path names the file."""

    def __init__(self, message, path=None):
        super().__init__(message)
        self.path = path


_MANIFEST = re.compile(r"manifest(-\d+-of-\d+)?\.sha256")
_LINE = re.compile(r"([0-9a-f]{64})  (.+)")


def _read_manifests(folder):
    names = sorted(n for n in os.listdir(folder) if _MANIFEST.fullmatch(n))
    if not names:
        raise SetError(f"{folder}: no manifest.sha256 (nor shard manifests) in the set", folder)
    sums = {}
    for name in names:
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as manifest:
            for number, line in enumerate(manifest, 1):
                match = _LINE.fullmatch(line.rstrip("\n"))
                if not match or "/" in match.group(2):
                    raise SetError(f"{path}:{number}: not a manifest line (SUM  FILE)", path)
                sums[match.group(2)] = match.group(1)
    return sums


def _read_audio(data, path):
    try:
        import soundfile
    except ImportError as error:
        raise ImportError(f"{path}: reading a set's audio needs the soundfile package "
                          "(Debian: python3-soundfile)") from error
    samples, _ = soundfile.read(io.BytesIO(data), dtype="float32", always_2d=False)
    return samples


class RenderedSet:
    """The songs of a set in a folder, in name order; see read_set."""

    def __init__(self, folder):
        self.folder = os.fspath(folder)
        self._sums = _read_manifests(self.folder)
        self.names = sorted({os.path.splitext(f)[0] for f in self._sums if f.endswith(".json")})

    def __len__(self):
        return len(self.names)

    def _checked(self, file):
        path = os.path.join(self.folder, file)
        try:
            with open(path, "rb") as opened:
                data = opened.read()
        except OSError as error:
            raise SetError(f"{path}: listed in the manifest but cannot be read: {error.strerror}", path) from None
        digest = hashlib.sha256(data).hexdigest()
        if digest != self._sums[file]:
            raise SetError(f"{path}: SHA-256 {digest} differs from the manifest's {self._sums[file]}", path)
        return data

    def __getitem__(self, index):
        name = self.names[index]
        metadata = json.loads(self._checked(name + ".json"))
        pattern = metadata.get("pattern", name + ".txt")
        song = Song.from_text(self._checked(pattern).decode("utf-8"), pattern)
        audio = metadata.get("audio")
        samples = None
        if audio:
            samples = _read_audio(self._checked(audio), os.path.join(self.folder, audio))
        return SetItem(song, metadata, samples)

    def __iter__(self):
        for index in range(len(self.names)):
            yield self[index]


def read_set(folder):
    """The songs of a rendered set in folder, checked against its manifest.

    Returns a RenderedSet: iterate it for SetItem(song, metadata, samples) tuples in name
    order, take len() of it, or index it. Every file of an item (pattern, JSON sidecar,
    audio) is checked against the SHA-256 sums of manifest.sha256 (or the shards'
    manifest-K-of-N.sha256) as the item is read; a missing or changed file raises SetError
    naming it. Audio is read through libsndfile (the soundfile package) as float32."""
    return RenderedSet(folder)
