"""A headset at the far end of an RFCOMM socket: answers GAIA requests in BR/EDR frames.

It answers the legacy API-version request and the basic V3 requests it knows; any other V3
command gets a V3 error reply with the status "command_not_supported". Everything it receives is
kept so that a test can read it back, and it can be told to send a burst of bytes.
"""

import socket
import struct
import threading

LEGACY_VENDOR = 0x000A
V3_VENDOR = 0x001D
API_VERSION_CMD = 0x0300
ACK = 0x8000

# (feature, command number) -> response payload for the V3 requests this headset answers.
V3_RESPONSES = {
    (0, 1): bytes([0x00, 0, 1, 1, 1, 5, 1, 7, 1, 8, 1]),  # supported features, one page
    (0, 3): b"SN0001",                                      # serial number
    (0, 4): b"hqz703",                                      # variant
    (0, 5): b"1.5.0",                                       # application version
}


def encode_frame(vendor, command, payload=b""):
    flags = 0
    if len(payload) >= 256:
        flags |= 2
        length = struct.pack(">H", len(payload))
    else:
        length = bytes([len(payload)])
    return bytes([0xFF, 1, flags]) + length + struct.pack(">HH", vendor, command) + payload


def take_frame(buf):
    """Cuts the next frame out of buf (a bytearray); returns (vendor, command, payload) or None."""
    while True:
        start = buf.find(b"\xff")
        if start < 0:
            return None
        del buf[:start]
        if len(buf) < 4:
            return None
        flags = buf[2]
        if flags & 2:
            if len(buf) < 5:
                return None
            length, header = struct.unpack(">H", bytes(buf[3:5]))[0], 5
        else:
            length, header = buf[3], 4
        need = header + 4 + length + (flags & 1)
        if len(buf) < need:
            return None
        vendor, command = struct.unpack(">HH", bytes(buf[header:header + 4]))
        payload = bytes(buf[header + 4:header + 4 + length])
        if flags & 1:
            check = 0
            for b in buf[:need - 1]:
                check ^= b
            if check != buf[need - 1]:
                del buf[:1]
                continue
        del buf[:need]
        return vendor, command, payload


def reply_for(vendor, command, payload):
    if vendor == LEGACY_VENDOR and command == API_VERSION_CMD:
        # status 0, protocol version 1, API 3.0
        return encode_frame(LEGACY_VENDOR, API_VERSION_CMD | ACK, bytes([0, 1, 3, 0]))
    if vendor == V3_VENDOR:
        feature, kind, number = command >> 9, (command >> 7) & 3, command & 0x7F
        if kind != 0:
            return None
        base = (feature << 9) | number
        answer = V3_RESPONSES.get((feature, number))
        if answer is not None:
            return encode_frame(V3_VENDOR, base | (2 << 7), answer)
        return encode_frame(V3_VENDOR, base | (3 << 7), bytes([1]))
    return None


class Headset:
    def __init__(self, sock):
        self.sock = sock
        self.received = bytearray()
        self.lock = threading.Lock()
        self.closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        pending = bytearray()
        try:
            while True:
                data = self.sock.recv(4096)
                if not data:
                    break
                with self.lock:
                    self.received += data
                    pending += data
                    replies = []
                    while (frame := take_frame(pending)) is not None:
                        r = reply_for(*frame)
                        if r:
                            replies.append(r)
                for r in replies:
                    self.sock.sendall(r)
        except OSError:
            pass
        self.closed.set()

    def send(self, data):
        threading.Thread(target=self._send_all, args=(bytes(data),), daemon=True).start()

    def _send_all(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def snapshot(self):
        with self.lock:
            return bytes(self.received)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
