"""A cellular device: it opens its own connection OUT to a gateway's slave
port and answers, over it, the Modbus requests the gateway forwards.

After connecting it sends its 19-byte registration frame ("DAC?", product id,
MAC; 8-bit sum 0) unless it stays silent; a silent device is probed by the
gateway with a read of input registers 0x100A..0x100C, which hold its MAC.
The gateway's acknowledgement "quillon" is skipped wherever it arrives. The
answers come from the simulator's register table, with its faults (delays,
drops, exceptions, closes ...) applied as on a direct connection, and the
requests land in the simulator's log. The device may listen for direct
Modbus/TCP requests at the same time (same table), for comparisons.

    python3 -m devsim.cellular --model PardoA --mac 0011223344AA --gateway 127.0.0.1:9500 [--silent]

prints "ready port=<direct port>" and takes the control commands of
control.py plus these:

  link                      -> ok up|down connects=<n> acks=<n> registered=<0|1>
  hangup                    closes the link (it stays down)
  connect                   opens the link again when it is down (re-registers unless silent)
  register                  sends the registration frame now
  linksend <hex>            sends raw bytes over the link
  silent <0|1>              whether the next connects register

The device's active-tag side is that of activetag.py ("at ..." commands), with
the "DAC?" framing and the cellular models' layouts of dacframing.py.
"""

import argparse
import asyncio
import sys

from . import dacframing  # noqa: F401  (the "dac" framing and the cellular layouts for "at")
from . import modbus
from .control import ControlSession
from .device import Simulator
from .models import MODELS

REGISTRATION_HEADER = b"DAC?"
REGISTRATION_LENGTH = 19
ACK = b"quillon"
MAC_REGISTER = 0x100A
MAC_REGISTERS = 3


def registration_frame(model_id, mac, spare=b"\x01\x00"):
    """The 19-byte frame: header, 2 spare bytes, product id (LE), MAC, 5 bytes
    of which the last makes the 8-bit sum 0."""
    frame = bytearray(REGISTRATION_HEADER + spare[:2].ljust(2, b"\0") + model_id.to_bytes(2, "little") + mac + bytes(5))
    frame[-1] = (-sum(frame)) & 0xFF
    return bytes(frame)


def mac_registers(mac):
    return [int.from_bytes(mac[i : i + 2], "big") for i in range(0, 6, 2)]


class CellularLink:
    """The link of a simulated device to a gateway slave port."""

    def __init__(self, sim, host, port, mac, model_id=0, register=True, retry_ms=200):
        self.sim = sim
        self.host = host
        self.port = port
        self.mac = mac
        self.model_id = model_id
        self.register = register
        self.retry_ms = retry_ms
        self.connects = 0
        self.acks = 0
        self._writer = None
        self._wanted = True  # the link should be up
        self._changed = asyncio.Event()
        self._task = None
        sim.store.write_words("input", MAC_REGISTER, mac_registers(mac))
        # The probe read is a standard read of input registers, whatever
        # codes the model takes otherwise.
        original = sim.answer

        def answer(request):
            if (
                request.function == modbus.READ_INPUT_REGISTERS
                and request.address is not None
                and MAC_REGISTER <= request.address < MAC_REGISTER + MAC_REGISTERS
            ):
                try:
                    pdu = bytes([request.function]) + modbus.execute(sim.store, modbus.READ_INPUT_REGISTERS, request)
                except modbus.ModbusException as e:
                    pdu = modbus.exception_pdu(request.function, e.code)
                return modbus.adu(request, pdu)
            return original(request)

        sim.answer = answer

    @property
    def up(self):
        return self._writer is not None

    async def start(self):
        self._task = asyncio.create_task(self._run())
        return self

    async def stop(self):
        self._wanted = False
        self._kick()
        if self._writer is not None:
            self._writer.close()
        if self._task is not None:
            self._task.cancel()
            try:
                await self._task
            except asyncio.CancelledError:
                pass
            self._task = None

    def hangup(self):
        self._wanted = False
        if self._writer is not None:
            self._writer.close()
        self._kick()

    def connect(self):
        self._wanted = True
        self._kick()

    async def send(self, data):
        if self._writer is None:
            raise ValueError("link down")
        self._writer.write(data)
        await self._writer.drain()

    async def send_registration(self):
        await self.send(registration_frame(self.model_id, self.mac))

    async def wait_state(self, up, timeout):
        async def until():
            while self.up != up:
                await self._changed.wait()

        await asyncio.wait_for(until(), timeout)

    def _kick(self):
        self._changed.set()
        self._changed = asyncio.Event()

    async def _run(self):
        while True:
            if not self._wanted:
                await self._changed.wait()
                continue
            try:
                reader, writer = await asyncio.open_connection(self.host, self.port)
            except OSError:
                await asyncio.sleep(self.retry_ms / 1000)
                continue
            self.connects += 1
            self._writer = writer
            self._kick()
            try:
                if self.register:
                    writer.write(registration_frame(self.model_id, self.mac))
                    await writer.drain()
                await self._serve(reader, writer)
            except (asyncio.IncompleteReadError, ConnectionError):
                pass
            finally:
                self._writer = None
                writer.close()
                self._kick()
            # A device whose link dropped stays down until told otherwise.
            self._wanted = False

    async def _serve(self, reader, writer):
        while True:
            header = await reader.readexactly(modbus.MBAP_LENGTH)
            if header == ACK:
                self.acks += 1
                continue
            length = int.from_bytes(header[4:6], "big")
            if not 2 <= length <= modbus.MAX_ADU_LENGTH - 6:
                return  # not Modbus/TCP: hang up as a device would
            pdu = await reader.readexactly(length - 1)
            request = modbus.Request.parse(b"", header, pdu)
            self.sim.log.append(request)
            if self.sim.verbose:
                print(f"devsim: link {request.raw.hex()}", file=sys.stderr)
            if not await self.sim._respond(request, writer):
                return


class CellularControlSession(ControlSession):
    def __init__(self, sim, link):
        super().__init__(sim)
        self.link = link

    def _cmd_link(self, args):
        link = self.link
        return f"{'up' if link.up else 'down'} connects={link.connects} acks={link.acks} registered={int(link.register)}"

    def _cmd_hangup(self, args):
        self.link.hangup()
        return ""

    def _cmd_connect(self, args):
        self.link.connect()
        return ""

    async def _cmd_register(self, args):
        await self.link.send_registration()
        return ""

    async def _cmd_linksend(self, args):
        await self.link.send(bytes.fromhex(args[0]))
        return ""

    def _cmd_silent(self, args):
        self.link.register = args[0] == "0"
        return ""


async def _control_loop(session):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while not session.done:
        line = await reader.readline()
        if not line:
            break
        reply = await session.execute(line.decode("latin-1").strip())
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


async def _run(args):
    host, _, port = args.gateway.rpartition(":")
    mac = bytes.fromhex(args.mac)
    if len(mac) != 6:
        raise SystemExit("a MAC is 6 bytes")
    sim = await Simulator(args.model, args.host, args.port, verbose=args.verbose).start()
    link = await CellularLink(sim, host or "127.0.0.1", int(port), mac, args.model_id, not args.silent).start()
    print(f"ready port={sim.port}", flush=True)
    try:
        await _control_loop(CellularControlSession(sim, link))
    finally:
        await link.stop()
        await sim.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="devsim.cellular", description="cellular device behind a Modbus gateway")
    parser.add_argument("--model", required=True, choices=sorted(MODELS))
    parser.add_argument("--mac", required=True, help="the device's MAC, 12 hex digits")
    parser.add_argument("--gateway", required=True, help="host:port of the gateway's slave port")
    parser.add_argument("--model-id", type=lambda w: int(w, 0), default=0, help="product id in the registration")
    parser.add_argument("--silent", action="store_true", help="do not register; wait for the gateway's probe")
    parser.add_argument("--host", default="127.0.0.1", help="address of the direct Modbus/TCP listener")
    parser.add_argument("--port", type=int, default=0, help="port of the direct listener (0 = a free one)")
    parser.add_argument("--verbose", action="store_true")
    asyncio.run(_run(parser.parse_args(argv)))


if __name__ == "__main__":
    main()
