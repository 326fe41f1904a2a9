"""The data a simulated device serves."""

TEXT_REGISTERS = 8
TEXT_BYTES = 2 * TEXT_REGISTERS


class DataStore:
    """Registers, bits and text slots; whatever was never set reads as 0.

    A text slot is 16 bytes that a read of 8 holding registers at exactly its
    address returns. Devices whose texts lie one register apart per channel
    keep them this way; for slots 8 or more registers apart the registers
    they cover also read back the slot's bytes. Registers written by a
    master take precedence over slots.
    """

    def __init__(self):
        self.holding = {}
        self.input = {}
        self.coils = {}
        self.discrete = {}
        self.text_slots = {}
        # (address, registers) -> bytes: a read of exactly that block returns
        # them, for blocks that overlap others (the slot server names).
        self.blocks = {}

    def _table(self, name):
        if name not in ("holding", "input", "coils", "discrete"):
            raise ValueError(f"unknown table {name}")
        return getattr(self, name)

    def read_words(self, table, address, count):
        values = self._table(table)
        return [values.get(address + i, 0) for i in range(count)]

    def write_words(self, table, address, words):
        values = self._table(table)
        for i, word in enumerate(words):
            values[address + i] = word & 0xFFFF

    def read_bits(self, table, address, count):
        values = self._table(table)
        return [values.get(address + i, 0) for i in range(count)]

    def write_bits(self, table, address, bits):
        values = self._table(table)
        for i, bit in enumerate(bits):
            values[address + i] = 1 if bit else 0

    def set_text(self, address, text):
        """Stores a text slot (bytes or str, cut or zero-padded to 16 bytes)."""
        if isinstance(text, str):
            text = text.encode("latin-1")
        self.text_slots[address] = bytes(text[:TEXT_BYTES]).ljust(TEXT_BYTES, b"\0")

    def set_register_text(self, address, text, registers):
        """Writes a text into holding registers, high byte first."""
        if isinstance(text, str):
            text = text.encode("latin-1")
        data = bytes(text[: 2 * registers]).ljust(2 * registers, b"\0")
        self.write_words("holding", address, [int.from_bytes(data[2 * i : 2 * i + 2], "big") for i in range(registers)])

    def _register_bytes(self, register):
        if register in self.holding:
            return self.holding[register].to_bytes(2, "big")
        for start in range(register, register - TEXT_REGISTERS, -1):
            slot = self.text_slots.get(start)
            if slot is not None:
                offset = 2 * (register - start)
                return slot[offset : offset + 2]
        return b"\0\0"

    def read_holding_bytes(self, address, count):
        if (address, count) in self.blocks:
            return self.blocks[(address, count)]
        if count == TEXT_REGISTERS and address in self.text_slots:
            covered = range(address, address + TEXT_REGISTERS)
            if not any(r in self.holding for r in covered):
                return self.text_slots[address]
        return b"".join(self._register_bytes(address + i) for i in range(count))
