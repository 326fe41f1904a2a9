"""Tests of the simulator's active-tag side: the messages match what the
server's framing and the shipped module table expect, and the connection
comes from the device's own address."""

import asyncio
import calendar
import configparser
import os
import struct
import time
import unittest

from devsim.activetag import LAYOUTS, ActiveTagDevice, Layout, channel_block
from devsim.control import ControlSession
from devsim.device import Simulator

SHIPPED_INI = os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "home", "CORVELOPC.ini")
MAC = bytes.fromhex("000DE0000001")


def zero_sum(frame):
    return sum(frame) & 0xFF == 0


def decode_block(block, channels):
    """Types, enable mask, values, lock mask of a channel block."""
    n = 4 if channels <= 32 else 8 if channels <= 64 else 0
    types = list(block[:channels])
    at = channels
    enable = int.from_bytes(block[at : at + n], "little")
    at += n
    values = list(struct.unpack_from(f"<{channels}I", block, at))
    at += 4 * channels
    lock = int.from_bytes(block[at : at + n], "little")
    assert at + n == len(block)
    return types, enable, values, lock


class MessageTest(unittest.TestCase):
    def test_every_model_matches_the_shipped_module_table(self):
        ini = configparser.ConfigParser(strict=False)
        ini.optionxform = str
        ini.read(SHIPPED_INI)
        codes = {section: int(code) for code, section in ini["MODULE"].items()}
        for model, layout in LAYOUTS.items():
            with self.subTest(model=model):
                self.assertEqual(codes[model], layout.type_code)
                message = ActiveTagDevice(model, MAC).message("status")
                self.assertEqual(len(message), int(ini[model]["DataLength"]))
                self.assertTrue(zero_sum(message))
                self.assertEqual(message[0], layout.type_code)

    def test_plain_header_and_channel_block(self):
        device = ActiveTagDevice("JoltaA", MAC)
        device.set_channel(3, value=1)
        device.set_channel(13, value=0x12345678, locked=True)
        device.set_channel(19, enabled=False, channel_type=5)
        message = device.message("config", sub_type=0x0102, time=(2024, 5, 17, 13, 45, 30, 250))
        type_code, msg_type, sub_type, source, mac, year, month, day, hour, minute, second, ms = struct.unpack_from(
            "<BBH4s6sHBBBBBH", message
        )
        self.assertEqual((type_code, msg_type, sub_type), (1, 3, 0x0102))
        self.assertEqual(source, bytes(4))  # the server writes the peer's address
        self.assertEqual(mac, MAC)
        self.assertEqual((year, month, day, hour, minute, second, ms), (2024, 5, 17, 13, 45, 30, 250))
        types, enable, values, lock = decode_block(message[23:-1], 20)
        self.assertEqual(types, [0] * 12 + [1] * 7 + [5])
        self.assertEqual(enable, (1 << 20) - 1 - (1 << 19))
        self.assertEqual(values[3], 1)
        self.assertEqual(values[13], 0x12345678)
        self.assertEqual(lock, 1 << 13)
        # Without a time the clock fields are zero.
        self.assertEqual(device.message("heartbeat")[14:23], bytes(9))

    def test_ff_framing_carries_the_plain_body_after_its_prefix(self):
        device = ActiveTagDevice("JoltaC", MAC)
        plain = device.message("status", framing="plain")
        ff = device.message("status", framing="ff")
        self.assertEqual(ff[0], 0xFF)
        self.assertEqual(struct.unpack_from("<H", ff, 1)[0], len(ff) - 3)
        self.assertEqual(ff[7:-1], plain[:-1])
        self.assertTrue(zero_sum(ff))

    def test_mask_width_follows_the_channel_count(self):
        for channels, mask in ((32, 4), (33, 8), (64, 8), (70, 0)):
            with self.subTest(channels=channels):
                block = channel_block([0] * channels, (1 << 64) - 1, [0] * channels, 0)
                self.assertEqual(len(block), channels + 4 * channels + 2 * mask)
        wide = Layout(21, (20, 0, 0, 20, 0, 0), (0, 0, 0, 1, 1, 1))
        LAYOUTS["Wide"] = wide
        try:
            device = ActiveTagDevice("Wide", MAC)
            device.set_channel(35, enabled=False)
            _, enable, _, _ = decode_block(device.message("status")[23:-1], 40)
            self.assertEqual(enable, (1 << 40) - 1 - (1 << 35))
        finally:
            del LAYOUTS["Wide"]

    def test_bad_arguments_are_refused(self):
        with self.assertRaises(ValueError):
            ActiveTagDevice("JoltaA", b"\x00\x01")
        device = ActiveTagDevice("JoltaA", MAC)
        with self.assertRaises(ValueError):
            device.set_channel(20, value=1)


async def collecting_server():
    """A server on a free port that keeps every byte sent to it: the server,
    its port and the bytes."""
    received = bytearray()

    async def collect(reader, writer):
        while data := await reader.read(4096):
            received.extend(data)
        writer.close()

    server = await asyncio.start_server(collect, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1], received


class ConnectionTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.frames = asyncio.Queue()
        self.peers = []

        async def serve(reader, writer):
            self.peers.append(writer.get_extra_info("peername")[0])
            data = await reader.read(4096)
            await self.frames.put(data)
            writer.write(b"quillon")
            await writer.drain()
            await reader.read()  # until the device hangs up
            writer.close()

        self.server = await asyncio.start_server(serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def asyncTearDown(self):
        self.server.close()
        await self.server.wait_closed()

    async def test_device_connects_from_its_own_address_and_sends(self):
        device = ActiveTagDevice("JoltaB", MAC, host="127.0.0.23")
        await device.connect("127.0.0.1", self.port, "ff")
        await device.send("poweron")
        frame = await asyncio.wait_for(self.frames.get(), 10)
        self.assertEqual(self.peers, ["127.0.0.23"])
        self.assertEqual(frame, device.message("poweron"))
        self.assertEqual(frame[0], 0xFF)
        for _ in range(500):
            if device.received:
                break
            await asyncio.sleep(0.01)
        self.assertEqual(device.received, b"quillon")
        await device.close()
        self.assertFalse(device.connected)

    async def test_heartbeats_go_on_and_connect_again_when_dropped(self):
        # The test server answers each connection's first read and waits for
        # the device to hang up; this one hangs up itself after one message.
        dropped = []

        async def drop_after_one(reader, writer):
            dropped.append((await reader.read(4096))[1])
            writer.close()

        server = await asyncio.start_server(drop_after_one, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        device = ActiveTagDevice("JoltaA", MAC, host="127.0.0.25")
        try:
            await device.connect("127.0.0.1", port, "plain")
            device.start_heartbeat(20)
            for _ in range(500):
                if len(dropped) >= 3:
                    break
                await asyncio.sleep(0.01)
            self.assertGreaterEqual(len(dropped), 3)
            self.assertEqual(set(dropped), {2})  # heartbeats, on new connections
            self.assertGreaterEqual(device.reconnects, 2)
        finally:
            await device.close()
            server.close()
            await server.wait_closed()

    async def test_report_sends_status_with_the_clock_and_outputs_as_the_coils_hold_them(self):
        server, port, received = await collecting_server()
        sim = await Simulator("JoltaA", host="127.0.0.26").start()
        session = ControlSession(sim)
        size = len(ActiveTagDevice("JoltaA", MAC).message("status"))

        def outputs(report):
            return decode_block(report[23:-1], 20)[2][12:]

        async def report_with(expected):
            # The latest whole report once it carries the expected outputs.
            for _ in range(500):
                whole = len(received) - len(received) % size
                if whole and outputs(received[whole - size : whole]) == expected:
                    return bytes(received[whole - size : whole])
                await asyncio.sleep(0.01)
            self.fail(f"no report of {expected}")

        try:
            self.assertEqual(await session.execute("at device JoltaA 000DE0000003"), "ok")
            self.assertEqual(await session.execute(f"at connect 127.0.0.1 {port} plain"), "ok")
            self.assertEqual(await session.execute("set coils 1 1"), "ok")
            self.assertEqual(await session.execute("at report 20"), "ok")
            report = await report_with([0, 1, 0, 0, 0, 0, 0, 0])
            self.assertEqual(report[1], 4)  # 'Update Status'
            self.assertGreaterEqual(struct.unpack_from("<H", report, 14)[0], 2024)  # the clock
            self.assertTrue(zero_sum(report))
            # A master writes the coils: the reports follow; inputs keep their own values.
            self.assertEqual(await session.execute("at channel 3 value=1"), "ok")
            self.assertEqual(await session.execute("set coils 0 1 0"), "ok")
            report = await report_with([1, 0, 0, 0, 0, 0, 0, 0])
            self.assertEqual(decode_block(report[23:-1], 20)[2][:4], [0, 0, 0, 1])
            # With a coil base, output n reports coil base + n.
            self.assertEqual(await session.execute("set coils 0x18 0 0 1"), "ok")
            self.assertEqual(await session.execute("at report 20 coil=0x18"), "ok")
            await report_with([0, 0, 1, 0, 0, 0, 0, 0])
            # A clock set back an hour: the reports carry it from the next one on.
            self.assertEqual(await session.execute("at clock -3600"), "ok")
            self.assertEqual(await session.execute("set coils 0x18 1"), "ok")
            report = await report_with([1, 0, 1, 0, 0, 0, 0, 0])
            year, month, day, hour, minute, second, ms = struct.unpack_from("<HBBBBBH", report, 14)
            stamp = calendar.timegm((year, month, day, hour, minute, second)) + ms / 1000
            self.assertAlmostEqual(stamp, time.time() - 3600, delta=5)
            self.assertTrue((await session.execute("at clock soon")).startswith("err"))
            self.assertEqual(await session.execute("at report off"), "ok")
        finally:
            await sim.active_tag.close()
            await sim.stop()
            server.close()
            await server.wait_closed()

    async def test_a_write_of_the_coils_is_reported_at_once_and_put_back_by_the_devices_logic(self):
        server, port, received = await collecting_server()
        sim = await Simulator("JoltaA", host="127.0.0.27").start()
        session = ControlSession(sim)
        size = len(ActiveTagDevice("JoltaA", MAC).message("status"))

        def reports():
            whole = len(received) - len(received) % size
            return [decode_block(received[at + 23 : at + size - 1], 20)[2][12:] for at in range(0, whole, size)]

        async def write_coil_1(on, tid):
            reader, writer = await asyncio.open_connection("127.0.0.27", sim.port)
            writer.write(struct.pack(">HHHBBHH", tid, 0, 6, 1, 5, 1, 0xFF00 if on else 0))
            answer = await reader.readexactly(12)
            writer.close()
            return answer

        async def reports_become(expected):
            for _ in range(500):
                if reports() == expected:
                    return
                await asyncio.sleep(0.01)
            self.fail(f"reports {reports()}, expected {expected}")

        on, off = [0, 1, 0, 0, 0, 0, 0, 0], [0] * 8
        try:
            self.assertEqual(await session.execute("at device JoltaA 000DE0000004"), "ok")
            self.assertEqual(await session.execute(f"at connect 127.0.0.1 {port} plain"), "ok")
            self.assertEqual(await session.execute("at onwrite report putback=100"), "ok")
            self.assertEqual((await write_coil_1(True, 1))[7], 5)
            # Reported on at once, then off when the device's logic puts the coil back.
            await reports_become([on, off])
            self.assertEqual(await session.execute("get coils 1 1"), "ok 0")
            # Without put-back the write stands and is reported once.
            self.assertEqual(await session.execute("at onwrite report"), "ok")
            await write_coil_1(True, 2)
            await reports_become([on, off, on])
            self.assertEqual(await session.execute("get coils 1 1"), "ok 1")
            # Off: a write is not reported.
            self.assertEqual(await session.execute("at onwrite off"), "ok")
            await write_coil_1(False, 3)
            self.assertEqual(await session.execute("get coils 1 1"), "ok 0")
            self.assertEqual(await session.execute("at state"), "ok connected=1 sent=3 reconnects=0 received=-")
            self.assertTrue((await session.execute("at onwrite sometimes")).startswith("err"))
        finally:
            await sim.active_tag.close()
            await sim.stop()
            server.close()
            await server.wait_closed()

    async def test_control_commands(self):
        sim = await Simulator("JoltaA", host="127.0.0.24").start()
        try:
            session = ControlSession(sim)
            self.assertTrue((await session.execute("at send status")).startswith("err no device"))
            self.assertEqual(await session.execute("at device JoltaA 000DE0000002"), "ok")
            self.assertEqual(await session.execute(f"at connect 127.0.0.1 {self.port} plain"), "ok")
            self.assertEqual(await session.execute("at channel 2 value=7 enable=1 lock=0"), "ok")
            self.assertEqual(await session.execute("at send config sub=10 time=2024,1,2,3,4,5,6"), "ok")
            frame = await asyncio.wait_for(self.frames.get(), 10)
            self.assertEqual(frame[:4], bytes([1, 3, 10, 0]))
            self.assertEqual(self.peers, ["127.0.0.24"])
            self.assertEqual(frame[14:16], (2024).to_bytes(2, "little"))
            _, _, values, _ = decode_block(frame[23:-1], 20)
            self.assertEqual(values[2], 7)
            self.assertTrue((await session.execute("at state")).startswith("ok connected=1 sent=1"))
            self.assertEqual(await session.execute("at heartbeat 50"), "ok")
            self.assertEqual(await session.execute("at heartbeat off"), "ok")
            self.assertTrue((await session.execute("at channel 99 value=1")).startswith("err"))
            self.assertTrue((await session.execute("at send config time=1,2")).startswith("err"))
            self.assertEqual(await session.execute("at close"), "ok")
            self.assertTrue((await session.execute("at state")).startswith("ok connected=0"))
            self.assertTrue((await session.execute("at connect 127.0.0.1 1")).startswith("err"))
        finally:
            await sim.stop()


if __name__ == "__main__":
    unittest.main()
