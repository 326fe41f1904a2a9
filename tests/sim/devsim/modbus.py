"""Modbus/TCP framing and the standard request handling."""

from dataclasses import dataclass, field

READ_COILS = 1
READ_DISCRETE_INPUTS = 2
READ_HOLDING_REGISTERS = 3
READ_INPUT_REGISTERS = 4
WRITE_SINGLE_COIL = 5
WRITE_SINGLE_REGISTER = 6
WRITE_MULTIPLE_COILS = 15
WRITE_MULTIPLE_REGISTERS = 16
STANDARD_FUNCTIONS = (1, 2, 3, 4, 5, 6, 15, 16)
RAISED_OFFSET = 100

ILLEGAL_FUNCTION = 1
ILLEGAL_DATA_ADDRESS = 2
ILLEGAL_DATA_VALUE = 3

MBAP_LENGTH = 7
MAX_ADU_LENGTH = 260
MAC_LENGTH = 6

MAX_READ_BITS = 2000
MAX_READ_REGISTERS = 125
MAX_WRITE_BITS = 1968
MAX_WRITE_REGISTERS = 123


class ModbusException(Exception):
    def __init__(self, code):
        super().__init__(f"exception {code}")
        self.code = code


@dataclass
class Request:
    """One request as it arrived (the MAC prefix apart)."""

    transaction: int  # the two transaction bytes, low byte first (as the plug-ins send them)
    protocol: int
    unit: int
    function: int  # as sent
    pdu: bytes  # function code and what follows
    prefix: bytes = b""
    address: int | None = None
    quantity: int | None = None  # count, or the value of a single write
    data: bytes = b""  # multiple writes: the bytes after the byte count
    raw: bytes = field(default=b"", repr=False)

    @classmethod
    def parse(cls, prefix, header, pdu):
        request = cls(
            transaction=int.from_bytes(header[0:2], "little"),
            protocol=int.from_bytes(header[2:4], "big"),
            unit=header[6],
            function=pdu[0],
            pdu=pdu,
            prefix=prefix,
            raw=prefix + header + pdu,
        )
        if len(pdu) >= 5:
            request.address = int.from_bytes(pdu[1:3], "big")
            request.quantity = int.from_bytes(pdu[3:5], "big")
            if len(pdu) >= 6:
                request.data = pdu[6:]
        return request

    def header(self):
        """The MBAP header fields of the answer, without the length."""
        return self.raw[len(self.prefix) : len(self.prefix) + 4], self.unit


def adu(request, pdu):
    """The answer to request carrying pdu."""
    head, unit = request.header()
    return head + (len(pdu) + 1).to_bytes(2, "big") + bytes([unit]) + pdu


def exception_pdu(function, code):
    return bytes([function | 0x80, code])


def pack_bits(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        if bit:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def unpack_bits(data, count):
    return [(data[i // 8] >> (i % 8)) & 1 for i in range(count)]


def execute(store, base_function, request):
    """Runs a standard request against the data store; the answer PDU
    without its function code. Raises ModbusException."""
    address, quantity = request.address, request.quantity
    if address is None:
        raise ModbusException(ILLEGAL_DATA_VALUE)

    def check_range(limit):
        if not 1 <= quantity <= limit:
            raise ModbusException(ILLEGAL_DATA_VALUE)
        if address + quantity > 0x10000:
            raise ModbusException(ILLEGAL_DATA_ADDRESS)

    if base_function in (READ_COILS, READ_DISCRETE_INPUTS):
        check_range(MAX_READ_BITS)
        table = "coils" if base_function == READ_COILS else "discrete"
        data = pack_bits(store.read_bits(table, address, quantity))
        return bytes([len(data)]) + data
    if base_function in (READ_HOLDING_REGISTERS, READ_INPUT_REGISTERS):
        check_range(MAX_READ_REGISTERS)
        if base_function == READ_HOLDING_REGISTERS:
            data = store.read_holding_bytes(address, quantity)
        else:
            data = b"".join(v.to_bytes(2, "big") for v in store.read_words("input", address, quantity))
        return bytes([len(data)]) + data
    if base_function == WRITE_SINGLE_COIL:
        if quantity not in (0xFF00, 0x0000):
            raise ModbusException(ILLEGAL_DATA_VALUE)
        store.write_bits("coils", address, [1 if quantity == 0xFF00 else 0])
        return request.pdu[1:5]
    if base_function == WRITE_SINGLE_REGISTER:
        store.write_words("holding", address, [quantity])
        return request.pdu[1:5]
    if base_function == WRITE_MULTIPLE_COILS:
        check_range(MAX_WRITE_BITS)
        count = request.pdu[5] if len(request.pdu) > 5 else -1
        if count != (quantity + 7) // 8 or len(request.data) != count:
            raise ModbusException(ILLEGAL_DATA_VALUE)
        store.write_bits("coils", address, unpack_bits(request.data, quantity))
        return request.pdu[1:5]
    if base_function == WRITE_MULTIPLE_REGISTERS:
        check_range(MAX_WRITE_REGISTERS)
        count = request.pdu[5] if len(request.pdu) > 5 else -1
        if count != 2 * quantity or len(request.data) != count:
            raise ModbusException(ILLEGAL_DATA_VALUE)
        words = [int.from_bytes(request.data[2 * i : 2 * i + 2], "big") for i in range(quantity)]
        store.write_words("holding", address, words)
        return request.pdu[1:5]
    raise ModbusException(ILLEGAL_FUNCTION)
