"""A device of the name-tag protocol: it connects to the server's active-tag
port and speaks "DAC?" frames with version 0x0200 (all fields little-endian):
"DAC?", u16 version, u16 length (payload + 6), u16 sequence, u16 function
code, payload, CRC-16/MODBUS low byte first over the first
(frame length - 2) mod 256 bytes.

On start it sends Device Info (or Device Info with Timezone), then in mode 0
adds its name tags (Add Tag 10001), in mode 1 describes its slot tree (Add
Tag 11001) and answers Get Slot Name, Get Tag Name and Start Updating. It
acknowledges every server request; Write Tag (10005), Write Tag Value
(11006) and Get Tag Value (11007) are answered by the answer policy:
accept, refuse, slow <ms> or silent.

    cd tests/sim && python3 -m devsim.nametag --server 127.0.0.1:9900 --mode 1

It prints "ready port=0", then takes one command a line on stdin, answered
with "ok ..." or "err ...":

    info                      send Device Info again
    heartbeat start <ms>|stop the heartbeat (1) timer
    heartbeat once            one Heartbeat frame
    heartbeat change <s>      Update Heartbeat (2)
    set <id> <value>          a channel (mode 1: unique id) or tag (mode 0: name)
    update                    mode 1: Update Tag (11005); mode 0: Update Tag Value (10004)
    channeltype <id> <sub>    mode 1: Update Tag Channel Type (11008)
    addname <name> <type> <value> [rw]   mode 0: Add Tag (10001) of one tag
    delete <name> | deleteall mode 0: Delete Tag (10002) / Delete All Tags (10006)
    answer accept|refuse|silent|slow <ms>
    raw <hex>                 send bytes as they are
    log                       the requests received: "<code>:<seq>:<hex payload>" ...
    state                     "started=<0|1> acks=<n>"
    clear                     forget the log
    close                     drop the connection
"""

import argparse
import socket
import struct
import sys
import threading
import time

VERSION = 0x0200
ACK = 10000

# Mode-1 layout: slot 0 (the unit) and slot 1 (an analog module). Each
# channel: (unique id, subtype id, channel number, wire value type, value).
COMM_SLOT = 12
DEFAULT_TEXTS = {}


def crc16(data, count):
    crc = 0xFFFF
    for b in data[: count & 0xFF]:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(code, payload, seq):
    body = b"DAC?" + struct.pack("<HHHH", VERSION, len(payload) + 6, seq, code) + payload
    crc = crc16(body, len(body))
    return body + struct.pack("<H", crc)


def text(s):
    raw = s.encode("latin-1")[:255]
    return bytes([len(raw)]) + raw


def device_time(t=None):
    t = time.gmtime(t if t is not None else time.time())
    return struct.pack("<HBBBBBH", t.tm_year - 1900, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0)


def six_time(t=None):
    t = time.gmtime(t if t is not None else time.time())
    return bytes([t.tm_year - 1900, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec])


VALUE_FORMATS = {1: "<B", 2: "<H", 3: "<i", 4: "<I", 5: "<f"}


def pack_value(vtype, value):
    if vtype == 6:
        return text(str(value))
    if vtype == 5:
        return struct.pack("<f", float(value))
    return struct.pack(VALUE_FORMATS[vtype], int(value))


class Channel:
    def __init__(self, uid, subtype, number, vtype, value, desc=""):
        self.uid, self.subtype, self.number, self.vtype, self.value, self.desc = uid, subtype, number, vtype, value, desc


class Layout:
    """Slot 0: a Comm-Slot group (the link of slot 1), digital inputs and
    outputs; slot 1: analog inputs and one analog output."""

    def __init__(self, di=4, do=2, ai=2, ao=1):
        self.slots = []
        uid = 1
        unit = []
        unit.append((COMM_SLOT, True, [Channel(100, 300, 0, 1, 1)]))
        group = []
        for i in range(di):
            group.append(Channel(uid, 10, i, 1, i % 2, f"Input {i + 1}"))
            uid += 1
        unit.append((0, True, group))
        group = []
        for i in range(do):
            group.append(Channel(uid, 11, i, 1, 0, f"Output {i + 1}"))
            uid += 1
        unit.append((1, True, group))
        self.slots.append((0x6000, 0, unit))
        module = []
        group = []
        for i in range(ai):
            group.append(Channel(uid, 20, i, 5, 4.0 + i, f"Flow {i + 1}"))
            uid += 1
        module.append((4, False, group))
        group = []
        for i in range(ao):
            group.append(Channel(uid, 21, i, 5, 0.0, f"Setpoint {i + 1}"))
            uid += 1
        module.append((5, False, group))
        self.slots.append((0x55, 1, module))

    def channels(self):
        for _module, slot, groups in self.slots:
            for ctype, digital, chans in groups:
                for ch in chans:
                    yield slot, ctype, digital, ch

    def find(self, uid):
        for slot, _ctype, _digital, ch in self.channels():
            if ch.uid == uid:
                return slot, ch
        return None, None

    def tree(self, add):
        out = bytearray(device_time())
        out.append(len(self.slots))
        for module, slot, groups in self.slots:
            out += struct.pack("<HBB", module, slot, len(groups))
            for ctype, digital, chans in groups:
                out.append(ctype)
                if digital:
                    count = len(chans)
                    length = (count + 7) // 8
                    enable = bytearray(length)
                    value = bytearray(length)
                    for i, ch in enumerate(chans):
                        enable[i // 8] |= 1 << (i % 8)
                        if ch.value:
                            value[i // 8] |= 1 << (i % 8)
                    out += struct.pack("<H", count) + enable + value
                    if add:
                        for ch in chans:
                            out += struct.pack("<HH", ch.uid, ch.subtype)
                else:
                    out += struct.pack("<H", len(chans))
                    for ch in chans:
                        if add:
                            out.append(ch.vtype)
                            out += pack_value(ch.vtype, ch.value)
                            out += struct.pack("<HHB", ch.uid, ch.subtype, ch.number)
                        else:
                            out += struct.pack("<H", ch.uid) + pack_value(ch.vtype, ch.value)
        return bytes(out)


class NameTag:
    def __init__(self, name, vtype, value, writable=True, desc="", unit=""):
        self.name, self.vtype, self.value, self.writable, self.desc, self.unit = name, vtype, value, writable, desc, unit

    def full(self):
        return (text(self.name) + text(self.desc) + struct.pack("<H", self.vtype) + pack_value(self.vtype, self.value)
                + text(self.unit) + six_time() + bytes([2 if self.writable else 0]) + struct.pack("<H", 0))

    def value_form(self):
        return text(self.name) + struct.pack("<H", self.vtype) + pack_value(self.vtype, self.value) + six_time()


class NameTagDevice:
    def __init__(self, args):
        self.args = args
        self.mac = bytes.fromhex(args.mac)
        self.layout = Layout(di=args.di)
        self.tags = {
            "Temperature": NameTag("Temperature", 5, 21.5, False, "Room temperature", "C"),
            "Setpoint": NameTag("Setpoint", 3, 20, True, "Set point", "C"),
            "Pump": NameTag("Pump", 1, 0, True, "Pump running"),
            "Label": NameTag("Label", 6, "north", True, "Site label"),
        }
        self.sock = None
        self.lock = threading.Lock()
        self.seq = 0
        self.log = []
        self.answer = ("accept", 0)
        self.started = False
        self.acks = 0
        self.heartbeat_stop = threading.Event()
        self.heartbeat_thread = None
        self.reader = None

    # ---- sending ----
    def next_seq(self):
        self.seq = self.seq % 60000 + 1
        return self.seq

    def send_bytes(self, data):
        with self.lock:
            if self.sock is None:
                raise OSError("not connected")
            self.sock.sendall(data)

    def send(self, code, payload, seq=None):
        self.send_bytes(frame(code, payload, self.next_seq() if seq is None else seq))

    def ack(self, req_seq, payload):
        self.send(ACK, payload, req_seq)

    # ---- messages ----
    def device_info(self):
        payload = self.mac + socket.inet_aton(self.args.ip) + text(self.args.name) + struct.pack("<I", self.args.heartbeat)
        if self.args.no_tz:
            self.send(0, payload)
        else:
            self.send(1000, payload + struct.pack("<HHB", self.args.tz, self.args.model, self.args.mode))

    def announce(self):
        self.device_info()
        if self.args.mode == 1:
            self.send(11001, self.layout.tree(add=True))
        else:
            tags = list(self.tags.values())
            self.send(10001, struct.pack("<H", len(tags)) + b"".join(t.full() for t in tags))

    def update(self):
        if self.args.mode == 1:
            self.send(11005, self.layout.tree(add=False))
        else:
            tags = list(self.tags.values())
            self.send(10004, struct.pack("<H", len(tags)) + b"".join(t.value_form() for t in tags))

    # ---- receiving ----
    def connect(self):
        host, port = self.args.server.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=10)
        sock.settimeout(None)
        with self.lock:
            self.sock = sock
        self.reader = threading.Thread(target=self.read_loop, args=(sock,), daemon=True)
        self.reader.start()

    def read_loop(self, sock):
        buf = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 14:
                length = struct.unpack_from("<H", buf, 6)[0]
                if len(buf) < length + 8:
                    break
                whole, buf = buf[: length + 8], buf[length + 8 :]
                try:
                    self.handle(whole)
                except OSError:
                    return
        with self.lock:
            if self.sock is sock:
                self.sock = None

    def handle(self, f):
        seq, code = struct.unpack_from("<HH", f, 8)
        payload = f[12:-2]
        self.log.append(f"{code}:{seq}:{payload.hex()}")
        if code in (ACK, 9998, 9999):
            self.acks += 1
            return
        if code == 11002:
            count = payload[0]
            out = bytearray([count])
            for slot in payload[1 : 1 + count]:
                out.append(slot)
                out += text("Analog module" if slot == 1 else f"Slot {slot}")
            self.ack(seq, struct.pack("<H", 11002) + bytes(out))
        elif code == 11003:
            self.ack(seq, struct.pack("<H", 11003) + self.tag_names(payload))
        elif code == 11004:
            self.started = True
            self.ack(seq, struct.pack("<H", 11004))
        elif code in (10005, 11006, 11007):
            self.answer_request(code, seq, payload)
        else:
            self.send(9999, struct.pack("<H", code), seq)

    def tag_names(self, payload):
        slots = payload[0]
        pos = 1
        out = bytearray([slots])
        for _ in range(slots):
            slot, count = struct.unpack_from("<BH", payload, pos)
            pos += 3
            out += struct.pack("<BH", slot, count)
            for _ in range(count):
                uid = struct.unpack_from("<H", payload, pos)[0]
                pos += 2
                _slot, ch = self.layout.find(uid)
                desc = ch.desc if ch else ""
                on, off = ("On", "Off") if ch and ch.vtype == 1 else ("", "")
                out += struct.pack("<H", uid) + text(desc) + text(on) + text(off) + text("")
        return bytes(out)

    def answer_request(self, code, seq, payload):
        policy, delay = self.answer
        if policy == "silent":
            return
        if policy == "slow":
            time.sleep(delay / 1000.0)
        refuse = policy == "refuse"
        if code == 10005:
            name_len = payload[2]
            name = payload[3 : 3 + name_len].decode("latin-1")
            vtype = struct.unpack_from("<H", payload, 3 + name_len)[0]
            raw = payload[5 + name_len :]
            if not refuse and name in self.tags:
                self.tags[name].value = self.unpack(vtype, raw)
            self.ack(seq, struct.pack("<HB", 10005, 0x80 if refuse else 0) + six_time())
            return
        _count, slot, _n, uid, vtype = struct.unpack_from("<BBHHB", payload, 0)
        _slot, ch = self.layout.find(uid)
        head = struct.pack("<H", code) + device_time() + b"\0\0" + struct.pack("<H", 1)
        if code == 11006:
            if not refuse and ch is not None:
                ch.value = self.unpack(vtype, payload[7:])
            self.ack(seq, head + bytes([0x80 if refuse or ch is None else 0]))
        else:
            value = ch.value if ch is not None else 0
            self.ack(seq, head + struct.pack("<H", uid) + pack_value(vtype, value))

    @staticmethod
    def unpack(vtype, raw):
        if vtype == 6:
            return raw[1 : 1 + raw[0]].decode("latin-1")
        value = struct.unpack_from(VALUE_FORMATS[vtype], raw)[0]
        return (1 if value else 0) if vtype == 1 else value

    # ---- heartbeat ----
    def start_heartbeat(self, period_ms):
        self.stop_heartbeat()
        self.heartbeat_stop = threading.Event()
        stop = self.heartbeat_stop

        def run():
            while not stop.wait(period_ms / 1000.0):
                try:
                    self.send(1, b"")
                except OSError:
                    return

        self.heartbeat_thread = threading.Thread(target=run, daemon=True)
        self.heartbeat_thread.start()

    def stop_heartbeat(self):
        self.heartbeat_stop.set()
        if self.heartbeat_thread:
            self.heartbeat_thread.join()
            self.heartbeat_thread = None

    # ---- control ----
    def command(self, words):
        cmd = words[0]
        if cmd == "info":
            self.device_info()
        elif cmd == "heartbeat":
            if words[1] == "start":
                self.start_heartbeat(int(words[2]))
            elif words[1] == "stop":
                self.stop_heartbeat()
            elif words[1] == "once":
                self.send(1, b"")
            elif words[1] == "change":
                self.send(2, struct.pack("<I", int(words[2])))
        elif cmd == "set":
            if self.args.mode == 1:
                _slot, ch = self.layout.find(int(words[1]))
                if ch is None:
                    return "err no such channel"
                ch.value = float(words[2]) if ch.vtype == 5 else int(words[2])
            else:
                tag = self.tags.get(words[1])
                if tag is None:
                    return "err no such tag"
                tag.value = words[2] if tag.vtype == 6 else (float(words[2]) if tag.vtype == 5 else int(words[2]))
        elif cmd == "update":
            self.update()
        elif cmd == "channeltype":
            slot, ch = self.layout.find(int(words[1]))
            if ch is None:
                return "err no such channel"
            body = device_time() + bytes([1]) + struct.pack("<HBH", 0, slot, 1) + struct.pack("<HH", ch.uid, int(words[2]))
            self.send(11008, body)
        elif cmd == "addname":
            tag = NameTag(words[1], int(words[2]), words[3], len(words) > 4 and words[4] == "rw")
            if tag.vtype != 6:
                tag.value = float(tag.value) if tag.vtype == 5 else int(tag.value)
            self.tags[tag.name] = tag
            self.send(10001, struct.pack("<H", 1) + tag.full())
        elif cmd == "delete":
            self.tags.pop(words[1], None)
            self.send(10002, struct.pack("<H", 1) + text(words[1]))
        elif cmd == "deleteall":
            self.tags.clear()
            self.send(10006, b"")
        elif cmd == "answer":
            self.answer = (words[1], int(words[2]) if len(words) > 2 else 0)
        elif cmd == "raw":
            self.send_bytes(bytes.fromhex(words[1]))
        elif cmd == "log":
            return "ok " + " ".join(self.log)
        elif cmd == "state":
            return f"ok started={int(self.started)} acks={self.acks}"
        elif cmd == "clear":
            self.log.clear()
        elif cmd == "close":
            with self.lock:
                if self.sock:
                    self.sock.close()
                    self.sock = None
        else:
            return "err unknown command"
        return "ok"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="devsim.nametag")
    parser.add_argument("--server", default="127.0.0.1:9900")
    parser.add_argument("--mac", default="000DE0AB0001")
    parser.add_argument("--ip", default="127.0.0.1")
    parser.add_argument("--name", default="")
    parser.add_argument("--mode", type=int, default=1)
    parser.add_argument("--tz", type=lambda s: int(s, 0), default=0xFFFF)
    parser.add_argument("--model", type=lambda s: int(s, 0), default=0)
    parser.add_argument("--no-tz", action="store_true", help="send Device Info (0) instead of code 1000")
    parser.add_argument("--heartbeat", type=int, default=0, help="period announced in Device Info, seconds")
    parser.add_argument("--heartbeat-ms", type=int, default=0, help="send Heartbeat frames at this period")
    parser.add_argument("--di", type=int, default=4, help="digital inputs of slot 0 (mode 1)")
    parser.add_argument("--no-control", action="store_true")
    args = parser.parse_args(argv)
    device = NameTagDevice(args)
    device.connect()
    device.announce()
    if args.heartbeat_ms:
        device.start_heartbeat(args.heartbeat_ms)
    print("ready port=0", flush=True)
    if args.no_control:
        device.reader.join()
        return 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            print("ok", flush=True)
            break
        try:
            print(device.command(words), flush=True)
        except (OSError, ValueError, IndexError, KeyError, struct.error) as exc:
            print(f"err {exc}", flush=True)
    device.stop_heartbeat()
    return 0


if __name__ == "__main__":
    sys.exit(main())
