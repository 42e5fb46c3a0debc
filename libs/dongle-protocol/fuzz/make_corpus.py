#!/usr/bin/env python3
"""Writes the seed corpora of this folder's fuzz targets from the reports, records and
descriptors of the library's tests (v2_test, tunnel2_test, tunnel2_payload_test, stream2_test,
descriptor_test), built with the same little-endian field setter as tests/fixture.hpp. Remake
them with
    python3 libs/dongle-protocol/fuzz/make_corpus.py
Files are overwritten by name; anything else in a corpus folder (kept crash inputs) stays."""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
REPORT_LEN = 63
WIRE = [0x34, 0x12, 0x56, 0xBC, 0x9A, 0x78]


class Buf:
    def __init__(self, n):
        self.b = bytearray(n)

    def le(self, at, v, width):
        self.b[at:at + width] = v.to_bytes(width, "little")
        return self

    def u8(self, at, v):
        self.b[at] = v
        return self

    def u16(self, at, v):
        return self.le(at, v, 2)

    def u32(self, at, v):
        return self.le(at, v, 4)

    def u64(self, at, v):
        return self.le(at, v, 8)

    def put(self, at, values):
        self.b[at:at + len(values)] = bytes(values)
        return self

    def bytes(self):
        return bytes(self.b)


# Control v2 (v2_test): an inbound report around a payload, and the records.
def inbound(payload, kind=2, opcode=0x02, size=REPORT_LEN):
    f = Buf(size).put(0, [0x22, 2, kind, opcode]).u16(4, 0x1234).u8(7, len(payload))
    return f.put(8, payload[:size - 8]).bytes()


def info():
    p = Buf(44).put(0, [ord("T"), ord("O"), ord("V"), ord("R"), 2, 0x55, 1, 4, 2, 1, 2, 3])
    p.u16(12, 0x0102).u16(14, 0x0304).u8(16, 9).u32(18, 4242).put(22, WIRE)
    return p.u32(28, (1 << 4) | (1 << 16)).u32(32, 0x402 | 1 << 3).u32(36, 7).u32(40, 1 << 10).bytes()


def status():
    return (Buf(48).u32(0, 77).u32(4, (1 << 7) | (1 << 8) | (1 << 10)).u16(16, 0x1030)
            .u32(24, 48000).u32(28, 320000).u16(36, 3).u8(39, 1).u16(40, 9).u16(42, 8)
            .put(44, [0x10, 0, 1, 2]).bytes())


def peer(flags, transport, name):
    return Buf(49).put(0, [flags, transport] + WIRE + [len(name)]).put(9, name).bytes()


COMPLETION = Buf(8).put(0, [0x10, 3, 1, 9]).u32(4, 0xDEADBEEF).bytes()
MIC_MUTE = bytes([1, 1, 1, 1, 7, 1, 3, 0xEE])
CONTROL = {
    "info": inbound(info(), opcode=0x01),
    "status": inbound(status()),
    "status_event": inbound(status(), kind=3, opcode=0x80),
    "peer": inbound(peer(0x07, 2, b"Abc"), opcode=0x04),
    "peer_name_utf8": inbound(peer(0x04, 0, [ord("a"), 0xFF, 0xE2, 0x82, 0xF0, 0x9F, 0x8E, 0xA7]), opcode=0x04),
    "completion_event": inbound(COMPLETION, kind=3, opcode=0x81),
    "local_mic_mute": inbound(MIC_MUTE, opcode=0x0A),
    "header_only": inbound(b"", size=8),
    "bad_length": inbound(bytes(55), size=62),
    # Bare records: the harness reads the input itself as every record too.
    "record_info": info(),
    "record_status": status(),
    "record_peer_long_name": Buf(69).put(0, [0x04, 0, 0, 0, 0, 0, 0, 0, 200]).put(9, bytes(range(97, 123)) * 2).bytes(),
    "record_completion": COMPLETION,
    "record_mic_mute_off": bytes([1, 0, 0, 2, 0, 2, 0, 0]),
    # A request id and payload for the request encoder.
    "request": bytes([0x01, 0x00, 0x10]) + bytes([0xAB] * 10),
}


# Tunnel v2 (tunnel2_test, tunnel2_payload_test): a report around a payload, and the pages.
def report(direction, kind, stream, flags, payload):
    r = Buf(REPORT_LEN).put(0, [0x23 + direction, 2, kind, stream])
    r.u32(4, 9).u8(8, flags).u8(9, len(payload)).u32(10, 0x11111111).u32(14, 0x22222222).u32(18, 5)
    return r.put(22, payload).bytes()


H2D, D2H = 0, 1


def page_head(n, page_no):
    return Buf(n).u8(0, 3).u64(2, 0x0102030405060708).u8(10, page_no)


CORE = page_head(35, 0).u8(12, 0x03).put(14, WIRE).u32(20, 500).u8(24, 7).u16(25, 0x3F).u32(27, 99).bytes()
TX = page_head(40, 1).u8(11, 1).u32(13, 3).u32(17, 20).u32(21, 40).u32(25, 19).u16(29, 100).u8(31, 1).bytes()
TX_PENDING = Buf(40).put(0, TX).u8(11, 2).u32(32, 8).u32(36, 9).bytes()
LEASE = page_head(40, 3).u8(11, 2).u32(12, 0x55).u64(16, 0xABCDEF).put(29, WIRE).bytes()
TARGET = page_head(32, 4).put(11, [1, 1, 1]).put(14, WIRE).put(20, [2, 1, 0, 1]).u32(24, 0x77).bytes()
TARGET_ABSENT = page_head(32, 4).u8(11, 1).u8(22, 20).bytes()
TUNNEL = {
    "control_reply": report(D2H, 1, 0, 0, Buf(10).put(0, [6, 3]).bytes()),
    "control_open_reply": report(D2H, 1, 0, 0, Buf(14).u8(0, 1).bytes()),
    "control_core": report(D2H, 1, 0, 0, CORE),
    "control_tx_pending": report(D2H, 1, 0, 0, TX_PENDING),
    "control_lease": report(D2H, 1, 0, 0, LEASE),
    "control_target": report(D2H, 1, 0, 0, TARGET),
    "event_link_up": report(D2H, 3, 1, 0, Buf(32).u8(0, 1).bytes()),
    "event_link_down": report(D2H, 3, 1, 0, Buf(18).u8(0, 2).bytes()),
    "event_tx_accepted": report(D2H, 3, 1, 0, Buf(24).u8(0, 3).bytes()),
    "dongle_data": report(D2H, 2, 2, 0, [1, 2, 3]),
    "host_data_last": report(H2D, 2, 1, 2, bytes(range(1, 11))),
    "host_data_middle": report(H2D, 2, 1, 0, bytes(range(1, 42))),
    "control_no_identity": Buf(REPORT_LEN).put(0, report(H2D, 1, 0, 0, bytes(range(1, 15)))).u64(10, 0).u32(18, 0).bytes(),
    # Bare payloads and a short report prefix (the harness pads it to a whole report).
    "payload_tx": TX,
    "payload_target_absent": TARGET_ABSENT,
    "short_report": report(D2H, 1, 0, 0, [6, 3])[:24],
    # Sender window: next counter 1, grant end 40, then a 100-byte message.
    "sender_window": struct.pack("<II", 1, 40) + bytes(range(1, 101)),
}


# STREAM_V2 (stream2_test): replies and events, then ledger programs.
ENABLE_REPLY = (Buf(38).u8(0, 7).u64(2, 0xA1).put(10, [2, 1]).u32(12, 5).u16(16, 1024).u16(18, 250)
                .put(20, [3, 2, 8, 4]).u32(24, 11).u32(28, 40).u16(32, 300).u32(34, 6).bytes())
BATCH_REPLY = (Buf(41).u8(0, 8).u64(2, 0xA1).put(10, [2, 1]).u32(12, 5).u32(16, 3).u32(20, 5000)
               .u32(24, 1000).u32(28, 2).u32(32, 4).u32(36, 9).u8(40, 4).bytes())
CAPACITY = (Buf(39).u8(0, 5).u64(1, 0xA1).u32(9, 5).u32(13, 3).u32(17, 2).u32(21, 4).u32(25, 30)
            .u32(29, 60).u32(33, 9).put(37, [4, 2]).bytes())
DONE = (Buf(34).u8(0, 6).u64(1, 0xA1).u32(9, 5).u32(13, 3).u8(17, 0).u32(18, 5000).u32(22, 5000)
        .u32(26, 7).u32(30, 9).bytes())


# The harness's ledger program: owner - 1, planned - 1, next counter, counter grant, slots (all
# big-endian), then operations: 0 grant; 1 len bytes: queue; 2 pick [first last len]: receipt;
# 3 parent accepted: recover prefix; 4 result parent accepted: finish.
def ledger(owner, planned, next_hid, hid_grant, slots, *ops):
    head = struct.pack(">BHIIB", owner - 1, planned - 1, next_hid, hid_grant, slots)
    return head + b"".join(ops)


def queue(length, nbytes):
    return struct.pack(">BHH", 1, length, nbytes)


STREAM = {
    "enable_reply": ENABLE_REPLY,
    "batch_reply": BATCH_REPLY,
    "capacity": CAPACITY,
    "done": DONE,
    "refusal": Buf(10).u8(0, 7).u8(1, 3).u64(2, 0xA1).bytes(),
    # Receipts, prefixes and finish of one batch, as in ReceiptsPrefixesAndFinish.
    "ledger_receipts": ledger(0xA1, 300, 1, 1000, 4, bytes([0, 10]), queue(100, 100), queue(41, 100),
                              queue(42, 100), struct.pack(">BBIIH", 2, 0, 1, 3, 99), bytes([2, 1]),
                              bytes([3, 2, 0, 0, 200]), bytes([4, 1, 3, 0, 1, 0x2C])),
    # Slots and grants: queue until refused, grants that do not lower.
    "ledger_slots": ledger(1, 1000, 1, 1000, 4, bytes([0, 100]), queue(10, 1) * 5, bytes([0, 5, 0, 2]),
                           bytes([2, 1]) * 2),
    "ledger_top_counter": ledger(1, 100, 0xFFFFFFFD, 0xFFFFFFFF, 1, bytes([0, 1]), queue(82, 1),
                                 bytes([2, 1, 4, 0, 0, 0, 0])),
}


# Report descriptors (descriptor_test): short items with the narrowest data field.
def item(tag, value):
    if value <= 0xFF:
        return bytes([tag | 1, value])
    if value <= 0xFFFF:
        return bytes([tag | 2]) + struct.pack("<H", value)
    return bytes([tag | 3]) + struct.pack("<I", value)


def rid(v):
    return item(0x84, v)


def size(v):
    return item(0x74, v)


def count(v):
    return item(0x94, v)


INPUT, OUTPUT, FEATURE, PUSH, POP = b"\x81\x02", b"\x91\x02", b"\xb1\x02", b"\xa4", b"\xb4"
OPEN = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01])
END = b"\xc0"


def update_collection(feature3, output5, input6):
    return (OPEN + size(8) + rid(3) + count(feature3) + b"\x09\x02" + FEATURE + rid(5) + count(output5)
            + b"\x09\x03" + OUTPUT + rid(6) + count(input6) + b"\x09\x04" + INPUT + END)


DESCRIPTOR = {
    "update_collection": update_collection(62, 254, 12),
    "control_reports": OPEN + size(8) + rid(0x21) + count(63) + OUTPUT + rid(0x22) + count(63) + INPUT + END,
    "summed_and_saturated": rid(3) + size(8) + count(31) + FEATURE * 2 + rid(1) + size(0xFFFFFFFF)
    + count(0xFFFFFFFF) + INPUT * 5,
    "push_pop": rid(1) + size(8) + count(1) + PUSH + rid(2) + PUSH + rid(3) + POP + INPUT + POP + INPUT
    + rid(5) + POP + OUTPUT,
    "long_item": rid(3) + size(8) + count(2) + bytes([0xFE, 3, 0x10, 0x81, 0x91, 0xB1]) + FEATURE,
    "cut_items": rid(3) + size(8) + count(2) + INPUT + bytes([0x87, 1, 2, 3]),
    "wide_id": rid(0x103) + size(8) + count(1) + INPUT + bytes([0x80, 0x90, 0xB0]),
}


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


write("fuzz_dongle_control", CONTROL)
write("fuzz_dongle_tunnel", TUNNEL)
write("fuzz_dongle_stream", STREAM)
write("fuzz_dongle_descriptor", DESCRIPTOR)
