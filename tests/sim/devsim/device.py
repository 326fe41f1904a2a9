"""The simulated device: an asyncio Modbus/TCP server over a data store."""

import asyncio
import socket
import struct
import sys

from . import modbus
from .connectgate import ConnectGate
from .datastore import DataStore
from .faults import FaultPlan, spoil
from .models import MODELS, populate

# What the log keeps of each request.
RequestRecord = modbus.Request


class Simulator:
    """One device of a model, listening on host:port (port 0 = a free one).

    With mac set, every request must start with those 6 bytes, as requests
    forwarded by the gateway do; requests for another MAC are logged and not
    answered. Answers never carry the prefix.
    """

    def __init__(self, model, host="127.0.0.1", port=0, mac=None, verbose=False):
        self.model = MODELS[model] if isinstance(model, str) else model
        self.host = host
        self.port = port
        self.mac = mac
        self.verbose = verbose
        self.store = DataStore()
        populate(self.store, self.model)
        self.faults = FaultPlan()
        # Called as listener(address, bits before) after a write of coils
        # was carried out, before its answer goes out.
        self.coil_listeners = []
        self.log = []
        self._server = None
        self._gate = None
        self._writers = set()
        self._busy = 0
        self._idle = asyncio.Event()
        self._idle.set()

    async def start(self):
        self._server = await asyncio.start_server(self._serve, self.host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        if self._gate is not None:
            self._gate.stop()
        if self._server is not None:
            self._server.close()
        for writer in list(self._writers):
            writer.close()
        if self._server is not None:
            await self._server.wait_closed()
            self._server = None

    @property
    def connections(self):
        return len(self._writers)

    def slow_connect(self, on):
        """Each connect to the device takes one SYN retransmission
        (connectgate.py); how many were held back since it was turned on."""
        if self._gate is None:
            self._gate = ConnectGate(self._server.sockets[0])
        if on:
            self._gate.start()
        else:
            self._gate.stop()
        return self._gate.dropped

    async def wait_idle(self):
        """Returns once no delayed or split answer is still on its way."""
        await self._idle.wait()

    def base_function(self, function):
        """The standard code behind a code as sent, or None when this model
        does not take it."""
        if self.model.raised:
            function -= modbus.RAISED_OFFSET
        return function if function in modbus.STANDARD_FUNCTIONS else None

    def answer(self, request):
        """The correct answer to a request."""
        base = self.base_function(request.function)
        try:
            if base is None:
                raise modbus.ModbusException(modbus.ILLEGAL_FUNCTION)
            before = self._coils_before(base, request)
            pdu = bytes([request.function]) + modbus.execute(self.store, base, request)
            if before is not None:
                for listener in list(self.coil_listeners):
                    listener(request.address, before)
        except modbus.ModbusException as e:
            pdu = modbus.exception_pdu(request.function, e.code)
        return modbus.adu(request, pdu)

    def _coils_before(self, base, request):
        """What the coils a write request names hold now; None for any other
        request."""
        if base == modbus.WRITE_SINGLE_COIL:
            count = 1
        elif base == modbus.WRITE_MULTIPLE_COILS:
            count = request.quantity or 0
        else:
            return None
        if request.address is None or not 1 <= count <= modbus.MAX_WRITE_BITS:
            return None
        return self.store.read_bits("coils", request.address, count)

    async def _serve(self, reader, writer):
        if self._gate is not None and self._gate.on:
            self._gate.close()
        self._writers.add(writer)
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                prefix = await reader.readexactly(modbus.MAC_LENGTH) if self.mac is not None else b""
                header = await reader.readexactly(modbus.MBAP_LENGTH)
                length = int.from_bytes(header[4:6], "big")
                if not 2 <= length <= modbus.MAX_ADU_LENGTH - 6:
                    break  # not Modbus/TCP: hang up as a device would
                pdu = await reader.readexactly(length - 1)
                request = modbus.Request.parse(prefix, header, pdu)
                self.log.append(request)
                if self.verbose:
                    print(f"devsim: {request.raw.hex()}", file=sys.stderr)
                if self.mac is not None and prefix != self.mac:
                    continue
                if not await self._respond(request, writer):
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self._writers.discard(writer)
            writer.close()

    async def _respond(self, request, writer):
        """Sends the answer (or what a fault makes of it); False when the
        connection is to end."""
        frame = self.answer(request)
        fault = self.faults.take(request)
        if fault is None:
            writer.write(frame)
            await writer.drain()
            return True
        self._busy += 1
        self._idle.clear()
        try:
            action = fault.action
            if action == "drop":
                return True
            if action in ("close", "reset"):
                sock = writer.get_extra_info("socket")
                if action == "reset" and sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return False
            if action == "delay":
                await asyncio.sleep(fault.args[0] / 1000)
            elif action == "split":
                cut, gap = fault.args
                writer.write(frame[:cut])
                await writer.drain()
                await asyncio.sleep(gap / 1000)
                frame = frame[cut:]
            elif action == "exception":
                frame = modbus.adu(request, modbus.exception_pdu(request.function, fault.args[0]))
            else:
                frame = spoil(frame, fault)
            writer.write(frame)
            await writer.drain()
            return True
        finally:
            self._busy -= 1
            if self._busy == 0:
                self._idle.set()
