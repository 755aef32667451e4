#!/usr/bin/env python3
"""Lists the examples and turns the LV2 plug-in's presets into JSON for the web site.

usage: web-assets.py EXAMPLES_DIR EXAMPLES_JSON PRESETS_DIR PRESETS_JSON

examples/index.json: [{ "file", "title" }], the title from the file's opening
comment up to its first full stop or colon. presets.json: [{ "name", "label", "controls": { symbol: value } }]
in file name order, read from the presets' Turtle (our own files, one port a
line as the plug-in's build writes them).
"""
import json
import pathlib
import re
import sys


def examples(folder):
    listed = []
    for path in sorted(pathlib.Path(folder).glob("*.txt")):
        lines = path.read_text().splitlines()
        comment = []
        for line in lines:
            if not line.startswith("#"):
                break
            comment.append(line.lstrip("# ").strip())
        title = re.split(r"[.:]", " ".join(comment), maxsplit=1)[0].strip()
        listed.append({"file": path.name, "title": title or path.stem})
    for path in sorted(pathlib.Path(folder).glob("*.mid")):
        listed.append({"file": path.name, "title": path.stem.replace("-", " ")})
    return listed


LABEL = re.compile(r'rdfs:label\s+"([^"]*)"')
PORT = re.compile(r'lv2:symbol\s+"([a-z_0-9]+)"\s*;\s*pset:value\s+(-?[0-9.]+)')


def presets(folder):
    listed = []
    for path in sorted(pathlib.Path(folder).glob("*.ttl")):
        text = path.read_text()
        label = LABEL.search(text)
        controls = {symbol: float(value) for symbol, value in PORT.findall(text)}
        if label is None or not controls:
            sys.exit(f"web-assets.py: {path}: no label or no port values")
        listed.append({"name": path.stem, "label": label.group(1), "controls": controls})
    return listed


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    pathlib.Path(sys.argv[2]).write_text(json.dumps(examples(sys.argv[1]), indent=1) + "\n")
    pathlib.Path(sys.argv[4]).write_text(json.dumps(presets(sys.argv[3]), indent=1) + "\n")


if __name__ == "__main__":
    main()
