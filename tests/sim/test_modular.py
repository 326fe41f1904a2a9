"""Tests of the simulated modular controller: its register map follows its
modules, and its messages carry the configuration block and slot values in
the layouts the server reads."""

import asyncio
import struct
import unittest

from devsim.control import ControlSession
from devsim.device import Simulator
from devsim.modular import BLOCK_LENGTH, ModularDevice

MAC = bytes.fromhex("000DE0000051")


def zero_sum(frame):
    return sum(frame) & 0xFF == 0


def run(coroutine):
    return asyncio.run(coroutine)


class RegisterMapTest(unittest.TestCase):
    def test_modules_set_count_ids_mode_and_texts(self):
        async def body():
            sim = await Simulator("Mirra").start()
            control = ControlSession(sim)
            self.assertEqual(await control.execute("mx modules 0xA0C6 0x80CC mode=1"), "ok")
            self.assertEqual(await control.execute("get input 0x6064 1"), "ok 2")
            self.assertEqual(await control.execute("get input 0x606C 3"), "ok 41158 32972 0")
            self.assertEqual(await control.execute("get input 0x6146 1"), "ok 1")
            # DI-G in slot 2: 16 names at 0x3200, on-texts at 0x3280, off-texts at 0x3300.
            names = (await control.execute("mx texts 2 name")).split()
            self.assertEqual(names[1], str(0x3200))
            self.assertEqual(bytes.fromhex(names[2 + 15]).rstrip(b"\0"), b"S02C15-NAME")
            self.assertEqual((await control.execute("mx texts 2 off")).split()[1], str(0x3300))
            self.assertEqual(sim.store.read_holding_bytes(0x3280 + 8 * 3, 8).rstrip(b"\0"), b"S02C03-ON")
            self.assertEqual(await control.execute("mx texts 3 name"), "ok none")
            await sim.stop()

        run(body())

    def test_analog_modules_have_names_only(self):
        async def body():
            sim = await Simulator("Mirra").start()
            control = ControlSession(sim)
            await control.execute("mx modules 0xB0C8")
            self.assertEqual(await control.execute("mx texts 1 on"), "ok none")
            self.assertNotEqual(await control.execute("mx texts 1 name"), "ok none")
            await sim.stop()

        run(body())


class MessageTest(unittest.TestCase):
    def setUp(self):
        self.device = ModularDevice(MAC, ids=[0x80C6, 0xA0C8, 0xB0C8])

    def test_configuration_block_layout(self):
        d = self.device
        d.set_slot(2, lock=0x0002)
        d.set_value(2, 1, 0x12345678)
        message = d.message("config", framing="ff", time=(2024, 5, 17, 13, 45, 30, 0))
        self.assertTrue(zero_sum(message))
        self.assertEqual(message[0], 0xFF)
        self.assertEqual(struct.unpack_from("<H", message, 1)[0], len(message) - 3)
        self.assertEqual(message[7], 0x15)
        self.assertEqual(message[8], 3)
        self.assertEqual(message[15:21], MAC)
        block = message[7 + 23 : -1]
        self.assertEqual(len(block), BLOCK_LENGTH)
        self.assertEqual(list(block[:4]), [0, 1, 11, 0])
        self.assertEqual(struct.unpack_from("<4H", block, 16), (0x80C6, 0xA0C8, 0xB0C8, 0))
        self.assertEqual(struct.unpack_from("<4H", block, 48), (0xF, 0xF, 0xF, 0))
        self.assertEqual(struct.unpack_from("<I", block, 80 + 64 * 2 + 4)[0], 0x12345678)
        self.assertEqual(struct.unpack_from("<H", block, 1104 + 4)[0], 0x0002)

    def test_slot_values_of_one_slot(self):
        d = self.device
        d.set_value(1, 3, 1)
        d.report_slot = 1
        message = d.message("heartbeat", framing="ff")
        payload = message[7 + 23 : -1]
        self.assertEqual(len(payload), 69)
        self.assertEqual(struct.unpack_from("<HBH", payload), (1, 1, 0xA0C8))
        self.assertEqual(struct.unpack_from("<16I", payload, 5)[3], 1)

    def test_dac_status_carries_the_changes_of_one_slot(self):
        d = self.device
        d.message("config", framing="dac")  # reports every value
        d.set_value(2, 1, 1000)
        d.set_value(2, 3, 3000)
        d.report_slot = 2
        message = d.message("status", framing="dac")
        self.assertTrue(zero_sum(message))
        self.assertEqual(message[:4], b"DAC?")
        self.assertEqual(struct.unpack_from("<HHH", message, 4), (0x0102, len(message) - 8, 0x6535))
        payload = message[32:-1]
        self.assertEqual(payload[:2], bytes([2, 2]))
        self.assertEqual(payload[2], 0b1010)
        self.assertEqual(struct.unpack_from("<2I", payload, 14), (1000, 3000))
        # A digital slot sends its values as bits.
        d.set_value(1, 2, 1)
        d.report_slot = 1
        payload = d.message("status", framing="dac")[32:-1]
        self.assertEqual(payload[1], 0)
        self.assertEqual(payload[8], 0b100)
        # A "DAC?" heartbeat carries nothing after the message kind.
        self.assertEqual(len(d.message("heartbeat", framing="dac")), 22)

    def test_messages_reach_a_listener_from_the_device(self):
        async def body():
            received = asyncio.Queue()

            async def serve(reader, writer):
                await received.put(await reader.readexactly(1167))
                writer.close()

            server = await asyncio.start_server(serve, "127.0.0.1", 0)
            port = server.sockets[0].getsockname()[1]
            sim = await Simulator("Mirra").start()
            control = ControlSession(sim)
            self.assertEqual(await control.execute("mx device 000DE0000051"), "ok")
            self.assertEqual(await control.execute(f"at connect 127.0.0.1 {port} ff"), "ok")
            self.assertEqual(await control.execute("mx slot 0 type=4 enable=0x3"), "ok")
            self.assertEqual(await control.execute("mx send config sub=10"), "ok")
            message = await asyncio.wait_for(received.get(), 5)
            self.assertEqual(message[7 + 23], 4)
            self.assertEqual(struct.unpack_from("<H", message, 7 + 23 + 48)[0], 0x3)
            self.assertTrue((await control.execute("mx send status slot=16")).startswith("err"))
            await sim.active_tag.close()
            await sim.stop()
            server.close()
            await server.wait_closed()

        run(body())


if __name__ == "__main__":
    unittest.main()
