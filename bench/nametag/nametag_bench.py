#!/usr/bin/env python3
"""Name-tag intake benchmark: the CORVELOPC program in a temporary home with
the shipped channel catalogue, N name-tag devices in protocol mode 1 that
connect at once, each announcing itself with Device Info and adding T tags
through the Add Tag exchange (answering Get Slot Name, Get Tag Name and Start
Updating), and one node-opcua client that browses the device folders.

Prints: the time from the first connection until the client has seen every
item of every device, and the frames the server parsed per CPU-second of its
process over the intake (frames received from the devices; the server's user
plus system time from /proc).

Usage: bench/nametag/nametag_bench.py BUILD_DIR [--devices 200] [--tags 16]
(BUILD_DIR holds CORVELOPC, as build/dev; node-opcua is taken from
build/npm of the source tree, as scripts/setup installs it).
"""

import argparse
import json
import os
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "sim"))
from devsim.nametag import device_time, frame, text  # noqa: E402

SYSTEM_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VANDREL\\CorvelOPC\\System"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_port(port, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Device:
    """One device of the bench: slot 0 with one digital input group of T
    channels (subtype 10, "DI" in the catalogue)."""

    def __init__(self, index, tags, port):
        self.index, self.tags = index, tags
        self.mac = bytes([0x00, 0x0D, 0xE0, 0x70, index >> 8, index & 0xFF])
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.buf = b""
        self.seq = 0
        self.sent = 0
        self.started = False

    def send(self, code, payload, seq=None):
        if seq is None:
            self.seq = self.seq % 60000 + 1
            seq = self.seq
        self.sock.setblocking(True)
        self.sock.sendall(frame(code, payload, seq))
        self.sock.setblocking(False)
        self.sent += 1

    def announce(self):
        payload = self.mac + socket.inet_aton("127.0.0.1") + text(f"N{self.index:03d}") + struct.pack("<I", 0)
        self.send(1000, payload + struct.pack("<HHB", 0xFFFF, 0, 1))
        tree = bytearray(device_time())
        tree += bytes([1]) + struct.pack("<HBB", 0x6000, 0, 1)
        n = self.tags
        length = (n + 7) // 8
        tree += bytes([0]) + struct.pack("<H", n) + bytes([0xFF] * length) + bytes(length)
        for uid in range(1, n + 1):
            tree += struct.pack("<HH", uid, 10)
        self.send(11001, bytes(tree))

    def on_readable(self):
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        if not chunk:
            return
        self.buf += chunk
        while len(self.buf) >= 14:
            length = struct.unpack_from("<H", self.buf, 6)[0]
            if len(self.buf) < length + 8:
                return
            whole, self.buf = self.buf[: length + 8], self.buf[length + 8:]
            seq, code = struct.unpack_from("<HH", whole, 8)
            payload = whole[12:-2]
            if code == 11002:
                count = payload[0]
                out = bytearray([count])
                for slot in payload[1:1 + count]:
                    out += bytes([slot]) + text(f"Slot {slot}")
                self.send(10000, struct.pack("<H", 11002) + bytes(out), seq)
            elif code == 11003:
                slots, pos, out = payload[0], 1, bytearray([payload[0]])
                for _ in range(slots):
                    slot, count = struct.unpack_from("<BH", payload, pos)
                    pos += 3
                    out += struct.pack("<BH", slot, count)
                    for _ in range(count):
                        uid = struct.unpack_from("<H", payload, pos)[0]
                        pos += 2
                        out += struct.pack("<H", uid) + text(f"Input {uid}") + text("On") + text("Off") + text("")
                self.send(10000, struct.pack("<H", 11003) + bytes(out), seq)
            elif code == 11007:
                # A client's read with maxAge 0 (the sample browse below).
                _count, _slot, _n, uid, _vtype = struct.unpack_from("<BBHHB", payload, 0)
                head = struct.pack("<H", 11007) + device_time() + b"\0\0" + struct.pack("<HH", 1, uid)
                self.send(10000, head + bytes([1]), seq)
            elif code == 11004:
                self.started = True
                self.send(10000, struct.pack("<H", 11004), seq)


class Client:
    def __init__(self, port):
        env = dict(os.environ, NODE_PATH=os.path.join(SOURCE, "build", "npm", "node_modules"))
        self.proc = subprocess.Popen(["node", os.path.join(SOURCE, "tests", "e2e", "node", "road_client.js"), str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        if not self.answer().get("ready"):
            raise RuntimeError("the OPC UA client did not connect")

    def answer(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                return json.loads(line)
        raise RuntimeError("the OPC UA client ended")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.answer()

    def close(self):
        try:
            self.ask("quit")
        except (RuntimeError, BrokenPipeError):
            pass
        self.proc.wait(timeout=20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--devices", type=int, default=200)
    parser.add_argument("--tags", type=int, default=16)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="nametag_bench_")
    shutil.copy(os.path.join(SOURCE, "deploy", "home", "CORVELOPC.ini"), home)
    os.makedirs(os.path.join(home, "DeviceInfo"))
    shutil.copy(os.path.join(SOURCE, "deploy", "home", "DeviceInfo", "Channel.ini"), os.path.join(home, "DeviceInfo"))
    tag_port, opc_port = free_port(), free_port()
    with open(os.path.join(home, "Registry.ini"), "w") as f:
        f.write(f"[{SYSTEM_KEY}]\n")
        for name, value in (("Active Tag Port", tag_port), ("Tulmar&Vexo Port", free_port()), ("OPC UA Port", opc_port),
                            ("Anonymous Access", 2)):
            f.write(f'"{name}"=dword:{value:08x}\n')
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["CORVELOPC_HOME"] = home
    server = subprocess.Popen([os.path.join(args.build, "CORVELOPC")], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    client = None
    try:
        if not (wait_port(tag_port) and wait_port(opc_port)):
            raise RuntimeError("the server did not listen")
        client = Client(opc_port)
        cpu0 = cpu_seconds(server.pid)
        t0 = time.monotonic()
        devices = [Device(i, args.tags, tag_port) for i in range(args.devices)]
        for d in devices:
            d.announce()
        sel = selectors.DefaultSelector()
        for d in devices:
            sel.register(d.sock, selectors.EVENT_READ, d)
        stop = threading.Event()

        def serve():
            # The devices answer the server's requests on a thread of their
            # own, so that a client request that reaches a device is answered.
            while not stop.is_set():
                for key, _ in sel.select(timeout=0.05):
                    key.data.on_readable()

        reader = threading.Thread(target=serve, daemon=True)
        reader.start()
        expected = args.tags + 1  # the channels and the connection tag
        # Every item of a device: its tags are made together, so the client
        # checks each device's last channel item, then browses a sample.
        pending = {f"N{d.index:03d}.DI-{args.tags - 1:02d}" for d in devices}
        cpu = None
        while pending:
            time.sleep(0.1)
            if cpu is None and all(d.started for d in devices):
                # The intake is done (every Start Updating came): the server's
                # CPU up to here is what parsing and building took.
                cpu = cpu_seconds(server.pid) - cpu0
                frames = sum(d.sent for d in devices)
            for item in sorted(pending)[:50]:
                if client.ask("read " + item).get("good"):
                    pending.discard(item)
            print(f"{time.monotonic() - t0:.1f} s: {sum(d.started for d in devices)} started, "
                  f"{len(devices) - len(pending)} seen", file=sys.stderr, flush=True)
            if time.monotonic() - t0 > 600:
                raise RuntimeError(f"{len(pending)} devices still incomplete after 600 s")
        seen = time.monotonic() - t0
        if cpu is None:
            cpu = cpu_seconds(server.pid) - cpu0
            frames = sum(d.sent for d in devices)
        for index in (0, args.devices // 2, args.devices - 1):
            items = client.ask(f"browse N{index:03d}").get("items", [])
            if len(items) != expected:
                raise RuntimeError(f"N{index:03d} has {len(items)} items, not {expected}")
        print(f"devices={args.devices} tags/device={args.tags} items={args.devices * expected}")
        print(f"time until the client saw every item: {seen:.2f} s")
        print(f"frames from the devices: {frames}; server CPU over the intake: {cpu:.2f} s; "
              f"frames parsed per CPU-second: {frames / cpu if cpu > 0 else float('inf'):.0f}")
        stop.set()
        reader.join()
        for d in devices:
            d.sock.close()
    finally:
        if client:
            client.close()
        server.terminate()
        server.wait(timeout=60)
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
