#!/usr/bin/env python3
"""Writes the seed corpora of this folder's fuzz targets from the files and manifests of the
library's tests (dfu_file_test, models_test, rules_test). Remake them with
    python3 libs/firmware/fuzz/make_corpus.py
Files are overwritten by name; anything else in a corpus folder (kept crash inputs) stays."""

import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def header(body, version=b"1", length=None):
    return b"APPUHDR" + version + struct.pack(">I", len(body) if length is None else length) + body


def section(tag, data=b"", length=None):
    return tag + struct.pack(">I", len(data) if length is None else length) + data


BODY = b"HQZ703AB" + b"\x01" * 20
FOOTER = section(b"APPUPFTR")
ONE_SECTION = header(BODY) + section(b"PARTDATA", b"abcdef")

# The harness also reads each input behind a valid header, so section lists alone are seeds too.
DFU_FILE = {
    "valid_signed": header(BODY) + section(b"APPUPFTR", b"sig"),
    "valid_sections": header(BODY) + section(b"PARTDATA", b"x" * 100) + section(b"PARTDATA") + FOOTER,
    "valid_footer_twice": header(b"HQZ703AB") + section(b"APPUPFTR", b"x") + section(b"APPUPFTR", b"yy"),
    "variant_invalid_utf8": header(b"ZAB\xff\xc3(\xe2\x82") + FOOTER,
    "variant_surrogates": header(b"\xf0\x80\x80\xed\xa0\x80 x") + FOOTER,
    "wrong_magic": b"APPUHDRX" + bytes([0, 0, 0, 8]) + b"VARIANT!" + FOOTER,
    "header_past_end": header(BODY, length=29),
    "section_overrun": ONE_SECTION + section(b"PARTDATA", b"xyz", 4),
    "footer_wrong_tag": ONE_SECTION + section(b"APPUPFTX"),
    "huge_header_claim": b"APPUHDR1" + struct.pack(">I", 0xFFFFFFF4) + b"VARIANT!" + FOOTER,
    "huge_section_claim": header(BODY) + section(b"PARTDATA", length=0xFFFFFFF4) + FOOTER,
    "sections_only": section(b"PARTDATA", b"abc") + FOOTER,
}


def branch(branch_id, version="3.4.0", path=None, **extra):
    b = {"id": branch_id, "name": "Stable", "description_en": "Fixes", "description_fi": "Korjauksia",
         "description_de": "Fehlerbehebungen", "latest_version": version,
         "firmware_path": path or f"hqz703/{branch_id}.bin"}
    b.update(extra)
    return b


def doc(*branches, **extra):
    return json.dumps({"schema": 2, "branches": list(branches), **extra}, ensure_ascii=False)


MANIFEST = {
    "two_branches": " \n" + doc(branch("stable", notes={"a": 1}), branch("beta"), extra=[1, 2]) + "\r\n\t",
    "empty": '{"branches":[]}',
    "versions": doc(*(branch(f"b{i}", v) for i, v in enumerate(
        ["V3.3.0", "3.21.0-rc1", "1.2.3.4", "fw 12.0.345 build", "3.3", "", "a.1.2.b 4.5.66x",
         " \tv3.4 \n", "\u00a0V3.5\u3000", "+3.+4", "18446744073709551616"]))),
    "paths": doc(*(branch(f"p{i}", path=p) for i, p in enumerate(
        ["hqz7030/app.bin", "hqz703/../app.bin", "/hqz703/app.bin", "hqz703/app%2e.bin",
         "https://evil/hqz703/a", "hqz40/app.bin", "hqz703/\u00e4.bin"]))),
    "repeated_key": '{"branches":[{"id":"a","id":"b"}]}',
    "number_path": doc(branch("stable", path=42)),
    "branch_string": '{"branches":["x"]}',
    "trailing_comma": '{"branches":[],}',
    "byte_order_mark": "\ufeff" + '{"branches":[]}',
    "deep_ignored": '{"branches":[],"x":' + "[" * 200 + "]" * 200 + "}",
}


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


write("fuzz_firmware_dfu_file", DFU_FILE)
write("fuzz_firmware_manifest", MANIFEST)
