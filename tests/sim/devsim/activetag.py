"""The active-tag side of a simulated device.

A device of the active-tag series connects to the server's active-tag port
and pushes its channels there: 'PowerOn', 'Heartbeat', 'Update
configuration', 'Update Status' and 'Update System' messages, each with the
whole channel block (channel types, enable mask, raw values, lock mask). This
module builds those messages in the plain framing (first byte the device
type code) and the 0xFF framing (0xFF, u16 length, four bytes, then the
plain body), and keeps the connection.

    dev = ActiveTagDevice("JoltaA", mac=bytes.fromhex("000DE0000001"), host="127.0.0.9")
    await dev.connect("127.0.0.1", 9900, "plain")
    dev.set_channel(3, value=1)
    await dev.send("status")

From the control protocol (control.py), with the "at" commands below.
"""

import asyncio
import struct
import time

from . import control

# Message kinds (the header's MsgType byte).
MSG_TYPES = {"poweron": 1, "heartbeat": 2, "config": 3, "status": 4, "system": 5}

# Channel types of the standard rows.
DI, DO = 0, 1


class Layout:
    """A model's side of the active-tag port: its plain-framing type code,
    its six channel-kind counts (three input kinds, then three output kinds)
    and the channel type each kind starts with."""

    def __init__(self, type_code, counts, kind_types):
        self.type_code = type_code
        self.counts = counts
        self.kind_types = kind_types

    @property
    def channels(self):
        return sum(self.counts)

    def default_types(self):
        types = []
        for count, kind_type in zip(self.counts, self.kind_types):
            types += [kind_type] * count
        return types


# Type codes as the shipped module table gives them; counts as the plug-ins
# report them. Analog kinds start at a 4-20 mA range (16 in, 32 out), the
# thermometers at PT100 (102) and type K (51).
# fmt: off
LAYOUTS = {
    "JoltaA": Layout(1, (12, 0, 0, 8, 0, 0), (DI, DI, DI, DO, DO, DO)),
    "JoltaB": Layout(2, (12, 0, 0, 12, 0, 0), (DI, DI, DI, DO, DO, DO)),
    "JoltaC": Layout(3, (6, 0, 0, 6, 0, 0), (DI, DI, DI, DO, DO, DO)),
    "JoltaD": Layout(4, (8, 0, 0, 2, 0, 0), (16, DI, DI, 32, DO, DO)),
    "JoltaE": Layout(5, (8, 12, 0, 12, 0, 0), (16, DI, DI, DO, DO, DO)),
    "JoltaF": Layout(6, (12, 0, 0, 4, 0, 0), (102, DI, DI, DO, DO, DO)),
    "JoltaG": Layout(7, (16, 0, 0, 4, 0, 0), (51, DI, DI, DO, DO, DO)),
}
# fmt: on


def mask_bytes(channels):
    """Bytes of each mask: 4 up to 32 channels, 8 up to 64, none beyond."""
    return 4 if channels <= 32 else 8 if channels <= 64 else 0


def channel_block(types, enable, values, lock):
    n = mask_bytes(len(types))
    block = bytes(types) + (enable & ((1 << (8 * n)) - 1)).to_bytes(n, "little")
    block += b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)
    return block + (lock & ((1 << (8 * n)) - 1)).to_bytes(n, "little")


def seal(frame):
    """Appends the byte that makes the 8-bit sum of the frame zero."""
    return frame + bytes([(-sum(frame)) & 0xFF])


def plain_body(type_code, msg_type, sub_type, mac, time, payload):
    """The 23-byte header and the payload. time: (year, month, day, hour,
    minute, second, milliseconds), or None for a message without time. The
    source address stays 0: the server writes the peer's address there."""
    year, month, day, hour, minute, second, ms = time or (0, 0, 0, 0, 0, 0, 0)
    header = struct.pack("<BBH4s6sHBBBBBH", type_code, msg_type, sub_type, bytes(4), mac, year, month, day, hour,
                         minute, second, ms)
    return header + payload


def plain_message(type_code, msg_type, sub_type, mac, time, payload):
    return seal(plain_body(type_code, msg_type, sub_type, mac, time, payload))


def ff_message(type_code, msg_type, sub_type, mac, time, payload):
    body = plain_body(type_code, msg_type, sub_type, mac, time, payload)
    # The length counts what follows the length field, the sum byte included.
    return seal(b"\xff" + struct.pack("<H", 4 + len(body) + 1) + bytes(4) + body)


# Message builders by framing name: (device, message kind, sub type, time)
# -> the message's bytes. Other modules add theirs with register_framing.
FRAMINGS = {
    "plain": lambda d, kind, sub, time: plain_message(d.type_code, kind, sub, d.mac, time, d.payload()),
    "ff": lambda d, kind, sub, time: ff_message(d.type_code, kind, sub, d.mac, time, d.payload()),
}


def register_framing(name, builder):
    FRAMINGS[name] = builder


class ActiveTagDevice:
    """The device's state as it reports it, and its connection to the
    active-tag port. Every channel starts enabled with value 0."""

    def __init__(self, model, mac, host="127.0.0.1", type_code=None):
        self.layout = LAYOUTS[model]
        self.mac = bytes(mac)
        if len(self.mac) != 6:
            raise ValueError("a MAC is 6 bytes")
        self.host = host
        self.type_code = self.layout.type_code if type_code is None else type_code
        self.types = self.layout.default_types()
        channels = len(self.types)
        self.enable = (1 << channels) - 1 if channels <= 64 else 0
        self.values = [0] * channels
        self.lock = 0
        self.framing = "plain"
        self.sent = 0
        self.received = b""
        self.reconnects = 0
        self._target = None
        self._reader = None
        self._writer = None
        self._drain = None
        self._beat = None
        self._report = None
        # Seconds the device's clock is set away from the machine's.
        self.clock_offset = 0.0

    @property
    def channels(self):
        return len(self.types)

    @property
    def first_output(self):
        return sum(self.layout.counts[:3])

    def set_channel(self, channel, value=None, channel_type=None, enabled=None, locked=None):
        if not 0 <= channel < self.channels:
            raise ValueError(f"channel {channel} out of 0..{self.channels - 1}")
        if value is not None:
            self.values[channel] = value & 0xFFFFFFFF
        if channel_type is not None:
            self.types[channel] = channel_type & 0xFF
        bit = 1 << channel
        if enabled is not None:
            self.enable = self.enable | bit if enabled else self.enable & ~bit
        if locked is not None:
            self.lock = self.lock | bit if locked else self.lock & ~bit

    def payload(self):
        """The channel block of the device's state."""
        return channel_block(self.types, self.enable, self.values, self.lock)

    def message(self, msg_type, sub_type=0, time=None, framing=None):
        kind = MSG_TYPES[msg_type] if isinstance(msg_type, str) else msg_type
        name = framing or self.framing
        if name not in FRAMINGS:
            raise ValueError(f"unknown framing {name}")
        return FRAMINGS[name](self, kind, sub_type, time)

    # ---- The connection ----

    @property
    def connected(self):
        return self._writer is not None and not self._writer.is_closing() and not self._reader.at_eof()

    async def connect(self, host, port, framing="plain"):
        if framing not in FRAMINGS:
            raise ValueError("framing is one of " + " ".join(FRAMINGS))
        await self._close_connection()
        self.framing = framing
        self.received = b""
        self._target = (host, port)
        self._reader, self._writer = await asyncio.open_connection(host, port, local_addr=(self.host, 0))
        self._drain = asyncio.ensure_future(self._read_replies())

    async def _read_replies(self):
        # The server acknowledges some framings with "quillon"; it also ends
        # the connection when it refuses a message or drops the device.
        try:
            while True:
                data = await self._reader.read(256)
                if not data:
                    return
                self.received += data
        except (ConnectionError, asyncio.CancelledError):
            return

    async def send(self, msg_type, sub_type=0, time=None, framing=None):
        if not self.connected:
            raise ValueError("not connected")
        self._writer.write(self.message(msg_type, sub_type, time, framing))
        await self._writer.drain()
        self.sent += 1

    def post(self, msg_type, sub_type=0, time=None):
        """Sends at once, without waiting for the connection to drain (from
        the device's own logic, inside a Modbus request); False when not
        connected."""
        if not self.connected:
            return False
        self._writer.write(self.message(msg_type, sub_type, time))
        self.sent += 1
        return True

    def start_heartbeat(self, period_ms):
        """Sends a 'Heartbeat' every period, as a device does, and connects
        again first whenever the server has dropped the connection."""
        self.stop_heartbeat()
        self._beat = asyncio.ensure_future(self._heartbeat(period_ms / 1000))

    def stop_heartbeat(self):
        if self._beat is not None:
            self._beat.cancel()
            self._beat = None

    async def _heartbeat(self, period):
        while True:
            try:
                if not self.connected and self._target is not None:
                    await self.connect(*self._target, self.framing)
                    self.reconnects += 1
                await self.send("heartbeat")
            except (OSError, ValueError):
                pass  # the server is away: tried again next period
            await asyncio.sleep(period)

    def start_report(self, period_ms, refresh=None):
        """Sends an 'Update Status' with the device's clock every period,
        after refresh() has brought the channel values up to date."""
        self.stop_report()
        self._report = asyncio.ensure_future(self._reporting(period_ms / 1000, refresh))

    def stop_report(self):
        if self._report is not None:
            self._report.cancel()
            self._report = None

    async def _reporting(self, period, refresh):
        while True:
            if refresh is not None:
                refresh()
            if self.connected:
                try:
                    await self.send("status", time=clock_now(self.clock_offset))
                except (OSError, ValueError):
                    pass  # the server is away: reported again next period
            await asyncio.sleep(period)

    async def close(self):
        self.stop_heartbeat()
        self.stop_report()
        await self._close_connection()

    async def _close_connection(self):
        if self._drain is not None:
            self._drain.cancel()
            self._drain = None
        # Taken off the device before the wait: a task cancelled while it
        # waits here (a heartbeat connecting again) cancels the connection's
        # close waiter with it, and a later close must not wait on that one.
        writer = self._writer
        self._reader = self._writer = None
        if writer is not None:
            writer.close()
            try:
                await writer.wait_closed()
            except ConnectionError:
                pass


def clock_now(offset=0.0):
    """The device's clock as a message carries it (UTC here), set offset
    seconds away from the machine's."""
    now = time.time() + offset
    t = time.gmtime(now)
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(now * 1000) % 1000)


class WriteFollower:
    """The device's own logic on a write of its outputs (coils): an 'Update
    Status' at once with the outputs as the coils hold them, before the
    write's answer goes out; with put_back_ms the written coils return to
    what they held that long after the write, reported at once as well (an
    interlock, or a pulse output that ends by itself)."""

    def __init__(self, sim, device, base, put_back_ms=None):
        self.sim = sim
        self.device = device
        self.refresh = outputs_from_coils(device, sim.store, base)
        self.put_back_ms = put_back_ms
        self._pending = []
        sim.coil_listeners.append(self.on_write)

    def report(self):
        self.refresh()
        self.device.post("status", time=clock_now(self.device.clock_offset))

    def on_write(self, address, before):
        self.report()
        if self.put_back_ms is None:
            return

        def put_back():
            self.sim.store.write_bits("coils", address, before)
            self.report()

        self._pending.append(asyncio.get_event_loop().call_later(self.put_back_ms / 1000, put_back))

    def stop(self):
        if self.on_write in self.sim.coil_listeners:
            self.sim.coil_listeners.remove(self.on_write)
        for handle in self._pending:
            handle.cancel()
        self._pending.clear()


def outputs_from_coils(device, store, base):
    """A refresh for start_report: output channel n reports coil base + n."""

    def refresh():
        first = device.first_output
        for n, bit in enumerate(store.read_bits("coils", base, device.channels - first)):
            device.values[first + n] = bit

    return refresh


# ---- Control commands ----

HELP = """at <command>: the active-tag side of the device
  at device <model> <mac hex> [type code]   the reporting device (default: the simulator's model)
  at connect <host> <port> [plain|ff|...]   from the simulator's own address (framings: FRAMINGS)
  at channel <c> [value=<v>] [type=<t>] [enable=<0|1>] [lock=<0|1>]
  at send <poweron|heartbeat|config|status|system> [sub=<n>] [time=<Y,M,D,h,m,s,ms>|time=none]
  at heartbeat <ms>|off                      a 'Heartbeat' every period, connecting again when dropped
  at clock <seconds>                         sets the device's clock that far from the machine's (may be
                                            negative; 0 puts it right)
  at report <ms> [coil=<base>]|off           an 'Update Status' with the clock every period; output
                                            channel n reports coil base + n (default 0) as written
  at onwrite report [putback=<ms>] [coil=<base>]|off
                                            on a Modbus write of the coils an 'Update Status' at once,
                                            output channel n as coil base + n; with putback the coils
                                            written return to what they held <ms> later, reported at once
  at close
  at state                                  -> ok connected=<0|1> sent=<n> reconnects=<n> received=<hex|->
"""


def _keywords(words):
    options = {}
    for word in words:
        key, _, value = word.partition("=")
        if not value:
            raise ValueError(f"expected key=value, got {word}")
        options[key] = value
    return options


def _time(text):
    if text == "none":
        return None
    parts = [int(p, 0) for p in text.split(",")]
    if len(parts) != 7:
        raise ValueError("time is Y,M,D,h,m,s,ms")
    return tuple(parts)


def _stop_follower(sim):
    follower = getattr(sim, "write_follower", None)
    if follower is not None:
        follower.stop()
        sim.write_follower = None


async def _command(session, args):
    sim = session.sim
    if not args:
        return HELP.replace("\n", " | ")
    verb, rest = args[0], args[1:]
    device = getattr(sim, "active_tag", None)
    if verb == "device":
        model = rest[0]
        type_code = int(rest[2], 0) if len(rest) > 2 else None
        _stop_follower(sim)
        if device is not None:
            await device.close()
        sim.active_tag = ActiveTagDevice(model, bytes.fromhex(rest[1]), sim.host, type_code)
        return ""
    if device is None:
        raise ValueError("no device: at device <model> <mac> first")
    if verb == "connect":
        await device.connect(rest[0], int(rest[1], 0), rest[2] if len(rest) > 2 else "plain")
        return ""
    if verb == "channel":
        options = _keywords(rest[1:])
        device.set_channel(
            int(rest[0], 0),
            value=int(options["value"], 0) if "value" in options else None,
            channel_type=int(options["type"], 0) if "type" in options else None,
            enabled=options["enable"] != "0" if "enable" in options else None,
            locked=options["lock"] != "0" if "lock" in options else None,
        )
        return ""
    if verb == "send":
        options = _keywords(rest[1:])
        await device.send(
            rest[0], int(options.get("sub", "0"), 0), _time(options["time"]) if "time" in options else None
        )
        return ""
    if verb == "heartbeat":
        if rest[0] == "off":
            device.stop_heartbeat()
        else:
            device.start_heartbeat(int(rest[0], 0))
        return ""
    if verb == "clock":
        device.clock_offset = float(rest[0])
        return ""
    if verb == "report":
        if rest[0] == "off":
            device.stop_report()
        else:
            base = int(_keywords(rest[1:]).get("coil", "0"), 0)
            device.start_report(int(rest[0], 0), outputs_from_coils(device, sim.store, base))
        return ""
    if verb == "onwrite":
        _stop_follower(sim)
        if rest[0] == "off":
            return ""
        if rest[0] != "report":
            raise ValueError("at onwrite report [putback=<ms>] [coil=<base>]|off")
        options = _keywords(rest[1:])
        put_back = int(options["putback"], 0) if "putback" in options else None
        sim.write_follower = WriteFollower(sim, device, int(options.get("coil", "0"), 0), put_back)
        return ""
    if verb == "close":
        _stop_follower(sim)
        await device.close()
        return ""
    if verb == "state":
        received = device.received.hex() or "-"
        return f"connected={int(device.connected)} sent={device.sent} reconnects={device.reconnects} received={received}"
    raise ValueError(f"unknown at command {verb}")


control.register_command("at", _command)
