"""python3 -m devsim --model <Model> [--port N] [--mac HEX] [--no-control]

Runs one simulated device. It prints "ready port=<port>" once it listens;
then, unless --no-control is given, it reads control commands (control.py)
from stdin, answers each on stdout and ends on "quit" or end of input.
"""

import argparse
import asyncio
import signal
import sys

from .control import ControlSession
from .device import Simulator
from .models import MODELS


async def _control_loop(sim):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    session = ControlSession(sim)
    while not session.done:
        line = await reader.readline()
        if not line:
            break
        reply = await session.execute(line.decode("latin-1").strip())
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


async def _run(args):
    mac = bytes.fromhex(args.mac) if args.mac else None
    try:
        sim = await Simulator(args.model, args.host, args.port, mac=mac, verbose=args.verbose).start()
    except OSError as e:
        # The caller reads this instead of the ready line (a port it may not bind).
        print(f"error {e}", flush=True)
        sys.exit(1)
    print(f"ready port={sim.port}", flush=True)
    try:
        if args.no_control:
            stop = asyncio.Event()
            loop = asyncio.get_running_loop()
            for sig in (signal.SIGINT, signal.SIGTERM):
                loop.add_signal_handler(sig, stop.set)
            await stop.wait()
        else:
            await _control_loop(sim)
    finally:
        await sim.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="devsim", description="Modbus/TCP device simulator")
    parser.add_argument("--model", required=True, choices=sorted(MODELS))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 = a free port")
    parser.add_argument("--mac", help="expect this 6-byte MAC (12 hex digits) before every request")
    parser.add_argument("--no-control", action="store_true", help="no stdin commands; run until SIGINT/SIGTERM")
    parser.add_argument("--verbose", action="store_true", help="print every request to stderr")
    asyncio.run(_run(parser.parse_args(argv)))


if __name__ == "__main__":
    main()
