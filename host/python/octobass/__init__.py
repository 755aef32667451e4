"""The Octobass engine in Python: songs, renders to NumPy arrays, the generator, rendered sets.

The same engine, song code and generator as the octobass command, built as an extension:
render() gives the samples `octobass render --format float` writes, bit for bit, and
generate() the text `octobass generate` writes.

    import octobass
    song = octobass.generate(7, style="walking", key="E", scale="dorian")
    samples = octobass.render(song)          # float32, mono, at song.sample_rate
    for song, metadata, samples in octobass.read_set("set"):
        ...

Errors in songs raise SongError (a ValueError) with the command's message; bad arguments
raise TypeError or ValueError naming them. docs/python.md has the whole guide.
"""

import os as _os

from . import _octobass
from ._octobass import Song, SongError, description, generate, render
from .sets import RenderedSet, SetError, SetItem, read_set

# The machine module and the DSP library it loads sit in lib/ beside this
# file, installed or in the build tree; nothing else is looked for.
MODULE_PATH = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "lib", "octobass.so")
_octobass._load(MODULE_PATH)

__all__ = [
    "MODULE_PATH",
    "RenderedSet",
    "SetError",
    "SetItem",
    "Song",
    "SongError",
    "description",
    "generate",
    "read_set",
    "render",
]
