"""The modular controller: a head unit with up to 16 expansion modules.

Modbus side (model "Mirra"): the head unit's registers and, per slot n
(1..count), the module's channel texts in its window W(n) = 0x3000 + 0x200 x
(n - 1): names at W(n) and, for digital modules, on-texts at W(n) + 8 x
channels and off-texts at W(n) + 16 x channels, 8 registers per text. The
texts read "S03C05-NAME", "S03C05-ON", "S03C05-OFF" for slot 3, channel 5.

  input 0x6064       module count
  input 0x606C + k   module id of slot k + 1
  input 0x6146       addressing mode (0: a window of 0x200 per slot, else packed)
  input 0x6002, 0x6065, 0x6068   read by the scan, values not used
  holding 0x1FE7 + 32 n           I/O offset of slot n (for modules without a packed place)

Active-tag side (ModularDevice): the controller pushes its whole
configuration block (1136 bytes: 16 channel types, 16 module ids, 16 enable
masks, 16 x 16 raw values, 16 lock masks; slot rows 0..15) with 'PowerOn',
'Update configuration' and 'Update System', and the values of one slot
(slot row, channel type, module id, 16 values) with 'Heartbeat' and 'Update
Status'. It frames them with 0xFF and type code 0x15 ("ff", reached
directly), plainly ("plain"), or as "DAC?" with product id 0x6535 ("dac",
behind the gateway), where a status carries the changes of one slot and a
heartbeat nothing.

Control commands ("mx ..."):

  mx modules <id>... [mode=<n>]    the modules the Modbus side reports, their texts
  mx count <n>                     the module-count register alone
  mx texts <slot> <name|on|off>    -> ok <address> <hex>... | ok none
  mx device <mac hex>              the active-tag side, its slot rows taken from the modules
                                   (then "at connect/heartbeat/state/close")
  mx slot <row> [module=<id>] [type=<t>] [enable=<mask>] [lock=<mask>]
  mx value <row> <channel> <raw>
  mx send <poweron|heartbeat|config|status|system> [slot=<row>] [sub=<n>] [time=<Y,M,D,h,m,s,ms>]
"""

import struct
from dataclasses import dataclass

from . import activetag, control
from . import dacframing  # noqa: F401  (the "dac" framing name for "at connect")
from .activetag import MSG_TYPES, ActiveTagDevice, ff_message, plain_message, seal
from .datastore import DataStore

PRODUCT_ID = 0x6535
TYPE_CODE = 0x15
SLOTS = 16
CHANNELS = 16
BLOCK_LENGTH = 1136
DAC_TYPE_WORD = 0x0102
DAC_BITMAP_LENGTH = 6  # up to 48 channels

COUNT_REGISTER = 0x6064
ID_REGISTER = 0x606C
MODE_REGISTER = 0x6146
SCAN_REGISTERS = (0x6002, 0x6065, 0x6068)
TEXT_WINDOW = 0x3000
TEXT_WINDOW_STEP = 0x200
OFFSET_REGISTER = 0x1FE7
OFFSET_STEP = 32


@dataclass(frozen=True)
class Module:
    name: str
    kind: str  # DI, DO, AI, AO, CNT, RTD, TC
    channels: int

    @property
    def digital(self):
        return self.kind in ("DI", "DO")


# The expansion modules by id, as their data sheets give them.
# fmt: off
MODULES = {
    **{i: Module(n, "DI", 4) for i, n in zip(range(0x80C6, 0x80CC), ("DI-A", "DI-B", "DI-L", "DI-M", "DI-E", "DI-F"))},
    0x80CC: Module("DI-G", "DI", 16), 0x80CD: Module("DI-H", "DI", 16),
    0x80CE: Module("DI-J", "DI", 8), 0x80CF: Module("DI-K", "DI", 8),
    0xA0C6: Module("DO-A", "DO", 2), 0xA0C7: Module("DO-B", "DO", 2),
    **{i: Module(n, "DO", 4) for i, n in zip(range(0xA0C8, 0xA0CF), ("DO-C", "DO-Q", "DO-E", "DO-F", "DO-G", "DO-H", "DO-J"))},
    0xA0CF: Module("DO-K", "DO", 16), 0xA0D6: Module("DO-L", "DO", 16),
    0xA0D7: Module("DO-M", "DO", 8), 0xA0D8: Module("DO-N", "DO", 8), 0xA0D9: Module("DO-P", "DO", 8),
    **{i: Module("AI-" + "ABCDEFGHJK"[i - 0xB0C6], "AI", 4) for i in range(0xB0C6, 0xB0D0)},
    0xB0D6: Module("AI-L", "AI", 8), 0xB0D7: Module("AI-M", "AI", 8),
    0xC0C6: Module("AO-A", "AO", 2), 0xC0C7: Module("AO-B", "AO", 2), 0xC0C8: Module("AO-C", "AO", 2),
    0xC0C9: Module("AO-D", "AO", 2), 0xC0CA: Module("AO-E", "AO", 2), 0xC0CB: Module("AO-F", "AO", 4),
    0xC0CC: Module("AO-G", "AO", 4),
    0xE0C6: Module("CNT-A", "CNT", 1), 0xE0C7: Module("CNT-B", "CNT", 1),
    0xF0C6: Module("RTD-A", "RTD", 2), 0xF0C7: Module("TC-A", "TC", 2),
}
# fmt: on

# The channel type a module of each kind reports unless told otherwise:
# DI, DO, an AI and an AO range, PT100, type K.
DEFAULT_TYPES = {"DI": 0, "DO": 1, "CNT": 2, "AI": 11, "AO": 31, "TC": 51, "RTD": 101}

# What a fresh controller carries: DI-A, DO-C, AI-C, AO-D, TC-A.
DEFAULT_MODULES = (0x80C6, 0xA0C8, 0xB0C8, 0xC0C9, 0xF0C7)


def text_window(slot):
    return TEXT_WINDOW + TEXT_WINDOW_STEP * (slot - 1)


def text_base(slot, module, kind):
    """Where the texts of a kind begin in slot's window, or None."""
    if kind == "name":
        return text_window(slot)
    if not module.digital:
        return None
    return text_window(slot) + 8 * module.channels * (1 if kind == "on" else 2)


def slot_text(slot, channel, kind):
    return f"S{slot:02d}C{channel:02d}-{kind.upper()}"


def lay_out(store: DataStore, ids, mode=0):
    """Puts the modules into the register map: count, ids, mode and texts."""
    ids = list(ids)
    store.write_words("input", COUNT_REGISTER, [len(ids)])
    store.write_words("input", ID_REGISTER, [0] * SLOTS)
    store.write_words("input", ID_REGISTER, ids)
    store.write_words("input", MODE_REGISTER, [mode])
    for register in SCAN_REGISTERS:
        store.write_words("input", register, [1])
    for slot, module_id in enumerate(ids, start=1):
        module = MODULES.get(module_id)
        if module is None:
            continue
        for kind in ("name", "on", "off"):
            base = text_base(slot, module, kind)
            if base is None:
                continue
            for channel in range(module.channels):
                store.set_text(base + 8 * channel, slot_text(slot, channel, kind))


def modules_of(store: DataStore):
    count = store.read_words("input", COUNT_REGISTER, 1)[0]
    return store.read_words("input", ID_REGISTER, min(count, SLOTS))


# ---- The active-tag side ----


class ModularDevice(ActiveTagDevice):
    """The controller's configuration and values as it reports them, and its
    connection to the active-tag port (that of ActiveTagDevice)."""

    def __init__(self, mac, host="127.0.0.1", ids=()):
        self.mac = bytes(mac)
        if len(self.mac) != 6:
            raise ValueError("a MAC is 6 bytes")
        self.host = host
        self.type_code = TYPE_CODE
        self.framing = "ff"
        self.sent = 0
        self.received = b""
        self.reconnects = 0
        self._target = None
        self._reader = self._writer = self._drain = self._beat = self._report = None
        self.types = [0] * SLOTS
        self.ids = [0] * SLOTS
        self.enable = [0] * SLOTS
        self.lock = [0] * SLOTS
        self.values = [[0] * CHANNELS for _ in range(SLOTS)]
        self.report_slot = 0
        self.reported = [None] * SLOTS  # values last sent in "DAC?" messages
        for row, module_id in enumerate(list(ids)[:SLOTS]):
            module = MODULES.get(module_id)
            kind = module.kind if module else "DI"
            channels = module.channels if module else 0
            self.set_slot(row, module=module_id, channel_type=DEFAULT_TYPES[kind], enable=(1 << channels) - 1)

    @property
    def channels(self):
        return SLOTS * CHANNELS

    def set_slot(self, row, module=None, channel_type=None, enable=None, lock=None):
        if not 0 <= row < SLOTS:
            raise ValueError(f"slot row {row} out of 0..{SLOTS - 1}")
        if module is not None:
            self.ids[row] = module & 0xFFFF
        if channel_type is not None:
            self.types[row] = channel_type & 0xFF
        if enable is not None:
            self.enable[row] = enable & 0xFFFF
        if lock is not None:
            self.lock[row] = lock & 0xFFFF

    def set_value(self, row, channel, value):
        if not 0 <= row < SLOTS or not 0 <= channel < CHANNELS:
            raise ValueError("slot row 0..15, channel 0..15")
        self.values[row][channel] = value & 0xFFFFFFFF

    def block(self):
        """The 1136-byte configuration block."""
        data = bytes(self.types)
        data += struct.pack("<16H", *self.ids) + struct.pack("<16H", *self.enable)
        for row in range(SLOTS):
            data += struct.pack("<16I", *self.values[row])
        data += struct.pack("<16H", *self.lock)
        assert len(data) == BLOCK_LENGTH
        return data

    def slot_values(self, row):
        """The values of one slot: row, channel type, module id, 16 values."""
        return struct.pack("<HBH", row, self.types[row], self.ids[row]) + struct.pack("<16I", *self.values[row])

    def slot_changes(self, row):
        """A "DAC?" status of one slot: what changed since it was last sent."""
        reported = self.reported[row]
        changed = bytearray(DAC_BITMAP_LENGTH)
        digital = bytearray(DAC_BITMAP_LENGTH)
        values = []
        for c in range(CHANNELS):
            v = self.values[row][c]
            if self.types[row] < 10:
                if v:
                    digital[c >> 3] |= 1 << (c & 7)
            elif reported is None or reported[c] != v:
                changed[c >> 3] |= 1 << (c & 7)
                values.append(v)
        return bytes([row, len(values)]) + bytes(changed) + bytes(digital) + b"".join(struct.pack("<I", v) for v in values)

    def payload(self, kind=MSG_TYPES["config"]):
        if kind in (MSG_TYPES["heartbeat"], MSG_TYPES["status"]):
            return self.slot_values(self.report_slot)
        return self.block()

    def dac_message(self, kind, sub_type, time):
        body = struct.pack("<H", PRODUCT_ID) + bytes(4) + self.mac + bytes([kind])
        if kind != MSG_TYPES["heartbeat"]:
            year, month, day, hour, minute, second, ms = time or (0, 0, 0, 0, 0, 0, 0)
            body += struct.pack("<HHBBBBBH", sub_type, year, month, day, hour, minute, second, ms)
            if kind == MSG_TYPES["status"]:
                body += self.slot_changes(self.report_slot)
                self.reported[self.report_slot] = list(self.values[self.report_slot])
            else:
                body += self.block()
                self.reported = [list(v) for v in self.values]
        return seal(b"DAC?" + struct.pack("<HH", DAC_TYPE_WORD, len(body) + 1) + body)

    def message(self, msg_type, sub_type=0, time=None, framing=None):
        kind = MSG_TYPES[msg_type] if isinstance(msg_type, str) else msg_type
        name = framing or self.framing
        if name == "dac":
            return self.dac_message(kind, sub_type, time)
        if name == "ff":
            return ff_message(self.type_code, kind, sub_type, self.mac, time, self.payload(kind))
        if name == "plain":
            return plain_message(self.type_code, kind, sub_type, self.mac, time, self.payload(kind))
        raise ValueError(f"unknown framing {name}")


# ---- Control commands ----


def _mask(text):
    return int(text, 0)


async def _command(session, args):
    sim = session.sim
    if not args:
        return "mx modules|count|texts|device|slot|value|send"
    verb, rest = args[0], args[1:]
    store = sim.store
    if verb == "modules":
        ids = [int(w, 0) for w in rest if "=" not in w]
        options = activetag._keywords([w for w in rest if "=" in w])
        if len(ids) > SLOTS:
            raise ValueError("at most 16 modules")
        lay_out(store, ids, int(options.get("mode", "0"), 0))
        return ""
    if verb == "count":
        store.write_words("input", COUNT_REGISTER, [int(rest[0], 0)])
        return ""
    if verb == "texts":
        slot, kind = int(rest[0], 0), rest[1]
        ids = modules_of(store)
        module = MODULES.get(ids[slot - 1]) if 1 <= slot <= len(ids) else None
        base = text_base(slot, module, kind) if module else None
        if base is None:
            return "none"
        texts = [store.read_holding_bytes(base + 8 * c, 8).hex() for c in range(module.channels)]
        return " ".join([str(base)] + texts)
    device = getattr(sim, "active_tag", None)
    if verb == "device":
        if device is not None:
            await device.close()
        sim.active_tag = ModularDevice(bytes.fromhex(rest[0]), sim.host, modules_of(store))
        return ""
    if not isinstance(device, ModularDevice):
        raise ValueError("no controller: mx device <mac> first")
    if verb == "slot":
        options = activetag._keywords(rest[1:])
        device.set_slot(
            int(rest[0], 0),
            module=int(options["module"], 0) if "module" in options else None,
            channel_type=int(options["type"], 0) if "type" in options else None,
            enable=_mask(options["enable"]) if "enable" in options else None,
            lock=_mask(options["lock"]) if "lock" in options else None,
        )
        return ""
    if verb == "value":
        device.set_value(int(rest[0], 0), int(rest[1], 0), int(rest[2], 0))
        return ""
    if verb == "send":
        options = activetag._keywords(rest[1:])
        if "slot" in options:
            row = int(options["slot"], 0)
            if not 0 <= row < SLOTS:
                raise ValueError("slot row 0..15")
            device.report_slot = row
        await device.send(
            rest[0], int(options.get("sub", "0"), 0), activetag._time(options["time"]) if "time" in options else None
        )
        return ""
    raise ValueError(f"unknown mx command {verb}")


control.register_command("mx", _command)
