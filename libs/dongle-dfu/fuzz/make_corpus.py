#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_dongle_dfu from the event paths of the library's tests
(machine_test's normal path and failures, version_test's query). Remake it with
    python3 libs/dongle-dfu/fuzz/make_corpus.py
Files are overwritten by name; anything else in the corpus folder (kept crash inputs) stays."""

import hashlib
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent

# The harness reads: two bytes that size the image (1 + value % 2048 bytes, byte i = i), then
# events by tag % 8: 0 an input report of tag >> 3 bytes; 1 a connect status byte; 2 the chunk
# the machine asked for; 3 delay elapsed; 4 last data sent; 5 reopened; 6 abort; 7 start. The
# machine and the query have already been started.
CONNECTED = bytes([1, 0])
ALREADY_CONNECTED = bytes([1, 2])
CHUNK, DELAY, LAST_SENT, REOPENED, ABORT, START = b"\x02", b"\x03", b"\x04", b"\x05", b"\x06", b"\x07"


def size_of(total):
    return struct.pack(">H", total - 1)


def sync_id(total):
    digest = hashlib.sha256(bytes(i % 256 for i in range(total))).digest()
    return int.from_bytes(digest[:4], "big") or 1


def vmu(opcode, data=b""):
    """An input report 6 carrying one VMU packet, behind its event tag."""
    packet = bytes([opcode]) + struct.pack(">H", len(data)) + bytes(data)
    report = bytes([0x06, len(packet)]) + packet
    return bytes([len(report) << 3]) + report


SYNC_CFM, START_CFM, DATA_BYTES_REQ, ABORT_CFM = 0x14, 0x02, 0x03, 0x08
TRANSFER_COMPLETE_IND, COMMIT_REQ, ERROR_WARN_IND, COMPLETE_IND = 0x0B, 0x0F, 0x11, 0x12
IS_VALIDATION_DONE_CFM, VERSION_CFM, VARIANT_CFM = 0x17, 0x1A, 0x1C


def sync_cfm(resume, total):
    return vmu(SYNC_CFM, bytes([resume]) + struct.pack(">I", sync_id(total)) + b"\x00")


def started(total, resume=0):
    return CONNECTED + sync_cfm(resume, total) + vmu(START_CFM, [0, 0, 0])


def normal_path(total):
    return (size_of(total) + started(total) + vmu(DATA_BYTES_REQ, struct.pack(">II", 1000, 0))
            + CHUNK * 2 + LAST_SENT + vmu(IS_VALIDATION_DONE_CFM, [0x00, 0x64]) + DELAY
            + vmu(TRANSFER_COMPLETE_IND) + REOPENED + started(total, 3) + vmu(COMMIT_REQ)
            + vmu(COMPLETE_IND))


VERSION = bytes([0x00, 0x02, 0x00, 0x05, 0x00, 0x01])
SEEDS = {
    "normal_path_300": normal_path(300),
    "normal_path_1": normal_path(1),
    "requests_with_skip": size_of(600) + started(600) + vmu(DATA_BYTES_REQ, struct.pack(">II", 100, 0))
    + CHUNK + vmu(DATA_BYTES_REQ, struct.pack(">II", 200, 50)) + CHUNK * 2
    + vmu(DATA_BYTES_REQ, struct.pack(">II", 1000, 0)) + CHUNK * 2 + LAST_SENT,
    "already_connected_resume": size_of(300) + ALREADY_CONNECTED + sync_cfm(3, 300) + vmu(START_CFM, [0, 0, 0])
    + vmu(COMMIT_REQ) + vmu(COMPLETE_IND),
    "sync_id_different": size_of(300) + CONNECTED + vmu(ERROR_WARN_IND, [0x00, 0x81]) + START
    + CONNECTED + vmu(SYNC_CFM, [0, 0, 0, 0, 1, 0]),
    "error_while_sending": size_of(300) + started(300) + vmu(DATA_BYTES_REQ, struct.pack(">II", 1000, 0))
    + vmu(ERROR_WARN_IND, [0x00, 0x42]) + CHUNK,
    "abort_confirmed": size_of(300) + CONNECTED + ABORT + vmu(ERROR_WARN_IND, [0x00, 0x33]) + vmu(ABORT_CFM),
    "version_query": size_of(16) + CONNECTED + vmu(VERSION_CFM, VERSION) + vmu(VARIANT_CFM, b"ABCDEFGH"),
    "version_query_faults": size_of(16) + ALREADY_CONNECTED + vmu(VARIANT_CFM, bytes(8))
    + vmu(VERSION_CFM, [0, 2, 0, 5, 0]) + vmu(ERROR_WARN_IND, [0x12]),
}

folder = HERE / "corpus" / "fuzz_dongle_dfu"
folder.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (folder / name).write_bytes(data)
