"""A slow link to the device, as its listening socket sees it (Linux only).

On loopback the kernel completes a client's connect at once, whatever the
program behind the port does. The gate makes each connect slow from the
device's side: while it is closed, a socket filter on the listening socket
drops the client's first SYN; the gate sees the drop in the socket's drop
counter and opens, and the client's retransmitted SYN (1 s later on Linux)
gets in. Each accepted connection closes the gate again, so every connect
takes one SYN retransmission. Connects that come while the gate is open
(between a drop and its retransmission) get in at once.
"""

import asyncio
import ctypes
import socket
import struct

SO_ATTACH_FILTER = 26
SO_DETACH_FILTER = 27
SO_MEMINFO = 55
_MEMINFO_DROPS = 8  # index of the drop counter among the nine words

# Classic BPF run on each TCP segment for the listening socket (the data
# starts at the TCP header): drop a segment with SYN set and ACK clear.
_DROP_SYN = [
    (0x30, 0, 0, 13),  # ldb [13]       the flags byte
    (0x54, 0, 0, 0x12),  # and #0x12    SYN | ACK
    (0x15, 0, 1, 0x02),  # jeq #SYN     -> drop
    (0x06, 0, 0, 0),  # ret #0          drop
    (0x06, 0, 0, 0xFFFFFFFF),  # ret #-1  keep
]


class ConnectGate:
    """The gate of one listening socket; poll() runs while it is on."""

    POLL_SECONDS = 0.005

    def __init__(self, listener):
        self._listener = listener
        code = b"".join(struct.pack("HBBI", *instruction) for instruction in _DROP_SYN)
        self._code = ctypes.create_string_buffer(code, len(code))
        self._program = struct.pack("HL", len(_DROP_SYN), ctypes.addressof(self._code))
        self._closed = False
        self._task = None
        self.dropped = 0  # SYNs held back since start()

    @property
    def on(self):
        return self._task is not None

    def start(self):
        if self._task is None:
            self.dropped = 0
            self.close()
            self._task = asyncio.ensure_future(self._poll())

    def stop(self):
        if self._task is not None:
            self._task.cancel()
            self._task = None
        self._open()

    def close(self):
        """Drops the next connect's first SYN (called for each accepted connection)."""
        if not self._closed:
            self._listener.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, self._program)
            self._closed = True

    def _open(self):
        if self._closed:
            self._listener.setsockopt(socket.SOL_SOCKET, SO_DETACH_FILTER, 0)
            self._closed = False

    def _drops(self):
        words = struct.unpack("9I", self._listener.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 36))
        return words[_MEMINFO_DROPS]

    async def _poll(self):
        seen = self._drops()
        while True:
            await asyncio.sleep(self.POLL_SECONDS)
            drops = self._drops()
            if drops != seen and self._closed:
                self.dropped += drops - seen
                self._open()
            seen = drops
