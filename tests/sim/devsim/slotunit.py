"""A slot-series cellular unit (models PardoBSlot and PardoASlot): the unit's
own I/O is slot 0 and up to 10 expansion modules sit in slots 1..10.

The Modbus side is what the slot-variant plug-ins read: the module code of
every expansion slot (input registers from 0x302A), the channel texts of every
slot ("S<n>-<cc>-NAME", "-ON", "-OFF" for channel cc of slot n, counted across
the slot's groups), the slot server names (30 registers at 0x3175 + n - 1;
"DAC-Blank" until set), unit texts ("U<n>-<gg>") of the slots with pair A.
Writes (coils, registers, the data-logging block at 0x4BD2) land in the
tables and the request log.

The active-tag side pushes "DAC?" messages with the slot table: version 2
(type word 0x0102, 4 slots of the product id's 35 or 37 channels) or version 4
(type word 0x0104, slot and channel counts in the payload). Every channel of a
module starts enabled with value 0; slot 0's "Comm-Slot" channels (type 205)
tell whether slots 1..3 hold a module.

Control, besides the commands of control.py and the "at" connection commands
(at connect <host> <port> slot, at send, at heartbeat, at state, at close):

  slot unit <pid> <mac hex> [v2|v4] [channels=<C>]   the reporting unit (replaces the "at" device)
  slot modules <id>...          product ids of slots 1.. (0 = empty): codes, texts, message table
  slot name <n> <hex>           slot n's server name ("-": blank)
  slot channel <s> <c> [value=<v>] [type=<t>] [enable=<0|1>] [lock=<0|1>]
  slot float <s> <c> <number>   the channel's value as an IEEE single
  slot send <poweron|heartbeat|config|status|system> [slot=<s>] [sub=<n>] [time=Y,M,D,h,m,s,ms]
  slot table                    -> ok S=<n> C=<n> ids=<id,...>
"""

import math
import struct

from . import activetag, control
from .activetag import ActiveTagDevice, seal

TYPE_WORDS = {2: 0x0102, 4: 0x0104}
MODULE_CODES = 0x302A
SLOT_SERVER_NAME = 0x3175
SERVER_NAME_REGISTERS = 30
BLANK_NAME = b"DAC-Blank\0"
COMM_SLOT = 205
# Channel types whose values are booleans (in the status bitmap).
DIGITAL_TYPES = set(range(8)) | {COMM_SLOT}
PARDO_A_FAMILY = {0x101, 0x103, 0x107, 0x10A, 0x10D, 0x10F, 0x111, 0x113}
NONE = None

# fmt: off
# Slot 0: the plug-in's text groups (channels, names, on, off), the server's
# channel kinds (counts from the model tables) and the type each kind starts
# with, and the unit texts of pair A (enable base, text base, channels).
MAIN_UNITS = {
    "PardoBSlot": dict(
        groups=[(4, 0x2003, NONE, NONE), (10, 0x2414, NONE, NONE), (8, 0x200B, 0x201F, 0x2033), (3, NONE, NONE, NONE),
                (8, 0x203F, 0x204B, 0x2057), (2, 0x2047, 0x2053, 0x205F), (24, 0x01B0, NONE, NONE),
                (28, 0x4C44, NONE, NONE), (1, 0x81A6, NONE, NONE), (24, 0x4D89, NONE, NONE), (52, 0x4D55, NONE, NONE)],
        kinds=(4, 10, 8, 3, 8, 2, 24, 28, 1, 0, 0),
        kind_types=(11, 207, 0, COMM_SLOT, 1, 6, 207, 213, 254, 0, 0),
        units=(0x011C, 0x2017, 4),
    ),
    "PardoASlot": dict(
        groups=[(10, 0x2414, NONE, NONE), (12, 0x200B, 0x201F, 0x2033), (3, NONE, NONE, NONE), (0, NONE, NONE, NONE),
                (12, 0x203F, 0x204B, 0x2057), (0, NONE, NONE, NONE), (24, 0x01B0, NONE, NONE),
                (28, 0x4C44, NONE, NONE), (1, 0x81A6, NONE, NONE)],
        kinds=(10, 12, 3, 0, 12, 0, 24, 28, 1, 0, 0),
        kind_types=(11, 0, COMM_SLOT, 0, 1, 0, 207, 213, 254, 0, 0),
        units=None,
    ),
}

# Expansion modules by product id: module code, name, text groups (group,
# channels, name offset, on/off offset or None for names only), whether pair
# A unit texts exist, the server's kinds and their first types.
MODULES = {
    0xD535: dict(code=0, name="DorvaA", texts=[(0, 16, 0, 0)], pair_a=False, kinds={0: (16, 0)}),
    0xD536: dict(code=1, name="DorvaB", texts=[(4, 16, 0, 0)], pair_a=False, kinds={4: (16, 1)}),
    0xD537: dict(code=2, name="DorvaC", texts=[(0, 16, 0, 0), (4, 8, 128, 128)], pair_a=False,
                 kinds={0: (16, 0), 4: (8, 1)}),
    0xD538: dict(code=3, name="DorvaD", texts=[(0, 6, 0, 0), (4, 6, 48, 48)], pair_a=False,
                 kinds={0: (6, 0), 4: (6, 1)}),
    0xD539: dict(code=4, name="DorvaE", texts=[(0, 8, 0, None)], pair_a=True, kinds={0: (8, 11)}),
    0xD53A: dict(code=5, name="DorvaF", texts=[(4, 4, 0, None)], pair_a=True, kinds={4: (4, 31)}),
    0xD53B: dict(code=6, name="DorvaG", texts=[(0, 4, 0, None), (1, 8, 32, 0), (4, 4, 96, 64)], pair_a=True,
                 kinds={0: (4, 11), 1: (8, 0), 4: (4, 31)}),
    0xD53C: dict(code=7, name="DorvaH", texts=[(0, 6, 0, None)], pair_a=False, kinds={0: (6, 51)}),
    0xD53D: dict(code=8, name="DorvaK", texts=[(0, 8, 0, None)], pair_a=False, kinds={0: (8, 101)}),
    0xE500: dict(code=98, name="Serial", texts=[(4, 32, 0, None)], pair_a=False, kinds={0: (32, 210)}),
}
# fmt: on


def name_base(n):
    return 0x3300 + 0xC0 * (n - 1)


def on_base(n):
    return 0x3A80 + 0xC0 * (n - 1)


def unit_enable_a(n):
    return 0x303F + (n - 1)


def unit_text_a(n):
    return 0x4980 + 0x40 * (n - 1)


def channel_text(slot, channel, kind):
    return f"S{slot}-{channel:02d}-{kind.upper()}"


def unit_text(slot, index):
    return f"U{slot}-{index:02d}"


def populate_main_unit(store, variant):
    unit = MAIN_UNITS[variant]
    channel = 0
    for count, *bases in unit["groups"]:
        for i in range(count):
            for kind, base in zip(("name", "on", "off"), bases):
                if base is not None:
                    store.set_text(base + i, channel_text(0, channel + i, kind))
        channel += count
    if unit["units"]:
        enable, text, channels = unit["units"]
        for g in range(channels):
            store.write_words("holding", enable + g, [1])
            store.set_text(text + g, unit_text(0, g))


def populate_slot(store, n, product_id):
    """Fills slot n's registers for the module (0 = empty slot)."""
    module = MODULES.get(product_id)
    store.write_words("input", MODULE_CODES + n - 1, [module["code"] if module else 0xFFFF])
    set_server_name(store, n, None)
    if module is None:
        return
    serial = product_id == 0xE500
    channel = 0
    for _group, count, name_offset, on_offset in module["texts"]:
        for i in range(count):
            step = 1 if serial else 8
            store.set_text(name_base(n) + name_offset + step * i, channel_text(n, channel + i, "name"))
            if on_offset is not None:
                on = on_base(n) + on_offset + 8 * i
                store.set_text(on, channel_text(n, channel + i, "on"))
                store.set_text(on + 0x780, channel_text(n, channel + i, "off"))
        channel += count
    if module["pair_a"]:
        # Every other unit text enabled (bit g of the bitmap register).
        store.write_words("input", unit_enable_a(n), [0x5555])
        for g in range(16):
            store.set_text(unit_text_a(n) + 8 * g, unit_text(n, g))


def set_server_name(store, n, text):
    data = BLANK_NAME if text is None else text
    store.blocks[(SLOT_SERVER_NAME + n - 1, SERVER_NAME_REGISTERS)] = data[: 2 * SERVER_NAME_REGISTERS].ljust(
        2 * SERVER_NAME_REGISTERS, b"\0"
    )


def slot_channel_count(product_id):
    """Channels per slot of a version-2 message (the server's own table)."""
    if not 256 <= product_id <= 275 or product_id == 267:
        return 0
    return 37 if product_id in PARDO_A_FAMILY else 35


class SlotUnitDevice(ActiveTagDevice):
    """The active-tag side: the slot table the unit reports."""

    def __init__(self, product_id, mac, host="127.0.0.1", version=4, channels=None):
        # The connection state of ActiveTagDevice; the channels are per slot here.
        self.mac = bytes(mac)
        if len(self.mac) != 6:
            raise ValueError("a MAC is 6 bytes")
        if version not in TYPE_WORDS:
            raise ValueError("version is 2 or 4")
        self.host = host
        self.product_id = product_id
        self.variant = "PardoASlot" if product_id in PARDO_A_FAMILY else "PardoBSlot"
        self.version = version
        self.channels_per_slot = channels or slot_channel_count(product_id) or 35
        self.framing = "slot"
        self.sent = 0
        self.received = b""
        self.reconnects = 0
        self._target = self._reader = self._writer = self._drain = self._beat = None
        self.status_slot = 0
        self.reported = {}
        self.set_modules([])

    # ---- The slot table ----

    def set_modules(self, ids):
        count = 4 if self.version == 2 else 1 + len(ids)
        ids = (list(ids) + [0] * count)[: count - 1]
        self.ids = [self.product_id] + ids
        self.types, self.enable, self.values, self.lock = [], [], [], []
        for s, module_id in enumerate(self.ids):
            types, enabled = self._module_channels(s, module_id)
            self.types.append(types)
            self.enable.append(enabled)
            self.values.append([0] * self.channels_per_slot)
            self.lock.append([False] * self.channels_per_slot)
        # Slot 0's Comm-Slot channels: slot i present.
        comm = [c for c, t in enumerate(self.types[0]) if t == COMM_SLOT]
        for i, c in enumerate(comm, start=1):
            self.values[0][c] = 1 if i < len(self.ids) and self.ids[i] != 0 else 0

    def _module_channels(self, slot, module_id):
        C = self.channels_per_slot
        types, enabled = [0] * C, [False] * C
        if slot == 0:
            unit = MAIN_UNITS[self.variant]
            kinds = {k: (n, t) for k, (n, t) in enumerate(zip(unit["kinds"], unit["kind_types"]))}
        elif module_id in MODULES:
            kinds = MODULES[module_id]["kinds"]
        else:
            kinds = {}
        c = 0
        for k in range(11):
            count, first_type = kinds.get(k, (0, 0))
            for _ in range(count):
                if c < C:
                    types[c], enabled[c] = first_type, True
                c += 1
        return types, enabled

    def set_channel(self, slot, channel, value=None, channel_type=None, enabled=None, locked=None):
        if not 0 <= slot < len(self.ids) or not 0 <= channel < self.channels_per_slot:
            raise ValueError(f"no channel {slot}/{channel}")
        if value is not None:
            self.values[slot][channel] = value & 0xFFFFFFFF
        if channel_type is not None:
            self.types[slot][channel] = channel_type & 0xFF
        if enabled is not None:
            self.enable[slot][channel] = enabled
        if locked is not None:
            self.lock[slot][channel] = locked

    # ---- Messages ----

    def _bits(self, flags):
        data = bytearray((len(flags) + 7) // 8)
        for c, on in enumerate(flags):
            if on:
                data[c >> 3] |= 1 << (c & 7)
        return bytes(data)

    def config_payload(self):
        S, C = len(self.ids), self.channels_per_slot
        head = struct.pack("<HH", S, C) if self.version == 4 else b""
        types = b"".join(bytes(t) for t in self.types)
        ids = b"".join(struct.pack("<H", i) for i in self.ids)
        enable = b"".join(self._bits(e) for e in self.enable)
        values = b"".join(struct.pack("<I", v) for vs in self.values for v in vs)
        lock = b"".join(self._bits(lk) for lk in self.lock)
        return head + types + ids + enable + values + lock

    def status_payload(self, slot):
        C = self.channels_per_slot
        width = (C + 7) // 8 if self.version == 4 else (6 if C <= 48 else 8)
        changed, digital = bytearray(width), bytearray(width)
        reported = self.reported.get(slot)
        values = []
        for c in range(C):
            moved = reported is None or self.values[slot][c] != reported[c]
            if self.types[slot][c] in DIGITAL_TYPES:
                if self.values[slot][c]:
                    digital[c >> 3] |= 1 << (c & 7)
                # Version 4 flags digital changes too; version 2 pairs the
                # n-th change bit with the n-th value, so only values count.
                if self.version == 4 and moved:
                    changed[c >> 3] |= 1 << (c & 7)
                continue
            if moved:
                changed[c >> 3] |= 1 << (c & 7)
                values.append(self.values[slot][c])
        payload = bytes([slot, len(values)]) + bytes(changed) + bytes(digital)
        payload += b"".join(struct.pack("<I", v) for v in values)
        if self.version == 4:
            payload += bytes(self.types[slot])
        return payload

    def message(self, msg_type, sub_type=0, time=None, framing=None):
        kind = activetag.MSG_TYPES[msg_type] if isinstance(msg_type, str) else msg_type
        body = struct.pack("<H", self.product_id) + bytes(4) + self.mac + bytes([kind])
        if kind != activetag.MSG_TYPES["heartbeat"]:
            year, month, day, hour, minute, second, ms = time or (0, 0, 0, 0, 0, 0, 0)
            body += struct.pack("<HHBBBBBH", sub_type, year, month, day, hour, minute, second, ms)
            if kind == activetag.MSG_TYPES["status"]:
                body += self.status_payload(self.status_slot)
                self.reported[self.status_slot] = list(self.values[self.status_slot])
            else:
                body += self.config_payload()
                self.reported = {s: list(v) for s, v in enumerate(self.values)}
        return seal(b"DAC?" + struct.pack("<HH", TYPE_WORDS[self.version], len(body) + 1) + body)


activetag.register_framing("slot", lambda device, kind, sub, time: device.message(kind, sub, time))


# ---- Control commands ----


def _keywords(words):
    return dict(w.split("=", 1) for w in words if "=" in w)


async def _command(session, args):
    sim = session.sim
    verb, rest = args[0], args[1:]
    device = getattr(sim, "active_tag", None)
    if verb == "unit":
        options = _keywords(rest[2:])
        version = 2 if "v2" in rest[2:] else 4
        channels = int(options["channels"], 0) if "channels" in options else None
        if device is not None:
            await device.close()
        sim.active_tag = SlotUnitDevice(int(rest[0], 0), bytes.fromhex(rest[1]), sim.host, version, channels)
        populate_main_unit(sim.store, sim.active_tag.variant)
        return ""
    if verb == "modules":
        ids = [int(w, 0) for w in rest]
        for n in range(1, 11):
            populate_slot(sim.store, n, ids[n - 1] if n <= len(ids) else 0)
        if isinstance(device, SlotUnitDevice):
            device.set_modules(ids)
        return ""
    if verb == "name":
        text = None if rest[1] == "-" else bytes.fromhex(rest[1])
        set_server_name(sim.store, int(rest[0], 0), text)
        return ""
    if not isinstance(device, SlotUnitDevice):
        raise ValueError("no unit: slot unit <pid> <mac> first")
    if verb in ("channel", "float"):
        slot, channel = int(rest[0], 0), int(rest[1], 0)
        if verb == "float":
            number = float(rest[2])
            if math.isnan(number):
                raise ValueError("not a number")
            device.set_channel(slot, channel, value=struct.unpack("<I", struct.pack("<f", number))[0])
            return ""
        options = _keywords(rest[2:])
        device.set_channel(
            slot,
            channel,
            value=int(options["value"], 0) if "value" in options else None,
            channel_type=int(options["type"], 0) if "type" in options else None,
            enabled=options["enable"] != "0" if "enable" in options else None,
            locked=options["lock"] != "0" if "lock" in options else None,
        )
        return ""
    if verb == "send":
        options = _keywords(rest[1:])
        device.status_slot = int(options.get("slot", "0"), 0)
        time = tuple(int(p) for p in options["time"].split(",")) if "time" in options else None
        await device.send(rest[0], int(options.get("sub", "0"), 0), time)
        return ""
    if verb == "table":
        return f"S={len(device.ids)} C={device.channels_per_slot} ids={','.join(hex(i) for i in device.ids)}"
    raise ValueError(f"unknown slot command {verb}")


control.register_command("slot", _command)
