"""The cellular device module against a stand-in gateway slave port."""

import asyncio
import unittest

from devsim import Simulator
from devsim.cellular import ACK, CellularLink, registration_frame

MAC = bytes.fromhex("00112233AABB")


class FakeSlavePort:
    """Accepts the device's connections and lets the test talk over them."""

    def __init__(self):
        self.links = asyncio.Queue()
        self.server = None
        self.port = 0

    async def start(self):
        self.server = await asyncio.start_server(self._accept, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _accept(self, reader, writer):
        await self.links.put((reader, writer))

    async def next_link(self):
        return await asyncio.wait_for(self.links.get(), 5)

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()


def read_request(function, address, quantity, transaction=0x0102, unit=1):
    return (
        transaction.to_bytes(2, "big")
        + b"\0\0\0\x06"
        + bytes([unit, function])
        + address.to_bytes(2, "big")
        + quantity.to_bytes(2, "big")
    )


class CellularLinkTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.port = await FakeSlavePort().start()

    async def asyncTearDown(self):
        await self.link.stop()
        await self.sim.stop()
        await self.port.stop()

    async def connect(self, model="PardoA", register=True, model_id=0x9535):
        self.sim = await Simulator(model).start()
        self.link = await CellularLink(self.sim, "127.0.0.1", self.port.port, MAC, model_id, register).start()
        return await self.port.next_link()

    async def test_registers_skips_the_acknowledgement_and_answers_from_the_table(self):
        reader, writer = await self.connect()
        frame = await asyncio.wait_for(reader.readexactly(19), 5)
        self.assertEqual(frame, registration_frame(0x9535, MAC))
        self.assertEqual(frame[:4], b"DAC?")
        self.assertEqual(frame[6:8], (0x9535).to_bytes(2, "little"))
        self.assertEqual(frame[8:14], MAC)
        self.assertEqual(sum(frame) & 0xFF, 0)
        self.sim.store.write_words("holding", 0x10, [0xBEEF, 0x1234])
        # The acknowledgement and a request in one write.
        writer.write(ACK + read_request(3, 0x10, 2))
        await writer.drain()
        answer = await asyncio.wait_for(reader.readexactly(13), 5)
        self.assertEqual(answer, bytes.fromhex("0102000000070103 04 BEEF 1234".replace(" ", "")))
        self.assertEqual(self.link.acks, 1)
        writer.close()

    async def test_a_silent_device_of_a_raised_code_model_answers_the_probe_with_its_mac(self):
        reader, writer = await self.connect(model="DorvaC", register=False)
        writer.write(read_request(4, 0x100A, 3, transaction=0))
        await writer.drain()
        answer = await asyncio.wait_for(reader.readexactly(15), 5)
        self.assertEqual(answer[:9], bytes.fromhex("000000000009010406"))
        self.assertEqual(answer[9:15], MAC)
        # Its own registers still take the raised codes only.
        writer.write(read_request(3, 0x8115, 1))
        await writer.drain()
        answer = await asyncio.wait_for(reader.readexactly(9), 5)
        self.assertEqual(answer[7:9], bytes([0x83, 1]))
        writer.close()

    async def test_faults_apply_to_forwarded_requests(self):
        reader, writer = await self.connect()
        await reader.readexactly(19)
        from devsim import Fault

        self.sim.faults.add(Fault.parse(["exception", "2"]))
        writer.write(read_request(3, 0, 1))
        await writer.drain()
        answer = await asyncio.wait_for(reader.readexactly(9), 5)
        self.assertEqual(answer[7:9], bytes([0x83, 2]))
        writer.close()

    async def test_hangup_keeps_the_link_down_until_connect(self):
        reader, writer = await self.connect()
        await reader.readexactly(19)
        self.link.hangup()
        self.assertEqual(await asyncio.wait_for(reader.read(100), 5), b"")
        await self.link.wait_state(False, 5)
        await asyncio.sleep(0.3)
        self.assertTrue(self.port.links.empty())
        self.link.connect()
        reader2, writer2 = await self.port.next_link()
        self.assertEqual(await asyncio.wait_for(reader2.readexactly(19), 5), registration_frame(0x9535, MAC))
        self.assertEqual(self.link.connects, 2)
        writer.close()
        writer2.close()


class DacFramingTest(unittest.TestCase):
    def test_header_payloads_and_zero_sum(self):
        from devsim.activetag import ActiveTagDevice
        import devsim.dacframing  # noqa: F401

        device = ActiveTagDevice("DorvaC", MAC)
        time = (2024, 5, 17, 13, 45, 30, 250)
        config = device.message("config", 2, time, "dac")
        self.assertEqual(config[:6], b"DAC?\x02\x01")
        self.assertEqual(int.from_bytes(config[6:8], "little"), len(config) - 8)
        self.assertEqual(config[8:10], (0xD537).to_bytes(2, "little"))
        self.assertEqual(config[14:20], MAC)
        self.assertEqual(config[20], 3)
        self.assertEqual(config[21:32], bytes.fromhex("0200 e807 05 11 0d 2d 1e fa00".replace(" ", "")))
        self.assertEqual(config[32:32 + 24], bytes(16) + bytes([1]) * 8)  # 16 DI, 8 DO channel types
        self.assertEqual(sum(config) & 0xFF, 0)

        # Status: digital values in their bitmap; a non-digital change flagged and listed.
        device.set_channel(3, value=1)
        device.set_channel(20, value=0x12345678, channel_type=16)
        status = device.message("status", 0, time, "dac")
        payload = status[32:-1]
        self.assertEqual(payload[:2], bytes([0, 1]))
        self.assertEqual(payload[2:8], bytes([0, 0, 0x10, 0, 0, 0]))  # change bit 20
        self.assertEqual(payload[8:14], bytes([0x08, 0, 0, 0, 0, 0]))  # digital channel 3 on
        self.assertEqual(payload[14:18], (0x12345678).to_bytes(4, "little"))
        self.assertEqual(sum(status) & 0xFF, 0)
        # Nothing changed since: no change bits, the digital values again.
        again = device.message("status", 0, time, "dac")[32:-1]
        self.assertEqual(again[:8], bytes([0, 0]) + bytes(6))

        heartbeat = device.message("heartbeat", framing="dac")
        self.assertEqual(len(heartbeat), 22)
        self.assertEqual(heartbeat[20], 2)
        self.assertEqual(sum(heartbeat) & 0xFF, 0)


if __name__ == "__main__":
    unittest.main()
