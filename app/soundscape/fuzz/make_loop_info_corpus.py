#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_soundscape_loop_info: small hand-made MP4 box sequences laid
out as an AAC file's are, so the search starts inside the moov rather than at its header.
Remake it with
    python3 app/soundscape/fuzz/make_loop_info_corpus.py
Files are overwritten by name; anything else in the corpus folder (kept crash inputs) stays."""

import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "fuzz_soundscape_loop_info"


def box(kind, body=b""):
    return struct.pack(">I", len(body) + 8) + kind + body


def box64(kind, body=b""):
    return struct.pack(">I", 1) + kind + struct.pack(">Q", len(body) + 16) + body


def full(kind, version, body):
    return box(kind, bytes([version, 0, 0, 0]) + body)


def header(kind, timescale, version):
    times = 16 if version == 1 else 8
    duration = 8 if version == 1 else 4
    return full(kind, version, bytes(times) + struct.pack(">I", timescale) + bytes(duration) + bytes(4))


def elst(duration, media_time, version):
    if version == 1:
        entry = struct.pack(">Qq", duration, media_time)
    else:
        entry = struct.pack(">Ii", duration, media_time)
    return full(b"elst", version, struct.pack(">I", 1) + entry + struct.pack(">I", 0x10000))


def trak(handler=b"soun", entry=b"mp4a", version=0, media_time=1024):
    stsd = full(b"stsd", 0, struct.pack(">I", 1) + box(entry, bytes(28)))
    minf = box(b"minf", box(b"stbl", stsd))
    mdia = box(b"mdia", header(b"mdhd", 44100, version) +
               full(b"hdlr", 0, bytes(4) + handler + bytes(12) + b"Sound\0") + minf)
    return box(b"trak", box(b"edts", elst(44100, media_time, version)) + mdia)


def moov(*traks, version=0, timescale=44100):
    return box(b"moov", header(b"mvhd", timescale, version) + b"".join(traks))


FTYP = box(b"ftyp", b"M4A " + bytes(4) + b"M4A ")

SEEDS = {
    "moov_first": FTYP + moov(trak()) + box(b"mdat", bytes(64)),
    "moov_last": FTYP + box(b"free") + box(b"mdat", bytes(64)) + moov(trak()),
    "version_1": FTYP + moov(trak(version=1), version=1),
    "size_64": FTYP + box64(b"mdat", bytes(16)) + box64(b"moov", moov(trak())[8:]),
    "video_then_sound": FTYP + moov(trak(b"vide", b"avc1"), trak(), timescale=600),
}

if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (OUT / name).write_bytes(data)
