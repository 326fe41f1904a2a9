"""The "DAC?" framing of active-tag messages, and the active-tag layouts of
the models that also keep a gateway connection (cellular devices).

A "DAC?" message (type word 0x0102): "DAC?", the type word, the length of
what follows the 8-byte start, the product id, four bytes for the source
address (the server writes the peer's address there), the MAC, the message
kind, then, except in a 'Heartbeat', the sub type, the device time and the
payload; a last byte makes the 8-bit sum of the whole message zero. All
fields little-endian. The payload of 'Update Status' lists what changed
since the last message that carried channels: one slot (0), the number of
changed non-digital channels, their change bitmap and the values of all
digital channels (6 bytes each up to 48 channels, else 8), then the new
values of the changed non-digital channels; every other kind carries the
whole channel block.

Importing this module adds the framing ("at connect <host> <port> dac") and
the layouts ("at device DorvaC <mac>").
"""

import struct

from . import activetag
from .activetag import DI, DO, LAYOUTS, Layout, seal

TYPE_WORD = 0x0102
HEARTBEAT = activetag.MSG_TYPES["heartbeat"]
STATUS = activetag.MSG_TYPES["status"]

# Channel types below this are digital: their values travel in the bitmap.
FIRST_NON_DIGITAL_TYPE = 10

# Type codes from the shipped module table, counts as the plug-ins report
# them, and the product ids the "DAC?" header carries.
# fmt: off
CELLULAR_LAYOUTS = {
    "DorvaA": (Layout(8, (16, 0, 0, 0, 0, 0), (DI, DI, DI, DO, DO, DO)), 0xD535),
    "DorvaC": (Layout(10, (16, 0, 0, 8, 0, 0), (DI, DI, DI, DO, DO, DO)), 0xD537),
    "DorvaD": (Layout(11, (6, 0, 0, 6, 0, 0), (DI, DI, DI, DO, DO, DO)), 0xD538),
    "PardoA": (Layout(22, (12, 0, 0, 12, 0, 0), (DI, DI, DI, DO, DO, DO)), 0x9535),
}
# fmt: on

PRODUCT_IDS = {}
for _model, (_layout, _product_id) in CELLULAR_LAYOUTS.items():
    LAYOUTS.setdefault(_model, _layout)
    PRODUCT_IDS[id(LAYOUTS[_model])] = _product_id


def product_id(device):
    return PRODUCT_IDS.get(id(device.layout), 0)


def bitmap_length(channels):
    return 6 if channels <= 48 else 8


def status_payload(device, reported):
    """The changes since reported (the values last sent with channels)."""
    channels = device.channels
    width = bitmap_length(channels)
    changed = bytearray(width)
    digital = bytearray(width)
    values = []
    for c in range(channels):
        if device.types[c] < FIRST_NON_DIGITAL_TYPE:
            if device.values[c]:
                digital[c >> 3] |= 1 << (c & 7)
            continue
        # The server pairs the n-th change bit with the n-th value: only
        # non-digital channels are flagged.
        if reported is None or device.values[c] != reported[c]:
            changed[c >> 3] |= 1 << (c & 7)
            values.append(device.values[c])
    return bytes([0, len(values)]) + bytes(changed) + bytes(digital) + b"".join(struct.pack("<I", v) for v in values)


def dac_message(device, kind, sub_type, time):
    body = struct.pack("<H", product_id(device)) + bytes(4) + device.mac + bytes([kind])
    if kind != HEARTBEAT:
        year, month, day, hour, minute, second, ms = time or (0, 0, 0, 0, 0, 0, 0)
        body += struct.pack("<HHBBBBBH", sub_type, year, month, day, hour, minute, second, ms)
        reported = getattr(device, "dac_reported", None)
        body += status_payload(device, reported) if kind == STATUS else device.payload()
        device.dac_reported = list(device.values)
    return seal(b"DAC?" + struct.pack("<HH", TYPE_WORD, len(body) + 1) + body)


activetag.register_framing("dac", dac_message)
