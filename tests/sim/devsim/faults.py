"""Ways an answer can go wrong, applied to the next matching requests."""

from dataclasses import dataclass

ACTIONS = {
    # action: number of integer arguments it takes (defaults below)
    "delay": 1,  # answer after <ms>
    "drop": 0,  # never answer; the connection stays open
    "close": 0,  # close the connection instead of answering
    "reset": 0,  # abort the connection (RST) instead of answering
    "split": 2,  # send the first <n> bytes, wait <ms> (default 50), send the rest
    "exception": 1,  # answer with exception <code>
    "corrupt": 0,  # spoil one field: tid | tidhigh | protocol | protohigh | unit | function | bytecount | echo
    "length": 1,  # add <delta> to the length field only
    "truncate": 1,  # drop the last <n> bytes, length field adjusted
    "extend": 1,  # append <n> zero bytes, length field adjusted
}
CORRUPT_FIELDS = ("tid", "tidhigh", "protocol", "protohigh", "unit", "function", "bytecount", "echo")


@dataclass
class Fault:
    action: str
    args: tuple = ()
    field: str | None = None  # for corrupt
    function: int | None = None  # match the function code as sent
    address: int | None = None  # match the request's address
    times: int = 1  # 0 = every matching request

    def matches(self, request):
        if self.function is not None and request.function != self.function:
            return False
        if self.address is not None and request.address != self.address:
            return False
        return True

    @classmethod
    def parse(cls, words):
        """From control words: action, its arguments, then key=value options."""
        if not words or words[0] not in ACTIONS:
            raise ValueError(f"unknown fault {words[0] if words else ''!r}")
        action, rest = words[0], words[1:]
        fault = cls(action)
        positional = [w for w in rest if "=" not in w]
        if action == "corrupt":
            if len(positional) != 1 or positional[0] not in CORRUPT_FIELDS:
                raise ValueError("corrupt needs one of " + " ".join(CORRUPT_FIELDS))
            fault.field = positional[0]
        else:
            if len(positional) > ACTIONS[action]:
                raise ValueError(f"{action} takes {ACTIONS[action]} arguments")
            fault.args = tuple(int(w, 0) for w in positional)
            if action in ("delay", "exception", "length", "truncate", "extend") and not fault.args:
                raise ValueError(f"{action} needs an argument")
            if action == "split":
                if not fault.args:
                    raise ValueError("split needs a byte count")
                if len(fault.args) == 1:
                    fault.args += (50,)
        for option in (w for w in rest if "=" in w):
            key, value = option.split("=", 1)
            if key in ("fn", "function"):
                fault.function = int(value, 0)
            elif key in ("addr", "address"):
                fault.address = int(value, 0)
            elif key == "times":
                fault.times = int(value, 0)
            else:
                raise ValueError(f"unknown option {key}")
        return fault


class FaultPlan:
    """Faults waiting for their requests, first added first applied."""

    def __init__(self):
        self._faults = []

    def add(self, fault):
        self._faults.append(fault)

    def clear(self):
        self._faults.clear()

    def take(self, request):
        """The fault for this request, if any (used up after its times)."""
        for fault in self._faults:
            if fault.matches(request):
                if fault.times == 1:
                    self._faults.remove(fault)
                elif fault.times > 1:
                    fault.times -= 1
                return fault
        return None


def _set_length(frame, delta):
    length = int.from_bytes(frame[4:6], "big") + delta
    frame[4:6] = (length & 0xFFFF).to_bytes(2, "big")


def spoil(frame, fault):
    """Applies a byte-level fault to a complete answer; the new bytes."""
    frame = bytearray(frame)
    if fault.action == "corrupt":
        index = {"tid": 0, "tidhigh": 1, "protohigh": 2, "protocol": 3, "unit": 6, "function": 7, "bytecount": 8}
        if fault.field == "echo":
            frame[9] ^= 0x01
        elif fault.field == "function":
            frame[7] = (frame[7] + 1) & 0x7F
        else:
            frame[index[fault.field]] ^= 0x01 if fault.field != "tid" else 0xFF
    elif fault.action == "length":
        _set_length(frame, fault.args[0])
    elif fault.action == "truncate":
        n = min(fault.args[0], len(frame) - 8)
        del frame[len(frame) - n :]
        _set_length(frame, -n)
    elif fault.action == "extend":
        frame += bytes(fault.args[0])
        _set_length(frame, fault.args[0])
    return bytes(frame)
