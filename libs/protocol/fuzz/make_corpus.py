#!/usr/bin/env python3
"""Writes the seed corpora of this folder's fuzz targets from the packets and arguments of the
library's tests (inbound_test, vendor_test, frame_test, requests_test). Remake them with
    python3 libs/protocol/fuzz/make_corpus.py
Files are overwritten by name; anything else in a corpus folder (kept crash inputs) stays."""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
V3 = 0x001D


def frame(vendor, command, payload=b"", checksum=False, version=1):
    payload = bytes(payload)
    flags = (1 if checksum else 0) | (2 if len(payload) > 255 else 0)
    length = struct.pack(">H", len(payload)) if len(payload) > 255 else bytes([len(payload)])
    out = bytes([0xFF, version, flags]) + length + struct.pack(">HH", vendor, command) + payload
    if checksum:
        x = 0
        for b in out:
            x ^= b
        out += bytes([x])
    return out


def v3(command, payload=b"", checksum=False):
    return frame(V3, command, payload, checksum)


# Packets of the inbound and vendor tests, grouped by feature; each group becomes one stream of
# frames.
BAND0 = [0x03, 0xE8, 0x10, 0x00, 0x03, 0xFF, 0x88]
BAND1 = [0x3E, 0x80, 0x08, 0x00, 0x01, 0x00, 0x5A]
GROUPS = {
    "legacy": [(0x000A, 0x8300, [0, 1, 2, 3]), (0x000A, 0x8300, [5]), (0x000A, 0x0300, [1])],
    "basic": [
        (V3, 0x0100, [3]), (V3, 0x0080, [1]), (V3, 0x0101, [1, 0, 1, 5, 2]), (V3, 0x0102, [0]),
        (V3, 0x0103, b"AB\0C"), (V3, 0x0104, []), (V3, 0x0105, [ord("v"), ord("3"), 0xC3, 0x28, 0xE2, 0x82]),
        (V3, 0x0107, [8]), (V3, 0x0108, []), (V3, 0x010C, [3, 0, 0, 1, 0]), (V3, 0x010D, [7, 0, 0, 0, 4]),
        (V3, 0x0B83, [6]),
    ],
    "eq": [
        (V3, 0x0B04, [10]), (V3, 0x0B00, [1]), (V3, 0x0A80, [0]), (V3, 0x0B01, [3, 1, 2, 63, 9]),
        (V3, 0x0B02, [63]), (V3, 0x0A81, [5]), (V3, 0x0B05, [0, 1] + BAND0 + BAND1 + [0xEE]),
        (V3, 0x0A82, [2, 4, 7]), (V3, 0x0B06, []), (V3, 0x0B03, []),
    ],
    "battery_multipoint": [
        (V3, 0x1B00, [0, 1]), (V3, 0x1B01, [0, 100, 1, 50]), (V3, 0x0E80, [1]), (V3, 0x0F00, []),
    ],
    "audio_curation": [
        (V3, 0x1100, [1, 1]), (V3, 0x1081, [2, 1, 0, 1]), (V3, 0x1103, [2, 3, 1, 7]),
        (V3, 0x1105, [1, 2, 3, 4, 5, 6, 7, 0x00, 0x64, 0xFF, 0x9C, 0x00, 0x00, 0x80, 0x00]),
        (V3, 0x1112, [0, 4]), (V3, 0x1101, []), (V3, 0x1080, [1, 0]),
    ],
    "statistics": [
        (V3, 0x1900, [1, 0, 1, 0, 0, 0, 5]), (V3, 0x1901, [0x01, 0x00, 0x01, 0x03, 0x00, 0x01, 0x2A]),
        (V3, 0x1901, [1, 0, 7, 2, 9, 1, 0xA0, 2, 9, 1, 0xA1, 1, 9, 1, 0xA2, 4, 9, 2, 0xB0, 0xB1]),
        (V3, 0x1902, [0xEE, 0, 1, 3, 9, 2, 0xAA, 0xBB, 0, 2, 1, 9, 1, 0x07, 0xF0]),
        (V3, 0x1901, [1, 0, 1, 1, 9, 1, 3, 2, 9, 1, 1, 3, 9, 4, 0, 0x05, 0xDC, 0x00, 4, 9, 2, 0xFF, 0x9C]),
    ],
    "vendor_volume_name": [
        (V3, 0x3F00, [0xF1, 0x06, 0x01, 0xFD]), (V3, 0x3E80, [0xFA]),
        (V3, 0x3F0D, [0x10, 2, ord("H"), ord("Q"), 2, ord("M"), ord("y")]),
        (V3, 0x3E85, [1, 0x10, 2, ord("H"), ord("Q"), 2, ord("M"), ord("y")]), (V3, 0x3F0E, []),
    ],
    "vendor_broadcast": [
        (V3, 0x3F07, [1]),
        (V3, 0x3F07, [1, 1, 2, 0x12, 0x34, 0x56, 1, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 3] + list(b"One")),
        (V3, 0x3E81, [1]), (V3, 0x3E82, [0x00, 0x00, 0x2A, 3, 0xC4, 1, 1, 2, 3, 4, 5, 6, 5] + list(b"Hi")),
        (V3, 0x3E83, [5, 0, 0, 7, 0, 1, 2, 3, 4, 5, 6, 4, ord("A"), 0xFF]),
        (V3, 0x3F08, [0x0F, 1, 0, 0x01, 0x02, 0x03, 1, 9, 8, 7, 6, 5, 4, 2] + list(b"Okx")),
        (V3, 0x3E84, [0x0F, 1, 0, 0x01, 0x02, 0x03, 1, 9, 8, 7, 6, 5, 4, 2] + list(b"Ok")),
    ],
    "upgrade": [
        (V3, 0x0C80, [0x14, 0, 6, 0, 0, 0, 0, 0, 6]), (V3, 0x0C80, [0x03, 0, 8, 0, 0, 0, 6, 0, 0, 0, 0]),
        (V3, 0x0D00, []), (V3, 0x0107, []), (0x000A, 0x4003, [0x12, 0x14, 0x00, 0x06, 1, 2, 3, 4, 5, 6]),
    ],
}


def inbound():
    seeds = {}
    for name, packets in GROUPS.items():
        seeds[f"stream_{name}"] = b"".join(frame(v, c, p) for v, c, p in packets)
        # The same frames with checksums, and a byte of noise between them for the resync.
        seeds[f"stream_{name}_checksum"] = b"\x42".join(frame(v, c, p, True) for v, c, p in packets)
        # The group's first packet in the direct form: an odd first byte picks the V3 vendor, an
        # even one carries vendor << 1.
        v, c, p = packets[0]
        head = 1 if v == V3 else (v << 1) & 0xFE
        seeds[f"direct_{name}"] = bytes([head]) + struct.pack(">H", c) + bytes(p)
    # Frame forms of frame_test: long length, versioned with checksum, a cut frame.
    seeds["frame_long_length"] = bytes([0xFF, 0x01, 0x02, 0x00, 0x02, 0x00, 0x1D, 0x00, 0x05, 0x31, 0x32])
    seeds["frame_long_payload"] = v3(0x0D02, bytes(i % 256 for i in range(300)), True)
    seeds["frame_version4"] = frame(V3, 0x0C02, [0x07], True, version=4)
    seeds["frame_cut"] = bytes([0xFF, 0x01, 0x01, 0x03, 0x00, 0x1D, 0x0B, 0x03, 0x01, 0x02])
    return seeds


def requests():
    f32 = lambda *gains: b"".join(struct.pack(">f", g) for g in gains)
    u32 = lambda v: struct.pack(">I", v)
    address = bytes([0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6])
    seeds = {
        "gains": b"\x00\x00" + f32(0.0, 1.5, -12.0),
        "gains_halves": b"\x00\x03" + f32(0.025, -0.025),
        "gains_last_band": b"\x00\xfa" + f32(*[0.0] * 6),
        "gains_band_range": b"\x00\xfa" + f32(*[0.0] * 7),
        "gains_limit": b"\x00\x00" + f32(546.1),
        "gains_out_of_range": b"\x00\x00" + f32(0.0, 546.2),
        "gains_nan": b"\x00\x00" + f32(float("nan")),
        "gains_none": b"\x00\xff",
        "join": b"\x01" + u32(0x123456) + b"\x00\x02\x01" + address + b"\x00",
        "join_code": b"\x01" + u32(0x123456) + b"\x00\x02\x01" + address + b"\x01" + b"0123456789abcdef",
        "join_wide": b"\x01" + u32(0x1000000) + b"\x00\x02\x01" + address + b"\x00",
        "code": b"\x03secret",
        "code_full": b"\x030123456789ABCDEF",
        "code_padded": b"\x03" + " ä ".encode(),
        "code_too_long": b"\x030123456789ABCDEFG",
        "transport": b"\x04\x07" + u32(4),
        "transport_wide": b"\x04\x01" + u32(0x01020304),
        "statistics_page": b"\x05" + u32(0x0102) + b"\x00",
        "one_byte_requests": b"\x06\x08\x00\x00\x01\x02",
        "prompt_volume": b"\x06\xfa\x01",
        "semver": b"\x07fw 3.3.0",
        "semver_suffix": b"\x07v1.2.3-beta",
        "semver_four": b"\x0712.30.4.5",
        "semver_dots": b"\x07x1..2.3.4",
    }
    names = [("  Studio  ", 8), ("\t\n Öljy\u3000", 8), ("\u00a0a b\u2003", 8), ("   ", 8), ("", 0),
             ("ABCDEFGHI", 8), (" ABCDEFGH ", 8)]
    for i, (text, limit) in enumerate(names):
        seeds[f"name_{i}"] = bytes([2, limit]) + text.encode()
    seeds["name_invalid_byte"] = bytes([2, 8, 0xFF]) + b" x "
    return seeds


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


write("fuzz_protocol_inbound", inbound())
write("fuzz_protocol_requests", requests())
