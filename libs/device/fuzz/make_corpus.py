#!/usr/bin/env python3
"""Writes the seed corpora of this folder's fuzz targets: packet sequences that replay the device
state tests' flows with the protocol tests' packets, the upgrade machine tests' runs as event
programs, and the presets and record tests' JSON texts. Remake them with
    python3 libs/device/fuzz/make_corpus.py
Files are overwritten by name; anything else in a corpus folder (kept crash inputs) stays."""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


# fuzz_device_reducer reads packets as: payload length, vendor selector (1: V3, 2: legacy),
# command id (big-endian), payload.
def pkt(command, payload=(), vendor=1):
    payload = bytes(payload)
    return bytes([len(payload), vendor]) + struct.pack(">H", command) + payload


def refusal(feature, number, status):
    return pkt(feature << 9 | 3 << 7 | number, [status])


def source(broadcast_id, last_address_byte, rssi, name):
    return pkt(0x3E82, struct.pack(">I", broadcast_id)[1:] + bytes([3, rssi & 0xFF, 1, 1, 2, 3, 4, 5,
                                                                    last_address_byte, 5]) + name)


BAND0 = [0x03, 0xE8, 0x10, 0x00, 0x03, 0xFF, 0x88]
BAND1 = [0x3E, 0x80, 0x08, 0x00, 0x01, 0x00, 0x5A]
NAME = [0x10, 2, ord("H"), ord("Q"), 2, ord("M"), ord("y")]
REDUCER = {
    "feature_pages_and_info": [
        pkt(0x0101, [1, 0, 1, 5, 2]), pkt(0x0102, [0, 5, 3, 31, 1]), pkt(0x0101, [0, 8, 1]),
        pkt(0x0105, b"fw v3.2.1-rc"), pkt(0x0105, b"3.2"), pkt(0x0080, [2]), pkt(0x0103, b"AB\0C"),
        pkt(0x8300, [0, 1, 2, 3], vendor=2),
    ],
    "eq_user_set_refresh": [
        pkt(0x0B01, [3, 1, 63, 9]), pkt(0x0B04, [0]), pkt(0x0B00, [1]), pkt(0x0B04, [5]),
        pkt(0x0B02, [63]), pkt(0x0B05, [0, 1] + BAND0 + BAND1), pkt(0x0A82, [2, 4, 7]),
        pkt(0x0A81, [5]), pkt(0x0A80, [0]), pkt(0x0A82, [0]),
    ],
    "eq_bands_merged": [
        pkt(0x0B04, [8]), pkt(0x0B02, [63]), pkt(0x0B05, [1, 3] + BAND0 * 3),
        pkt(0x0B05, [1, 2] + BAND1 * 2), pkt(0x0B83, [6]),
    ],
    "battery": [
        pkt(0x1B00, [0, 1, 2]), pkt(0x1B01, [1, 80, 2, 0xFF]), pkt(0x1B01, [2, 70]),
        pkt(0x1B01, [0, 0xFF, 1, 60]), pkt(0x1B01, [2, 30, 0, 90]), pkt(0x0E80, [1]),
    ],
    "noise_control": [
        pkt(0x1100, [1, 1]), pkt(0x1081, [2, 1, 0, 1]), pkt(0x1103, [2, 3, 1, 7]),
        pkt(0x1080, [1, 0]), pkt(0x1111, [2, 10, 3, 0xF6, 4]), pkt(0x1112, [9, 6]),
    ],
    "statistics_and_prompt_volume": [
        pkt(0x1901, [0x01, 0x00, 0x01, 0x03, 0x00, 0x01, 0x2A]),
        pkt(0x1901, [0, 0, 1, 1, 9, 1, 3, 2, 9, 1, 1, 3, 9, 4, 0, 0x05, 0xDC, 0x00, 4, 9, 2, 0xFF, 0x9C]),
        pkt(0x3E80, [0xFD]), pkt(0x3F00, [0xF1, 0x06, 0x01, 0xFD]), pkt(0x3E80, [20]),
        refusal(31, 1, 5),
    ],
    "name_change": [
        pkt(0x3F0E), refusal(31, 14, 6), pkt(0x3F0E), pkt(0x3E85, [1] + NAME), pkt(0x3F0D, NAME),
    ],
    "auracast": [
        pkt(0x3F07, [1]), pkt(0x3E81, [1]), source(1, 1, -70, b"a"), source(1, 2, -50, b"b"),
        source(2, 1, -70, b"c"), source(1, 2, -90, b"B"), source(2, 1, -70, b"C"),
        pkt(0x3E83, [5, 0, 0, 7, 0, 1, 2, 3, 4, 5, 6, 4, ord("A"), 0xFF]),
        pkt(0x3F07, [1, 1, 2, 0x12, 0x34, 0x56, 1, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 3] + list(b"One")),
        pkt(0x3F08, [0x0F, 1, 0, 0x01, 0x02, 0x03, 1, 9, 8, 7, 6, 5, 4, 2] + list(b"Ok")),
        pkt(0x3E81, [3]), pkt(0x3F07, [0]), refusal(31, 4, 1),
    ],
}


# fuzz_upgrade_machine reads: chunk size - 1, image length / 37, then events: 0 start;
# 1 a b: start-sequence reply (a odd: 0x0007 else 0x0C00; b odd: success else failure);
# 2 op len data: headset VMU packet; 4 last size: chunk; 5 t: timer; 6 kind accept: confirm;
# 7: data delivered; 0x11: user abort.
def vmu(op, data=()):
    return bytes([2, op, len(data)]) + bytes(data)


START = bytes([0, 1, 1, 1, 1, 0, 1])  # start, 0x0107, 0x0D00
OP = dict(START_CFM=0x02, DATA_BYTES_REQ=0x03, ABORT_CFM=0x08, TRANSFER_COMPLETE_IND=0x0B,
          COMMIT_REQ=0x0F, ERROR_WARN_IND=0x11, COMPLETE_IND=0x12, SYNC_CFM=0x14,
          IS_VALIDATION_DONE_CFM=0x17)


def started(resume_point=0):
    return START + vmu(OP["SYNC_CFM"], [resume_point, 0, 0, 0, 0, 6]) + vmu(OP["START_CFM"], [0, 0, 0])


UPGRADE = {
    "full_run_across_reboot": bytes([3, 1]) + started()
    + vmu(OP["DATA_BYTES_REQ"], [0, 0, 0, 6, 0, 0, 0, 0]) + bytes([4, 0, 4, 4, 0, 2])
    + vmu(OP["DATA_BYTES_REQ"], [0, 0, 0, 2, 0, 0, 0, 2]) + bytes([4, 1, 2, 7])
    + vmu(OP["IS_VALIDATION_DONE_CFM"], [0x01, 0xF4]) + bytes([5, 1])
    + vmu(OP["IS_VALIDATION_DONE_CFM"]) + vmu(OP["TRANSFER_COMPLETE_IND"]) + bytes([6, 0, 1])
    + started(3) + bytes([6, 1, 1]) + vmu(OP["COMMIT_REQ"]) + bytes([6, 2, 1])
    + vmu(OP["COMPLETE_IND"]) + vmu(OP["COMMIT_REQ"]) + bytes([0x11, 0]),
    "busy_start_retried": bytes([250, 16]) + START + vmu(OP["SYNC_CFM"], [0, 0, 0, 0, 0, 6])
    + (vmu(OP["START_CFM"], [9, 0, 0]) + bytes([5, 0])) * 6,
    "busy_warning_restarts": bytes([250, 16]) + started()
    + (vmu(OP["ERROR_WARN_IND"], [0x00, 0x23]) + vmu(OP["TRANSFER_COMPLETE_IND"]) + vmu(OP["ABORT_CFM"])
       + bytes([1, 1, 1, 1, 0, 1]) + vmu(OP["SYNC_CFM"], [0, 0, 0, 0, 0, 6])) * 4,
    "battery_low_confirm": bytes([250, 16]) + started() + vmu(OP["ERROR_WARN_IND"], [0x00, 0x21])
    + bytes([6, 2, 1, 6, 4, 1, 6, 4, 1]),
    "file_different_refused": bytes([250, 16]) + started() + vmu(OP["ERROR_WARN_IND"], [0x00, 0x81])
    + bytes([6, 3, 0]) + vmu(OP["ABORT_CFM"]),
    "user_abort_transferring": bytes([250, 16]) + started() + vmu(OP["DATA_BYTES_REQ"], [0, 0, 2, 0x58, 0, 0, 0, 0])
    + bytes([4, 0, 251, 0x11, 4, 0, 1, 5, 0, 0x11]) + vmu(OP["ABORT_CFM"]),
    # Start, 0x0D00 before it is awaited, 0x0187 twice, 0x0D80, then a legacy-style packet.
    "start_sequence_replies": bytes([0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 8, 0, 0, 0]),
}


PRESETS = {
    "list": r'[{"id":"a","name":"Bass","gains":[1.5,-2.0,0.1],"createdAt":1700000000123,"model":"HQZ40"},'
            r'{"id":"b","name":"Bass","gains":[],"createdAt":1700000000123,"model":"HQZ40"}]',
    "unknown_keys": r'[{"id":"x","name":"N","gains":[0.1,-12,11.99],"createdAt":-5,"model":"hqz40","extra":[1]}]',
    "defaults": r'[{"id":"a","name":"n","gains":[1]},{"id":"a","name":"n","gains":[1],"model":null}]',
    "array_forms": r'[["a","n",[1]],["a","n",[1],9,"HQZ40"]]',
    "pretty": '[\n  {\n    "id": "a",\n    "name": "Bass",\n    "gains": [\n      1.5\n    ],\n'
              '    "createdAt": 7,\n    "model": "HQZ40"\n  }\n]\n',
    "null_gains": r'[{"id":"n","name":"n","gains":[null,null,3.0]}]',
    "wrong_types": r'[{"id":"a","name":"n","gains":[],"createdAt":1.5}]',
    "too_big": r'[{"id":"a","name":"n","gains":[],"createdAt":9223372036854775808}]',
    "duplicate": r'[["a","n",[]], {"id":"b","name":"n","gains":[]}, {"id":"b","id":"c","name":"n","gains":[]}]',
    "nested_duplicates": r'[{"id":"a","name":"n","gains":[],"x":1,"x":2,"y":{"id":1,"id":2}}]',
    "trailing": "[] x",
    "source_object": r'{"name":"Hall","address":[0,27,102,1,2,3],"addressType":1,"rssi":-128,"advSid":2,'
                     r'"broadcastId":4294967295,"foo":1}',
    "source_array": r'[7, 2, -40, 1, [1,2,3,4,5,6], "Cafe"]',
    "anc_mode": '"transparency"',
}


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


write("fuzz_device_reducer", {name: b"".join(packets) for name, packets in REDUCER.items()})
write("fuzz_upgrade_machine", UPGRADE)
write("fuzz_presets_reader", PRESETS)
