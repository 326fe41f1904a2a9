"""Cross-check of the simulator against mbpoll, a Modbus/TCP master from
Debian, on the standard function codes."""

import re
import shutil
import subprocess
import unittest

from devsim import Fault
from devsim.threaded import ThreadedSimulator


@unittest.skipUnless(shutil.which("mbpoll"), "mbpoll is not installed")
class MbpollCrossCheck(unittest.TestCase):
    def setUp(self):
        self.ts = ThreadedSimulator("JoltaE").__enter__()
        self.addCleanup(self.ts.__exit__, None, None, None)

    def mbpoll(self, table, address, *values, count=None):
        """Runs mbpoll once with 0-based addresses; returns (exit code, {address: value})."""
        args = ["mbpoll", "-m", "tcp", "-p", str(self.ts.port), "-a", "1", "-t", table, "-0", "-r", str(address)]
        args += ["-1", "-o", "2"]
        if count is not None:
            args += ["-c", str(count)]
        args.append("127.0.0.1")
        if values:
            args += ["--"] + [str(v) for v in values]
        run = subprocess.run(args, capture_output=True, text=True, timeout=20)
        read = {int(a): int(v) for a, v in re.findall(r"^\[(\d+)\]:\s+(-?\d+)", run.stdout, re.M)}
        return run.returncode, read, run.stdout + run.stderr

    def last_functions(self, n):
        return [r.function for r in self.ts.sim.log[-n:]]

    def test_reads_of_all_four_tables(self):
        store = self.ts.sim.store
        self.ts.call(store.write_words, "holding", 300, [7, 65535, 0x1234])
        self.ts.call(store.write_words, "input", 40, [9, 8])
        self.ts.call(store.write_bits, "coils", 10, [1, 0, 1])
        self.ts.call(store.write_bits, "discrete", 20, [0, 1])
        cases = [
            ("4", 300, 3, {300: 7, 301: 65535, 302: 0x1234}, 3),
            ("3", 40, 2, {40: 9, 41: 8}, 4),
            ("0", 10, 3, {10: 1, 11: 0, 12: 1}, 1),
            ("1", 20, 2, {20: 0, 21: 1}, 2),
        ]
        for table, address, count, expected, function in cases:
            with self.subTest(table=table):
                code, read, output = self.mbpoll(table, address, count=count)
                self.assertEqual(code, 0, output)
                self.assertEqual(read, expected)
                self.assertEqual(self.last_functions(1), [function])

    def test_writes_land_in_the_tables(self):
        store = self.ts.sim.store
        cases = [
            ("4", 100, (1234,), 6, lambda: store.read_words("holding", 100, 1) == [1234]),
            ("4", 110, (1, 2, 3), 16, lambda: store.read_words("holding", 110, 3) == [1, 2, 3]),
            ("0", 7, (1,), 5, lambda: store.read_bits("coils", 7, 1) == [1]),
            ("0", 30, (1, 0, 1, 1), 15, lambda: store.read_bits("coils", 30, 4) == [1, 0, 1, 1]),
        ]
        for table, address, values, function, landed in cases:
            with self.subTest(function=function):
                code, _, output = self.mbpoll(table, address, *values)
                self.assertEqual(code, 0, output)
                self.assertEqual(self.last_functions(1), [function])
                self.assertTrue(self.ts.call(landed))

    def test_exception_reaches_the_master(self):
        self.ts.call(self.ts.sim.faults.add, Fault("exception", (2,)))
        code, read, output = self.mbpoll("4", 0, count=1)
        self.assertNotEqual(code, 0)
        self.assertEqual(read, {})
        self.assertIn("Illegal data address", output)


if __name__ == "__main__":
    unittest.main()
