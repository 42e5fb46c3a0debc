#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_soundscape_catalog from the catalogue tests' documents
(soundscape_catalog_test) and the catalogue shipped in catalog.cpp. Remake it with
    python3 app/soundscape/fuzz/make_corpus.py
Files are overwritten by name; anything else in the corpus folder (kept crash inputs) stays."""

import json
import pathlib
import re

HERE = pathlib.Path(__file__).resolve().parent
DIGEST = "a" * 64


def asset(url, size, sha=DIGEST):
    return {"url": url, "bytes": size, "sha256": sha}


def good_track(track_id):
    return {"id": track_id, "title": "Harbour", "audio": asset("https://h/a.m4a", 1000),
            "artwork": asset("https://h/a.jpg", 10)}


def with_field(key, value, field=None):
    t = good_track("harbour")
    if field:
        t[key][field] = value
    else:
        t[key] = value
    return t


def doc(*tracks, version=1):
    return json.dumps({"version": version, "tracks": list(tracks)}, ensure_ascii=False)


def shipped():
    source = (HERE.parent / "catalog.cpp").read_text()
    text = re.search(r'std::string text = R"\((.*?)\)";', source, re.S).group(1)
    return text.replace("{base}", "https://soundscapes.tovra.com")


no_title = good_track("harbour")
del no_title["title"]
bad_first = good_track("dup")
bad_first["title"] = ""
extra = good_track("c")
extra["unknown"] = {"nested": True}

SEEDS = {
    "shipped": shipped(),
    "order_and_duplicates": doc(good_track("b"), bad_first, good_track("dup"), good_track("dup"), extra,
                                good_track("b")),
    "edges_kept": doc(with_field("artwork", None), with_field("id", "z" * 64),
                      with_field("title", "x" * 200), with_field("audio", 524288000, "bytes"),
                      with_field("artwork", 5242880, "bytes")),
    "ids_dropped": doc(with_field("id", "z" * 65), with_field("id", ""), with_field("id", "Harbour"),
                       with_field("id", "har-bour"), with_field("id", "rethymno")),
    "titles_dropped": doc(with_field("title", "   "), with_field("title", "\u00a0\u3000\t"),
                          with_field("title", " " + "x" * 199 + " ")),
    "audio_dropped": doc(with_field("audio", "HTTPS://h/a.m4a", "url"), with_field("audio", 0, "bytes"),
                         with_field("audio", 524288001, "bytes"), with_field("audio", "A" * 64, "sha256"),
                         with_field("audio", "a" * 63, "sha256")),
    "artwork_dropped": doc(with_field("artwork", "ftp://h/a.jpg", "url"),
                           with_field("artwork", 5242881, "bytes"), with_field("artwork", "g" * 64, "sha256")),
    "missing_title": doc(good_track("a"), no_title),
    "float_bytes": doc(with_field("audio", 1000.0, "bytes")),
    "version_2": doc(version=2),
    "version_float": '{"version": 1.0, "tracks": []}',
    "duplicate_key": '{"version": 1, "tracks": [{"id": "a", "id": "b", "title": "t", "audio": {}}]}',
    "trailing_text": '{"version": 1, "tracks": []} x',
    # Inputs for the harness's embedding in a track list and in a track's audio field.
    "track_list": json.dumps([good_track("a"), good_track("b")])[1:-1],
    "audio_and_artwork": json.dumps(asset("https://h/a.m4a", 1000)) + ', "artwork": '
    + json.dumps(asset("https://h/a.jpg", 10)),
}

folder = HERE / "corpus" / "fuzz_soundscape_catalog"
folder.mkdir(parents=True, exist_ok=True)
for name, text in SEEDS.items():
    (folder / name).write_bytes(text.encode())
