"""The simulator's own behaviour, seen from a raw socket client."""

import socket
import time
import unittest

from devsim.control import ControlSession
from devsim.threaded import ThreadedSimulator

MAC = bytes.fromhex("0011223344AA")


def request(function, address, quantity, tid=0x0102, unit=1, data=None):
    pdu = bytes([function]) + address.to_bytes(2, "big") + quantity.to_bytes(2, "big")
    if data is not None:
        pdu += bytes([len(data)]) + data
    return tid.to_bytes(2, "little") + b"\0\0" + (len(pdu) + 1).to_bytes(2, "big") + bytes([unit]) + pdu


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)

    def close(self):
        self.sock.close()

    def send(self, frame):
        self.sock.sendall(frame)

    def receive_frame(self, timeout=5):
        """One whole answer (header, then its length), and how many recv calls it took."""
        self.sock.settimeout(timeout)
        data, calls = b"", 0
        while len(data) < 6 or len(data) < 6 + int.from_bytes(data[4:6], "big"):
            chunk = self.sock.recv(512)
            calls += 1
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data, calls

    def exchange(self, frame):
        self.send(frame)
        return self.receive_frame()[0]


class SimulatorTest(unittest.TestCase):
    def start(self, model, **options):
        ts = ThreadedSimulator(model, **options).__enter__()
        self.addCleanup(ts.__exit__, None, None, None)
        client = Client(ts.port)
        self.addCleanup(client.close)
        return ts, client

    def control(self, ts, line):
        session = ControlSession(ts.sim)
        return ts.run(session.execute(line))

    def test_old_generation_takes_only_raised_codes(self):
        ts, client = self.start("DorvaC")
        answer = client.exchange(request(103, 0x8115, 2))
        self.assertEqual(answer[7], 103)
        self.assertEqual(answer[9:13], b"SIM-")
        # The standard code is an illegal function for this device.
        self.assertEqual(client.exchange(request(3, 0x8115, 2))[7:9], bytes([0x83, 1]))

    def test_new_generation_refuses_raised_codes(self):
        ts, client = self.start("JoltaE")
        self.assertEqual(client.exchange(request(103, 0, 1))[7:9], bytes([103 | 0x80, 1]))
        self.assertEqual(client.exchange(request(3, 0x1005, 1))[7], 3)

    def test_answer_echoes_transaction_bytes_and_unit(self):
        ts, client = self.start("JoltaE")
        answer = client.exchange(request(6, 10, 0x1234, tid=0xBEEF, unit=7))
        self.assertEqual(answer, (0xBEEF).to_bytes(2, "little") + b"\0\0\0\x06\x07\x06\x00\x0a\x12\x34")
        record = ts.sim.log[-1]
        self.assertEqual((record.transaction, record.unit, record.address, record.quantity), (0xBEEF, 7, 10, 0x1234))

    def test_text_slots_one_register_apart_read_whole_and_eight_apart_read_as_registers(self):
        ts, client = self.start("JoltaE")
        # Group-2 names of JoltaE lie one register apart: each read at its own address.
        self.assertEqual(client.exchange(request(3, 0x200B, 8))[9:], b"I08-NAME".ljust(16, b"\0"))
        self.assertEqual(client.exchange(request(3, 0x200C, 8))[9:], b"I09-NAME".ljust(16, b"\0"))
        ts, client = self.start("JoltaA")
        # JoltaA's texts lie 8 apart, so one block read returns consecutive texts.
        answer = client.exchange(request(3, 0xB000, 16))
        self.assertEqual(answer[9:], b"I00-NAME".ljust(16, b"\0") + b"I01-NAME".ljust(16, b"\0"))

    def test_gateway_prefix_routes_by_mac_and_answers_without_it(self):
        ts, client = self.start("PardoA", mac=MAC)
        answer = client.exchange(MAC + request(3, 0x2305, 1))
        self.assertEqual(answer[:2], (0x0102).to_bytes(2, "little"))
        self.assertEqual(answer[7], 3)
        self.assertEqual(ts.sim.log[-1].prefix, MAC)
        # Another device's MAC: logged, not answered.
        client.send(bytes(6) + request(3, 0x2305, 1))
        with self.assertRaises(socket.timeout):
            client.receive_frame(timeout=0.3)
        self.assertEqual(ts.sim.log[-1].prefix, bytes(6))

    def test_faults_spoil_exactly_what_they_name(self):
        cases = [
            ("exception 2", lambda good, bad: bad[7:9] == bytes([0x83, 2])),
            ("corrupt tid", lambda good, bad: bad[0] != good[0] and bad[1:] == good[1:]),
            ("corrupt unit", lambda good, bad: bad[6] != good[6] and bad[7:] == good[7:]),
            ("corrupt bytecount", lambda good, bad: bad[8] == good[8] ^ 1),
            ("truncate 2", lambda good, bad: len(bad) == len(good) - 2 and bad[5] == good[5] - 2),
            ("extend 3", lambda good, bad: len(bad) == len(good) + 3 and bad[5] == good[5] + 3),
        ]
        ts, client = self.start("JoltaE")
        good = client.exchange(request(3, 0x1004, 4))
        for fault, check in cases:
            with self.subTest(fault=fault):
                self.assertEqual(self.control(ts, f"fault {fault} fn=3"), "ok")
                self.assertTrue(check(good, client.exchange(request(3, 0x1004, 4))))
        # Each fault was used once: the next answer is sound again.
        self.assertEqual(client.exchange(request(3, 0x1004, 4)), good)

    def test_split_answer_arrives_in_two_segments(self):
        ts, client = self.start("JoltaE")
        self.control(ts, "fault split 4 200")
        client.send(request(3, 0x1004, 6))
        answer, calls = client.receive_frame()
        self.assertEqual(len(answer), 9 + 12)
        self.assertGreaterEqual(calls, 2)

    def test_drop_keeps_the_connection_and_delay_answers_late(self):
        ts, client = self.start("JoltaE")
        self.control(ts, "fault drop")
        client.send(request(3, 0, 1, tid=1))
        with self.assertRaises(socket.timeout):
            client.receive_frame(timeout=0.3)
        self.control(ts, "fault delay 300")
        started = time.monotonic()
        answer = client.exchange(request(3, 0, 1, tid=2))
        self.assertGreaterEqual(time.monotonic() - started, 0.25)
        self.assertEqual(answer[0], 2)

    def test_slow_connect_holds_back_every_connect_until_turned_off(self):
        ts, _ = self.start("JoltaE")
        self.assertEqual(self.control(ts, "slowconnect on"), "ok")
        # Each connect loses its first SYN: it gets in with the retransmission (1 s).
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                started = time.monotonic()
                client = Client(ts.port)
                self.addCleanup(client.close)
                self.assertGreaterEqual(time.monotonic() - started, 0.8)
                self.assertEqual(client.exchange(request(3, 0x1005, 1))[7], 3)
        answer = self.control(ts, "slowconnect off")
        self.assertRegex(answer, r"^ok held=\d+$")
        self.assertGreaterEqual(int(answer.split("=")[1]), 2)
        started = time.monotonic()
        client = Client(ts.port)
        self.addCleanup(client.close)
        self.assertLess(time.monotonic() - started, 0.5)
        self.assertTrue(self.control(ts, "slowconnect maybe").startswith("err"))

    def test_close_fault_ends_the_connection(self):
        ts, client = self.start("JoltaE")
        self.control(ts, "fault close")
        client.send(request(3, 0, 1))
        with self.assertRaises(ConnectionError):
            client.receive_frame()

    def test_control_reports_texts_units_and_errors(self):
        ts, _ = self.start("JoltaD")
        self.assertEqual(self.control(ts, "texts I on"), "ok unsupported")
        names = self.control(ts, "texts O name").split()
        self.assertEqual(names[:2], ["ok", "block"])
        self.assertEqual(names[2], f"{0xB080}:" + b"O00-NAME".ljust(16, b"\0").hex())
        units = self.control(ts, "units").split()[1:]
        self.assertEqual(units[1], "-")  # channel 1 is disabled by default
        self.assertEqual(units[2], b"U02-UNIT".ljust(16, b"\0").hex())
        self.assertTrue(self.control(ts, "fault bogus").startswith("err"))
        self.assertTrue(self.control(ts, "nonsense").startswith("err"))
        self.assertEqual(self.control(ts, "clock 1 2 3 4 5 6"), "ok")
        self.assertEqual(self.control(ts, "role clock"), "ok 1 2 3 4 5 6")


if __name__ == "__main__":
    unittest.main()
